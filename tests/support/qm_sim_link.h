// A Link connected over TCP on 127.0.0.1 (no discovery) to a quillomat-sim
// device. Header-only, for test programs that link the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Link.h"
#include "qm_sim.h"

namespace qmtest {

constexpr uint32_t kSimSerial = 0x40F5849A;
constexpr uint8_t kSimModule = 2;

inline linkSpec simSpec(uint16_t port) {
  linkSpec s;
  std::memset(&s, 0, sizeof s);
  s.type = TCPIP;
  s.serial_num = kSimSerial;
  s.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  s.t.ip.ip_port = port;
  return s;
}

// Connects `link` to the emulator's device over TCP, without a broker.
inline ::testing::AssertionResult connectToSim(Ostrevan::Quillomat::Link& link, simtest::Sim& sim) {
  if (!sim.ready()) return ::testing::AssertionFailure() << "emulator did not start";
  Ostrevan::Quillomat::aEtherConfig config;
  config.enabled = false;
  config.fallback = false;
  link.setConfig(config);
  link.setLinkSpecifier(simSpec(sim.tcpPort()));
  aErr err = link.connect();
  if (err != aErrNone) return ::testing::AssertionFailure() << "connect: " << err;
  return ::testing::AssertionSuccess();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qmtest
