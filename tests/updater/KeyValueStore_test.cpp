// Settings files: line syntax, typed getters, change tracking, time stamps,
// and writing that never leaves a broken file behind.
#include "KeyValueStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "log_capture.h"
#include "qm_process.h"

namespace {

// ctime's form without the newline: "Fri Dec 11 09:05:07 2026", day padded with a blank.
bool isTimeText(const std::string& text) {
  const std::string form = "Aaa Aaa _9 99:99:99 9999";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    char c = text[i];
    // The form character picks the test: 'A' needs an upper-case letter, 'a' a lower-case one, '9'
    // a digit, '_' a digit or a blank, and any other character must match itself. Each character
    // is cast to unsigned char because a negative char passed to the <cctype> functions is
    // undefined.
    bool ok = form[i] == 'A'   ? std::isupper(static_cast<unsigned char>(c))
              : form[i] == 'a' ? std::islower(static_cast<unsigned char>(c))
              : form[i] == '9' ? std::isdigit(static_cast<unsigned char>(c))
              : form[i] == '_' ? c == ' ' || std::isdigit(static_cast<unsigned char>(c))
                               : c == form[i];
    if (!ok) return false;
  }
  return true;
}

// The value of `key` in settings text, or "(absent)".
std::string valueIn(const std::string& text, const std::string& key) {
  // The rfind with position 0 matches the key only at the very start of the text. Otherwise the
  // key must follow a newline, so "XA=" is never taken for "A=". For example, with "B=1\nA=2\n"
  // and key "A", find gives 3, at becomes 4 and then 6, and the value is "2".
  size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("\n" + key + "=");
  if (at == std::string::npos) return "(absent)";
  if (at != 0) ++at;
  at += key.size() + 1;
  // If the value has no newline after it, find gives npos, and substr takes the rest of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// Names in a directory other than "." and "..", so tests can show that no temporary or stray file
// is left. A directory that can't be opened gives an empty set.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// Each case hands one raw line to ParseLine. Blanks, tabs and a trailing CR are trimmed around the
// key and the value. Only the first '=' splits the line, a leading '#' makes the line no entry,
// and "=\n" is refused while "=v\n" gives an empty key.
TEST(KeyValueStoreParse, LineSyntax) {
  struct Case {
    const char* line;
    bool entry;
    const char* key;
    const char* value;
  } cases[] = {
      {"  NAME = some value  \n", true, "NAME", "some value"},
      {"#COMMENT=1\n", false, "", ""},
      {"X=\n", true, "X", ""},
      {"A=b=c\n", true, "A", "b=c"},
      {"K=v", true, "K", "v"},  // last line without a newline
      {"\tTAB\t=\tx y\t\r\n", true, "TAB", "x y"},
      {"=\n", false, "", ""},  // shorter than 3 characters
      {"=v\n", true, "", "v"},
      {"no equals sign here\n", false, "", ""},
      {"\n", false, "", ""},
      {"   \n", false, "", ""},
  };
  for (const Case& c : cases) {
    // Both start as "?" so a wrong result shows whether ParseLine wrote them at all.
    std::string key = "?", value = "?";
    EXPECT_EQ(KeyValueStore::ParseLine(c.line, key, value), c.entry) << c.line;
    if (c.entry) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

// The comment line and "junk line" are skipped and reading goes on. The 3000-character key line
// ends the load, so AFTER is never read. This leaves three entries, with "A = second" replacing
// "A=first".
TEST(KeyValueStoreLoad, ReadsEntriesAndStopsAtALineThatDoesNotFit) {
  qmtest::TempDir dir;
  std::string path = dir.file(".settings");
  qmtest::writeFile(path, "# written by hand\n"
                          "LATEST_DOWNLOAD=1234.bird\n"
                          "junk line\n"
                          "A=first\n"
                          "A = second\n"
                          "B=1\n" +
                              std::string(3000, 'L') + "=long\n"
                              "AFTER=never read\n");
  KeyValueStore store(path.c_str());
  EXPECT_EQ(store.filename, path);
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(store.entries.size(), 3u);
  EXPECT_STREQ(store["LATEST_DOWNLOAD"], "1234.bird");
  EXPECT_STREQ(store["A"], "second");
  EXPECT_EQ(store["AFTER"], nullptr);
  // GetInt reads the leading number of "1234.bird" and ignores the rest.
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 1234);
}

// Load adds to the entries already in memory. A file value replaces B, while A, which is absent
// from the file, is kept. Loading leaves dirty false even though entries changed.
TEST(KeyValueStoreLoad, MergesIntoExistingEntries) {
  qmtest::TempDir dir;
  qmtest::writeFile(dir.file("s"), "B=file\n");
  KeyValueStore store;
  store.Add("A", "memory");
  store.Add("B", "memory");
  EXPECT_EQ(store.Load(dir.file("s").c_str()), aErrNone);
  EXPECT_STREQ(store["A"], "memory");
  EXPECT_STREQ(store["B"], "file");
  EXPECT_FALSE(store.dirty);
}

// A missing file makes Load return aErrParam and log errno 2. The file is then created holding
// CREATED_TIME and UPDATED_TIME with the same stamp, and nothing else is left in the directory.
TEST(KeyValueStoreLoad, MissingFileIsCreatedWithBothTimeStamps) {
  qmtest::TempDir dir;
  std::string path = dir.file(".settings");
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  EXPECT_EQ(store.Load(path.c_str()), aErrParam);
  EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"),
            std::string::npos)
      << log.text();
  std::string text = qmtest::readFile(path);
  std::string created = valueIn(text, "CREATED_TIME");
  EXPECT_TRUE(isTimeText(created)) << text;
  EXPECT_EQ(text, "CREATED_TIME=" + created + "\nUPDATED_TIME=" + created + "\n");
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{".settings"});
}

