/*
 * Keeps settings in a sorted string map that Load fills from a key=value file and Save writes back
 * whole through AtomicFile. Each Add compares the new value with the stored one and sets dirty
 * only on a real change; Save restamps UPDATED_TIME when dirty and clears the flag after a
 * successful commit. The typed getters read through NonEmpty, which inserts absent keys, so
 * reading can grow the map without marking it dirty.
 */
#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AtomicFile.h"
#include "Log.h"
#include "unix_file.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

void trimRight(std::string& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path) Load(path);
}

KeyValueStore::~KeyValueStore() { entries.clear(); }

std::string KeyValueStore::TimeText() {
  time_t now = time(nullptr);
  char text[64] = "";
  if (!ctime_r(&now, text)) return std::string();
  std::string result = text;
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

// Example: "  speed = 9600 " gives key "speed" and value "9600". Only a '#' in the first column
// marks a comment, lines under three characters are skipped, and the key ends at the first '=', so
// later '=' signs stay in the value.
bool KeyValueStore::ParseLine(const char* line, std::string& key, std::string& value) {
  if (!line) return false;
  size_t length = std::strlen(line);
  if (length < 3 || line[0] == '#') return false;
  const char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* equals = std::strchr(p, '=');
  if (!equals) return false;  // not an entry: skipped
  key.assign(p, equals);
  trimRight(key);
  const char* v = equals + 1;
  while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
  value.assign(v);
  trimRight(value);
  return true;
}

void KeyValueStore::ReadLine(const char* line) {
  std::string key, value;
  if (ParseLine(line, key, value)) entries[key] = value;
}

aErr KeyValueStore::Load(const char* path) {
  if (!path) return aErrParam;
  aFileRef file = aFile_Open(path, aFileModeReadOnly);
  if (!file) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path,
             errno);
    // Both stamps carry the same time, whatever second Save runs in.
    std::string now = TimeText();
    Add(KEY_CREATED_TIME, now);
    Add(KEY_UPDATED_TIME, now);
    dirty = false;
    // The missing file is created at once; this result is not checked, and Load still returns
    // aErrParam below.
    Save(path);
  }
  filename = path;
  dirty = false;
  if (!file) return aErrParam;
  char line[LINE_BUFFER_SIZE];
  size_t length = 0;
  // Reading ends at end of file, on an error, or at a line that does not
  // fit the buffer; what was read before stays.
  while (aFile_ReadLine(file, line, sizeof line, &length) == aErrNone) ReadLine(line);
  return aFile_Close(&file);
}

aErr KeyValueStore::Save(const char* path) {
  if (path) {
    filename = path;
  } else if (filename.empty()) {
    filename = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             filename.c_str());
  }
  // The stamp is itself an Add, so dirty stays true until the commit below succeeds; a failed Save
  // leaves it set for the next attempt.
  if (dirty) Add(KEY_UPDATED_TIME, TimeText());

  std::string text;
  for (const auto& entry : entries) text += entry.first + "=" + entry.second + "\n";
  AtomicFile file(filename);
  if (file.Write(text.data(), text.size()) != aErrNone) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             filename.c_str(), errno);
    return aErrIO;
  }
  if (file.Commit() != aErrNone) {
    // The old file is untouched; the entries stay changed for a later Save.
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
             filename.c_str(), errno);
    return aErrIO;
  }
  dirty = false;
  return aErrNone;
}

const char* KeyValueStore::operator[](const char* key) const {
  if (!key) return nullptr;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second.c_str();
}

// entries[key] inserts an empty value for an absent key without touching dirty, so the next Save
// writes such keys out as "key=".
const char* KeyValueStore::NonEmpty(const char* key) {
  if (!key) return nullptr;
  const std::string& value = entries[key];
  return value.empty() ? nullptr : value.c_str();
}

int KeyValueStore::GetInt(const char* key, int def) {
  const char* value = NonEmpty(key);
  if (!value) return def;
  // atoi's result for numbers in range, without its undefined overflow.
  long n = std::strtol(value, nullptr, 10);
  // Example: "12abc" gives 12; non-numeric text such as "abc" gives 0, not def; "99999999999"
  // clamps to INT_MAX where long is 64-bit.
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t def) {
  const char* value = NonEmpty(key);
  // Base 16 accepts the "0x" prefix that AddHex writes, so a stored "0x000000FF" reads back as
  // 255.
  return value ? uint32_t(std::strtol(value, nullptr, 16)) : def;
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
  const char* value = NonEmpty(key);
  // Any non-zero number is true; text such as "true" parses as 0 and gives false, not def.
  return value ? std::strtol(value, nullptr, 10) != 0 : def;
}

double KeyValueStore::GetDouble(const char* key, double def) {
  const char* value = NonEmpty(key);
  return value ? std::atof(value) : def;
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
  const char* value = (*this)[key];
  if (value) return value;
  return def ? def : "";
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  if (!key) return false;
  std::string& slot = entries[key];  // an absent key counts as empty
  // Setting a key to the value it already holds leaves dirty alone, so it causes no restamp on
  // Save.
  if (slot != value) dirty = true;
  slot = value;
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) {
  return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) {
    dirty = dirty || !entries.empty();
    return true;
  }
  // Same-named keys take other's value, and dirty is set for each copied entry even when the value
  // was equal.
  for (const auto& entry : other.entries) {
    entries[entry.first] = entry.second;
    dirty = true;
  }
  return true;
}

// Marks dirty even on an empty store, so the next Save writes a file holding only a fresh
// UPDATED_TIME.
bool KeyValueStore::Clear() {
  entries.clear();
  dirty = true;
  return true;
}
