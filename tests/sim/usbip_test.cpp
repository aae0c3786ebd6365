// quillomat-usbip: the USB/IP messages on their own, and the server as a
// client (the kernel's vhci-hcd in the guest) sees it over its socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "UsbipProtocol.h"
#include "qm_process.h"

namespace {

using namespace qmusbip;
using Bytes = std::vector<uint8_t>;

// ---- messages ----

TEST(UsbipProtocol, OperationsNeedTheirWholeHeader) {
  // A devlist request is the 8-byte header alone. An import adds a 32-byte bus-id field, which
  // makes 40.
  Bytes devlist = encodeOpRequest({kOpReqDevlist, ""});
  Bytes import = encodeOpRequest({kOpReqImport, "1-2"});
  ASSERT_EQ(devlist.size(), 8u);
  ASSERT_EQ(import.size(), 40u);
  for (const Bytes* message : {&devlist, &import}) {
    OpRequest out;
    size_t used = 0;
    // Every prefix shorter than the whole message must give NeedMore, never Done or Malformed, so
    // a reader of a stream can wait for more bytes.
    for (size_t n = 0; n < message->size(); ++n)
      EXPECT_EQ(decodeOp(message->data(), n, out, used), Decode::NeedMore) << n;
    ASSERT_EQ(decodeOp(message->data(), message->size(), out, used), Decode::Done);
    EXPECT_EQ(used, message->size());
  }
  OpRequest out;
  size_t used = 0;
  // The result is not checked here, because the loop above already saw Done for this message.
  decodeOp(import.data(), import.size(), out, used);
  EXPECT_EQ(out.code, kOpReqImport);
  EXPECT_EQ(out.busid, "1-2");
}

TEST(UsbipProtocol, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool op;
  };
  // Three submits that are each out of range in one field: a transfer one byte over kMaxTransfer,
  // an isochronous packet count, and endpoint 16.
  CmdSubmit big;
  big.transferLength = kMaxTransfer + 1;
  big.direction = kDirIn;
  CmdSubmit iso;
  iso.numberOfPackets = 3;
  iso.direction = kDirIn;
  CmdSubmit badEp;
  badEp.ep = 16;
  Bytes unknown = encodeCmdUnlink({});
  // Byte 3 is the low byte of the big-endian command code at the start of the header. Setting it
  // to 9 gives a code the decoder does not accept.
  unknown[3] = 9;
  const Case cases[] = {
      {"old version", {0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0}, true},
      {"unknown operation", {0x01, 0x11, 0x80, 0x09, 0, 0, 0, 0}, true},
      {"transfer too large", encodeCmdSubmit(big), false},
      {"isochronous", encodeCmdSubmit(iso), false},
      {"endpoint 16", encodeCmdSubmit(badEp), false},
      {"unknown command", unknown, false},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    // The op flag selects the decoder, since operations and commands are parsed by separate
    // functions.
    if (c.op) {
      OpRequest out;
      EXPECT_EQ(decodeOp(c.bytes.data(), c.bytes.size(), out, used), Decode::Malformed) << c.what;
    } else {
      Command out;
      EXPECT_EQ(decodeCommand(c.bytes.data(), c.bytes.size(), out, used), Decode::Malformed) << c.what;
    }
  }
}

TEST(UsbipProtocol, SubmitCarriesOutDataOnly) {
  CmdSubmit out;
  out.seqnum = 7;
  out.devid = 0x10002;
  out.direction = kDirOut;
  out.ep = 1;
  out.transferLength = 3;
  out.data = {0xAD, 0x00, 0x42};
  // The IN copy still holds three data bytes but must not send them, because only OUT submits
  // carry data on the wire.
  CmdSubmit in = out;
  in.direction = kDirIn;
  in.transferLength = 1024;
  in.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
  for (const CmdSubmit* c : {&out, &in}) {
    Bytes wire = encodeCmdSubmit(*c);
    // A 48-byte header, plus the payload for OUT only: 51 bytes for out and 48 for in.
    EXPECT_EQ(wire.size(), 48u + (c->direction == kDirOut ? 3u : 0u));
    Command decoded;
    size_t used = 0;
    // One byte short must give NeedMore, even for the IN message, whose missing byte is part of
    // the header.
    EXPECT_EQ(decodeCommand(wire.data(), wire.size() - 1, decoded, used), Decode::NeedMore);
    ASSERT_EQ(decodeCommand(wire.data(), wire.size(), decoded, used), Decode::Done);
    EXPECT_EQ(used, wire.size());
    const auto& s = std::get<CmdSubmit>(decoded);
    EXPECT_EQ(s.seqnum, c->seqnum);
    EXPECT_EQ(s.devid, c->devid);
    EXPECT_EQ(s.ep, c->ep);
    EXPECT_EQ(s.transferLength, c->transferLength);
    EXPECT_EQ(s.setup, c->setup);
    // A decoded IN submit has no data, whatever the encoded struct held.
    EXPECT_EQ(s.data, c->direction == kDirOut ? c->data : Bytes{});
  }
}

