#include "os/procscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace orb {

namespace {

std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool endsWithExe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

std::string readLink(int dirFd, const char* name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// argv[0]: the command line up to its first NUL.
std::string readArgv0(int dirFd) {
  int fd = ::openat(dirFd, "cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[PATH_MAX];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
}

// One process's record from its /proc directory (held open by dirFd).
bool readProcess(int dirFd, uint64_t id, RunningProcess& out) {
  struct stat st{};
  if (::fstat(dirFd, &st) != 0) return false;
  out.id = id;
  out.uid = st.st_uid;
  out.imagePath = readLink(dirFd, "exe");
  std::string image = baseName(out.imagePath);
  // argv[0] is read only where the image does not name the program.
  bool needArgv = out.imagePath.empty() || image.rfind("wine", 0) == 0;
  ProgramName pn = programFileName(out.imagePath, needArgv ? readArgv0(dirFd) : "");
  out.fileName = pn.name;
  out.trusted = pn.trusted;
  return true;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

bool endedWithin(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace

ProgramName programFileName(const std::string& imagePath, const std::string& argv0) {
  std::string image = baseName(imagePath);
  std::string arg = baseName(argv0);
  if (imagePath.empty()) return {arg, false};
  // Wine's loaders (wine, wine64, wine-preloader, wine64-preloader) run the
  // Windows program named in argv[0].
  if (image.rfind("wine", 0) == 0 && endsWithExe(arg)) return {arg, true};
  return {image, true};
}

std::vector<RunningProcess> runningProcesses(const std::string& procRoot) {
  std::vector<RunningProcess> out;
  int rootFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return out;
  DIR* d = ::fdopendir(rootFd);
  if (!d) {
    ::close(rootFd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || id == 0) continue;
    int fd = ::openat(rootFd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    RunningProcess p;
    if (readProcess(fd, id, p)) out.push_back(std::move(p));
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

uint32_t currentUserId() { return ::geteuid(); }
uint64_t currentProcessId() { return static_cast<uint64_t>(::getpid()); }
std::string currentImagePath() { return readLink(AT_FDCWD, "/proc/self/exe"); }

StopResult stopProcessIf(uint64_t id, const std::function<bool(const RunningProcess&)>& accept,
                         std::chrono::milliseconds grace) {
  StopResult r;
  if (id == 0 || id > static_cast<uint64_t>(INT_MAX)) {
    r.err = "bad process id";
    return r;
  }
  int pfd = pidfdOpen(static_cast<pid_t>(id));
  if (pfd < 0) {
    if (errno != ESRCH) r.err = std::string("pidfd: ") + std::strerror(errno);
    return r;
  }
  // Read after the handle is held: if the handle's process is still alive
  // afterwards, the record was its own.
  std::string dir = "/proc/" + std::to_string(id);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RunningProcess p;
  bool read = dfd >= 0 && readProcess(dfd, id, p);
  if (dfd >= 0) ::close(dfd);
  if (read && !endedWithin(pfd, std::chrono::milliseconds(0)) && accept(p)) {
    r.matched = true;
    if (pidfdSignal(pfd, SIGTERM) != 0 && errno != ESRCH) {
      r.err = std::strerror(errno);
    } else if (!endedWithin(pfd, grace)) {
      r.killed = true;
      if (pidfdSignal(pfd, SIGKILL) != 0 && errno != ESRCH) r.err = std::strerror(errno);
      else endedWithin(pfd, std::chrono::milliseconds(1000));
    }
  }
  ::close(pfd);
  return r;
}

}  // namespace orb
