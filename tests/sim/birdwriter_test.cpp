// The BIRD writer checked against the file format byte by byte (with zlib
// directly, not through any reader), and the birdtool command.
#include "birdwriter.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "qm_process.h"

namespace bw = birdwriter;

namespace {

// Skips the six header bytes (four signature letters and two version bytes, as checked below) and
// inflates the rest with zlib's uncompress into a 1 MiB buffer. uncompress rewrites size to the
// bytes it produced, so the resize trims the unused tail. A failed uncompress is only a non-fatal
// EXPECT, so the caller carries on.
bw::Bytes inflateBody(const bw::Bytes& file) {
  bw::Bytes out(1 << 20);
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, file.data() + 6, uLong(file.size() - 6)), Z_OK);
  out.resize(size);
  return out;
}

// pack writes the six-byte header followed by a zlib body holding the block count, each block and
// the checksum, all big-endian; body() returns that same body uncompressed.
TEST(BirdWriter, FileLayoutIsBigEndianAndCompressed) {
  bw::Image image;
  // The firmware block's header byte 0xC1 holds type 1 in its low bits and flags 6 shifted into
  // the top three bits (6 << 5 = 0xC0). Its length is 6: four address bytes plus the two data
  // bytes. The loader entry is type 5 with flags 0, so its header byte is 0x05, followed by length
  // 4 and the entry address.
  image.blocks = {bw::firmwareBlock(0x01020304, {0xAA, 0xBB}, 6), bw::loaderEntryBlock(0x20000400)};
  image.checksum = 0xC0FFEE11;
  bw::Bytes file = bw::pack(image);
  ASSERT_GT(file.size(), 6u);
  EXPECT_EQ(bw::Bytes(file.begin(), file.begin() + 6), (bw::Bytes{'b', 'i', 'r', 'd', 0x01, 0x01}));
  bw::Bytes want = {0, 0, 0, 2,                                   // block count
                    0xC1, 0, 0, 0, 6, 1, 2, 3, 4, 0xAA, 0xBB,     // type 1, flags 6
                    0x05, 0, 0, 0, 4, 0x20, 0x00, 0x04, 0x00,     // loader entry
                    0xC0, 0xFF, 0xEE, 0x11};                      // checksum
  EXPECT_EQ(inflateBody(file), want);
  // The uncompressed body and the inflated file must agree byte for byte, so body() can be tested
  // without zlib.
  EXPECT_EQ(bw::body(image), want);
}

// Four 16-byte space-padded fields make up the 64-byte payload: the build in decimal, the version
// string, the serial as eight uppercase hex digits and the model. A 22-character model is cut to
// its first 16 characters.
TEST(BirdWriter, InfoBlockIsFourPaddedFields) {
  bw::Block info = bw::infoBlock(1234, "2.10.3", 0x0012ABCD, "A-VERY-LONG-MODEL-NAME");
  std::string text(info.payload.begin(), info.payload.end());
  EXPECT_EQ(text,
            "1234            2.10.3          0012ABCD        A-VERY-LONG-MODE");
  EXPECT_EQ(info.type, bw::INFO);
}