TEST(UsbipProtocol, RepliesHaveTheKernelsLayout) {
  // 48 header bytes plus the two data bytes make 50.
  Bytes ret = encodeRetSubmit(0x01020304, -EPIPE, {9, 8}, 2);
  ASSERT_EQ(ret.size(), 50u);
  EXPECT_EQ(Bytes(ret.begin(), ret.begin() + 8), (Bytes{0, 0, 0, 3, 1, 2, 3, 4}));
  // Offset 20 holds the status -EPIPE (-32) in big-endian two's complement, and offset 24 holds
  // the last argument, 2.
  EXPECT_EQ(Bytes(ret.begin() + 20, ret.begin() + 28), (Bytes{0xFF, 0xFF, 0xFF, 0xE0, 0, 0, 0, 2}));
  EXPECT_EQ(Bytes(ret.end() - 2, ret.end()), (Bytes{9, 8}));
  Bytes unlink = encodeRetUnlink(5, -ECONNRESET);
  ASSERT_EQ(unlink.size(), 48u);
  // -ECONNRESET is -104, which is 0xFFFFFF98 at the same status offset.
  EXPECT_EQ(Bytes(unlink.begin() + 20, unlink.begin() + 24), (Bytes{0xFF, 0xFF, 0xFF, 0x98}));
  DeviceInfo d;
  d.busid = "1-1";
  d.vendor = 0x24FF;
  d.product = 13;
  d.interfaces = {{0xFF, 0x88, 0x10}};
  Bytes list = encodeDevlistReply({d});
  // A 12-byte reply head, 312 bytes for the device record and 4 for its one interface.
  ASSERT_EQ(list.size(), 12u + 312u + 4u);
  // The bus id starts 256 bytes into the device record, after the path field.
  EXPECT_EQ(list[12 + 256], '1');
  // Vendor 0x24FF, then product 13, each as a big-endian 16-bit value at offset 300 of the record.
  EXPECT_EQ(Bytes(list.begin() + 12 + 300, list.begin() + 12 + 304), (Bytes{0x24, 0xFF, 0x00, 0x0D}));
  EXPECT_EQ(Bytes(list.end() - 4, list.end()), (Bytes{0xFF, 0x88, 0x10, 0}));
  EXPECT_EQ(encodeImportReply(1, &d).size(), 8u);  // a refusal carries no device
}

// ---- the server ----

