// USB driver: identification, endpoint discovery and the bulk transfer
// logic, driven through scripted transfer results.
// ctest-labels: threaded
#include "qmusb_driver.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "qm_usb_transfers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bit 0x80 marks this address as IN, so the scripted bulk call serves it from the `in` queue and
// returns a time-out once that queue is empty.
constexpr uint8_t kIn = 0x81;
// No IN bit, so transfers here take the `out` queue and, once it is empty, accept every byte.
constexpr uint8_t kOut = 0x02;

using Step = qmtest::ScriptedUsbTransfers::Step;
using Call = qmtest::ScriptedUsbTransfers::Call;

// Each test gets a fresh scripted device, which installs its transfer table on construction, and a
// record forced straight into the ready state. `device` is declared before `record`, so the table
// is still installed when TearDown destroys the record.
class UsbDriverTest : public ::testing::Test {
 protected:
  // Setting the fields by hand skips the real open, so no USB hardware is needed. Every transfer
  // then goes through the scripted table.
  void SetUp() override {
    record = qmusb_create_usb(kUsbModeLibusb);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, (uint32_t)kUsbCreated);
    // As an open that found the device and claimed its interface leaves it.
    record->handle = device.handle();
    record->inEndpoint = kIn;
    record->outEndpoint = kOut;
    record->inPacketSize = 512;
    record->outPacketSize = 512;
    record->state = kUsbReady;
  }
  // A test may leave the record closed or failed, and destroy is still expected to succeed.
  void TearDown() override {
    if (record != nullptr) {
      EXPECT_EQ(qmusb_destroy(&record), aErrNone);
    }
  }

  // Returns, per OUT call, how many bytes the device accepted: the smaller of the requested length
  // and the scripted `transferred`. A failed call that moved nothing therefore shows up as 0, not
  // as the length the driver asked for.
  std::vector<int> outLengths() {
    std::vector<int> lengths;
    for (const Call& call : device.calls)
      if (call.endpoint == kOut) lengths.push_back((int)call.data.size());
    return lengths;
  }
  // Joins the accepted OUT bytes in call order. It equals the written data only if every byte went
  // out exactly once and in order.
  Bytes sent() {
    Bytes all;
    for (const Call& call : device.calls)
      if (call.endpoint == kOut) all.insert(all.end(), call.data.begin(), call.data.end());
    return all;
  }
  void script(std::deque<Step>& queue, int count, Step step) {
    for (int i = 0; i < count; i++) queue.push_back(step);
  }

  qmtest::ScriptedUsbTransfers device;
  qmusb_device* record = nullptr;
};

// Uses i*7+1 modulo 256. Because 7 is odd, the values run through all 256 bytes before repeating,
// so a shifted, dropped or repeated byte changes the result. For example, indices 0, 1, 2 give 1,
// 8, 15.
Bytes pattern(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++) bytes[i] = (uint8_t)(i * 7 + 1);
  return bytes;
}

struct ChunkCase {
  uint16_t packetSize;
  size_t length;
  std::vector<int> chunks;
};

TEST_F(UsbDriverTest, WriteChunksByPacketSize) {
  // The expected chunk sizes never exceed the smaller of the packet size and 511. For example,
  // 1024 bytes at packet size 512 go out as 511+511+2, 130 bytes at 64 go out as 64+64+2, and an
  // empty write makes no transfer at all.
  const std::vector<ChunkCase> cases = {
      {512, 512, {511, 1}},
      {512, 1024, {511, 511, 2}},
      {512, 100, {100}},
      {512, 511, {511}},
      {64, 130, {64, 64, 2}},
      {64, 64, {64}},
      {1024, 512, {511, 1}},
      {512, 0, {}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packetSize << "/" << c.length);
    // Calls are cleared per case so outLengths and sent only see this case's transfers.
    device.calls.clear();
    record->outPacketSize = c.packetSize;
    const Bytes data = pattern(c.length);
    EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrNone);
    EXPECT_EQ(outLengths(), c.chunks);
    EXPECT_EQ(sent(), data);
    for (const Call& call : device.calls) EXPECT_EQ(call.timeout, (unsigned)QMUSB_WRITE_TIMEOUT_MS);
  }
}

