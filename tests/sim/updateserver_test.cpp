// The emulated update server: its answers from a repository directory, its
// misbehaviour modes and the program around it.
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "HTTPRequest.h"
#include "base64.h"
#include "birdwriter.h"
#include "qm_process.h"

namespace {

using updateserver::Fault;
using updateserver::UpdateServer;

// A repository with two devices, a default recovery image, a fingerprint
// table and a token.
class Repository {
 public:
  // Builds the repository in a fresh temporary directory. 000012AB gets three builds, one of them
  // (99) without an info block, plus a device.conf naming build 100 and firmware FW-A. DEADDEAD
  // gets a single build and no device.conf. 0000EEEE is an empty directory, a known device without
  // builds. Every expected answer below depends on exactly these contents.
  Repository() {
    addBuild("000012AB", 100, "1.2.3");
    addBuild("000012AB", 101, "1.10.0");
    addBuild("000012AB", 99, "");  // no info block: listed without a version
    qmtest::writeFile(dir_.file("000012AB/device.conf"), "# current build and firmware\ncurrent=100\nfirmware=FW-A\n");
    addBuild("DEADDEAD", 7, "0.0.7");
    std::filesystem::create_directories(dir_.file("0000EEEE"));
    // Each line holds four fingerprint words, a serial and an optional build. The fix answers
    // below match request words such as 0000000A against table words such as A, so words are
    // compared by value, not by text. A line without a build falls back to the device's current
    // build.
    qmtest::writeFile(dir_.file("fingerprints"), "1 2 3 4 000012AB 101\nA B C D 000012AB\n");
    qmtest::writeFile(dir_.file("tokens"), "000012AB hdr.payload.sig\n");
  }

  // Writes one packed release as <serial>/<build>.bird and keeps the same bytes in files_ under
  // <serial>/<build>, so a test can compare a served image with what was written. An empty version
  // also removes the image's info block, which yields a build listed without a version.
  void addBuild(const std::string& serial, uint32_t build, const std::string& version) {
    std::filesystem::create_directories(dir_.file(serial));
    birdwriter::Release release;
    release.build = build;
    release.version = version;
    birdwriter::Image image = birdwriter::makeImage(release);
    // The index is cast to long because iterator arithmetic takes a signed offset. infoIndex
    // throws before erase could be given an out-of-range position.
    if (version.empty()) image.blocks.erase(image.blocks.begin() + static_cast<long>(infoIndex(image)));
    const auto bytes = birdwriter::pack(image);
    files_[serial + "/" + std::to_string(build)] = std::string(bytes.begin(), bytes.end());
    qmtest::writeFile(dir_.file(serial + "/" + std::to_string(build) + ".bird"), files_[serial + "/" + std::to_string(build)]);
  }
  // at() throws std::out_of_range for a key that addBuild never stored.
  const std::string& file(const std::string& key) { return files_.at(key); }
  std::string path() const { return dir_.path(); }