// The generic image holds an info block, a serial-offsets block and a firmware block. The offsets
// are two big-endian words, 0x8100 and 0x8110, which are the firmware base 0x8000 plus 0x100 and
// 0x110.
TEST(BirdWriter, GenericAndDeviceImagesCarryTheSerialWhereTheOffsetsSay) {
  bw::Release release;
  release.firmware = {{0x8000, bw::patternBytes(1024, 2)}};
  bw::Image generic = bw::makeImage(release);
  ASSERT_EQ(generic.blocks.size(), 3u);
  EXPECT_EQ(generic.blocks[1].type, bw::SERIAL_OFFSETS);
  EXPECT_EQ(generic.blocks[1].payload, (bw::Bytes{0, 0, 0x81, 0, 0, 0, 0x81, 0x10}));
  // The payload opens with four address bytes, so image offset x is found at payload[4 + x].
  const bw::Bytes& fw = generic.blocks[2].payload;  // 4 address bytes first
  EXPECT_EQ(bw::Bytes(fw.begin() + 4 + 0x100, fw.begin() + 4 + 0x104), (bw::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(fw[4 + 0x110], 'F');
  EXPECT_EQ(fw[4 + 0x111], 0);

  release.generic = false;
  release.serial = 0x40F5849A;
  bw::Image device = bw::makeImage(release);
  ASSERT_EQ(device.blocks.size(), 2u);  // no serial offsets block
  // Bytes 32 to 40 are the first eight characters of the third 16-byte field, the serial.
  std::string info(device.blocks[0].payload.begin() + 32, device.blocks[0].payload.begin() + 40);
  EXPECT_EQ(info, "40F5849A");
  const bw::Bytes& dfw = device.blocks[1].payload;
  // A device image stores the serial little-endian at 0x100, so 0x40F5849A becomes 9A 84 F5 40.
  EXPECT_EQ(bw::Bytes(dfw.begin() + 4 + 0x100, dfw.begin() + 4 + 0x104), (bw::Bytes{0x9A, 0x84, 0xF5, 0x40}));
  std::string digits;
  // Only the even bytes from 0x110 are read; each holds one hex digit of the serial.
  for (int i = 0; i < 8; ++i) digits += char(dfw[4 + 0x110 + 2 * i]);
  EXPECT_EQ(digits, "40F5849A");
}

// For each byte the device XORs in one key byte and the previous decoded byte, so scramble must
// chain the same way in reverse.
TEST(BirdWriter, ScrambleIsTheInverseOfTheChipDecoding) {
  std::array<uint32_t, 4> key{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
  bw::Bytes plain = bw::patternBytes(100, 3);
  bw::Bytes data = plain;
  bw::scramble(data, key);
  EXPECT_NE(data, plain);
  // Device side: out = in ^ key ^ previous out.
  uint8_t previous = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // Each key word is used most significant byte first, and the key repeats every 16 bytes. For
    // example, i = 5 selects word 1 (0x05060708) and shifts it right by 16, giving 0x06.
    uint8_t k = uint8_t(key[(i % 16) / 4] >> (24 - 8 * (i % 4)));
    uint8_t out = uint8_t(data[i] ^ k ^ previous);
    EXPECT_EQ(out, plain[i]) << i;
    previous = out;
  }
  bw::unscramble(data, key);
  EXPECT_EQ(data, plain);
}

// Each fault is packed into a release and then parsed. An empty expected error means parse reports
// nothing, so those faults are checked through the file bytes in the switch below.
TEST(BirdWriter, BrokenImagesBreakTheWayTheyAreNamed) {
  struct Case {
    bw::Fault fault;
    const char* error;
  } cases[] = {
      {bw::Fault::None, ""},
      {bw::Fault::BadSignature, ""},
      {bw::Fault::ZeroVersion, ""},
      {bw::Fault::TruncatedBody, "body ends early"},
      {bw::Fault::CountMismatch, "block count mismatch"},
      {bw::Fault::TrailingBytes, "partial block header"},
      {bw::Fault::OverInflate, ""},
      {bw::Fault::BlockOverrun, "block runs past the end of the body"},
  };
  for (const Case& c : cases) {
    bw::Release release;
    release.fault = c.fault;
    bw::Bytes file = bw::packRelease(release);
    bw::Parsed parsed = bw::parse(file);
    EXPECT_EQ(parsed.error, c.error) << bw::faultName(c.fault);
    // The name of every fault must map back to the same fault, because birdtool selects faults by
    // name.
    EXPECT_EQ(bw::faultFromName(bw::faultName(c.fault)), c.fault);
    switch (c.fault) {
      case bw::Fault::BadSignature:
        EXPECT_EQ(parsed.signature, "brid");
        break;
      case bw::Fault::ZeroVersion:
        EXPECT_EQ(file[5], 0);
        EXPECT_NE(file[4], 0);
        break;
      case bw::Fault::OverInflate: {
        bw::Bytes body = inflateBody(file);
        // The inflated body must be more than eight times the size of the compressed part of the
        // file.
        EXPECT_GT(body.size(), 8 * (file.size() - 6));
        break;
      }
      default:
        break;
    }
  }
}

// Serial digits are given in lowercase and printed back in uppercase. Each reported block length
// includes the four address bytes: 256 + 4 = 260 and 2048 + 4 = 2052.
TEST(Birdtool, PacksAndDescribes) {
  qmtest::TempDir dir;
  std::string out = dir.file("x.bird");
  auto r = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", out, "--build", "4321", "--version",
                        "1.2.3", "--model", "QM-SW8", "--serial", "40f5849a", "--firmware",
                        "0x10000:2048", "--loader", "0x20000000:256", "--loader-entry", "0x20000400",
                        "--flags", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto info = qmtest::run({qmtest::binPath("birdtool"), "info", out});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("signature: bird\nversion: 0x0101\nblocks: 4 (reported 4)\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("  build: 4321\n  version: 1.2.3\n  serial: 40F5849A\n  model: QM-SW8\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("type 0 flags 3 length 260 address 0x20000000"), std::string::npos);
  EXPECT_NE(info.out.find("type 1 flags 3 length 2052 address 0x00010000"), std::string::npos);

  // Firmware from a file, scrambled.
  bw::Bytes image = bw::patternBytes(64, 9);
  // "@path" after the address takes the firmware bytes from a file instead of a size.
  ASSERT_TRUE(bw::writeFile(dir.file("fw.bin"), image));
  r = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", out, "--firmware",
                   "0:@" + dir.file("fw.bin"), "--scramble", "1,2,3,4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bw::Bytes file;
  ASSERT_TRUE(bw::readFile(out, file));
  bw::Parsed parsed = bw::parse(file);
  // Three blocks come back, with the firmware last.
  ASSERT_EQ(parsed.blocks.size(), 3u);
  // Drops the four address bytes so that only the firmware data is compared.
  bw::Bytes fw(parsed.blocks[2].payload.begin() + 4, parsed.blocks[2].payload.end());
  bw::unscramble(fw, {1, 2, 3, 4});
  bw::putSerial(image, 0x100, 0x110, 0xFFFFFFFF);  // outside a 64-byte image: unchanged
  EXPECT_EQ(fw, image);
}

// Every rejected command line must exit with code 2, and pack must print its error with the
// "birdtool: " prefix.
TEST(Birdtool, RejectsBadArgumentsAndReportsBrokenFiles) {
  qmtest::TempDir dir;
  std::string out = dir.file("x.bird");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"pack"}, {"pack", "-o", out, "--fault", "nonsense"},
        {"pack", "-o", out, "--firmware", "zz"}, {"pack", "-o", out, "--flags", "8"},
        {"pack", "-o", out, "--scramble", "1,2,3"}, {"frobnicate"},
        // Versions are three numbers of one byte each.
        {"pack", "-o", out, "--version", "banana"}, {"pack", "-o", out, "--version", "2.13"},
        {"pack", "-o", out, "--version", "2.13.0.1"}, {"pack", "-o", out, "--version", "2.256.0"},
        {"pack", "-o", out, "--version", "2.13.0 "}, {"pack", "-o", out, "--version", "-2.13.0"}}) {
    args.insert(args.begin(), qmtest::binPath("birdtool"));
    auto r = qmtest::run(args);
    EXPECT_EQ(r.exitCode, 2) << args[1] << " " << args.back();
    if (args[1] == "pack") {
      // rfind with position 0 only matches at the start, so this checks that the error begins with
      // the prefix.
      EXPECT_EQ(r.err.rfind("birdtool: ", 0), 0u) << args.back();
    }
  }
  EXPECT_EQ(qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", out, "--version", "banana"}).err,
            "birdtool: bad version (MAJOR.MINOR.PATCH, each 0 to 255): banana\n");
  // A file packed with a fault still exits 0; only info reports the fault, with exit code 1 and
  // the parse error text.
  auto r = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", out, "--fault", "block-overrun"});
  ASSERT_EQ(r.exitCode, 0);
  auto info = qmtest::run({qmtest::binPath("birdtool"), "info", out});
  EXPECT_EQ(info.exitCode, 1);
  EXPECT_NE(info.out.find("error: block runs past the end of the body\n"), std::string::npos);
}

}  // namespace
