/*
 * Answers discovery requests on a background thread. The constructor binds a listener to the
 * request port on all addresses, joins the multicast group on each given interface, and binds a
 * sender to the device's address so that answers leave from it; on any failure it closes both
 * sockets and throws. run() counts each valid request and answers with port, serial and model. The
 * destructor joins the thread before closing the sockets it uses.
 */
#include "qm_discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qmtest {

uint32_t ipv4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}

DiscoveryResponder::DiscoveryResponder(const std::string& address,
                                       const std::vector<std::string>& joinOn, uint32_t serial,
                                       uint16_t port, uint8_t model, int answerLength)
    : serial_(serial), port_(port), model_(model), length_(answerLength) {
  listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets several responders in one test bind the same request port.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(9888);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  for (const auto& on : joinOn) {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = ipv4("232.2.2.2");
    join.imr_interface.s_addr = ipv4(on);
    ok = ok && setsockopt(listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
  }
  sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = ipv4(address);
  // With the port left at 0, the sender takes a free port on the given address.
  ok = ok && bind(sender_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
  if (!ok) {
    close(listener_);
    close(sender_);
    throw std::runtime_error("DiscoveryResponder: cannot listen for requests");
  }
  thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  stop_ = true;
  thread_.join();
  close(listener_);
  close(sender_);
}

void DiscoveryResponder::run() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // A 20 ms poll lets the loop see stop_ soon after the destructor sets it.
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(listener_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only 16-byte datagrams whose first byte is 1 are counted and answered; anything else is
    // ignored.
    if (n != 16 || request[0] != 1) continue;
    requests_++;
    // Port and serial are little-endian at offsets 2 and 4, and the model sits at offset 12.
    uint8_t answer[16] = {0, 0x06, uint8_t(port_), uint8_t(port_ >> 8),
                          uint8_t(serial_), uint8_t(serial_ >> 8), uint8_t(serial_ >> 16),
                          uint8_t(serial_ >> 24), 0, 0, 0, 0, model_, 0, 0, 0};
    from.sin_port = htons(9889);
    // The answer goes to the requester's address but on the fixed answer port, not the port the
    // request came from. A length_ below 16 sends only that many leading bytes.
    sendto(sender_, answer, size_t(length_), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

}  // namespace qmtest