 private:
  // Position of the first INFO block, or a runtime_error when the image has none.
  static size_t infoIndex(const birdwriter::Image& image) {
    for (size_t i = 0; i < image.blocks.size(); ++i)
      if (image.blocks[i].type == birdwriter::INFO) return i;
    throw std::runtime_error("no info block");
  }
  qmtest::TempDir dir_;
  std::map<std::string, std::string> files_;
};

// Only the repository is set, and every other option keeps its default, so the server gives its
// normal answers without faults.
updateserver::ServerOptions Options(const std::string& repository) {
  updateserver::ServerOptions options;
  options.repository = repository;
  return options;
}

// Calls answer() directly, without HTTP. It expects status 200 even for refusals, because a
// refusal is told in the body with an 'error: ' prefix, as the next test shows.
std::string Answer(const UpdateServer& server, std::multimap<std::string, std::string> params) {
  const auto reply = server.answer(params);
  EXPECT_EQ(reply.status, 200);
  return reply.body;
}

TEST(UpdateServer, AnswersEveryOperationFromTheRepository) {
  Repository repo;
  UpdateServer server(Options(repo.path()));
  EXPECT_EQ(Answer(server, {{"op", "hi"}, {"rv", "2"}}), "ok\n");
  EXPECT_EQ(Answer(server, {{"op", "qu"}, {"sn", "000012AB"}}), "ok\n100\nFW-A\n");
  // Builds are listed in build-number order as build;version, one per line. That is why 1.10.0
  // follows 1.2.3, and why build 99, which has no info block, shows an empty version.
  EXPECT_EQ(Answer(server, {{"op", "builds"}, {"sn", "000012AB"}}), "ok\n99;\n100;1.2.3\n101;1.10.0\n");
  // Without device.conf: the highest build and a default firmware name.
  EXPECT_EQ(Answer(server, {{"op", "qu"}, {"sn", "deaddead"}}), "ok\n7\nQM-FIRMWARE\n");
  // A device directory without builds answers builds with a bare ok, although qu on the same
  // device is refused.
  EXPECT_EQ(Answer(server, {{"op", "builds"}, {"sn", "0000EEEE"}}), "ok\n");
  // The request's words carry leading zeros while the table's do not. The first table line names
  // build 101, so that build is answered.
  EXPECT_EQ(Answer(server, {{"op", "fix"}, {"brief", "true"}, {"fp", "00000001 00000002 00000003 00000004"}}),
            "ok\n000012AB\n101\n");
  // The second table line names no build, so the answer takes device.conf's current build, 100.
  EXPECT_EQ(Answer(server, {{"op", "fix"}, {"fp", "0000000A 0000000B 0000000C 0000000D"}}), "ok\n000012AB\n100\n");
  // Unknown chips get the default recovery image.
  EXPECT_EQ(Answer(server, {{"op", "fix"}, {"fp", "00000009 00000009 00000009 00000009"}}), "ok\nDEADDEAD\n7\n");
  // With json=false the token is answered exactly as it stands in the tokens file.
  EXPECT_EQ(Answer(server, {{"op", "ent_jwt"}, {"json", "false"}, {"sn", "000012AB"}}), "ok\nhdr.payload.sig\n");

  // The firmware name must match device.conf's FW-A; the next test shows that another name is
  // refused.
  const std::string bird =
      Answer(server, {{"op", "bird"}, {"sn", "000012AB"}, {"bld", "101"}, {"fw", "FW-A"}, {"no_cal", "false"}});
  ASSERT_EQ(bird.substr(0, 3), "ok\n");
  // Drops the three-byte 'ok\n' head and the final newline: starting at 3 with length size - 4
  // leaves only the Base64 text.
  const std::string text = bird.substr(3, bird.size() - 4);
  size_t length = 0;
  // base64_decode returns heap memory, which is released with std::free below. The decoded bytes
  // must equal exactly what addBuild wrote for build 101.
  char* bytes = base64_decode(text.data(), text.size(), &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes, length), repo.file("000012AB/101"));
  std::free(bytes);
}

TEST(UpdateServer, RefusesWhatTheRepositoryDoesNotHold) {
  Repository repo;
  UpdateServer server(Options(repo.path()));
  // Each entry misses the repository in a different way. The cases are: an unknown serial, a
  // device without builds, a serial that is not hex, a missing build, a wrong firmware name, a
  // three-word fingerprint, a device without a token, an unknown op, and no parameters at all.
  const std::multimap<std::string, std::string> refused[] = {
      {{"op", "qu"}, {"sn", "00000001"}},
      {{"op", "qu"}, {"sn", "0000EEEE"}},  // known device without builds
      {{"op", "qu"}, {"sn", "xyz"}},
      {{"op", "builds"}, {"sn", "00000001"}},
      {{"op", "bird"}, {"sn", "000012AB"}, {"bld", "102"}, {"fw", "FW-A"}},
      {{"op", "bird"}, {"sn", "000012AB"}, {"bld", "101"}, {"fw", "OTHER"}},
      {{"op", "fix"}, {"fp", "1 2 3"}},
      {{"op", "ent_jwt"}, {"sn", "DEADDEAD"}},
      {{"op", "nope"}},
      {},
  };
  // Answer also checks status 200, so each refusal is an ordinary answer whose body starts with
  // 'error: '.
  for (const auto& params : refused) EXPECT_EQ(Answer(server, params).substr(0, 7), "error: ");
}

