#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#include "os/fs.h"
#include "os/procscan.h"
#include "os/tasks.h"

namespace orb {

struct ProcessState {
  pid_t pid = -1;
  // Names this very process even after it has been reaped, so a signal sent
  // through it can never reach another process that got the same pid.
  int pidfd = -1;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool ended = false;
  bool outputDone = false;
  int exitCode = -1;
  std::function<void()> remoteStop;  // set for a process another runs for us
  ~ProcessState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

// Output a process's descendants still write after it ended is read this
// long, then dropped (a browser started through setsid keeps the pipe).
constexpr auto kOutputAfterEnd = std::chrono::seconds(1);

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u)); }

// In a forked child, before exec: after the working directory, nothing the
// client holds open may leak into the program; report stays for an exec
// failure and closes itself at exec. Async-signal-safe, then execve; returns
// only on failure, with errno written to report.
[[noreturn]] void execInChild(const char* dir, int report, const char* path, char* const* argv, char* const* envp) {
  if (dir && ::chdir(dir) != 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  unsigned keep = static_cast<unsigned>(report);
  bool ranged = (keep <= 3 || ::syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
                ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
  if (!ranged)
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report) ::close(fd);
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Parent side of execInChild: reads the report pipe to its end (closed by the
// exec) and closes it. The child's errno when the exec failed, else 0.
int execReport(int fd) {
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(fd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && childErr != 0 ? childErr : n > 0 ? EIO : 0;
}

void markEnded(ProcessState& p, const siginfo_t& info, bool reaped) {
  std::lock_guard<std::mutex> lock(p.mu);
  p.ended = true;
  if (reaped) p.exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  p.cv.notify_all();
}

void markOutputDone(ProcessState& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  p.outputDone = true;
  p.cv.notify_all();
}

// One thread per child: copies its output to the sink and reaps it through
// its pidfd. Ends when both are done, at most kOutputAfterEnd after the child.
void watchChild(const Process& p, int outFd, const OutputSink& sink) {
  char buf[16384];
  bool ended = false;
  std::chrono::steady_clock::time_point endedAt{};
  while (!ended || outFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int pidIdx = -1, outIdx = -1;
    if (!ended) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {p->pidfd, POLLIN, 0};
    }
    if (outFd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outFd, POLLIN, 0};
    }
    int timeout = -1;
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt + kOutputAfterEnd - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || r < 0) {  // the grace after the end has passed, or poll itself failed
      if (!ended) continue;
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(outFd);
        outFd = -1;
        markOutputDone(*p);
      } else if (sink) {
        sink(std::string_view(buf, static_cast<size_t>(got)));
      }
    }
    if (pidIdx >= 0 && fds[pidIdx].revents) {
      siginfo_t info{};
      int w;
      do {
        w = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd), &info, WEXITED);
      } while (w < 0 && errno == EINTR);
      ended = true;
      endedAt = std::chrono::steady_clock::now();
      markEnded(*p, info, w == 0);
    }
  }
  if (outFd >= 0) {
    ::close(outFd);
    markOutputDone(*p);
  }
}

std::string systemPathVar() {
  std::string v = "PATH=";
  for (const char* d : kSystemToolDirs) v += std::string(v.size() > 5 ? ":" : "") + d;
  return v;
}

// Reaps a child that never became a Process (its start failed).
void reapNow(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

StartResult startProcess(const StartSpec& spec) {
  StartResult res;
  std::vector<std::string> argvStore;
  argvStore.push_back(spec.path);
  for (const auto& a : spec.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Made before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (spec.systemPath) {
    envStore.push_back(systemPathVar());
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) != 0) envStore.push_back(*e);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.err = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    res.err = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return res;
  }
  const char* dir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    res.err = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return res;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    ::setpgid(0, 0);  // own group: terminal signals meant for the client do not reach it
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    execInChild(dir, report[1], spec.path.c_str(), argv.data(), spec.systemPath ? envp.data() : environ);
  }
  ::close(out[1]);
  ::close(report[1]);
  int childErr = execReport(report[0]);
  if (childErr != 0) {
    // exec failed: the child has already exited.
    ::close(out[0]);
    reapNow(pid);
    res.err = std::string("start: ") + std::strerror(childErr);
    return res;
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    reapNow(pid);
    ::close(out[0]);
    res.err = std::string("pidfd: ") + std::strerror(e);
    return res;
  }
  auto p = std::make_shared<ProcessState>();
  p->pid = pid;
  p->pidfd = pidfd;
  int outFd = out[0];
  if (!startTask([p, outFd, sink = spec.output] { watchChild(p, outFd, sink); })) {
    // The process is ending: nothing may run that nobody waits for.
    pidfdSignal(pidfd, SIGKILL);
    reapNow(pid);
    ::close(outFd);
    res.err = "shutting down";
    return res;
  }
  res.proc = p;
  return res;
}

