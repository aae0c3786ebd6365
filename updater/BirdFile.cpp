/*
 * Loads a bird file and gives access to its typed blocks. A file is a header, holding a big-endian
 * signature and two version bytes, followed by a zlib-compressed body. Load reads the file into
 * memory and LoadFromMemory checks the header; DecompressData then inflates the body into an owned
 * buffer, and ScanBlocks splits that buffer into blocks whose data pointers point into it, after
 * which the serial-number offsets are read from the offsets block. The patching methods write
 * through those pointers and so change the loaded body in place, and a move carries body and
 * blocks together so the pointers stay valid.
 */
#include "BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "Log.h"
#include "SerialNumber.h"
#include "unix_file.h"

namespace {

uint32_t readBE32(const uint8_t* p) {
  // Example: bytes 12 34 56 78 give 0x12345678 here and 0x78563412 from readLE32.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t readLE32(const uint8_t* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

void writeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The header test shared by VerifyFile and loading: the signature and two
// non-zero version bytes.
// A path that exists but is no regular file (a FIFO or device node would
// block or never end; a directory has nothing to read).
bool sIsSpecialFile(const std::string& path) {
  struct stat st;
  // A missing path is not special: stat fails, and the caller's open reports it.
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool headerValid(const uint8_t* header) {
  return readBE32(header) == BirdFile::BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

// The image of a loader or firmware block covers device addresses
// [address, address + length - 4); true when [at, at + size) lies inside.
bool insideImage(const BirdBlock& block, uint32_t at, uint32_t size) {
  // The first four bytes of such a block hold its address, hence length - 4. Example: address
  // 0x1000 with length 0x104 covers 0x1000 to 0x10FF, so at 0x10FC with size 4 fits and 0x10FD
  // does not.
  if (block.length < 4 || at < block.address) return false;
  uint64_t end = uint64_t(block.address) + (block.length - 4);
  return uint64_t(at) + size <= end;
}

// Size of the inflated body, counted without keeping it; false when the
// stream is broken or inflates past `limit` bytes.
bool sInflatedSize(const uint8_t* data, size_t length, uint64_t limit, uint64_t& size, int& rc) {
  size = 0;
  rc = Z_BUF_ERROR;
  // zlib counts input in a uInt, so larger input is refused rather than truncated.
  if (length > UINT32_MAX) return false;
  z_stream stream{};
  rc = inflateInit(&stream);
  if (rc != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = uInt(length);
  // Output goes into this scratch area again and again; only its running size is kept.
  uint8_t scratch[16384];
  do {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    rc = inflate(&stream, Z_NO_FLUSH);
    size += sizeof scratch - stream.avail_out;
    if (size > limit) rc = Z_BUF_ERROR;  // as a buffer of `limit` bytes would report
  } while (rc == Z_OK);
  inflateEnd(&stream);
  // rc keeps the zlib code of a failure for the caller's log; success reports Z_OK.
  if (rc != Z_STREAM_END) return false;
  rc = Z_OK;
  return true;
}

}  // namespace

BirdFile::BirdFile(const std::string& file_path) : path(file_path) {
  // A file that cannot be loaded never yields an object.
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Members start default-initialized and are then taken over by the move assignment.
BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  signature = other.signature;
  version = other.version;
  checksum = other.checksum;
  block_count = other.block_count;
  blocks = std::move(other.blocks);
  has_serial_offsets = other.has_serial_offsets;
  serial_number_offset = other.serial_number_offset;
  descriptor_offset = other.descriptor_offset;
  body = std::move(other.body);  // the blocks' pointers move with it
  body_size = other.body_size;
  // The source is left with no blocks and no body, so it cannot reach pointers that now belong to
  // this object.
  other.blocks.clear();
  other.block_count = 0;
  other.body_size = 0;
  other.has_serial_offsets = false;
  return *this;
}

bool BirdFile::VerifyFile(const std::string& file_path) {
  if (sIsSpecialFile(file_path)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", file_path.c_str());
    return false;
  }
  aFileRef file = aFile_Open(file_path.c_str(), aFileModeReadOnly);
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", file_path.c_str());
    return false;
  }
  uint8_t header[HEADER_SIZE];
  size_t count = 0;
  aErr err = aFile_Read(file, header, sizeof header, &count);
  // Only the header is read; a file shorter than the header fails the count check.
  bool result = err == aErrNone && count == sizeof header && headerValid(header);
  aFile_Close(&file);
  return result;
}

bool BirdFile::Load() {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
  if (!aFile_Exists(path.c_str())) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
    return false;
  }
  if (sIsSpecialFile(path)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", path.c_str());
    return false;
  }
  aFileRef file = aFile_Open(path.c_str(), aFileModeReadOnly);
  if (!file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  size_t size = 0;
  aErr err = aFile_GetSize(file, &size);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err,
             path.c_str());
    aFile_Close(&file);
    return false;
  }

  bool result = false;
  std::vector<uint8_t> buffer;
  try {
    // A size too large for memory is reported as aErrMemory instead of escaping as an exception.
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrMemory, path.c_str());
    aFile_Close(&file);
    return false;
  }
  size_t count = 0;
  // An empty file skips the read and is then rejected by LoadFromMemory's size check.
  err = size ? aFile_Read(file, buffer.data(), size, &count) : aErrNone;
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path.c_str());
  } else if (count != size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
             path.c_str(), count, size);
  } else {
    result = LoadFromMemory(buffer.data(), size);
  }
  aFile_Close(&file);
  return result;
}