// The cases show these rules. GetBOOL reads "1" as true and the texts "true" and "yes" as false.
// GetInt reads a signed leading number and gives 0 for text without digits. GetHex takes digits
// with or without "0x". For an empty value, GetBOOL, GetInt and GetDouble give their defaults.
TEST(KeyValueStoreGet, TypedGettersAndDefaults) {
  KeyValueStore store;
  store.Add("one", "1");
  store.Add("zero", "0");
  store.Add("true", "true");
  store.Add("yes", "yes");
  store.Add("num", "42abc");
  store.Add("neg", "-7");
  store.Add("hex", "0x0000ABCD");
  store.Add("bare", "ff");
  store.Add("pi", "3.25");
  store.Add("empty", "");
  // The flag is cleared after the Adds so the final check shows that reading alone never marks a
  // change.
  store.dirty = false;

  EXPECT_TRUE(store.GetBOOL("one", false));
  EXPECT_FALSE(store.GetBOOL("zero", true));
  EXPECT_FALSE(store.GetBOOL("true", true));
  EXPECT_FALSE(store.GetBOOL("yes", true));
  EXPECT_TRUE(store.GetBOOL("empty", true));
  EXPECT_EQ(store.GetInt("num", 5), 42);
  EXPECT_EQ(store.GetInt("neg", 5), -7);
  EXPECT_EQ(store.GetInt("true", 5), 0);
  EXPECT_EQ(store.GetInt("empty", 5), 5);
  EXPECT_EQ(store.GetHex("hex", 1), 0xABCDu);
  EXPECT_EQ(store.GetHex("bare", 1), 0xFFu);
  EXPECT_DOUBLE_EQ(store.GetDouble("pi", 1.0), 3.25);
  EXPECT_DOUBLE_EQ(store.GetDouble("empty", 1.5), 1.5);
  EXPECT_EQ(store.GetString("empty", "def"), "");  // stored empty is not absent
  EXPECT_EQ(store.GetString("num"), "42abc");
  EXPECT_FALSE(store.dirty);
}

// GetString on an absent key returns its fallback, or "" for nullptr, and adds nothing. GetInt and
// GetHex add the key with an empty value, without setting dirty.
TEST(KeyValueStoreGet, AbsentKeyIsAddedEmptyByTypedGettersOnly) {
  qmtest::TempDir dir;
  KeyValueStore store;
  EXPECT_EQ(store.GetString("S", nullptr), "");
  EXPECT_EQ(store.GetString("S", "fallback"), "fallback");
  EXPECT_EQ(store["S"], nullptr);
  EXPECT_TRUE(store.entries.empty());

  EXPECT_EQ(store.GetInt("LATEST_TRANSFER", 9), 9);
  EXPECT_EQ(store.GetHex("H", 0x10), 0x10u);
  EXPECT_STREQ(store["LATEST_TRANSFER"], "");
  EXPECT_FALSE(store.dirty);
  store.Save(dir.file("s").c_str());
  // Nothing marked the store dirty, so Save writes no UPDATED_TIME stamp, only the two empty
  // entries in sorted order.
  EXPECT_EQ(qmtest::readFile(dir.file("s")), "H=\nLATEST_TRANSFER=\n");
  KeyValueStore again(dir.file("s").c_str());
  // The reloaded empty value reads as the default again, just as an absent key would.
  EXPECT_EQ(again.GetInt("LATEST_TRANSFER", 3), 3);
}

