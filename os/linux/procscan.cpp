/*
 * Reads process facts from a /proc tree and stops a process through a pidfd. Scans share one path:
 * eachProcessDir picks the numeric directories, and readEntry resolves the image link and settles
 * the program's name in reused buffers. Another group works on a single id: its command line,
 * descendants, credentials or image file. These reads are snapshots, since a process may end or
 * its id be reused between two of them. stopProcessIf therefore takes its pidfd first, reads the
 * record next, and signals only after seeing that the held process is still running.
 */
#include "os/procscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace orb {

namespace {

// Cuts at either slash, because a Windows program under Wine may be named as C:\Games\Foo.exe,
// which gives Foo.exe. A path without a separator comes back whole.
std::string_view baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool endsWithExe(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  // Case is ignored, so Setup.EXE passes. The cast matters: tolower is undefined for a negative
  // char.
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != ".exe"[i]) return false;
  return true;
}

// The link's target in buf, " (deleted)" cut off; empty when unreadable,
// with errno telling why.
std::string_view readLinkInto(int at, const char* path, char* buf, size_t cap) {
  // readlinkat writes no terminating NUL, so the view's length must come from n. The view points
  // into buf and lasts only until buf is reused.
  ssize_t n = ::readlinkat(at, path, buf, cap);
  if (n <= 0) {
    // A zero length sets no errno by itself. ENOENT is put there so that readEntry, which tests
    // errno, sees this as a missing image and not as some stale error.
    if (n == 0) errno = ENOENT;
    return {};
  }
  std::string_view out(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (out.size() > deleted.size() && out.ends_with(deleted)) out.remove_suffix(deleted.size());
  return out;
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  return std::string(readLinkInto(AT_FDCWD, path.c_str(), buf, sizeof buf));
}

// argv[0]: the command line up to its first NUL.
std::string_view readArgv0Into(int at, const char* path, char* buf, size_t cap) {
  int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buf, cap);
  ::close(fd);
  if (n <= 0) return {};
  // When the first NUL lies beyond what was read, strnlen stops at n, and the name is then the
  // part that fitted.
  return std::string_view(buf, strnlen(buf, static_cast<size_t>(n)));
}

struct NameView {
  std::string_view name;
  bool trusted = false;
};

// Picks the name and says whether the image vouches for it. Without an image only argv[0] is left,
// which whoever starts a process can set freely, so the flag is false. Image
// /usr/bin/wine64-preloader with argv[0] C:\Games\Foo.exe gives Foo.exe and true; the same loader
// without an .exe argument keeps its own name.
NameView fileNameOf(std::string_view imagePath, std::string_view argv0) {
  std::string_view image = baseName(imagePath);
  std::string_view arg = baseName(argv0);
  if (imagePath.empty()) return {arg, false};
  // Wine's loaders (wine, wine64, wine-preloader, wine64-preloader) run the
  // Windows program named in argv[0].
  if (image.starts_with("wine") && endsWithExe(arg)) return {arg, true};
  return {image, true};
}

// What one scan reuses from process to process.
struct ScanBuf {
  std::string path;
  char image[PATH_MAX];
  char argv0[PATH_MAX];
};

// One process's entry from its /proc directory (dir, relative to at). A plain
// process costs one system call, a short path from the open /proc; argv[0] is
// read only where the image does not name the program: Wine's loader, or a
// process whose image we may not read. Kernel threads and zombies have no
// image and no command line.
void readEntry(int at, std::string_view dir, uint64_t id, ScanBuf& b, ProcessEntry& out) {
  out.id = id;
  b.path.assign(dir).append("/exe");
  out.imagePath = readLinkInto(at, b.path.c_str(), b.image, sizeof b.image);
  // Must directly follow readLinkInto, before another call changes errno. ENOENT means there is no
  // image to name, so cmdline is not opened; an error such as EACCES goes on to argv[0].
  bool noImage = out.imagePath.empty() && errno == ENOENT;
  std::string_view argv0;
  if (!noImage && (out.imagePath.empty() || baseName(out.imagePath).starts_with("wine"))) {
    b.path.assign(dir).append("/cmdline");
    argv0 = readArgv0Into(at, b.path.c_str(), b.argv0, sizeof b.argv0);
  }
  NameView n = fileNameOf(out.imagePath, argv0);
  out.fileName = n.name;
  out.trusted = n.trusted;
}

