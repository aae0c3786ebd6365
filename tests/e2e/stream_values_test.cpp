// The example program quillomat-stream-values against the device emulator
// over TCP on 127.0.0.1: what it prints, its exit status, its packet log
// and what the device was asked.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qm_process.h"
#include "qm_sim.h"

namespace {

qmtest::RunResult streamValues(std::vector<std::string> args) {
  args.insert(args.begin(), qmtest::binPath("quillomat-stream-values"));
  return qmtest::run(args);
}

TEST(StreamValues, PrintsSamplesUntilTheTimeIsUp) {
  simtest::Sim sim(simtest::configJson(simtest::deviceJson(R"("stream_rate_hz": 20)")));
  ASSERT_TRUE(sim.ready());
  qmtest::TempDir dir;
  const std::string log = dir.file("packets.txt");
  auto r = streamValues({"-p", std::to_string(sim.tcpPort()), "-o", "27", "-n", "1", "-l", log});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One line per sample of the temperature, its values counting up.
  std::istringstream lines(r.out);
  std::string line;
  unsigned expected = 0;
  while (std::getline(lines, line)) {
    std::string tail = " module 2 command 3 option 27 index 0 value " + std::to_string(expected++);
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  }
  EXPECT_GE(expected, 10u);
  EXPECT_NE(r.err.find(std::to_string(expected) + " samples, 0 dropped"), std::string::npos) << r.err;
  // The device was told to start and to stop.
  EXPECT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 07 5D 81 20 02 03 1B 00"));
  EXPECT_TRUE(sim.waitLog("rx 40F5849A tcp:1 02 07 5D 82 20 02 03 1B 00"));
  std::string text = qmtest::readFile(log);
  EXPECT_NE(text.find("6 < START\r\n"), std::string::npos);
  EXPECT_NE(text.find("9 > 0x2 0x7 0x5D 0x81 0x20 0x2 0x3 0x1B 0x0 \r\n"), std::string::npos);
  EXPECT_NE(text.find("19 < 0x2 0x11 0x3 0x1B 0x40 0x3 "), std::string::npos);
}

TEST(StreamValues, ReportsWhatWentWrong) {
  simtest::Sim sim(simtest::configJson(simtest::deviceJson(R"("faults": [{"kind": "stream-enable", "value": 29}])")));
  ASSERT_TRUE(sim.ready());
  auto refused = streamValues({"-p", std::to_string(sim.tcpPort()), "-n", "1"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the device refused the stream: aErrInvalidOption"), std::string::npos) << refused.err;
  auto usage = streamValues({"-n", "1"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);
  auto bad = streamValues({"-p", std::to_string(sim.tcpPort()), "-m", "3"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("bad value for -m: 3"), std::string::npos);
}

}  // namespace