// AddHex writes "0x" and eight upper-case hex digits, Add of an int writes decimal and Add of a
// double writes six decimals. Each returns true here.
TEST(KeyValueStoreAdd, FormatsAndChangeTracking) {
  KeyValueStore store;
  EXPECT_TRUE(store.AddHex("H", 0xABCD));
  EXPECT_STREQ(store["H"], "0x0000ABCD");
  EXPECT_TRUE(store.Add("I", -12));
  EXPECT_STREQ(store["I"], "-12");
  EXPECT_TRUE(store.Add("D", 2.5));
  EXPECT_STREQ(store["D"], "2.500000");
  EXPECT_TRUE(store.Add("S", std::string("text")));
  EXPECT_TRUE(store.dirty);

  // Adding text equal to the stored text, or an empty value for an absent key, leaves dirty false
  // but still creates the entry.
  store.dirty = false;
  store.Add("S", "text");
  EXPECT_FALSE(store.dirty);  // same text: no change
  store.Add("E", "");
  EXPECT_FALSE(store.dirty);  // an absent key counts as empty
  EXPECT_STREQ(store["E"], "");
  store.Add("E", "x");
  EXPECT_TRUE(store.dirty);

  // Merging another store marks a change as soon as one entry differs: N is new even though S
  // matches.
  KeyValueStore other;
  other.Add("S", "text");
  other.Add("N", "new");
  store.dirty = false;
  EXPECT_TRUE(store.Add(other));
  EXPECT_TRUE(store.dirty);
  EXPECT_STREQ(store["N"], "new");

  // The copy has its own entries, so changing the copy leaves the original's S as it was.
  KeyValueStore copy = store;
  copy.Add("S", "changed");
  EXPECT_STREQ(store["S"], "text");
  store.dirty = false;
  // Clear returns true and marks the change even though the entries are then gone.
  EXPECT_TRUE(store.Clear());
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(store.dirty);
}

// Keys come out in byte order, so upper-case "B" and "UPDATED_TIME" sort before lower-case "a" and
// "b". Saving a dirty store adds a fresh UPDATED_TIME and clears dirty.
TEST(KeyValueStoreSave, WritesSortedEntriesAndStampsOnlyChanges) {
  qmtest::TempDir dir;
  std::string path = dir.file(".settings");
  KeyValueStore store;
  store.Add("b", "2");
  store.Add("B", "1");
  store.Add("a", "x y");
  store.Save(path.c_str());
  std::string text = qmtest::readFile(path);
  std::string stamp = valueIn(text, "UPDATED_TIME");
  EXPECT_TRUE(isTimeText(stamp)) << text;
  EXPECT_EQ(text, "B=1\nUPDATED_TIME=" + stamp + "\na=x y\nb=2\n");
  EXPECT_FALSE(store.dirty);

  // Unchanged: the same entries again, the stamp kept.
  store.entries["UPDATED_TIME"] = "kept";
  // With dirty false, Save keeps whatever UPDATED_TIME holds. Save with no argument writes to the
  // same path as the call before.
  store.dirty = false;
  store.Save();
  EXPECT_EQ(qmtest::readFile(path), "B=1\nUPDATED_TIME=kept\na=x y\nb=2\n");

  // The first of two equal Adds marks the change; the Save stamps it.
  store.Add("c", "3");
  store.Add("c", "3");
  store.Save();
  EXPECT_EQ(qmtest::readFile(path).find("UPDATED_TIME=kept"), std::string::npos);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{".settings"});  // no temporary left
}

// A path below a regular file fails with errno 20 (ENOTDIR). Save returns aErrIO, keeps the
// entries and the dirty flag, and leaves the existing file unchanged.
TEST(KeyValueStoreSave, UnwritablePathKeepsEntriesAndChange) {
  qmtest::TempDir dir;
  qmtest::writeFile(dir.file("plain"), "not a directory");
  std::string bad = dir.file("plain/.settings");
  KeyValueStore store;
  store.Add("K", "v");
  LogCapture log(DEBUG_Attributes);
  EXPECT_EQ(store.Save(bad.c_str()), aErrIO);
  EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" + bad +
                            "' (20)\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(store.dirty);
  EXPECT_STREQ(store["K"], "v");
  EXPECT_EQ(qmtest::readFile(dir.file("plain")), "not a directory");

  // Retrying to a good place works.
  EXPECT_EQ(store.Save(dir.file("good").c_str()), aErrNone);
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(qmtest::readFile(dir.file("good")).substr(0, 4), "K=v\n");
}

// The target is a directory, so the final replace fails. The result is aErrIO with dirty still
// set, and the directory holds only "target", with no temporary file beside it.
TEST(KeyValueStoreSave, FailedReplaceLeavesTheOldFile) {
  qmtest::TempDir dir;
  std::string path = dir.file("target");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // a directory can't be replaced by a file
  KeyValueStore store;
  store.Add("K", "v");
  EXPECT_EQ(store.Save(path.c_str()), aErrIO);
  EXPECT_TRUE(store.dirty);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"target"});
}

TEST(KeyValueStoreSave, NoNameMeansDefaultFileInCurrentDirectory) {
  qmtest::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  store.Add("K", "v");
  store.Save(nullptr);
  // The old working directory is restored before any check, so a failing expectation can't leave
  // later tests running inside this test's directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(log.text(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
  // A null name logs the default and sets filename to ".settings", which is taken relative to the
  // working directory at the time of the save.
  EXPECT_EQ(store.filename, ".settings");
  EXPECT_EQ(qmtest::readFile(dir.file(".settings")).substr(0, 4), "K=v\n");
}

}  // namespace
