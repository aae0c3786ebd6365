/*
 * Writes a device config and a cases script into a temporary directory, runs scripts/vm-run on
 * them to boot a QEMU guest, and parses the guest's results log into one record per case. All the
 * work happens in the constructor; the accessors only read files that the run left under the
 * directory's out folder.
 */
#include "vm_guest.h"

#include <sstream>

namespace vmtest {

bool GuestRun::qemuRuns() {
  auto r = qmtest::run({"qemu-system-x86_64", "--version"});
  // True only when the version probe exits with 0 and does not time out.
  return !r.timedOut && r.exitCode == 0;
}

GuestRun::GuestRun(const std::string& config, const std::string& cases, const std::vector<std::string>& files,
                   const Extra& extra) {
  qmtest::writeFile(dir_.file("config.json"), config);
  qmtest::writeFile(dir_.file("cases.sh"), cases);
  std::string bin = QM_BIN_DIR;
  std::vector<std::string> argv{std::string(QM_SOURCE_DIR) + "/scripts/vm-run", "--vm", bin + "/../vm",
                                "--bin", bin, "--config", dir_.file("config.json"), "--cases",
                                dir_.file("cases.sh"), "--out", dir_.file("out"), "--timeout", "700"};
  for (const auto& f : files) argv.insert(argv.end(), {"--file", f});
  for (const auto& p : extra.programs) argv.insert(argv.end(), {"--program", p});
  for (const auto& a : extra.serverArgs) argv.insert(argv.end(), {"--server-arg", a});
  // A port of 0 means no --http option is passed.
  if (extra.httpPort != 0) argv.insert(argv.end(), {"--http", std::to_string(extra.httpPort)});
  qmtest::RunOptions options;
  // This limit stays above the 700 passed to vm-run as --timeout.
  options.timeout = std::chrono::seconds(840);  // the first run also downloads the guest's packages
  auto r = qmtest::run(argv, options);
  finished_ = !r.timedOut && r.exitCode == 0;
  if (!finished_) failure_ = r.out + r.err + "\nconsole:\n" + console();
  // Parsing happens even after a failed run, so cases that were reported before the failure are
  // kept.
  cases_ = parseResults(qmtest::readFile(dir_.file("out/results.log")), &bootMs_, &wallMs_);
}

const GuestCase& GuestRun::at(const std::string& name) const {
  static const GuestCase none;
  auto it = cases_.find(name);
  // An unknown name returns one shared default record, with ran false and status -1.
  return it == cases_.end() ? none : it->second;
}

std::string GuestRun::usbipLog() const { return qmtest::readFile(dir_.file("out/usbip.log")); }
std::string GuestRun::console() const { return qmtest::readFile(dir_.file("out/console.log")); }
std::string GuestRun::flash(const std::string& serial) const {
  return qmtest::readFile(dir_.file("out/flash/" + serial + ".flash"));
}

std::map<std::string, GuestCase> parseResults(const std::string& text, long* bootMs, long* wallMs) {
  std::map<std::string, GuestCase> cases;
  std::istringstream in(text);
  std::string line, name;
  std::string* into = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the guest's tty adds it
    // rfind with position 0 is a starts-with test.
    if (line.rfind("@@BOOTED ", 0) == 0) {
      *bootMs = std::stol(line.substr(9));
    } else if (line.rfind("@@WALL ", 0) == 0) {
      *wallMs = std::stol(line.substr(7));
    } else if (line.rfind("@@CASE ", 0) == 0) {
      name = line.substr(7);
      // A repeated case name starts that case over, empty.
      cases[name] = GuestCase{};
      into = nullptr;
    } else if (line == "@@STDOUT" && !name.empty()) {
      into = &cases[name].out;
    } else if (line == "@@STDERR" && !name.empty()) {
      into = &cases[name].err;
    } else if (line.rfind("@@STATUS ", 0) == 0 && !name.empty()) {
      std::istringstream s(line.substr(9));
      GuestCase& c = cases[name];
      // For example, "@@STATUS 3 120" sets status to 3 and ms to 120.
      s >> c.status >> c.ms;
      c.ran = true;
      // Lines after the status are dropped until the next marker.
      into = nullptr;
    } else if (into) {
      *into += line + "\n";
    }
  }
  return cases;
}

}  // namespace vmtest