bool BirdFile::LoadFromMemory(const uint8_t* file, size_t size) {
  // Every derived field is reset, so a failed load keeps no values from an earlier one.
  blocks.clear();
  block_count = 0;
  checksum = 0;
  has_serial_offsets = false;
  serial_number_offset = 0;
  descriptor_offset = 0;

  bool result = false;
  // At least one byte of body must follow the header.
  if (file && size > HEADER_SIZE) {
    signature = readBE32(file);
    // Bytes 4 and 5 form a big-endian pair: 02 07 gives version 0x0207.
    version = (uint32_t(file[4]) << 8) | file[5];
    // Only what VerifyFile accepts is loaded: a file given directly by the
    // user gets the same header check as one from the store.
    if (!headerValid(file)) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a bird file: '%s'\n", path.c_str());
    } else if (DecompressData(file + HEADER_SIZE, size - HEADER_SIZE)) {
      // A body whose blocks do not add up is not sent to a device.
      result = ScanBlocks(body.get(), body_size);
      // Offsets are read even when the scan failed, from whatever blocks it collected.
      FindSerialNumberOffsets();
    }
  }
  // has_serial_offsets reflects whether an offsets block was collected, independent of the result.
  if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
    has_serial_offsets = true;
    FindSerialNumberOffsets();
  }
  return result;
}

bool BirdFile::DecompressData(const uint8_t* data, size_t length) {
  // The body may inflate to at most eight times the compressed size and
  // never beyond MAX_BODY_SIZE. It is measured first and then inflated into
  // a buffer of exactly that size, so hostile input costs no memory.
  blocks.clear();
  block_count = 0;
  body_size = 0;
  body.reset();
  // Example: 1000 compressed bytes may inflate to at most 8000, or fewer if MAX_BODY_SIZE is
  // smaller.
  const uint64_t limit = std::min<uint64_t>(uint64_t(length) * 8u, MAX_BODY_SIZE);
  uint64_t size = 0;
  int rc = Z_OK;
  if (!sInflatedSize(data, length, limit, size, rc)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    return false;
  }
  try {
    body = std::make_unique<uint8_t[]>(size_t(size));
  } catch (const std::bad_alloc&) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    return false;
  }
  uLongf produced = uLongf(size);
  rc = uncompress(body.get(), &produced, data, uLong(length));
  // The second pass must produce exactly the measured size; anything else discards the buffer.
  if (rc != Z_OK || produced != size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    body.reset();
    return false;
  }
  body_size = uint32_t(produced);
  return true;
}

