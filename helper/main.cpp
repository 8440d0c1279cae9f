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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "data/deploy.h"
#include "helper/server.h"
#include "os/fs.h"
#include "os/hosts.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/procscan.h"
#include "base/appdir.h"
#include "base/log.h"
#include "system/conflicts.h"
#include "system/zapret.h"
#include "update/install.h"
#include "update/manifest.h"
#include "util/textutil.h"

namespace {

using namespace orb;

void journal(const std::string& text) {
  std::fprintf(stderr, "orbelline-helper: %s\n", text.c_str());
  std::fflush(stderr);
}

int fail(const std::string& text) {
  journal(text);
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

// A file root runs as root: root's, a regular file writable by nobody else,
// in a folder root's and writable by nobody else. Never a core from a user's folder.
bool rootOwnedFile(const std::string& path, std::string& err) {
  struct stat f {}, d {};
  if (path.empty() || path[0] != '/') {
    err = path + ": not an absolute path";
    return false;
  }
  std::string dir = dirName(path);
  if (::lstat(path.c_str(), &f) != 0 || ::lstat(dir.c_str(), &d) != 0) {
    err = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(f.st_mode) || f.st_uid != 0 || (f.st_mode & 022) || !S_ISDIR(d.st_mode) || d.st_uid != 0 ||
      (d.st_mode & 022)) {
    err = path + ": must be a regular file of root's, writable by nobody else, in a folder of root's alike";
    return false;
  }
  return true;
}

// The private folder of the core's configuration: root's, 0700.
bool privateDir(const std::string& dir, std::string& err) {
  if (dir.empty() || dir[0] != '/') {
    err = dir + ": not an absolute path";
    return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
    err = dir + ": must be a folder of the helper's own, closed to everyone else";
    return false;
  }
  return true;
}

// The TUN core the helper runs. Its output is kept, bounded, until the owner
// looks at it.
struct TunCore {
  std::string exe, dir;
  Process proc;
  std::mutex mu;  // guards out
  std::string out;
  static constexpr size_t kOutMax = 16 * 1024;

  std::string start(const std::string& config, uint64_t& pid) {
    if (exe.empty()) return "no TUN core: the helper was started without --core";
    std::string err;
    if (!rootOwnedFile(exe, err)) return err;
    std::string cfg = dir + "/sb.json";
    // Read by the core at once and written again at every start: no flush to disk.
    if (Error e = writeFileWhole(cfg, config, 0600, false); !e.empty()) return cfg + ": " + e;
    {
      std::lock_guard<std::mutex> l(mu);
      out.clear();
    }
    StartSpec spec{exe, {"run", "-c", cfg}, dir, [this](std::string_view b) {
                     std::lock_guard<std::mutex> l(mu);
                     if (out.size() < kOutMax) out.append(b.substr(0, kOutMax - out.size()));
                   }};
    StartResult r = startProcess(spec);
    if (!r.proc) return exe + ": " + r.err;
    proc = r.proc;
    pid = procId(proc);
    return "";
  }
  void stop() {
    if (!proc) return;
    procTerminate(proc);
    procWait(proc, std::chrono::seconds(10));
    procWaitOutput(proc, std::chrono::milliseconds(500));
  }
  TunStatus state() {
    TunStatus t;
    t.running = proc && !procExited(proc);
    t.exitCode = proc ? procExitCode(proc) : -1;
    t.pid = procId(proc);
    std::lock_guard<std::mutex> l(mu);
    t.output.swap(out);
    return t;
  }
};

// Stops the listed programs (any user's: the helper is root) and the active
// units. Never the helper itself nor its core, nor the client that asks: its
// process, its own program (whatever its file name) and what it keeps in its
// own folder, as the client spares them when it stops them itself.
std::vector<std::string> stopVpns(const std::vector<std::string>& programs, const std::vector<std::string>& units,
                                  const std::string& coreExe, const HelperPeer& asker, const std::string& spare) {
  std::vector<std::string> stopped;
  for (const std::string& u : units) {
    RunResult a = runCommand({"systemctl", "--no-ask-password", "is-active", u}, std::chrono::seconds(5));
    if (a.output.rfind("active", 0) != 0) continue;
    runCommand({"systemctl", "--no-ask-password", "stop", u}, std::chrono::seconds(15));
    stopped.push_back(u);
  }
  uint64_t self = currentProcessId();
  std::string image = currentImagePath();
  std::vector<RunningProcess> running = runningProcesses();
  Self client{static_cast<uint64_t>(asker.pid), 0, "", spare};
  for (const RunningProcess& p : running)
    if (p.id == client.pid && p.trusted) client.image = p.imagePath;
  auto accept = [&](const RunningProcess& p) {
    if (p.id == self || p.imagePath == image || (!coreExe.empty() && p.imagePath == coreExe)) return false;
    return mayStop(p, programs, client);
  };
  for (const RunningProcess& p : running) {
    if (!accept(p)) continue;
    StopResult s = stopProcessIf(p.id, accept, std::chrono::milliseconds(1500));
    if (s.err.empty() && s.matched) stopped.push_back(p.fileName + " (pid " + std::to_string(p.id) + ")");
  }
  return stopped;
}

// zapret's engines paused for a client: the record is the helper's own, in
// memory and in its private folder, so a helper restarted (or a client that
// crashed) still lets the next client's resume bring them back.
struct ZapretKeeper {
  std::string dir;
  std::vector<zapretProc> paused;

  std::string file() const { return dir + "/zapret_paused.json"; }
  void load() {
    LimitedRead r = readFileNoLinks(file(), 1024 * 1024);
    if (r.content) paused = zapretReadPaused(*r.content);
  }
  bool save(const std::vector<zapretProc>& procs) {
    std::string err;
    if (!privateDir(dir, err)) {
      journal("zapret: " + err);
      return false;
    }
    Error e = writeFileWhole(file(), zapretPausedJSON(procs), 0600);
    if (!e.empty()) journal("zapret: " + file() + ": " + e);
    return e.empty();
  }
  int pause() {
    if (!paused.empty()) return 0;
    std::vector<zapretProc> stopped = zapretStopEngines([this](const std::vector<zapretProc>& all) { save(all); });
    paused = stopped;
    if (stopped.empty()) removeFile(file());
    else save(stopped);
    return static_cast<int>(stopped.size());
  }
  int resume() {
    if (paused.empty()) return 0;
    int n = zapretRelaunchAll(paused);
    paused.clear();
    removeFile(file());
    return n;
  }
};

// What dpkg has installed of the client; without the package (a build run in
// place), the helper's own version, which is the client's of the same build.
std::string installedClientVersion() {
  RunResult r = runCommand({"/usr/bin/dpkg-query", "-W", "-f=${Status}\t${Version}", "orbelline"}, std::chrono::seconds(10));
  const std::string installed = "install ok installed\t";
  if (r.exit == 0 && r.output.rfind(installed, 0) == 0) {
    std::string v = trim(r.output.substr(installed.size()));
    if (!v.empty()) return v;
  }
  return kAppVersion;
}

// The lists beside the first engine of root's that runs, as the client finds them.
HelperExclusion zapretExcludeHere(const std::vector<std::string>& addrs) {
  ZapretExclusion z = zapretExcludeIn(findZapretListsDir(), addrs);
  return {z.file, z.added, z.openErr, z.writeErr};
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, corePath, stateDir = "/run/orbelline-helper";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (a == "--core" && i + 1 < argc) {
      corePath = argv[++i];
    } else if (a == "--state" && i + 1 < argc) {
      stateDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orbelline-helper [--socket PATH] [--core PATH] [--state DIR]\n"
                           "  without --socket, the socket systemd passes (LISTEN_FDS)\n"
                           "  --core: root's copy of the TUN tier's core (sing-box); --state: its private folder\n");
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
  if (::geteuid() != 0) journal("not running as root: the changes it is asked for will be refused by the system");
  // What the shared code logs goes to the journal with the helper's own lines.
  setLogPushHook([](const std::string& line) { journal(line); });
  ZapretKeeper zapret{stateDir, {}};
  zapret.load();
  if (!zapret.paused.empty())
    journal("zapret: " + std::to_string(zapret.paused.size()) + " engine(s) paused by an earlier run, kept for the resume");
  TunCore core;
  if (!corePath.empty()) {
    if (!rootOwnedFile(corePath, err)) return fail(err);
    if (!privateDir(stateDir, err)) return fail(err);
    core.exe = corePath;
    core.dir = stateDir;
  }

  HelperActions act;
  act.block = [](const FirewallBlock& b) { return firewallBlock(b); };
  act.lift = [] { return firewallLift(); };
  act.hosts = [](bool enable, const std::vector<std::string>& domains, std::string& refused) {
    return editHostsBlock(hostsFilePath(), enable, domains, refused);
  };
  act.hostsDomains = deploy().robloxDomains;
  act.tunStart = [&core](const std::string& config, uint64_t& pid) { return core.start(config, pid); };
  act.tunStop = [&core] { core.stop(); };
  act.tunState = [&core] { return core.state(); };
  act.vpnStop = [&core](const std::vector<std::string>& programs, const std::vector<std::string>& units,
                        const HelperPeer& asker, const std::string& spare) {
    return stopVpns(programs, units, core.exe, asker, spare);
  };
  act.vpnPrograms = deploy().vpnStop;
  act.vpnUnits = deploy().vpnUnits;
  act.zapretPause = [&zapret] { return zapret.pause(); };
  act.zapretResume = [&zapret] { return zapret.resume(); };
  act.zapretExclude = zapretExcludeHere;
  act.install = [&stateDir](const std::string& package, uint32_t uid, std::string& output) -> std::string {
    std::string err;
    if (!privateDir(stateDir, err)) return err;
    HelperInstallSpec spec;
    spec.package = package;
    spec.owner = uid;
    spec.workParent = stateDir;
    spec.installedVersion = installedClientVersion();
    spec.fetch = [] { return fetchVer(); };
    spec.run = [](const std::vector<std::string>& argv) { return runCommand(argv, std::chrono::minutes(5)); };
    return helperInstallPackage(spec, output);
  };
  act.version = kAppVersion;
  act.log = journal;
  journal(std::string("version ") + kAppVersion + " serving" + (socketPath.empty() || made.fd < 0 ? "" : " on " + socketPath));

  serveHelper(listenFd, stopFd, act, HelperLimits{});
  core.stop();

  removeSocket(made);
  ::close(listenFd);
  if (made.dirFd >= 0) ::close(made.dirFd);
  journal("stopped; a kill-switch block in place stays");
  return 0;
}