// Fails only when the owner is asked for and the directory can't be examined, as when the process
// has just ended. An unreadable image still yields a record, with an empty path. Without
// withOwner, out.uid is left as it was.
bool readProcess(std::string_view dir, uint64_t id, bool withOwner, ScanBuf& b, RunningProcess& out, int at) {
  out.id = id;
  if (withOwner) {
    struct stat st{};
    b.path.assign(dir);
    if (::fstatat(at, b.path.c_str(), &st, 0) != 0) return false;
    out.uid = st.st_uid;
  }
  ProcessEntry e;
  readEntry(at, dir, id, b, e);
  out.imagePath = e.imagePath;
  out.fileName = e.fileName;
  out.trusted = e.trusted;
  return true;
}

// Calls fn(name, id, dirfd) for every process directory under procRoot.
template <typename Fn>
void eachProcessDir(const std::string& procRoot, Fn fn) {
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return;
  // Lets fn open entries by short relative paths. The descriptor belongs to d and is closed with
  // it, so fn must not keep it.
  int at = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(e->d_name, &end, 10);
    // The whole name has to be a number: "4321" passes, while "self" and "12ab" are skipped.
    if (!end || *end != '\0' || id == 0) continue;
    fn(std::string_view(e->d_name), static_cast<uint64_t>(id), at);
  }
  ::closedir(d);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

bool endedWithin(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  // A pidfd turns readable when its process ends. A poll error other than EINTR also counts as
  // ended, so stopProcessIf sends no signal on an uncertain state.
  return r != 0;
}

}  // namespace

ProgramName programFileName(const std::string& imagePath, const std::string& argv0) {
  NameView n = fileNameOf(imagePath, argv0);
  return {std::string(n.name), n.trusted};
}

void forEachProcess(const std::function<void(const ProcessEntry&)>& visit, const std::string& procRoot) {
  auto b = std::make_unique<ScanBuf>();
  // One entry and one set of buffers serve the whole scan. The next process overwrites them, so
  // visit must copy what it wants to keep.
  ProcessEntry e;
  eachProcessDir(procRoot, [&](std::string_view dir, uint64_t id, int at) {
    readEntry(at, dir, id, *b, e);
    visit(e);
  });
}

std::vector<RunningProcess> runningProcesses(const std::string& procRoot, bool withOwners) {
  std::vector<RunningProcess> out;
  auto b = std::make_unique<ScanBuf>();
  eachProcessDir(procRoot, [&](std::string_view dir, uint64_t id, int at) {
    RunningProcess p;
    if (readProcess(dir, id, withOwners, *b, p, at)) out.push_back(std::move(p));
  });
  return out;
}

namespace {

bool plainWord(const std::string& a) {
  // An empty argument has to be quoted, or it would vanish from the joined line.
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (!(std::isalnum(c) || std::strchr("-_./=:,+@%", c) || c >= 0x80)) return false;
  return true;
}

}  // namespace

