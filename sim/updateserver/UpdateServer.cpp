// The emulated update server's request handling.
#include "UpdateServer.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <cstdio>

#include "base64.h"

namespace updateserver {
namespace {

// Returns the first value of the named parameter. A missing parameter gives an empty string, which
// cannot be told apart from an empty value.
std::string sParam(const std::multimap<std::string, std::string>& params, const std::string& name) {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Eight uppercase digits, zero-padded: 0x1A2B gives "00001A2B".
std::string sHex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Errors keep status 200; the failure shows only in the first body line, "error: ...".
Reply sError(const std::string& why) { return {200, "error: " + why + "\n"}; }

// Appends to data rather than replacing it. Returns false when the file cannot be opened or a read
// error occurred.
bool sReadAll(const std::string& path, std::string& data) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

// Unknown names give nullopt; "none" maps to Fault::None.
std::optional<Fault> faultFromName(const std::string& name) {
  static const std::map<std::string, Fault> names = {
      {"none", Fault::None},   {"http500", Fault::Http500},   {"notok", Fault::NotOk}, {"empty", Fault::Empty},
      {"stall", Fault::Stall}, {"truncate", Fault::Truncate}, {"junk", Fault::Junk},   {"huge", Fault::Huge},
      {"cut", Fault::Cut},     {"drip", Fault::Drip},         {"crlf", Fault::Crlf},
  };
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

UpdateServer::UpdateServer(ServerOptions options)
    : options_(std::move(options)), repository_(options_.repository) {}

UpdateServer::~UpdateServer() { stop(); }

// TLS is chosen from cert_file alone; the port is the one actually bound.
std::string UpdateServer::url() const {
  const bool tls = !options_.cert_file.empty();
  return std::string(tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_) + "/cgi/u";
}

void UpdateServer::setRequestLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

// Returns a copy taken under the mutex, because handle appends from the server's threads.
std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// "hi" needs no parameters and "fix" takes a fingerprint instead of a serial number; the other
// four operations need a valid sn.
Reply UpdateServer::answer(const std::multimap<std::string, std::string>& params) const {
  const std::string op = sParam(params, "op");
  if (op == "hi") return {200, "ok\n"};

  if (op == "fix") {
    // fp carries four hexadecimal words separated by blanks.
    std::array<uint32_t, 4> fingerprint{};
    const std::string fp = sParam(params, "fp");
    size_t pos = 0;
    // For fp "A B C D", words 1 to 3 must each end at a blank and word 4 must run to the end. A
    // missing fourth word or an extra fifth one gives "bad fingerprint".
    for (size_t i = 0; i < 4; ++i) {
      const size_t end = fp.find(' ', pos);
      const auto word = parseSerial(fp.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (!word || (i < 3 && end == std::string::npos) || (i == 3 && end != std::string::npos))
        return sError("bad fingerprint");
      fingerprint[i] = *word;
      // After the fourth word, end is npos and pos wraps to 0; the loop ends there, so the value
      // goes unused.
      pos = end + 1;
    }
    const auto found = repository_.recovery(fingerprint);
    if (!found) return sError("no recovery image");
    return {200, "ok\n" + sHex(found->serial) + "\n" + std::to_string(found->build) + "\n"};
  }

  const auto serial = parseSerial(sParam(params, "sn"));
  // The operation is checked before the serial number, so a request with both wrong reports the
  // operation.
  if (op != "qu" && op != "builds" && op != "bird" && op != "ent_jwt") return sError("unknown operation");
  if (!serial) return sError("bad serial number");

  if (op == "ent_jwt") {
    const auto token = repository_.token(*serial);
    if (!token) return sError("no token for device");
    return {200, "ok\n" + *token + "\n"};
  }

  const auto device = repository_.device(*serial);
  if (!device) return sError("unknown device");

  if (op == "qu") {
    // A current build number of 0 counts as no build.
    if (device->current == 0) return sError("no build for device");
    return {200, "ok\n" + std::to_string(device->current) + "\n" + device->firmware + "\n"};
  }
  if (op == "builds") {
    std::string body = "ok\n";
    // Writes one "number;version" line per build, in the repository's order.
    for (const auto& build : device->builds) body += std::to_string(build.number) + ";" + build.version + "\n";
    return {200, body};
  }
  // op == "bird"
  if (sParam(params, "fw") != device->firmware) return sError("unknown firmware");
  const std::string wanted = sParam(params, "bld");
  for (const auto& build : device->builds) {
    if (std::to_string(build.number) != wanted) continue;
    std::string data;
    if (!sReadAll(build.path, data)) return sError("cannot read build");
    size_t length = 0;
    // The encoder returns a malloc'd buffer, which is copied into the body and freed below.
    char* text = base64_encode(data.data(), data.size(), &length);
    if (text == nullptr) return sError("out of memory");
    std::string body = "ok\n" + std::string(text, length) + "\n";
    std::free(text);
    return {200, body};
  }
  return sError("unknown build");
}

// The target is recorded before any fault is applied, so requests() also lists requests that got a
// faulty reply.
void UpdateServer::handle(const httplib::Request& request, httplib::Response& response) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request.target);
  }
  if (log_) log_("GET " + request.target);

  const std::string op = sParam(request.params, "op");
  Fault fault = Fault::None;
  // A fault set for the exact operation wins over "*". A request without op looks up the key "".
  if (auto it = options_.faults.find(op); it != options_.faults.end())
    fault = it->second;
  else if (auto all = options_.faults.find("*"); all != options_.faults.end())
    fault = all->second;

  // The first six faults in this switch replace the reply without calling answer. Truncate, Cut,
  // Drip and Crlf alter the real reply further down.
  switch (fault) {
    case Fault::Http500:
      response.status = 500;
      response.set_content("error: internal server error\n", "text/plain");
      return;
    case Fault::NotOk:
      response.set_content("error: request refused\n", "text/plain");
      return;
    case Fault::Empty:
      response.set_content("", "text/plain");
      return;
    case Fault::Junk: {
      // sizeof junk - 1 keeps the embedded zero bytes and drops only the string's terminator.
      static const char junk[] = "ok\n\x01\xff\xfe;\x00.\x80\r\x7f=*\x00\x00.\xc3\x28;;\n";
      response.set_content(std::string(junk, sizeof junk - 1), "text/plain");
      return;
    }
    case Fault::Stall:
      // Sends "ok" and then holds the connection for up to stall_seconds, checking stopping_ every
      // 50 ms so that stop is not kept waiting for the full time.
      response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("ok\n", 3);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options_.stall_seconds);
        while (!stopping_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.done();
        return true;
      });
      return;
    case Fault::Huge:
      // Streamed without a length, so the client learns the size only by reading.
      response.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        static const std::string block(65536, 'A');
        // offset counts the bytes already sent, so sent excludes the 3-byte "ok\n". With
        // huge_bytes 100000, the calls write 65536 and then 34464 bytes, and the next call sends
        // the final newline.
        if (offset == 0) return sink.write("ok\n", 3);
        const size_t sent = offset - 3;
        if (stopping_ || sent >= options_.huge_bytes) {
          sink.write("\n", 1);
          sink.done();
          return true;
        }
        return sink.write(block.data(), std::min(block.size(), options_.huge_bytes - sent));
      });
      return;
    case Fault::None:
    case Fault::Truncate:
    case Fault::Cut:
    case Fault::Drip:
    case Fault::Crlf:
      break;
  }

  Reply reply = answer(request.params);
  // Worked example: "ok\nQUJD\n" has size 8 and first 2; 8 > 6, so erase(4, 3) leaves "ok\nQ\n". A
  // bird body with a shorter line, and every other reply including error bodies, keeps only its
  // first line.
  if (fault == Fault::Truncate) {
    const size_t first = reply.body.find('\n');
    if (op == "bird" && first != std::string::npos && reply.body.size() > first + 4) {
      // Cut three characters off the Base64 line, keeping its newline.
      reply.body.erase(reply.body.size() - 4, 3);
    } else if (first != std::string::npos) {
      reply.body.resize(first + 1);
    }
  }
  if (fault == Fault::Cut) {
    const size_t first = reply.body.find('\n');
    // Worked example: "ok\nQUJDREVG\n" has size 12, which meets first + 10. erase(7, 4) removes
    // "REVG" and leaves "ok\nQUJD\n".
    if (op == "bird" && first != std::string::npos && reply.body.size() >= first + 1 + 4 + 1 + 4)
      reply.body.erase(reply.body.size() - 5, 4);  // the last group before the newline
  }
  // Runs after Truncate and Cut, so their searches still found plain "\n" line endings.
  if (fault == Fault::Crlf) {
    std::string crlf;
    for (const char c : reply.body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    reply.body = crlf;
  }
  response.status = reply.status;
  // The shared_ptr keeps the body alive for the provider, which runs after handle returns. Each
  // call sleeps drip_ms, then sends one byte; stopping_ ends the stream early.
  if (fault == Fault::Drip) {
    // Slow but never silent: a client without an overall deadline waits
    // for the whole reply, however long it is.
    auto body = std::make_shared<std::string>(reply.body);
    response.set_chunked_content_provider("text/plain", [this, body](size_t offset, httplib::DataSink& sink) {
      if (stopping_ || offset >= body->size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.drip_ms));
      return sink.write(body->data() + offset, 1);
    });
    return;
  }
  response.set_content(reply.body, "text/plain");
}

