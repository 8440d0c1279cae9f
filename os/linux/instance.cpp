#include "os/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "os/fs.h"

namespace orb {

struct InstanceLock {
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  std::string sockPath;
  std::thread server;
};

namespace {

const char* kLockName = "orbelline.lock";
const char* kSockName = "orbelline.sock";

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks the running instance to show itself; true when it answered that it did.
bool askToShow(const std::string& sockPath) {
  sockaddr_un addr;
  if (!fillAddr(sockPath, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = ::write(fd, "show\n", 5) == 5;
    char c;
    pollfd p{fd, POLLIN, 0};
    // The answer only confirms delivery; never wait long for it.
    ok = ok && ::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 1 && c == 'k';
  }
  ::close(fd);
  return ok;
}

// Runs on its own thread, so onActivate is called there. Clients are taken one at a time; one that
// stays silent for a second is dropped.
void serve(InstanceLock* l, std::function<bool()> onActivate) {
  for (;;) {
    pollfd p[2] = {{l->listenFd, POLLIN, 0}, {l->wakeFd[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a release wins over a waiting client.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(l->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[16] = {};
    pollfd cp{c, POLLIN, 0};
    if (::poll(&cp, 1, 1000) == 1 && ::read(c, buf, sizeof buf - 1) > 0 && std::strncmp(buf, "show", 4) == 0) {
      // "k": a window was shown; "n": there is none (yet, or at all).
      bool shown = onActivate && onActivate();
      (void)!::write(c, shown ? "k" : "n", 1);
    }
    ::close(c);
  }
}

}  // namespace

InstanceLockResult tryInstanceLock(const std::string& dir, std::function<bool()> onActivate) {
  InstanceLockResult r;
  std::string lockPath = joinPath(dir, kLockName);
  std::string sockPath = joinPath(dir, kSockName);
  // A link put at the lock's place is not followed: the file it names is
  // neither created nor truncated.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.err = std::string("lock: ") + std::strerror(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.err = "lock: " + lockPath + " is not a regular file";
    return r;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      r.held = true;
    } else {
      r.err = std::string("lock: ") + std::strerror(e);
    }
    return r;
  }
  auto l = std::make_shared<InstanceLock>();
  l->lockFd = fd;
  l->sockPath = sockPath;
  sockaddr_un addr;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // We hold the lock, so a socket file left there is from a run that crashed.
  ::unlink(sockPath.c_str());
  bool bound = false;
  if (s >= 0 && fillAddr(sockPath, addr)) {
    // Made with its mode, never open to others for a moment; the mask is the
    // process's, so it is put back at once.
    mode_t old = ::umask(0177);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
  }
  if (bound && ::listen(s, 4) == 0 && ::pipe2(l->wakeFd, O_CLOEXEC) == 0) {
    l->listenFd = s;
    l->server = std::thread(serve, l.get(), std::move(onActivate));
  } else if (s >= 0) {
    ::close(s);
  }
  r.lock = l;
  return r;
}

bool showExistingInstance(const std::string& dir) { return askToShow(joinPath(dir, kSockName)); }

void releaseSingleInstance(std::shared_ptr<InstanceLock>& l) {
  if (!l) return;
  if (l->server.joinable()) {
    (void)!::write(l->wakeFd[1], "x", 1);
    l->server.join();
  }
  for (int fd : {l->listenFd, l->wakeFd[0], l->wakeFd[1]})
    if (fd >= 0) ::close(fd);
  // Unlinked while the lock is still held; afterwards the path could already be a new holder's
  // socket.
  if (l->listenFd >= 0) ::unlink(l->sockPath.c_str());
  if (l->lockFd >= 0) ::close(l->lockFd);
  l.reset();
}

}  // namespace orb