// Each misbehaviour as a client sees it over HTTP.
TEST(UpdateServer, MisbehavesPerOperation) {
  Repository repo;
  updateserver::ServerOptions options = Options(repo.path());
  // One fault per operation, keyed by op name. The requests below show what a client receives for
  // each of them.
  options.faults = {{"qu", Fault::Http500}, {"builds", Fault::NotOk}, {"hi", Fault::Empty},
                    {"bird", Fault::Truncate}, {"ent_jwt", Fault::Junk}, {"fix", Fault::Truncate}};
  UpdateServer server(options);
  // start() is what serves over HTTP; url() is used only after it succeeded.
  ASSERT_TRUE(server.start());
  // std::map sorts the parameters, so queries are built in key order; the recorded targets show fp
  // before op.
  auto get = [&](std::map<std::string, std::string> params) { return HTTPRequest::GET(server.url(), params); };

  HTTPResponse qu = get({{"op", "qu"}, {"sn", "000012AB"}});
  EXPECT_EQ(qu.get_status(), 500);
  // NotOk keeps status 200 but replaces the answer with a refusal body.
  EXPECT_EQ(get({{"op", "builds"}, {"sn", "000012AB"}}).body(), "error: request refused\n");
  // Empty answers with a body of zero bytes.
  EXPECT_EQ(get({{"op", "hi"}, {"rv", "2"}}).body(), "");
  // The fp value is already percent-encoded and is recorded as given (see targets[3]). Truncate
  // leaves only the ok line of the fix answer.
  EXPECT_EQ(get({{"op", "fix"}, {"fp", "1%202%203%204"}}).body(), "ok\n");
  const std::string junk = get({{"op", "ent_jwt"}, {"sn", "000012AB"}}).body();
  EXPECT_EQ(junk.substr(0, 3), "ok\n");
  // Junk keeps the ok head, and the rest of the body contains at least one NUL byte.
  EXPECT_NE(junk.find('\0'), std::string::npos);

  const std::string bird = get({{"bld", "100"}, {"fw", "FW-A"}, {"op", "bird"}, {"sn", "000012AB"}}).body();
  const std::string text = bird.substr(3, bird.size() - 4);
  // Truncated Base64 no longer has a length that is a multiple of 4, yet the final newline is
  // still sent.
  EXPECT_NE(text.size() % 4, 0u);
  EXPECT_EQ(bird.back(), '\n');

  // requests() keeps the targets in arrival order: qu, builds, hi, fix, ent_jwt and bird, so fix
  // is index 3.
  const auto targets = server.requests();
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets[0], "/cgi/u?op=qu&sn=000012AB&");
  EXPECT_EQ(targets[3], "/cgi/u?fp=1%202%203%204&op=fix&");
}

TEST(UpdateServer, StallsAndFloodsUntilTheClientGivesUp) {
  Repository repo;
  updateserver::ServerOptions options = Options(repo.path());
  // The '*' entry gives Huge to every operation without a fault of its own, so qu is flooded while
  // hi stalls.
  options.faults = {{"hi", Fault::Stall}, {"*", Fault::Huge}};
  // 1 << 20 = 1048576 bytes in the long line that Huge sends.
  options.huge_bytes = 1 << 20;
  UpdateServer server(options);
  ASSERT_TRUE(server.start());

  HTTPLimits limits;
  // A one-second low-speed limit makes the stalled hi throw instead of hanging the test.
  limits.low_speed_time_s = 1;
  EXPECT_THROW(HTTPRequest::GET(server.url(), {{"op", "hi"}}, limits), std::runtime_error);
  // 100000 is below the 1048576-byte line, so the body cap rejects the answer.
  limits.max_body = 100000;
  EXPECT_THROW(HTTPRequest::GET(server.url(), {{"op", "qu"}}, limits), std::runtime_error);
  // Under the cap the long line arrives whole.
  limits.max_body = size_t{2} << 20;
  // 3 + 1048576 + 1: the 'ok\n' head, the long line and its newline.
  EXPECT_EQ(HTTPRequest::GET(server.url(), {{"op", "qu"}}, limits).body().size(), 3u + (1u << 20) + 1u);
}

