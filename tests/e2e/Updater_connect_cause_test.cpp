// Updater -U against a device that discovery reports but whose port refuses
// the connection: the user sees the specified message, and the log (-X with
// the network package) says why the link could not be made. Inside a
// private network namespace, since connecting by serial number runs
// discovery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qm_discovery_responder.h"
#include "qm_netns.h"
#include "qm_process.h"

namespace {

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// A TCP port on `address` that nothing listens on (taken, then let go).
uint16_t sClosedPort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = qmtest::ipv4(address);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

class ConnectCauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test when network namespaces are not available, since it needs root.
    if (!qmtest::NetNamespace::available()) GTEST_SKIP() << "needs network namespaces (root)";
    ns = std::make_unique<qmtest::NetNamespace>();
    ns->enter();  // the responder below answers inside the namespace
    // The port is picked after enter(), on the same device address the responder announces, so the
    // refused connect happens inside the namespace.
    port = sClosedPort(ns->deviceAddress());
    ASSERT_NE(port, 0);
    // The responder answers discovery for the serial the tests use and advertises the closed port.
    // Discovery therefore succeeds and only the TCP connection fails.
    responder = std::make_unique<qmtest::DiscoveryResponder>(
        ns->deviceAddress(), std::vector<std::string>{ns->hostAddress(), ns->deviceAddress()},
        0x40F5849A, port, 13);
    // -U needs an image file to send. A failed pack stops SetUp through the ASSERT below.
    auto packed = qmtest::run({qmtest::binPath("birdtool"), "pack", "-o", image, "--version", "2.13.0",
                               "--build", "4800", "--firmware", "0x8000:4096", "--loader",
                               "0x10000000:600", "--loader-entry", "0x10000000", "--model",
                               "QM-Switch 2", "--generic", "--serial-address", "0x8100",
                               "--descriptor-address", "0x8200"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
  }
  void TearDown() override {
    // The responder is reset before the namespace it answers in.
    responder.reset();
    ns.reset();
  }
  qmtest::RunResult updater(const std::vector<std::string>& more) {
    // The update URL points at loopback port 9 inside the namespace, so no test reaches a real
    // update server.
    std::vector<std::string> argv{qmtest::binPath("Updater"), "-i", store.path(), "-u",
                                  "http://127.0.0.1:9/cgi/u", "-U", "-d", "40F5849A", "-f", image};
    argv.insert(argv.end(), more.begin(), more.end());
    qmtest::RunOptions options;
    options.netns = ns->name();
    return qmtest::run(argv, options);
  }

  // Member order matters: work is declared before image, so its directory exists when image's
  // initializer calls work.file().
  std::unique_ptr<qmtest::NetNamespace> ns;
  std::unique_ptr<qmtest::DiscoveryResponder> responder;
  uint16_t port = 0;
  qmtest::TempDir store;
  qmtest::TempDir work;
  std::string image = work.file("generic.bird");
};

TEST_F(ConnectCauseTest, RefusedConnectionIsLoggedBesideTheFailure) {
  // -X 0x100 turns on the network package. The exact cause line is checked below, including the
  // device address, the closed port and the refused connect.
  auto result = updater({"-X", "0x100"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.out + result.err, "Failed to connect to module [40F5849A]")) << result.out << result.err;
  const std::string cause = "Failed to connect to module [40F5849A]: cannot connect to " +
                            ns->deviceAddress() + ":" + std::to_string(port) +
                            ": Connection refused\n";
  EXPECT_TRUE(contains(result.err, cause)) << result.err;
  // At least one discovery request shows that the tool found the device through the responder
  // before it tried the port.
  EXPECT_GE(responder->requests(), 1);
}

TEST_F(ConnectCauseTest, CauseStaysOutOfTheLogWithoutTheNetworkPackage) {
  auto result = updater({});
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.out + result.err, "Failed to connect to module [40F5849A]")) << result.out << result.err;
  // Without -X the user still sees the failure message, but the socket error stays out of stderr.
  EXPECT_FALSE(contains(result.err, "Connection refused")) << result.err;
}

}  // namespace
