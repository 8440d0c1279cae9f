#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "os/fs.h"

namespace orb {

struct ProcessState {
  pid_t pid = -1;
  std::mutex mu;  // guards the fields below; kill() is only sent while !ended, so a reused pid is never hit
  std::condition_variable cv;
  bool ended = false;
  bool outputDone = false;
  int exitCode = -1;
};

namespace {

void reap(Process p) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(p->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(p->mu);
  p->ended = true;
  if (r == p->pid) p->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p->cv.notify_all();
}

void copyOutput(Process p, int fd, OutputSink sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(p->mu);
  p->outputDone = true;
  p->cv.notify_all();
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
    if (dir && ::chdir(dir) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Nothing the client holds open may leak into a core.
    // report[1] must stay for the exec failure report; it closes itself at exec.
    unsigned keep = static_cast<unsigned>(report[1]);
    bool ranged = (keep <= 3 || ::syscall(SYS_close_range, 3u, keep - 1, 0u) == 0) &&
                  ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
    if (!ranged)
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) ::close(fd);
    ::execv(spec.path.c_str(), argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);

  auto p = std::make_shared<ProcessState>();
  p->pid = pid;
  std::thread(reap, p).detach();
  if (n > 0) {
    // exec failed: the child has exited; the reaper collects it.
    ::close(out[0]);
    procWait(p, std::chrono::seconds(5));
    res.err = std::string("start: ") + std::strerror(childErr);
    return res;
  }
  std::thread(copyOutput, p, out[0], spec.output).detach();
  res.proc = p;
  return res;
}

bool procExited(const Process& p) {
  if (!p || p->pid <= 0) return true;
  std::lock_guard<std::mutex> lock(p->mu);
  return p->ended;
}

void procTerminate(const Process& p) {
  if (!p || p->pid <= 0) return;
  std::lock_guard<std::mutex> lock(p->mu);
  if (!p->ended) ::kill(p->pid, SIGKILL);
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
    char buf[PATH_MAX];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      info.imagePath.assign(buf, static_cast<size_t>(n));
      // An image replaced on disk while running still names its old path.
      const std::string deleted = " (deleted)";
      if (info.imagePath.size() > deleted.size() &&
          info.imagePath.compare(info.imagePath.size() - deleted.size(), deleted.size(), deleted) == 0)
        info.imagePath.resize(info.imagePath.size() - deleted.size());
    }
    out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

std::string terminateProcessById(uint64_t id) {
  if (id == 0 || id > static_cast<uint64_t>(INT_MAX)) return "bad process id";
  if (::kill(static_cast<pid_t>(id), SIGKILL) != 0) return std::strerror(errno);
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
  // Tools are found on PATH like a shell would.
  if (spec.path.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t i = 0;
    while (i <= dirs.size()) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      std::string cand = joinPath(dirs.substr(i, j - i), argv[0]);
      if (::access(cand.c_str(), X_OK) == 0) {
        spec.path = cand;
        break;
      }
      i = j + 1;
    }
  }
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

}  // namespace orb