// Joins the NUL-separated arguments into one line that splitCommandLine can take apart again. The
// arguments ls and "my file" become ls 'my file'. An unreadable command line and an empty one, as
// a kernel thread has, both give "".
std::string processCommandLine(uint64_t id, const std::string& procRoot) {
  std::optional<std::string> raw;
  int fd = ::open((procRoot + "/" + std::to_string(id) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    raw.emplace();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) raw->append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  if (!raw || raw->empty()) return "";
  // Drops only the last argument's terminator. A final empty argument has a NUL of its own and
  // still comes out as ''.
  if (raw->back() == '\0') raw->pop_back();
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = raw->find('\0', i);
    std::string arg = raw->substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!out.empty()) out += ' ';
    if (plainWord(arg)) {
      out += arg;
    } else {
      out += '\'';
      // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Quotes as a shell reads them (single, double, backslash), nothing expanded.
bool splitCommandLine(const std::string& text, std::vector<std::string>& args) {
  // On false, args may already hold the words before the unclosed quote or the lone final
  // backslash, so the result counts only on true.
  args.clear();
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) args.push_back(cur);
      cur.clear();
      inWord = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' or "" alone still makes an empty argument.
    inWord = true;
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return false;
      cur += text.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        if (text[i] == '"') break;
        // Within double quotes a backslash escapes only these four characters. Before others it
        // stays in the text: "a\b" keeps its backslash, "a\"b" loses it.
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1])) ++i;
        cur += text[i];
      }
    } else if (c == '\\') {
      if (++i >= text.size()) return false;
      cur += text[i];
    } else {
      cur += c;
    }
  }
  if (inWord) args.push_back(cur);
  return true;
}

// Reads the parent links once, then walks them level by level from id. With links 10 to 20, 10 to
// 21 and 20 to 30, asking for 10 gives 20, 21, 30. The id itself is left out.
std::vector<uint64_t> descendantsOf(uint64_t id, const std::string& procRoot) {
  std::vector<std::pair<uint64_t, uint64_t>> links;  // (parent, child)
  std::string path;
  eachProcessDir(procRoot, [&](std::string_view dir, uint64_t child, int at) {
    path.assign(dir).append("/stat");
    int fd = ::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    // The fields after the name hold no parenthesis, so the last one ends the name: "77 (a) b) S
    // 10" gives state S and parent 10.
    if (!close) return;
    unsigned long parent = 0;
    char state = 0;
    if (std::sscanf(close + 1, " %c %lu", &state, &parent) != 2) return;
    links.emplace_back(parent, child);
  });
  std::vector<uint64_t> out;
  std::vector<uint64_t> wave = {id};
  while (!wave.empty()) {
    std::vector<uint64_t> next;
    // Children already found, and id itself, are passed over. The links are not read at one
    // instant, so reused ids could form a loop that would otherwise never end.
    for (const auto& [parent, child] : links)
      if (std::find(wave.begin(), wave.end(), parent) != wave.end() &&
          std::find(out.begin(), out.end(), child) == out.end() && child != id)
        next.push_back(child);
    out.insert(out.end(), next.begin(), next.end());
    wave = std::move(next);
  }
  return out;
}

