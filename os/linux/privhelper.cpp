// The client's end of the helper's protocol: one request line, one reply line,
// over a local stream socket whose listener must be root's.
#include "os/privhelper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/paths.h"
#include "os/tasks.h"

namespace orb {

namespace {

std::mutex helperMu;  // guards helperPath, helperFd and the conversation on it
std::string helperPath;
int helperFd = -1;

// A kill-switch request runs nft, which the helper bounds at 10 s.
constexpr std::chrono::milliseconds kReplyLimit{20000};
constexpr size_t kReplyMax = 64 * 1024;

std::string pathLocked() {
  const char* env = std::getenv("ORBELLINE_HELPER_SOCKET");
  return env && *env ? std::string(env) : helperPath;
}

void closeLocked() {
  if (helperFd >= 0) ::close(helperFd);
  helperFd = -1;
}

std::string connectLocked() {
  std::string path = pathLocked();
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return "no helper socket";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = path + ": " + std::strerror(errno);
    ::close(fd);
    return err;
  }
  // Only root's helper may be told what to block: anyone else listening there
  // would only pretend.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    ::close(fd);
    return path + ": listener is not root";
  }
  helperFd = fd;
  return "";
}

// One request, one reply line; "" or why not.
std::string exchangeLocked(const std::string& request, std::string& reply,
                           std::chrono::milliseconds limit = kReplyLimit) {
  std::string out = request + "\n";
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  for (size_t sent = 0; sent < out.size();) {
    pollfd p{helperFd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) return "helper: send timed out";
    ssize_t n = ::send(helperFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::string("helper: ") + std::strerror(errno);
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[4096];
  while (in.find('\n') == std::string::npos) {
    if (in.size() > kReplyMax) return "helper: reply too long";
    pollfd p{helperFd, POLLIN, 0};
    int r = ::poll(&p, 1, left());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "helper: no reply in time";
    ssize_t n = ::recv(helperFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) return "helper: connection closed";
    if (n < 0) return std::string("helper: ") + std::strerror(errno);
    in.append(buf, static_cast<size_t>(n));
  }
  // Requests go one at a time, so nothing follows the reply.
  reply = in.substr(0, in.find('\n'));
  return "";
}

}  // namespace

void setHelperSocket(const std::string& path) {
  std::lock_guard<std::mutex> l(helperMu);
  helperPath = path;
}

std::string helperSocket() {
  std::lock_guard<std::mutex> l(helperMu);
  return pathLocked();
}

bool useHelper() {
  if (isPrivileged()) return false;
  std::string path = helperSocket();
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

HelperAnswer helperCall(const std::string& request) { return helperCall(request, kReplyLimit); }

HelperAnswer helperCall(const std::string& request, std::chrono::milliseconds replyLimit) {
  std::lock_guard<std::mutex> l(helperMu);
  HelperAnswer a;
  // A kept connection may have died with a helper that was restarted: one
  // fresh connection more. Every request puts a state in place (block, lift),
  // so one that did reach the old helper may safely go again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = helperFd < 0;
    if (fresh) {
      a.err = connectLocked();
      if (!a.err.empty()) return a;
      // Claims the helper's state for this client while nobody else holds it.
      std::string hello;
      a.err = exchangeLocked(R"({"req":"hello"})", hello);
      if (!a.err.empty()) {
        closeLocked();
        return a;
      }
    }
    a.err = exchangeLocked(request, a.reply, replyLimit);
    if (a.err.empty()) {
      a.reached = true;
      return a;
    }
    closeLocked();
    if (fresh) return a;
  }
  return a;
}

HelperReply helperAsk(const nlohmann::json& request, std::chrono::milliseconds replyLimit) {
  HelperAnswer a = helperCall(request.dump(), replyLimit);
  HelperReply r;
  if (!a.reached) {
    r.why = a.err;
    return r;
  }
  r.body = nlohmann::json::parse(a.reply, nullptr, false);
  if (!r.body.is_object()) {
    r.body = nlohmann::json::object();
    r.why = a.reply;
    return r;
  }
  r.ok = r.body.value("ok", false) == true;
  if (!r.ok) r.why = r.body.value("err", std::string("?"));
  return r;
}

HelperReply helperAsk(const nlohmann::json& request) { return helperAsk(request, kReplyLimit); }

namespace {

// How often the helper's core is looked at: its end must reach the core
// watch about as soon as a child's would.
constexpr auto kCorePoll = std::chrono::milliseconds(100);

// Follows the helper's core until it ends, is replaced, or the helper is gone.
void followHelperCore(const std::weak_ptr<ProcessState>& weak, uint64_t pid, const OutputSink& output) {
  for (;;) {
    Process p = weak.lock();
    if (!p) return;
    HelperAnswer a = helperCall(R"({"req":"tun-state"})");
    nlohmann::json j = a.reached ? nlohmann::json::parse(a.reply, nullptr, false) : nlohmann::json();
    if (!j.is_object() || j.value("ok", false) != true) {
      // Without its helper's connection the core was stopped with it.
      remoteProcessEnded(p, -1);
      return;
    }
    std::string out = j.value("out", std::string());
    if (!out.empty() && output) output(out);
    if (!j.value("running", false) || j.value("pid", uint64_t{0}) != pid) {
      remoteProcessEnded(p, j.value("pid", uint64_t{0}) == pid ? j.value("code", -1) : 137);
      return;
    }
    p.reset();
    std::this_thread::sleep_for(kCorePoll);
  }
}

}  // namespace

StartResult startHelperCore(const std::string& config, OutputSink output) {
  StartResult res;
  // A configuration of a few hundred kilobytes (the country lists): one
  // written on one line goes as it is, since parsing and printing it again
  // would cost the connect more than the rest of the request. The helper
  // parses and checks it either way, and refuses what is not an object.
  std::string request;
  if (config.find_first_of("\r\n") == std::string::npos) {
    size_t first = config.find_first_not_of(" \t");
    if (first != std::string::npos && config[first] == '{') request = R"({"req":"tun-start","config":)" + config + "}";
  }
  if (request.empty()) {
    nlohmann::json cfg = nlohmann::json::parse(config, nullptr, false);
    if (!cfg.is_object()) {
      res.err = "the TUN configuration is not a JSON object";
      return res;
    }
    request = nlohmann::json{{"req", "tun-start"}, {"config", cfg}}.dump();
  }
  HelperAnswer a = helperCall(request);
  if (!a.reached) {
    res.err = a.err;
    return res;
  }
  nlohmann::json j = nlohmann::json::parse(a.reply, nullptr, false);
  if (!j.is_object() || j.value("ok", false) != true) {
    res.err = "helper: " + (j.is_object() ? j.value("err", std::string("refused")) : std::string("bad reply"));
    return res;
  }
  uint64_t pid = j.value("pid", uint64_t{0});
  Process p = remoteProcess(pid, [] { helperCall(R"({"req":"tun-stop"})"); });
  std::weak_ptr<ProcessState> weak = p;
  if (!startTask([weak, pid, output] { followHelperCore(weak, pid, output); })) {
    helperCall(R"({"req":"tun-stop"})");
    res.err = "shutting down";
    return res;
  }
  res.proc = p;
  return res;
}

}  // namespace orb