bool procExited(const Process& p) {
  if (!p || p->pid <= 0) return true;
  std::lock_guard<std::mutex> lock(p->mu);
  return p->ended;
}

Process remoteProcess(uint64_t id, std::function<void()> stop) {
  auto p = std::make_shared<ProcessState>();
  p->pid = static_cast<pid_t>(id > 0 ? id : 1);
  p->remoteStop = std::move(stop);
  return p;
}

void remoteProcessEnded(const Process& p, int exitCode) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(p->mu);
  if (!p->ended) p->exitCode = exitCode;
  p->ended = p->outputDone = true;
  p->cv.notify_all();
}

void procTerminate(const Process& p) {
  if (!p || p->pid <= 0) return;
  if (p->remoteStop) {
    if (!procExited(p)) p->remoteStop();
    return;
  }
  std::lock_guard<std::mutex> lock(p->mu);
  if (!p->ended) pidfdSignal(p->pidfd, SIGKILL);
}

bool procWait(const Process& p, std::chrono::milliseconds limit) {
  if (!p || p->pid <= 0) return true;
  std::unique_lock<std::mutex> lock(p->mu);
  return p->cv.wait_for(lock, limit, [&] { return p->ended; });
}

bool procWaitOutput(const Process& p, std::chrono::milliseconds limit) {
  if (!p || p->pid <= 0) return true;
  std::unique_lock<std::mutex> lock(p->mu);
  return p->cv.wait_for(lock, limit, [&] { return p->outputDone; });
}

int procExitCode(const Process& p) {
  if (!p) return -1;
  std::lock_guard<std::mutex> lock(p->mu);
  return p->ended ? p->exitCode : -1;
}

uint64_t procId(const Process& p) { return p && p->pid > 0 ? static_cast<uint64_t>(p->pid) : 0; }

namespace {

// The image path of a process; an image replaced on disk while running
// still names its old path.
std::string imagePathOf(const std::string& procDir) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

std::vector<ProcInfo> processSnapshot() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != '\0' || id == 0) continue;
    ProcInfo info;
    info.id = id;
    std::string base = std::string("/proc/") + e->d_name;
    if (auto comm = readFile(base + "/comm")) {
      info.name = *comm;
      while (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    }
    info.imagePath = imagePathOf(base);
    out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

TerminateResult terminateProcessIf(uint64_t id, const std::function<bool(const std::string& imagePath)>& accept) {
  TerminateResult r;
  if (id == 0 || id > static_cast<uint64_t>(INT_MAX)) {
    r.err = "bad process id";
    return r;
  }
  int fd = pidfdOpen(static_cast<pid_t>(id));
  if (fd < 0) {
    if (errno != ESRCH) r.err = std::string("pidfd: ") + std::strerror(errno);
    return r;
  }
  // The image is read after the pidfd is held; if the pidfd's process is still
  // alive afterwards, the pid was not reused in between and the path was its.
  std::string image = imagePathOf("/proc/" + std::to_string(id));
  pollfd alive{fd, POLLIN, 0};
  bool ended = ::poll(&alive, 1, 0) != 0;
  if (!ended && !image.empty() && accept(image)) {
    r.matched = true;
    if (pidfdSignal(fd, SIGKILL) != 0 && errno != ESRCH) r.err = std::strerror(errno);
  }
  ::close(fd);
  return r;
}

std::string systemTool(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  for (const char* dir : kSystemToolDirs) {
    std::string cand = joinPath(dir, name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r;
  if (argv.empty()) {
    r.err = "empty command";
    return r;
  }
  auto out = std::make_shared<std::pair<std::mutex, std::string>>();
  StartSpec spec;
  spec.path = argv[0];
  // Not from PATH: the environment (another user's, as under sudo) would
  // choose the program run, as root.
  if (spec.path.find('/') == std::string::npos) {
    spec.path = systemTool(argv[0]);
    if (spec.path.empty()) {
      r.err = argv[0] + ": not found in /usr/sbin, /usr/bin, /sbin, /bin";
      return r;
    }
  }
  spec.systemPath = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.output = [out](std::string_view s) {
    std::lock_guard<std::mutex> lock(out->first);
    out->second.append(s);
  };
  StartResult s = startProcess(spec);
  if (!s.proc) {
    r.err = s.err;
    return r;
  }
  if (!procWait(s.proc, limit)) {
    procTerminate(s.proc);
    procWait(s.proc, std::chrono::seconds(5));
    r.err = "timeout";
  } else {
    r.exit = procExitCode(s.proc);
  }
  procWaitOutput(s.proc, std::chrono::milliseconds(500));
  std::lock_guard<std::mutex> lock(out->first);
  r.output = out->second;
  return r;
}

Runner& commandRunner() {
  static Runner runner = runCommand;
  return runner;
}

Error waitProcessGone(uint64_t id, const std::string& image, std::chrono::milliseconds limit) {
  if (id == 0 || id > static_cast<uint64_t>(INT_MAX)) return "no such process id";
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0u));
  if (pfd < 0) return errno == ESRCH ? "" : std::string("pidfd_open: ") + std::strerror(errno);
  // Read after the handle exists: the handle holds this very process, and the
  // image says it is the one meant.
  char buf[PATH_MAX];
  std::string proc = "/proc/" + std::to_string(id) + "/exe";
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (exe != image) {
      ::close(pfd);
      return "process " + std::to_string(id) + " runs " + exe + ", not " + image;
    }
  }
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (r > 0) {
      ::close(pfd);
      return "";
    }
    if (r < 0 && errno != EINTR) break;
  }
  ::close(pfd);
  return "process " + std::to_string(id) + " did not end within " + std::to_string(limit.count()) + " ms";
}