uint32_t be32(const Bytes& b, size_t at) {
  // Reads a big-endian 32-bit word at `at`; the caller must make sure at + 4 <= b.size().
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class Client {
 public:
  // A failed connect only leaves connected_ false, so a test can check connected(). snprintf cuts
  // a path longer than sun_path.
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a server that has closed from killing the test with SIGPIPE. A short send
  // fails the assertion, which returns from this void function.
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Exactly n bytes, or fewer when the server closed or 3 s passed.
  Bytes read(size_t n, int ms = 3000) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Each poll is given only the time left until the deadline, so the whole read is bounded by
    // ms. Each read asks for at most n - out.size() bytes, so no byte of a following reply is
    // consumed.
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      uint8_t buffer[4096];
      ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  // True only when the socket becomes readable and read returns 0, meaning end of stream. A
  // timeout or an arriving byte gives false, and that byte is lost.
  bool closedByPeer(int ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t b;
    return ::read(fd_, &b, 1) == 0;
  }
  // Imports a bus id; the reply's status.
  uint32_t import(const std::string& busid) {
    send(encodeOpRequest({kOpReqImport, busid}));
    Bytes head = read(8);
    // 0xFFFFFFFF marks a reply that arrived incomplete, apart from the real statuses 0 and 1.
    if (head.size() < 8) return 0xFFFFFFFF;
    // Only a successful import is followed by a 312-byte device record. It is read and dropped so
    // that it is not taken for the start of the next reply.
    if (be32(head, 4) == 0) read(312);
    return be32(head, 4);
  }
  // A RET_SUBMIT: status, and the data of an IN transfer.
  std::pair<int32_t, Bytes> submit(const CmdSubmit& c, int ms = 3000) {
    send(encodeCmdSubmit(c));
    return reply(c.direction, ms);
  }
  // Status 1 stands for a header that did not arrive whole; in that case last_ keeps its previous
  // value. The IN data length is taken from offset 24 of the header, not from the request.
  std::pair<int32_t, Bytes> reply(uint32_t direction, int ms = 3000) {
    Bytes head = read(48, ms);
    if (head.size() < 48) return {1, {}};
    int32_t status = int32_t(be32(head, 20));
    Bytes data = direction == kDirIn ? read(be32(head, 24)) : Bytes{};
    last_ = be32(head, 4);
    return {status, data};
  }
  uint32_t lastSeqnum() const { return last_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  uint32_t last_ = 0;
};

// The direction follows bit 7 of the setup's first byte, so {0x80, ...} is IN and {0x02, ...} is
// OUT. The endpoint is not set here.
CmdSubmit controlTransfer(uint32_t seq, std::array<uint8_t, 8> setup, uint32_t length) {
  CmdSubmit c;
  c.seqnum = seq;
  c.direction = setup[0] & 0x80 ? kDirIn : kDirOut;
  c.setup = setup;
  c.transferLength = length;
  return c;
}

// Uses endpoint 1. An OUT transfer's length is the size of its data, while an IN transfer uses
// `length` and carries no data.
CmdSubmit bulk(uint32_t seq, uint32_t direction, Bytes data = {}, uint32_t length = 0) {
  CmdSubmit c;
  c.seqnum = seq;
  c.direction = direction;
  c.ep = 1;
  c.transferLength = direction == kDirOut ? uint32_t(data.size()) : length;
  c.data = std::move(data);
  return c;
}

class UsbipServer : public ::testing::Test {
 protected:
  // The configuration's list order gives the bus ids 1-1 and 1-2, as the devlist test checks. The
  // test waits for the 'ready' line, so no test connects before the server reports that it is
  // ready.
  void SetUp() override {
    qmtest::writeFile(dir.file("config.json"), R"({"devices": [
      {"serial": "40F5849A", "module": 2, "model": 13, "name": "bench", "heartbeat_ms": 0},
      {"serial": "1234ABCD", "module": 4, "model": 7, "heartbeat_ms": 0}]})");
    server = std::make_unique<qmtest::Background>(std::vector<std::string>{
        qmtest::binPath("quillomat-usbip"), "--log", dir.file("events.log"), "--control", dir.file("control.sock"),
        dir.file("usbip.sock"), dir.file("config.json")});
    ASSERT_FALSE(server->waitForLine("ready").empty()) << server->errors();
  }
  // Opens one control connection per line. The reply is read one byte at a time up to its newline,
  // and a close or the three-second read limit ends it early with whatever came.
  std::string command(const std::string& line) {
    Client c(dir.file("control.sock"));
    c.send(Bytes(line.begin(), line.end()));
    c.send({'\n'});
    std::string reply;
    while (reply.empty() || reply.back() != '\n') {
      Bytes b = c.read(1);
      if (b.empty()) break;
      reply += char(b[0]);
    }
    return reply;
  }
  std::string sock() const { return dir.file("usbip.sock"); }
  qmtest::TempDir dir;
  std::unique_ptr<qmtest::Background> server;
};