// Trace: the first call moves 0 of 64 bytes, the second moves 10, and the driver then resumes at
// byte 10 with 64 and finally 26. That gives 0+10+64+26 = 100 bytes, each sent once.
TEST_F(UsbDriverTest, FailedTransferIsRepeatedFromWhereTheDeviceStopped) {
  record->outPacketSize = 64;
  const Bytes data = pattern(100);
  device.out = {{LIBUSB_ERROR_TIMEOUT, 0, {}},    // nothing moved: resend all 64
                {LIBUSB_ERROR_TIMEOUT, 10, {}},   // 10 moved before the time-out
                {0, 64, {}}, {0, 26, {}}};
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrNone);
  EXPECT_EQ(outLengths(), (std::vector<int>{0, 10, 64, 26}));
  EXPECT_EQ(sent(), data);  // every byte once, in order
}

// Exactly ten attempts are made before aErrWrite is returned.
TEST_F(UsbDriverTest, WriteGivesUpAfterTenFailedTransfers) {
  const Bytes data = pattern(20);
  script(device.out, 10, {LIBUSB_ERROR_IO, 0, {}});
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrWrite);
  EXPECT_EQ(device.calls.size(), 10u);
  // Transfers that succeed without moving anything cannot keep it going.
  device.calls.clear();
  // Zero-byte successes count as attempts too, and giving up on a write leaves the device usable
  // in the ready state.
  script(device.out, 10, {0, 0, {}});
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrWrite);
  EXPECT_EQ(device.calls.size(), 10u);
  EXPECT_EQ(record->state, (uint32_t)kUsbReady);
}

// The stall makes the driver clear the OUT halt. The retry then finds the queue empty and the
// default step accepts all 8 bytes.
TEST_F(UsbDriverTest, StalledOutEndpointIsClearedAndTheWriteCompletes) {
  const Bytes data = pattern(8);
  device.out = {{LIBUSB_ERROR_PIPE, 0, {}}};
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrNone);
  EXPECT_EQ(device.clearedHalts, Bytes{kOut});
  EXPECT_EQ(sent(), data);
}

// Because the halt cannot be cleared, each stall counts as an error. The first
// QMUSB_MAX_HIDDEN_ERRORS writes still report success; the next one fails the device.
TEST_F(UsbDriverTest, WriteErrorsAreHiddenFourTimesThenTheDeviceFails) {
  // A halt that cannot be cleared is an I/O error.
  device.clearHaltResult = LIBUSB_ERROR_NO_DEVICE;
  const Bytes data = pattern(8);
  for (int i = 0; i < QMUSB_MAX_HIDDEN_ERRORS; i++) {
    device.out.push_back({LIBUSB_ERROR_PIPE, 0, {}});
    EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrNone) << i;
  }
  device.out.push_back({LIBUSB_ERROR_PIPE, 0, {}});
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrIO);
  EXPECT_EQ(record->state, (uint32_t)kUsbFailed);
  // Once the device has failed, both directions return aErrIO without calling the transfer table.
  size_t calls = device.calls.size();
  EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrIO);
  uint8_t byte = 0;
  EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrIO);
  EXPECT_EQ(device.calls.size(), calls);  // nothing is tried any more
}

// A single 300-byte IN transfer must serve all 300 single-byte reads, so the driver buffers what
// one transfer delivers.
TEST_F(UsbDriverTest, ReadServesBytesFromOneTransfer) {
  const Bytes data = pattern(300);
  device.in = {{0, 0, data}};
  Bytes got;
  uint8_t byte = 0;
  for (size_t i = 0; i < data.size(); i++) {
    ASSERT_EQ(qmusb_get_from_device(record, &byte), aErrNone);
    got.push_back(byte);
  }
  EXPECT_EQ(got, data);
  ASSERT_EQ(device.calls.size(), 1u);
  EXPECT_EQ(device.calls[0].endpoint, kIn);
  EXPECT_EQ(device.calls[0].length, QMUSB_READ_BUFFER_SIZE);
  EXPECT_EQ(device.calls[0].timeout, (unsigned)QMUSB_READ_TIMEOUT_MS);
  // The buffer is empty now: the next read asks the device (time-out).
  EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrNotReady);
  EXPECT_EQ(device.calls.size(), 2u);
}

