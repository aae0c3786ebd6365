/* Enumeration of Quillomat devices on Linux: USB devices through the shared
 * libusb context, and devices with their own network interface through a
 * UDP multicast request that each of them answers with one datagram. */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Quillomat-C.h"
#include "aError.h"
#include "discover.h"
#include "qmusb_driver.h"

namespace {

constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kAnswerPort = 9889;
constexpr const char* kRequestGroup = "232.2.2.2";
// Requests and answers are both this long; recvfrom cuts a longer answer to this many bytes, and
// the parser reads no more than this.
constexpr int kDatagramSize = 16;
// Measured once from when the requests have gone out, not from each answer.
constexpr std::chrono::milliseconds kAnswerWindow{2000};
constexpr int kSerialTextSize = 32;

/* A USB serial string of exactly eight hexadecimal digits. */
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
  // Any other length is rejected, including the -1 passed for a device without a serial string.
  // Example: "0012ab3F" gives 0x0012AB3F, while "0012AB3G" fails at its last character and leaves
  // *serial untouched.
  if (length != 8) return false;
  uint32_t value = 0;
  for (int i = 0; i < 8; i++) {
    unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    // The first character ends up in the highest four bits.
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

// Binds the answer port on the given interface address, or on every address for the all-interfaces
// value; returns the descriptor, or -1 with nothing left open.
int sOpenListener(uint32_t networkInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kAnswerPort);
  local.sin_addr.s_addr =
      networkInterface == aDISCOVERY_ALL_INTERFACES ? htonl(INADDR_ANY) : networkInterface;
  // SO_REUSEADDR is set before bind, where it takes effect, so the bind can share the answer port
  // with other sockets that also set it.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* One request datagram out through the interface with this address. */
bool sSendRequest(uint32_t interfaceAddress) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int one = 1;
  in_addr through{};
  through.s_addr = interfaceAddress;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kRequestPort);
  inet_pton(AF_INET, kRequestGroup, &group.sin_addr);
  // The first byte is 1 and the other fifteen are zero.
  uint8_t request[kDatagramSize] = {1};
  // Each step runs only if the one before succeeded, and a short send counts as failure; the
  // socket is closed either way.
  bool sent = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) == 0 &&
              sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group) == (ssize_t)sizeof request;
  close(fd);
  return sent;
}

/* Sends the request on the given interface, or on every IPv4 interface but
 * loopback for "all interfaces"; true when at least one went out. */
bool sSendRequests(uint32_t networkInterface) {
  // A single interface gets exactly one request, and its result is the whole result.
  if (networkInterface != aDISCOVERY_ALL_INTERFACES) return sSendRequest(networkInterface);
  ifaddrs* list = nullptr;
  // Without the interface list, one request goes out with the any address as the outgoing
  // interface, which leaves the choice of interface to the kernel.
  if (getifaddrs(&list) != 0) return sSendRequest(htonl(INADDR_ANY));
  bool any = false;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    // Entries without an address and non-IPv4 entries are skipped.
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr;
    if (address == htonl(INADDR_ANY) || address == aDISCOVERY_ALL_INTERFACES) continue;
    if (sSendRequest(address)) any = true;
  }
  freeifaddrs(list);
  return any;
}

/* Waits for the next datagram until `deadline`; the window is fixed when
 * the requests go out, so a stream of stray datagrams cannot stretch it.
 * Its length, or -1 once the window has closed. */
ssize_t sReceiveBefore(int fd, std::chrono::steady_clock::time_point deadline, uint8_t* datagram,
                       sockaddr_in* sender) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd wait{fd, POLLIN, 0};
    // The wait is one millisecond longer than the remaining time, so a wait cut short by rounding
    // to milliseconds still reaches the deadline. A timeout then loops back, and the next check of
    // the remaining time returns -1.
    int ready = poll(&wait, 1, static_cast<int>(left.count()) + 1);
    // An interrupted poll is retried with the time that is left.
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    socklen_t senderLength = sizeof *sender;
    // Non-blocking, so a datagram that is gone after poll reported it cannot hold the call past
    // the deadline.
    ssize_t length = recvfrom(fd, datagram, kDatagramSize, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(sender), &senderLength);
    if (length >= 0) return length;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

// Two answers are the same device when serial number, sender address and port all match.
bool sSameDevice(const linkSpec& a, const linkSpec& b) {
  return a.serial_num == b.serial_num && a.t.ip.ip_address == b.t.ip.ip_address &&
         a.t.ip.ip_port == b.t.ip.ip_port;
}

}  // namespace