// 12 + 2 * 316 bytes: the reply head, then two device records of 312 bytes, each followed by one
// 4-byte interface.
TEST_F(UsbipServer, ListsEveryDeviceWithItsInterface) {
  Client c(sock());
  ASSERT_TRUE(c.connected());
  c.send(encodeOpRequest({kOpReqDevlist, ""}));
  Bytes reply = c.read(12 + 2 * 316);
  ASSERT_EQ(reply.size(), 12u + 2 * 316u);
  EXPECT_EQ(be32(reply, 8), 2u);
  auto busid = [&](size_t device) { return std::string(reinterpret_cast<const char*>(&reply[12 + device * 316 + 256])); };
  EXPECT_EQ(busid(0), "1-1");
  EXPECT_EQ(busid(1), "1-2");
  EXPECT_EQ(reply[12 + 316 + 302], 0x00);  // product 0x0007: the second device's model
  EXPECT_EQ(reply[12 + 316 + 303], 0x07);
  EXPECT_EQ(Bytes(reply.begin() + 12 + 312, reply.begin() + 12 + 316), (Bytes{0xFF, 0x88, 0x10, 0}));
  // The server closes the connection after sending the device list.
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(UsbipServer, ImportsOnceAndAnswersDescriptors) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  Client again(sock());
  EXPECT_EQ(again.import("1-1"), 1u);  // busy
  Client none(sock());
  // A bus id that is not configured is refused with the same status 1 as a busy one.
  EXPECT_EQ(none.import("2-9"), 1u);

  // The request asks for 64 bytes, but only the 18 bytes of the device descriptor come back.
  auto device = c.submit(controlTransfer(1, {0x80, 6, 0, 1, 0, 0, 64, 0}, 64));
  ASSERT_EQ(device.first, 0);
  ASSERT_EQ(device.second.size(), 18u);
  EXPECT_EQ(device.second[8], 0xFF);  // vendor 0x24FF, little-endian
  EXPECT_EQ(device.second[9], 0x24);
  EXPECT_EQ(device.second[10], 13);

  // 255 bytes are asked for and 32 returned: the whole configuration, so its total length bounds
  // the answer.
  auto config = c.submit(controlTransfer(2, {0x80, 6, 0, 2, 0, 0, 255, 0}, 255));
  ASSERT_EQ(config.second.size(), 32u);
  // The first endpoint descriptor starts at 18; bytes 20 to 23 are its address, its attributes and
  // its little-endian packet size.
  EXPECT_EQ(Bytes(config.second.begin() + 14, config.second.begin() + 17), (Bytes{0xFF, 0x88, 0x10}));
  EXPECT_EQ(Bytes(config.second.begin() + 20, config.second.begin() + 24), (Bytes{0x81, 0x02, 0x00, 0x02}));

  // String index 3 in language 0x0409. The 18 bytes are a two-byte head and eight UTF-16LE
  // characters, and the loop keeps each low byte.
  auto serial = c.submit(controlTransfer(3, {0x80, 6, 3, 3, 0x09, 0x04, 255, 0}, 255));
  ASSERT_EQ(serial.second.size(), 18u);
  std::string text;
  for (size_t i = 2; i < 18; i += 2) text += char(serial.second[i]);
  EXPECT_EQ(text, "40F5849A");

  // A request for 9 bytes cuts the configuration to its first 9, so a shorter length is honoured.
  auto truncated = c.submit(controlTransfer(4, {0x80, 6, 0, 2, 0, 0, 9, 0}, 9));
  EXPECT_EQ(truncated.second.size(), 9u);
  // A descriptor type with no answer stalls the control request with -EPIPE.
  auto unknown = c.submit(controlTransfer(5, {0x80, 6, 0, 0x22, 0, 0, 64, 0}, 64));
  EXPECT_EQ(unknown.first, -EPIPE);
}

TEST_F(UsbipServer, BulkRequestIsAnsweredOnThePendingInTransfer) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  c.send(encodeCmdSubmit(bulk(10, kDirIn, {}, 1024)));  // waits: nothing to say yet
  // A 200 ms read that gets nothing shows that the IN transfer is being held.
  EXPECT_EQ(c.read(48, 200).size(), 0u);
  auto sent = c.submit(bulk(11, kDirOut, {0xAD, 0x00}));  // synchronisation request
  EXPECT_EQ(sent.first, 0);
  // The held IN transfer is completed after the OUT's own reply and carries seqnum 10.
  auto answer = c.reply(kDirIn);
  EXPECT_EQ(c.lastSeqnum(), 10u);
  EXPECT_EQ(answer.first, 0);
  EXPECT_EQ(answer.second, (Bytes{0x02, 0x00}));  // the module address, empty
}