// For IN transfers the scripted device reports the data's size as transferred whatever the return
// code. This is how a time-out can still deliver bytes.
TEST_F(UsbDriverTest, ReadOutcomes) {
  struct ReadCase {
    const char* name;
    Step step;
    aErr result;
    Bytes delivered;
  };
  const std::vector<ReadCase> cases = {
      {"time-out with part of a transfer", {LIBUSB_ERROR_TIMEOUT, 0, {0x11, 0x22}}, aErrNone, {0x11, 0x22}},
      {"time-out with nothing", {LIBUSB_ERROR_TIMEOUT, 0, {}}, aErrNotReady, {}},
      {"empty packet", {0, 0, {}}, aErrNotReady, {}},
      {"stall", {LIBUSB_ERROR_PIPE, 0, {}}, aErrNotReady, {}},
      {"error, hidden", {LIBUSB_ERROR_IO, 0, {}}, aErrNotReady, {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    device.in = {c.step};
    // 0xEE is a sentinel: any result other than aErrNone must leave the caller's byte untouched.
    uint8_t byte = 0xEE;
    EXPECT_EQ(qmusb_get_from_device(record, &byte), c.result);
    Bytes got;
    if (c.result == aErrNone) {
      got.push_back(byte);
      // The loop stops at the delivered count, so it never starts another transfer that would
      // consume the next case's step.
      while (got.size() < c.delivered.size() && qmusb_get_from_device(record, &byte) == aErrNone)
        got.push_back(byte);
    } else {
      EXPECT_EQ(byte, 0xEE);
    }
    EXPECT_EQ(got, c.delivered);
  }
  // Only the stall case clears a halt, and it clears the IN endpoint once. Each case holds at most
  // one error, so the hidden-error limit is never reached.
  EXPECT_EQ(device.clearedHalts, Bytes{kIn});
}

// Every scripted NO_DEVICE error here is hidden and reported as aErrNotReady, until one more than
// the hidden limit fails the device.
TEST_F(UsbDriverTest, FifthConsecutiveReadErrorFailsTheDeviceForGood) {
  uint8_t byte = 0x5A;
  script(device.in, QMUSB_MAX_HIDDEN_ERRORS, {LIBUSB_ERROR_NO_DEVICE, 0, {}});
  for (int i = 0; i < QMUSB_MAX_HIDDEN_ERRORS; i++) {
    // Hidden: no byte delivered, and the caller is told so.
    EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrNotReady) << i;
    EXPECT_EQ(byte, 0x5A);
  }
  device.in.push_back({LIBUSB_ERROR_NO_DEVICE, 0, {}});
  EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrIO);
  EXPECT_EQ(record->state, (uint32_t)kUsbFailed);
  // The device is back, but the driver has given up on it.
  device.in.push_back({0, 0, {0x01}});
  for (int i = 0; i < 300; i++) ASSERT_EQ(qmusb_get_from_device(record, &byte), aErrIO);
}

// Each round queues the hidden maximum of errors and then a time-out. The time-out resets the
// count, so the 3×max errors never make max+1 in a row and the state stays ready.
TEST_F(UsbDriverTest, AnyOtherResultRestartsTheErrorCount) {
  uint8_t byte = 0;
  for (int round = 0; round < 3; round++) {
    script(device.in, QMUSB_MAX_HIDDEN_ERRORS, {LIBUSB_ERROR_IO, 0, {}});
    device.in.push_back({LIBUSB_ERROR_TIMEOUT, 0, {}});
    for (int i = 0; i <= QMUSB_MAX_HIDDEN_ERRORS; i++)
      EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrNotReady);
  }
  EXPECT_EQ(record->state, (uint32_t)kUsbReady);
}

// Closed refuses with aErrConnection, while created and opened refuse with aErrNotReady. In every
// case no transfer is attempted.
TEST_F(UsbDriverTest, TransfersOutsideTheReadyState) {
  struct StateCase {
    uint32_t state;
    aErr result;
  };
  const std::vector<StateCase> cases = {
      {kUsbClosed, aErrConnection}, {kUsbCreated, aErrNotReady}, {kUsbOpened, aErrNotReady}};
  const Bytes data = pattern(4);
  for (const StateCase& c : cases) {
    record->state = c.state;
    uint8_t byte = 0;
    EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), c.result);
    EXPECT_EQ(qmusb_get_from_device(record, &byte), c.result);
  }
  EXPECT_TRUE(device.calls.empty());
}

// Close releases the interface and closes the handle exactly once each, and it clears the handle
// and endpoints. A second close is refused with aErrMode because the state is already closed.
TEST_F(UsbDriverTest, CloseReleasesTheInterfaceOnce) {
  EXPECT_EQ(qmusb_close_quillomat_device(record), aErrNone);
  EXPECT_EQ(record->state, (uint32_t)kUsbClosed);
  EXPECT_EQ(record->handle, nullptr);
  EXPECT_EQ(record->inEndpoint, 0);
  EXPECT_EQ(record->outEndpoint, 0);
  EXPECT_EQ(device.releases, 1);
  EXPECT_EQ(device.closes, 1);
  EXPECT_EQ(qmusb_close_quillomat_device(record), aErrMode);
  uint8_t byte = 0;
  EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrConnection);
}