TEST(UpdateServer, CutsDripsAndEndsLinesWithCarriageReturns) {
  Repository repo;
  updateserver::ServerOptions options = Options(repo.path());
  options.faults = {{"bird", Fault::Cut}, {"qu", Fault::Crlf}, {"hi", Fault::Drip}};
  // Pause between the bytes of a dripped answer.
  options.drip_ms = 20;
  UpdateServer server(options);
  ASSERT_TRUE(server.start());
  auto get = [&](std::map<std::string, std::string> params) { return HTTPRequest::GET(server.url(), params); };

  // The image loses its last 4-character group: still valid Base64, one to
  // three bytes short.
  const std::string bird = get({{"bld", "100"}, {"fw", "FW-A"}, {"op", "bird"}, {"sn", "000012AB"}}).body();
  const std::string text = bird.substr(3, bird.size() - 4);
  EXPECT_EQ(text.size() % 4, 0u);
  // No '=' remains, because any padding was in the dropped last group.
  EXPECT_EQ(text.find('='), std::string::npos);
  // Full Base64 length of the stored image, (n + 2) / 3 * 4. For example, 100 bytes give 34
  // groups, that is 136 characters, and the cut answer then holds 132.
  const size_t full = (repo.file("000012AB/100").size() + 2) / 3 * 4;
  EXPECT_EQ(text.size(), full - 4);
  EXPECT_EQ(bird.back(), '\n');

  // Crlf ends every line, including the last, with \r\n.
  EXPECT_EQ(get({{"op", "qu"}, {"sn", "000012AB"}}).body(), "ok\r\n100\r\nFW-A\r\n");
  // Dripped byte by byte, but whole.
  EXPECT_EQ(get({{"op", "hi"}, {"rv", "2"}}).body().substr(0, 3), "ok\n");
}

TEST(UpdateServerProgram, ServesOnTheChosenPortAndLogsEachRequest) {
  Repository repo;
  // Port 0 lets the system pick a free port; the chosen URL is then read from the 'serving' line.
  qmtest::Background server({qmtest::binPath("quillomat-update-server"), "--repo", repo.path(), "--port", "0"});
  const std::string line = server.waitForLine("serving");
  ASSERT_NE(line, "") << server.errors();
  const std::string url = line.substr(line.find("http://"));
  EXPECT_EQ(url.substr(0, 17), "http://127.0.0.1:");
  EXPECT_EQ(url.substr(url.size() - 6), "/cgi/u");

  EXPECT_EQ(HTTPRequest::GET(url, {{"op", "qu"}, {"sn", "000012AB"}}).body(), "ok\n100\nFW-A\n");
  // The log line carries the target in the same key-sorted form that requests() records.
  EXPECT_NE(server.waitForLine("GET /cgi/u?op=qu&sn=000012AB&"), "");
  // stop() yields the program's exit status, which must be 0 after a normal shutdown.
  EXPECT_EQ(server.stop(), 0);
}

TEST(UpdateServerProgram, RejectsBadCommandLines) {
  // Each command line is wrong in one way: no arguments, --repo without its value, an unknown
  // fault name, a port above 65535, and --cert given with nothing to go with it. Each must exit
  // with status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--repo"}, {"--repo", "/tmp", "--fault", "qu=explode"}, {"--repo", "/tmp", "--port", "70000"},
           {"--repo", "/tmp", "--cert", "c.pem"}}) {
    std::vector<std::string> argv{qmtest::binPath("quillomat-update-server")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(qmtest::run(argv).exitCode, 2);
  }
}

}  // namespace