bool BirdFile::ScanBlocks(uint8_t* data, uint32_t size) {
  block_count = 0;
  blocks.clear();
  checksum = 0;
  // Fewer than four bytes cannot hold the block count.
  if (!data || size < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             size);
    return false;
  }
  // Body layout: a big-endian block count, then blocks of one type/flags byte, a big-endian length
  // and that many payload bytes, then a big-endian checksum.
  uint32_t reported = readBE32(data);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", reported);
  uint8_t* p = data + 4;
  uint32_t remaining = size - 4;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  bool overrun = false;
  // The last four bytes are left for the checksum. Example: a 16-byte body with one 3-byte block
  // starts with 12 remaining, drops to 12 - 5 - 3 = 4, the loop stops, the checksum is read and 0
  // remain.
  while (remaining > 4) {
    BirdBlock block;
    // The low bits of the first byte select the type, and the bits from bit 5 up are the flags.
    block.type = p[0] & BIRD_FILE_TYPE_MASK;
    block.flags = uint8_t((p[0] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = readBE32(p + 1);
    // remaining is at least 5 here, so the subtraction cannot wrap.
    if (block.length > remaining - 5) {
      // The payload would run past the end of the body: stop before it.
      overrun = true;
      break;
    }
    p += 5;
    remaining -= 5;
    block.data = p;
    // Loader and firmware blocks start with their big-endian load address.
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
      block.address = readBE32(p);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             block.length);
    if (block.type == BLOCK_INFO)
      for (uint32_t at = 0; at + INFO_FIELD_SIZE <= block.length && at < 64; at += INFO_FIELD_SIZE)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<char*>(p + at));
    p += block.length;
    remaining -= block.length;
    ++block_count;
    blocks.push_back(block);
  }
  // A body too short for the trailing checksum is as broken as one with
  // bytes left over.
  bool complete = !overrun && remaining >= 4;
  if (complete) {
    checksum = readBE32(p);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    remaining -= 4;
  }

  bool result = true;
  if (!complete || remaining != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             remaining);
    result = false;
  }
  // This is checked separately from the size, so both mismatches can be logged.
  if (block_count != reported) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             block_count, reported);
    result = false;
  }
  return result;
}

// Copies of the block records; their data pointers still point into the body.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : blocks)
    if (block.type == type) found.push_back(block);
  return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  for (const BirdBlock& block : FindBlocks(type)) {
    std::string text;
    for (uint32_t i = 0; i < block.length; ++i) {
      // Every 50 bytes a new numbered row begins after the printable characters of the row just
      // finished; the last row's characters are printed after the loop.
      if (i % 50 == 0) {
        std::printf(" %s\r\n%06d: ", text.c_str(), int(i));
        text.clear();
      }
      uint8_t byte = block.data[i];
      text += std::isprint(byte) ? char(byte) : ' ';
      std::printf("%02X ", byte);
    }
    std::printf(" %s\n", text.c_str());
  }
  std::printf("\n");
  return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  if (pattern) {
    for (const BirdBlock& block : FindBlocks(BLOCK_FIRMWARE)) {
      // Every match is logged, not only the first.
      int64_t last = int64_t(block.length) - int64_t(count);
      for (int64_t i = 0; i < last; ++i) {
        if (std::memcmp(block.data + i, pattern, count) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
          found = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return found;
}

bool BirdFile::FindSerialNumberOffsets() {
  if (block_count == 0) return false;
  std::vector<BirdBlock> found = FindBlocks(BLOCK_SERIAL_OFFSETS);
  // Only the first offsets block is used, and it needs eight bytes: the serial-number address,
  // then the descriptor address, both big-endian.
  if (found.empty() || found.front().length < 8) return false;
  serial_number_offset = readBE32(found.front().data);
  descriptor_offset = readBE32(found.front().data + 4);
  Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
           serial_number_offset, descriptor_offset);
  return true;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  const std::string digits = SerialText(serial);
  // Success means every location the file names was written in some block:
  // an image whose serial word or descriptor lies outside all firmware
  // images would otherwise reach the device with its placeholder serial.
  bool wordWritten = false;
  bool textWritten = false;
  for (const BirdBlock& block : FindBlocks(BLOCK_FIRMWARE)) {
    if (serial_number_offset != 0 && insideImage(block, serial_number_offset, 4)) {
      // Offsets are device addresses, so the block's load address is subtracted and its four-byte
      // address word skipped. Example: offset 0x1010 in a block at 0x1000 is data byte 0x14.
      uint8_t* word = block.data + (serial_number_offset - block.address) + 4;
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
               readLE32(word), serial);
      // The serial word is stored little-endian.
      writeLE32(word, serial);
      wordWritten = true;
    }
    if (descriptor_offset != 0 && insideImage(block, descriptor_offset, 16)) {
      uint8_t* text = block.data + (descriptor_offset - block.address) + 4;
      // The descriptor holds two bytes per character; only the first byte of each is set, from the
      // first eight characters of SerialText.
      for (int i = 0; i < 8; ++i) text[2 * i] = uint8_t(digits[i]);
      textWritten = true;
    }
  }
  // With neither offset known there is nothing to replace.
  if (serial_number_offset == 0 && descriptor_offset == 0) return false;
  return (serial_number_offset == 0 || wordWritten) && (descriptor_offset == 0 || textWritten);
}

bool BirdFile::ReplaceVectorChecksum() {
  for (const BirdBlock& block : FindBlocks(BLOCK_FIRMWARE)) {
    // Only an image loaded at address 0 with at least eight words is patched.
    if (block.address != 0 || block.length < 4 + 32) continue;
    uint8_t* vectors = block.data + 4;
    uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = readLE32(vectors + 4 * i);
    // Word 5 is left out of the sum. Word 7 becomes its negation, so words 0 to 4, 6 and 7 add up
    // to zero modulo 2^32; a sum of 0x10 gives 0xFFFFFFF0.
    uint32_t sum = v[0] + v[1] + v[2] + v[3] + v[4] + v[6];
    uint32_t value = 0u - sum;
    Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", v[7],
             value);
    writeLE32(vectors + 28, value);
  }
  return true;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
  uint8_t k[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) k[4 * i + j] = uint8_t(key[i] >> (24 - 8 * j));
  for (const BirdBlock& block : FindBlocks(BLOCK_FIRMWARE)) {
    uint8_t chain = 0;
    for (uint32_t i = 4; i < block.length; ++i) {
      // Each byte after the address word is XORed with the key byte for its position, cycling
      // every 16 bytes, and with the previous decoded byte. The chain restarts at 0 in each block,
      // and the result replaces the data in place.
      uint8_t y = uint8_t(block.data[i] ^ k[(i - 4) % 16] ^ chain);
      block.data[i] = y;
      chain = y;
    }
  }
  return true;
}