// Gives nothing when status can't be read, or when Uid or Gid is missing or has fewer than three
// numbers, so a caller never gets half-filled ids.
std::optional<ProcessCredentials> processCredentials(uint64_t id, const std::string& procRoot) {
  std::string dir = procRoot + "/" + std::to_string(id);
  // /proc files show a size of 0 and are never FIFOs; the limit is for fixtures.
  std::optional<std::string> status = readFileLimited(dir + "/status", 64 * 1024, false).content;
  if (!status) return std::nullopt;
  ProcessCredentials c;
  bool uids = false, gids = false;
  uint64_t capPrm = 0;
  auto numbers = [](std::string_view v, int base) {
    std::vector<uint64_t> out;
    std::string text(v);
    const char* p = text.c_str();
    while (*p) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(p, &end, base);
      if (end == p) break;
      // A number too large for the type is dropped, and parsing goes on after it.
      if (errno == 0) out.push_back(n);
      p = end;
    }
    return out;
  };
  size_t i = 0;
  while (i < status->size()) {
    size_t j = status->find('\n', i);
    if (j == std::string::npos) j = status->size();
    std::string_view line(status->data() + i, j - i);
    i = j + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "Uid" || key == "Gid") {
      std::vector<uint64_t> v = numbers(value, 10);
      if (v.size() < 3) return std::nullopt;
      uint32_t* dst = key == "Uid" ? c.uid : c.gid;
      // The kernel lists real, effective, saved and filesystem ids in that order. The first three
      // are kept, in the order setresuid and setresgid take them.
      for (int k = 0; k < 3; ++k) dst[k] = static_cast<uint32_t>(v[static_cast<size_t>(k)]);
      (key == "Uid" ? uids : gids) = true;
    } else if (key == "Groups") {
      for (uint64_t g : numbers(value, 10)) c.groups.push_back(static_cast<uint32_t>(g));
    } else if (key == "CapPrm") {
      std::vector<uint64_t> v = numbers(value, 16);
      if (!v.empty()) capPrm = v[0];
    }
  }
  if (!uids || !gids) return std::nullopt;
  if (capPrm != 0 && c.uid[0] != 0) {
    // Capabilities count only inside our own user namespace (any user may
    // make one of its own and hold every capability there), and only when
    // the image does not carry them itself.
    struct stat mine {}, its {};
    // A namespace is identified by inode and device together. If either stat fails, the namespaces
    // count as different.
    bool sameNs = ::stat("/proc/self/ns/user", &mine) == 0 && ::stat((dir + "/ns/user").c_str(), &its) == 0 &&
                  mine.st_ino == its.st_ino && mine.st_dev == its.st_dev;
    errno = 0;
    // Size 0 asks only whether the attribute exists. An error that doesn't plainly mean "none"
    // counts as the image having capabilities, so startedPrivileged stays false in doubt.
    bool fileCaps = ::getxattr((dir + "/exe").c_str(), "security.capability", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    c.startedPrivileged = sameNs && !fileCaps;
  }
  return c;
}

std::optional<FileIdentity> processImageIdentity(uint64_t id, const std::string& procRoot) {
  struct stat st {};
  // The exe link leads to the very file being run, whatever its path now names.
  if (::stat((procRoot + "/" + std::to_string(id) + "/exe").c_str(), &st) != 0) return std::nullopt;
  // Device and inode together name the file, so a replacement put at the same path gives a
  // different identity.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_uid, st.st_gid,
                      static_cast<unsigned>(st.st_mode)};
}

uint32_t currentUserId() { return ::geteuid(); }
uint64_t currentProcessId() { return static_cast<uint64_t>(::getpid()); }
std::string currentImagePath() { return readLink("/proc/self/exe"); }

// Asks with SIGTERM, then forces with SIGKILL once grace has run out. A process already gone gives
// neither a match nor an error.
StopResult stopProcessIf(uint64_t id, const std::function<bool(const RunningProcess&)>& accept,
                         std::chrono::milliseconds grace) {
  StopResult r;
  // pid_t is an int, so a larger id would be cut to another one: 4294967297 would become 1.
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
  RunningProcess p;
  auto b = std::make_unique<ScanBuf>();
  bool read = readProcess("/proc/" + std::to_string(id), id, true, *b, p, AT_FDCWD);
  // The order matters: the record is read, the process is seen still running, and only then does
  // accept judge the record.
  if (read && !endedWithin(pfd, std::chrono::milliseconds(0)) && accept(p)) {
    r.matched = true;
    if (pidfdSignal(pfd, SIGTERM) != 0 && errno != ESRCH) {
      r.err = std::strerror(errno);
    } else if (!endedWithin(pfd, grace)) {
      // Set when grace runs out, before the signal is sent. The wait of up to a second after
      // SIGKILL gives the process time to disappear; its outcome is not reported.
      r.killed = true;
      if (pidfdSignal(pfd, SIGKILL) != 0 && errno != ESRCH) r.err = std::strerror(errno);
      else endedWithin(pfd, std::chrono::milliseconds(1000));
    }
  }
  ::close(pfd);
  return r;
}

}  // namespace orb