TEST_F(UsbipServer, UnlinkCancelsOnlyWhatIsStillPending) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  c.send(encodeCmdSubmit(bulk(20, kDirIn, {}, 1024)));
  // The unlink for submit 20 is answered under its own seqnum, 21, with -ECONNRESET, because 20
  // was still pending.
  c.send(encodeCmdUnlink({21, 0, 20}));
  Bytes head = c.read(48);
  ASSERT_EQ(head.size(), 48u);
  EXPECT_EQ(be32(head, 0), kRetUnlink);
  EXPECT_EQ(be32(head, 4), 21u);
  EXPECT_EQ(int32_t(be32(head, 20)), -ECONNRESET);
  c.send(encodeCmdUnlink({22, 0, 20}));  // already gone: nothing to cancel
  head = c.read(48);
  ASSERT_EQ(head.size(), 48u);
  // Status 0 means there was nothing left to cancel.
  EXPECT_EQ(be32(head, 20), 0u);
  // The cancelled transfer does not take the next answer.
  c.send(encodeCmdSubmit(bulk(23, kDirIn, {}, 1024)));
  // The OUT's reply is discarded, and reply() then reads the IN answer, which must belong to 23
  // and not to the cancelled 20.
  c.submit(bulk(24, kDirOut, {0xAD, 0x00}));
  c.reply(kDirIn);
  EXPECT_EQ(c.lastSeqnum(), 23u);
}

TEST_F(UsbipServer, StalledEndpointStaysHaltedUntilCleared) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  // rfind with position 0 returns 0 only when the reply starts with the text.
  EXPECT_EQ(command("stall 40F5849A out").rfind("ok", 0), 0u);
  EXPECT_EQ(c.submit(bulk(30, kDirOut, {0, 0})).first, -EPIPE);
  EXPECT_EQ(c.submit(bulk(31, kDirOut, {0, 0})).first, -EPIPE);
  EXPECT_EQ(c.submit(controlTransfer(32, {0x02, 1, 0, 0, 0x01, 0, 0, 0}, 0)).first, 0);  // CLEAR_FEATURE(HALT) OUT 1
  EXPECT_EQ(c.submit(bulk(33, kDirOut, {0, 0})).first, 0);
}

TEST_F(UsbipServer, UnpluggedDeviceLeavesAndComesBack) {
  Client c(sock());
  ASSERT_EQ(c.import("1-2"), 0u);
  // The 500 ms sleep below outlasts the 300 given here. During the unplug, the import of 1-2 is
  // refused.
  EXPECT_EQ(command("unplug 1234ABCD 300").rfind("ok", 0), 0u);
  EXPECT_TRUE(c.closedByPeer());
  Client during(sock());
  EXPECT_EQ(during.import("1-2"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Client after(sock());
  EXPECT_EQ(after.import("1-2"), 0u);
}

TEST_F(UsbipServer, DeviceVanishesInTheMiddleOfATransfer) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  // The first three-byte OUT stays under the 5 given here and is answered; the next one crosses
  // it.
  EXPECT_EQ(command("vanish 1-1 5 200").rfind("ok", 0), 0u);
  EXPECT_EQ(c.submit(bulk(40, kDirOut, {0, 0, 0})).first, 0);
  c.send(encodeCmdSubmit(bulk(41, kDirOut, {0, 0, 0})));  // crosses 5 bytes: never answered
  EXPECT_TRUE(c.closedByPeer());
  // Afterwards the control socket reports the device as down.
  EXPECT_NE(command("status").find("1-1=down"), std::string::npos);
}

TEST_F(UsbipServer, MalformedCommandDropsTheDevice) {
  Client c(sock());
  ASSERT_EQ(c.import("1-1"), 0u);
  // 48 bytes of 0xEE form a whole header with an unknown command, so the server drops the
  // connection instead of waiting for more.
  c.send(Bytes(48, 0xEE));
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(UsbipServer, ControlCommandsCheckTheirArguments) {
  EXPECT_EQ(command("stall 40F5849A sideways").rfind("error", 0), 0u);
  EXPECT_EQ(command("unplug 99999999 10").rfind("error no such device", 0), 0u);
  EXPECT_EQ(command("vanish 1-1 x 10").rfind("error", 0), 0u);
  // Both devices are free, because none of the refused commands changed anything.
  EXPECT_EQ(command("status"), "ok 1-1=free 1-2=free\n");
}

}  // namespace