void replaceEnvironment(const std::vector<std::pair<std::string, std::string>>& vars) {
  ::clearenv();
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
}

// In a forked child, before exec: a session of its own, and a second fork
// whose middle process ends at once, so the program is nobody's child of ours
// and outlives the client; signals back to their defaults, stdio on /dev/null.
// Only async-signal-safe calls.
static void detachInChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  pid_t grand = ::fork();
  if (grand != 0) ::_exit(grand < 0 ? 127 : 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0)
    for (int fd : {0, 1, 2}) ::dup2(devnull, fd);
}

// The argument vector of a detached start: the command line split as a shell
// would, or the path alone; argv points into store.
static Error detachedArgv(const std::string& path, const std::string& cmdLine, std::vector<std::string>& store,
                          std::vector<char*>& argv) {
  if (!cmdLine.empty() && !splitCommandLine(cmdLine, store)) return "command line: unbalanced quotes";
  if (store.empty()) store.push_back(path);
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  return "";
}

Error launchDetached(const std::string& path, const std::string& cmdLine, const std::string& workDir) {
  std::vector<std::string> store;
  std::vector<char*> argv;
  if (Error e = detachedArgv(path, cmdLine, store, argv); !e.empty()) return e;
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(e);
  }
  if (pid == 0) {
    detachInChild();
    execInChild(dir, report[1], path.c_str(), argv.data(), environ);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (int childErr = execReport(report[0]); childErr != 0) return std::string("exec: ") + std::strerror(childErr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "fork: the program could not be started";
  return "";
}

Error launchDetachedAs(const std::string& path, const std::string& cmdLine, const std::string& workDir,
                       const LaunchAs& as) {
  std::vector<std::string> store;
  std::vector<char*> argv;
  if (Error e = detachedArgv(path, cmdLine, store, argv); !e.empty()) return e;
  // Ours for a program of our own user; another's gets nothing of ours.
  std::vector<std::string> bareEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> bare;
  for (auto& e : bareEnv) bare.push_back(e.data());
  bare.push_back(nullptr);
  bool ownUser = as.uid[0] == ::geteuid() && as.uid[1] == ::geteuid() && as.uid[2] == ::geteuid();
  char* const* envp = ownUser ? environ : bare.data();
  std::vector<gid_t> groups(as.groups.begin(), as.groups.end());
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  // The file is held from here to the exec, which runs it through this handle.
  int image = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (image < 0) return std::string("open: ") + std::strerror(errno);
  struct stat st {};
  if (::fstat(image, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(image);
    return "not a regular file";
  }
  if (static_cast<uint64_t>(st.st_dev) != as.image.dev || static_cast<uint64_t>(st.st_ino) != as.image.ino ||
      st.st_uid != as.image.uid) {
    ::close(image);
    return "not the file that ran";
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    ::close(image);
    return "writable by others";
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(image);
    return std::string("pipe: ") + std::strerror(e);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {report[0], report[1], image}) ::close(fd);
    return std::string("fork: ") + std::strerror(e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec; raw system calls for the
    // credentials, as this child has one thread.
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    detachInChild();
    // Groups first, then the group, then the user: each later step takes
    // away the right to do the earlier ones.
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 && !ownUser) fail(errno);
    if (::syscall(SYS_setresgid, as.gid[0], as.gid[1], as.gid[2]) != 0) fail(errno);
    if (::syscall(SYS_setresuid, as.uid[0], as.uid[1], as.uid[2]) != 0) fail(errno);
    if (dir && ::chdir(dir) != 0) fail(errno);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report[1] && fd != image) ::close(fd);
    ::syscall(SYS_execveat, image, "", argv.data(), envp, AT_EMPTY_PATH);
    fail(errno);
  }
  ::close(report[1]);
  ::close(image);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (int childErr = execReport(report[0]); childErr != 0) return std::string("exec: ") + std::strerror(childErr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "fork: the program could not be started";
  return "";
}

}  // namespace orb
