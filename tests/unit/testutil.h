#pragma once
// A fresh application directory per test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/appdir.h"
#include "os/fs.h"

namespace orb::test {

inline std::string makeTempDir() {
  std::string t = "/tmp/orbtest.XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Ends the whole test run when a step that must never block does block:
// a hang becomes a failure with a name instead of a stalled run.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, const char* what = "a step that must not block")
      : watch_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "blocked: %s\n", what);
            std::abort();
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

// A socket listening on a free loopback port, for in-process stand-ins.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

inline LoopbackListener listenLoopback(int backlog) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l.fd, backlog) != 0) std::abort();
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

// A loopback listener whose connections are served one at a time, each with a
// 5 s receive limit, on a thread of its own until it is destroyed. Declare it
// after whatever its serve function touches, so it stops first.
class SerialServer {
 public:
  explicit SerialServer(std::function<void(int fd)> serve, int backlog = 16) : serve_(std::move(serve)) {
    LoopbackListener l = listenLoopback(backlog);
    fd_ = l.fd;
    port = l.port;
    loop_ = std::thread([this] { run(); });
  }
  ~SerialServer() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;

  uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve_(c);
      ::close(c);
    }
  }
};

// A loopback port where nothing listens: connections are refused at once.
inline uint16_t deadLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

struct TempAppDir {
  std::string root = makeTempDir();
  std::string dir = root + "/OrbellineTester";
  std::string previous = appDir();
  TempAppDir() {
    makeDirs(dir, 0755);
    setAppDir(dir);
  }
  ~TempAppDir() {
    setAppDir(previous);
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace orb::test