// The scripted device serialises the two threads' calls with its own mutex. The reader stops after
// exactly 20 buffers, which matches the 20 queued IN steps, so it never reaches the default
// time-out.
TEST_F(UsbDriverTest, ReadsAndWritesOnTwoThreads) {
  // The link engine's input thread reads while its output thread writes.
  Bytes incoming = pattern(QMUSB_READ_BUFFER_SIZE);
  for (int i = 0; i < 20; i++) device.in.push_back({0, 0, incoming});
  std::thread writer([this] {
    const Bytes data = pattern(700);
    for (int i = 0; i < 200; i++) EXPECT_EQ(qmusb_write_to_device(record, data.data(), data.size()), aErrNone);
  });
  size_t got = 0;
  uint8_t byte = 0;
  while (got < 20 * incoming.size()) {
    aErr err = qmusb_get_from_device(record, &byte);
    ASSERT_EQ(err, aErrNone);
    // Every byte is checked in order against the repeating pattern, so interleaved writes must not
    // disturb read buffering.
    ASSERT_EQ(byte, incoming[got % incoming.size()]);
    got++;
  }
  writer.join();
  EXPECT_EQ(sent().size(), 200u * 700u);
}

TEST(UsbDriver, IdentifiesQuillomatDevices) {
  struct IdCase {
    uint16_t vendor, product;
    bool ours;
  };
  // The cases expect vendor 0x24FF with products 0x0000 to 0x7FFF to match, and products 0x8001
  // and above, or any other vendor, to be refused.
  const std::vector<IdCase> cases = {{0x24FF, 0x0001, true},  {0x24FF, 0x0000, true},
                                     {0x24FF, 0x7FFF, true},  {0x24FF, 0x8001, false},
                                     {0x24FF, 0xFFFF, false}, {0x24FE, 0x0001, false}};
  for (const IdCase& c : cases) {
    libusb_device_descriptor descriptor{};
    descriptor.idVendor = c.vendor;
    descriptor.idProduct = c.product;
    EXPECT_EQ(qmusb_is_quillomat_descriptor(&descriptor), c.ours) << std::hex << c.vendor << ":" << c.product;
  }
  EXPECT_FALSE(qmusb_is_quillomat_descriptor(nullptr));
  EXPECT_FALSE(is_quillomat_device(nullptr));
}

// A configuration descriptor built by hand: interfaces of one alternate
// setting each.
struct Config {
  // build() stores pointers into these vectors and into `config`. So every add() call must come
  // before build(), and the Config must not be copied or moved while the returned pointer is in
  // use.
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
  std::vector<libusb_interface_descriptor> settings;
  std::vector<libusb_interface> interfaces;
  libusb_config_descriptor config{};

  void add(uint8_t number, uint8_t cls, uint8_t sub, uint8_t protocol,
           std::vector<libusb_endpoint_descriptor> eps) {
    endpoints.push_back(std::move(eps));
    libusb_interface_descriptor setting{};
    setting.bInterfaceNumber = number;
    setting.bInterfaceClass = cls;
    setting.bInterfaceSubClass = sub;
    setting.bInterfaceProtocol = protocol;
    settings.push_back(setting);
  }
  // Each interface gets exactly one alternate setting, whose endpoint count is taken from the
  // stored endpoints.
  const libusb_config_descriptor* build() {
    interfaces.resize(settings.size());
    for (size_t i = 0; i < settings.size(); i++) {
      settings[i].bNumEndpoints = (uint8_t)endpoints[i].size();
      settings[i].endpoint = endpoints[i].data();
      interfaces[i].altsetting = &settings[i];
      interfaces[i].num_altsetting = 1;
    }
    config.bNumInterfaces = (uint8_t)interfaces.size();
    config.interface = interfaces.data();
    return &config;
  }
};

// In bmAttributes the low bits carry the transfer type, so the plain type constants can be stored
// as they are.
libusb_endpoint_descriptor endpoint(uint8_t address, uint8_t type, uint16_t size) {
  libusb_endpoint_descriptor e{};
  e.bEndpointAddress = address;
  e.bmAttributes = type;
  e.wMaxPacketSize = size;
  return e;
}

