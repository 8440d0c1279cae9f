// orbelline-helper: run as root, it makes the few changes to the machine that
// need root for clients that run as their users. It listens on a local stream
// socket: one handed over by systemd (LISTEN_FDS), or one it makes at the path
// given with --socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "data/deploy.h"
#include "helper/server.h"
#include "os/fs.h"
#include "os/hosts.h"
#include "os/paths.h"

namespace {

using namespace orb;

void logLine(const std::string& text) {
  std::fprintf(stderr, "orbelline-helper: %s\n", text.c_str());
  std::fflush(stderr);
}

int fail(const std::string& text) {
  logLine(text);
  return 1;
}

// sd_listen_fds: the variables are meant for us only when LISTEN_PID is our
// pid; the first passed descriptor is 3. Unset so nothing we run sees them.
int inheritedSocket(std::string& err) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* n = std::getenv("LISTEN_FDS");
  int fd = -1;
  if (pid && n && std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid())) {
    if (std::strcmp(n, "1") != 0) err = std::string("LISTEN_FDS must be 1, not ") + n;
    else fd = 3;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (fd < 0) return -1;
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  bool ok = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof domain;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof listening;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  if (!ok) {
    err = "descriptor 3 is not a listening local stream socket";
    return -1;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Made {
  int fd = -1;
  int dirFd = -1;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The socket is made in a folder only root can change, reached without
// following a link, and gets its mode from the umask at bind: there is no
// moment in which it exists with other permissions, and nothing is changed
// through a path afterwards.
bool makeSocket(const std::string& path, Made& m, std::string& err) {
  std::string dir = dirName(path), name = baseName(path);
  if (path.empty() || path[0] != '/' || name.empty() || name == "." || name == "..") {
    err = path + ": not an absolute socket path";
    return false;
  }
  m.dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (m.dirFd < 0 || ::fstat(m.dirFd, &st) != 0) {
    err = dir + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & 022)) {
    err = dir + ": must be root's and writable by nobody else";
    return false;
  }
  struct stat old {};
  if (::fstatat(m.dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      err = path + ": exists and is not a socket; left alone";
      return false;
    }
    // Left by an earlier run: nobody listens on a socket of a helper that is gone.
    if (::unlinkat(m.dirFd, name.c_str(), 0) != 0) {
      err = path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Bound through the folder already checked, not through its name again.
  std::string via = "/proc/self/fd/" + std::to_string(m.dirFd) + "/" + name;
  sockaddr_un addr{};
  if (via.size() >= sizeof addr.sun_path) {
    err = path + ": name too long";
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, via.c_str(), via.size());
  m.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m.fd < 0) {
    err = std::strerror(errno);
    return false;
  }
  // Every local user may connect; what each may ask is the helper's to decide.
  mode_t was = ::umask(0111);
  int rc = ::bind(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(was);
  if (rc != 0 || ::listen(m.fd, 16) != 0) {
    err = path + ": " + std::strerror(rc != 0 ? bindErr : errno);
    return false;
  }
  if (::fstatat(m.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    m.dev = st.st_dev;
    m.ino = st.st_ino;
  }
  m.name = name;
  return true;
}

// Only the socket this run made, still in its place, is removed.
void removeSocket(const Made& m) {
  struct stat st {};
  if (m.dirFd >= 0 && !m.name.empty() && ::fstatat(m.dirFd, m.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_dev == m.dev && st.st_ino == m.ino)
    ::unlinkat(m.dirFd, m.name.c_str(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orbelline-helper [--socket PATH]\n"
                           "  without --socket, the socket systemd passes (LISTEN_FDS)\n");
      return 2;
    }
  }
  // The helper acts itself, never through another helper.
  ::unsetenv("ORBELLINE_HELPER_SOCKET");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));

  std::string err;
  Made made;
  int listenFd = inheritedSocket(err);
  if (!err.empty()) return fail(err);
  if (listenFd < 0) {
    if (socketPath.empty()) return fail("no socket: give --socket PATH or start through systemd's socket");
    if (!makeSocket(socketPath, made, err)) return fail(err);
    listenFd = made.fd;
  }
  if (::geteuid() != 0) logLine("not running as root: the changes it is asked for will be refused by the system");

  HelperActions act;
  act.block = [](const FirewallBlock& b) { return firewallBlock(b); };
  act.lift = [] { return firewallLift(); };
  act.hosts = [](bool enable, const std::vector<std::string>& domains, std::string& refused) {
    return editHostsBlock(hostsFilePath(), enable, domains, refused);
  };
  act.hostsDomains = deploy().robloxDomains;
  act.version = ORBELLINE_VERSION;
  act.log = logLine;
  logLine(std::string("version ") + ORBELLINE_VERSION + " serving" + (socketPath.empty() || made.fd < 0 ? "" : " on " + socketPath));

  serveHelper(listenFd, stopFd, act, HelperLimits{});

  removeSocket(made);
  ::close(listenFd);
  if (made.dirFd >= 0) ::close(made.dirFd);
  logLine("stopped; a kill-switch block in place stays");
  return 0;
}
