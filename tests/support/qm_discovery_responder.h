// A device's TCP/IP discovery service, scripted: it joins the request group
// on the given interfaces and answers each request from its own address
// with the serial number, port and model it was given, whether or not
// anything listens on that port. Use it inside a test network namespace
// (qm_netns.h): inside, both veth ends are local, so a request reaches it
// through the multicast loop of the interface it was sent on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

// IPv4 text to an address in network byte order.
uint32_t ipv4(const std::string& text);

class DiscoveryResponder {
 public:
  // `answerLength` below 16 sends a shorter (older) answer.
  DiscoveryResponder(const std::string& address, const std::vector<std::string>& joinOn,
                     uint32_t serial, uint16_t port, uint8_t model, int answerLength = 16);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  int requests() const { return requests_; }

 private:
  void run();

  uint32_t serial_;
  uint16_t port_;
  uint8_t model_;
  int length_;
  int listener_ = -1;
  int sender_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace qmtest
