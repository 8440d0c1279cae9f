#pragma once
// A fresh application directory per test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/appdir.h"
#include "os/fs.h"

namespace orb::test {

inline std::string makeTempDir() {
  std::string t = "/tmp/orbtest.XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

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
