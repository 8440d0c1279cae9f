#include "os/localsocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orb {

SocketOpen localSocketConnect(const std::string& path) {
  SocketOpen out;
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    out.err = "bad socket path";
    return out;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.err = std::strerror(errno);
    return out;
  }
  if (!S_ISSOCK(st.st_mode)) {
    out.err = "not a socket";
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.err = "socket of another user";
    return out;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = std::strerror(errno);
    return out;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // A local connect completes at once or fails; EAGAIN means the listener's
  // queue is full, which counts as not answering.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.err = std::strerror(errno);
    ::close(fd);
    return out;
  }
  // The path may have been swapped between the check and the connect; the
  // listener's own identity settles it.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    out.err = "listener of another user";
    ::close(fd);
    return out;
  }
  out.sock = fd;
  return out;
}

}  // namespace orb