extern "C" {

bool aDiscovery_ParseTCPIPAnswer(const uint8_t* datagram, int length, uint32_t senderAddress,
                                 linkSpec* out) {
  // Eight bytes are the least that hold the serial number.
  if (!datagram || !out || length < 8) return false;
  uint8_t bytes[kDatagramSize] = {};
  // The copy is zero-filled first, so bytes that a short answer lacks read as zero.
  std::memcpy(bytes, datagram, length < kDatagramSize ? length : kDatagramSize);
  // An answer of 12 bytes or fewer carries no model byte, so the model is then 255.
  if (length <= 12) bytes[12] = 255;
  // Bytes 4 to 7 are little-endian: 78 56 34 12 gives serial 0x12345678.
  const uint32_t serial = (uint32_t)bytes[4] | (uint32_t)bytes[5] << 8 |
                          (uint32_t)bytes[6] << 16 | (uint32_t)bytes[7] << 24;
  std::memset(out, 0, sizeof *out);
  out->type = TCPIP;
  out->serial_num = serial;
  out->module = bytes[1];
  // The answering device is recorded as its own router, with the same byte and serial number as
  // the module.
  out->router = bytes[1];
  out->router_serial_num = serial;
  out->model = bytes[12];
  out->t.ip.ip_address = senderAddress;
  // Port bytes 2 and 3 are little-endian too: 90 26 gives 0x2690.
  out->t.ip.ip_port = (uint32_t)bytes[2] | (uint32_t)bytes[3] << 8;
  return true;
}

uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference) {
  // Without a callback nothing is scanned and 0 is returned.
  if (!callback) return 0;
  libusb_context* context = Quillomat_libusb_context();
  if (!context) return 0;
  libusb_device** devices = nullptr;
  ssize_t total = libusb_get_device_list(context, &devices);
  if (total < 0) return 0;
  uint8_t count = 0;
  bool more = true;
  // The scan ends early once the callback returns false; the device list is freed in either case.
  for (ssize_t i = 0; i < total && more; i++) {
    libusb_device* device = devices[i];
    if (!is_quillomat_device(device)) continue;
    libusb_device_handle* handle = nullptr;
    int opened = libusb_open(device, &handle);
    if (opened != 0) {
      /* Its serial number cannot be read, so it is not listed; say why (most
       * often a device node this user may not open). */
      aError_SetLastCause("cannot open USB device %03u-%03u to read its serial number: %s",
                          libusb_get_bus_number(device), libusb_get_device_address(device),
                          libusb_error_name(opened));
      continue;
    }
    libusb_device_descriptor descriptor{};
    unsigned char text[kSerialTextSize] = {};
    uint32_t serial = 0;
    if (libusb_get_device_descriptor(device, &descriptor) == 0) {
      // A device without a serial string index gets length -1, which sParseSerial rejects, so it
      // is skipped silently.
      int length = descriptor.iSerialNumber
                       ? libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                            text, sizeof text)
                       : -1;
      if (sParseSerial(text, length, &serial)) {
        linkSpec found{};
        found.type = USB;
        found.serial_num = serial;
        // Only the low byte of the USB product ID is kept as the model.
        found.model = descriptor.idProduct & 0xFF;
        found.t.usb.usb_id = serial;
        bool counted = false;
        more = callback(&found, &counted, reference);
        // Only devices the callback marks as counted add to the total.
        if (counted) count++;
      }
    }
    libusb_close(handle);
  }
  // Passing 1 also drops the list's reference on each device.
  libusb_free_device_list(devices, 1);
  return count;
}

uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference,
                                  uint32_t networkInterface) {
  if (!callback) return 0;
  // The listener is bound before any request leaves, so an answer that arrives at once finds a
  // socket to land in.
  int listener = sOpenListener(networkInterface);
  bool asked = sSendRequests(networkInterface);
  uint8_t count = 0;
  // If the listener failed, or every request failed, nothing is awaited and 0 is returned.
  if (listener >= 0 && asked) {
    /* A device that hears the request on two interfaces answers twice; it is
     * reported once. */
    std::vector<linkSpec> reported;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWindow;
    bool more = true;
    while (more) {
      uint8_t datagram[kDatagramSize] = {};
      sockaddr_in sender{};
      ssize_t length = sReceiveBefore(listener, deadline, datagram, &sender);
      // The wait stops once the shared deadline passes or the receive fails.
      if (length < 0) break;
      linkSpec found;
      // Datagrams shorter than eight bytes are dropped without ending the wait.
      if (!aDiscovery_ParseTCPIPAnswer(datagram, (int)length, sender.sin_addr.s_addr, &found)) {
        continue;
      }
      bool seen = false;
      // A linear search of the answers already reported.
      for (const linkSpec& earlier : reported) seen = seen || sSameDevice(earlier, found);
      if (seen) continue;
      reported.push_back(found);
      bool counted = false;
      more = callback(&found, &counted, reference);
      if (counted) count++;
    }
  }
  if (listener >= 0) close(listener);
  return count;
}

}  /* extern "C" */