// A second start returns false. Setting either the cert or the key selects TLS.
bool UpdateServer::start() {
  if (server_) return false;
  if (!options_.cert_file.empty() || !options_.key_file.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    if (!tls->is_valid()) return false;
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Short keep-alive waits so that stop() returns promptly.
  server_->set_keep_alive_timeout(1);
  server_->Get("/cgi/u", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  // With port 0 the bound port is recorded, so port() and url() report the real one.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host.c_str());
    if (port_ <= 0) {
      server_.reset();
      return false;
    }
  } else {
    if (!server_->bind_to_port(options_.host.c_str(), options_.port)) {
      server_.reset();
      return false;
    }
    port_ = options_.port;
  }
  // Reset before the thread starts, so stop waits for this run's listener and not a previous one.
  listening_done_ = false;
  // listening_done_ becomes true when listen_after_bind returns, including when it returns at
  // once.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listening_done_ = true;
  });
  return true;
}

// stopping_ is set first, so running Stall, Huge and Drip providers finish. A second call finds
// nothing to join and does nothing, which makes the destructor's call harmless after an explicit
// stop.
void UpdateServer::stop() {
  stopping_ = true;
  if (server_ && thread_.joinable()) {
    // stop() only takes effect once the accept loop runs.
    while (!listening_done_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace updateserver