std::string BirdFile::InfoField(size_t index, size_t limit) const {
  // Only the first info block is read.
  for (const BirdBlock& block : blocks) {
    if (block.type != BLOCK_INFO) continue;
    size_t start = index * INFO_FIELD_SIZE;
    // Field index covers bytes index * INFO_FIELD_SIZE up to the next field; a block too short for
    // it gives an empty string.
    if (block.length < start + INFO_FIELD_SIZE) return std::string();
    const char* field = reinterpret_cast<const char*>(block.data + start);
    // The result keeps any NULs in the field, and callers trim it.
    return std::string(field, std::min(limit, INFO_FIELD_SIZE));
  }
  return std::string();
}

bool BirdFile::ValidateModel(const std::string& model) const {
  // An empty name says nothing about the device, so it matches nothing; a
  // missing or short info block gives an empty field.
  std::string field = InfoField(3, INFO_FIELD_SIZE);
  field = field.c_str();  // the text ends at the first NUL
  while (!field.empty() && field.back() == ' ') field.pop_back();
  // A prefix match: model "QX" matches a field "QX-200", while a field shorter than the model
  // never matches.
  if (model.empty() || field.compare(0, model.size(), model) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(),
           model.c_str());
  return true;
}

uint32_t BirdFile::GetSerialNumber() const {
  std::string text = InfoField(2, 8);
  // The first eight characters of field 2 are read as hex, and strtoul stops at the first other
  // character, so "0012AB34" gives 0x0012AB34 and an empty field gives 0.
  return uint32_t(std::strtoul(text.c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

uint32_t BirdFile::GetBuild() const {
  std::string text = InfoField(0, 15);
  // Field 0 is read as a decimal number, giving 0 when it starts with no digits.
  return uint32_t(std::strtoul(text.c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  std::string text = InfoField(1, 15);
  // The version ends at the first space or NUL: "1.4.2 beta" gives "1.4.2".
  size_t end = text.find_first_of(std::string(" \0", 2));
  return end == std::string::npos ? text : text.substr(0, end);
}