TEST(UsbDriver, FindsTheVendorInterfaceEndpoints) {
  const uint8_t bulk = LIBUSB_TRANSFER_TYPE_BULK, interrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT,
                iso = LIBUSB_TRANSFER_TYPE_ISOCHRONOUS;
  {
    Config c;
    // Class 0x03 is the standard HID class, so this interface does not match. Only class 0xFF,
    // subclass 0x88, protocol 0x10 counts, and the isochronous endpoint is skipped.
    c.add(0, 0x03, 0x00, 0x00, {endpoint(0x83, interrupt, 8)});  // some other interface
    c.add(1, 0xFF, 0x88, 0x10, {endpoint(0x81, bulk, 512), endpoint(0x02, bulk, 64), endpoint(0x85, iso, 1023)});
    qmusb_device record{};
    EXPECT_TRUE(qmusb_find_endpoints_in_config(c.build(), &record));
    EXPECT_EQ(record.interface, 1);
    EXPECT_EQ(record.inEndpoint, 0x81);
    EXPECT_EQ(record.inPacketSize, 512);
    EXPECT_EQ(record.outEndpoint, 0x02);
    EXPECT_EQ(record.outPacketSize, 64);
  }
  {
    // A later matching interface overwrites an earlier one; interrupt
    // endpoints count as well.
    Config c;
    c.add(0, 0xFF, 0x88, 0x10, {endpoint(0x81, bulk, 64), endpoint(0x01, bulk, 64)});
    // Interface 2 replaces the interface number and the IN endpoint. It has no OUT endpoint, so
    // the OUT endpoint 0x01 from interface 0 remains.
    c.add(2, 0xFF, 0x88, 0x10, {endpoint(0x84, interrupt, 32)});
    qmusb_device record{};
    EXPECT_TRUE(qmusb_find_endpoints_in_config(c.build(), &record));
    EXPECT_EQ(record.interface, 2);
    EXPECT_EQ(record.inEndpoint, 0x84);
    EXPECT_EQ(record.outEndpoint, 0x01);
  }
  {
    Config c;  // vendor class, wrong protocol
    c.add(0, 0xFF, 0x88, 0x11, {endpoint(0x81, bulk, 64), endpoint(0x01, bulk, 64)});
    qmusb_device record{};
    EXPECT_FALSE(qmusb_find_endpoints_in_config(c.build(), &record));
  }
  {
    Config c;  // only an IN endpoint
    // An isochronous OUT endpoint is ignored, which leaves no OUT endpoint, and the search fails.
    c.add(0, 0xFF, 0x88, 0x10, {endpoint(0x81, bulk, 64), endpoint(0x02, iso, 64)});
    qmusb_device record{};
    EXPECT_FALSE(qmusb_find_endpoints_in_config(c.build(), &record));
  }
}

TEST(UsbDriver, OpenWithoutAMatchingDevice) {
  qmusb_device* record = qmusb_create_usb(kUsbModeLibusb);
  ASSERT_NE(record, nullptr);
  // When no device has this serial, the open returns aErrNotFound and the record stays in the
  // created state.
  EXPECT_EQ(qmusb_open_quillomat_device(record, "0BADF00D"), aErrNotFound);
  EXPECT_EQ(record->state, (uint32_t)kUsbCreated);
  EXPECT_EQ(qmusb_close_quillomat_device(record), aErrMode);
  // Destroy frees the record and nulls the caller's pointer. A second destroy through that null
  // pointer, or a null argument, gives aErrParam.
  EXPECT_EQ(qmusb_destroy(&record), aErrNone);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(qmusb_destroy(&record), aErrParam);
  EXPECT_EQ(qmusb_destroy(nullptr), aErrParam);
  // A mode value the driver does not know creates no record.
  EXPECT_EQ(qmusb_create_usb(7), nullptr);
}

TEST(UsbDriver, CallsInTheOtherModeAreRefused) {
  qmusb_device* record = qmusb_create_usb(kUsbModeKernel);
  ASSERT_NE(record, nullptr);
  uint8_t byte = 0;
  // In kernel mode, the libusb transfer path refuses with aErrMode, while close succeeds because
  // there is nothing to close.
  EXPECT_EQ(qmusb_write_to_device(record, &byte, 1), aErrMode);  // no node open
  EXPECT_EQ(qmusb_get_from_device(record, &byte), aErrMode);
  EXPECT_EQ(qmusb_close_quillomat_device(record), aErrNone);    // nothing to close
  EXPECT_EQ(qmusb_destroy(&record), aErrNone);
}

}  // namespace
