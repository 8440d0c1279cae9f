#include "os/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orb {

namespace {

// The error number is passed in because close and unlink may change errno before the text is made.
std::string errnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// A write may take just part of the data, so the loop goes on with the rest. On false, errno still
// tells the cause.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Inside a user namespace of its own the files of unmapped users (the real
// administrator's /tmp and /) show the overflow owner; the process has no
// privilege there beyond its user's, so that owner counts as the system's.
bool systemOwner(uid_t uid) {
  if (uid == 0) return true;
  // Worked out once per process. Without a value only uid 0 counts as the system.
  static const std::optional<uid_t> overflow = []() -> std::optional<uid_t> {
    std::optional<std::string> map = readFile("/proc/self/uid_map");
    if (!map || map->find("4294967295") != std::string::npos) return std::nullopt;  // the initial namespace
    std::optional<std::string> o = readFile("/proc/sys/kernel/overflowuid");
    if (!o) return std::nullopt;
    return static_cast<uid_t>(std::strtoul(o->c_str(), nullptr, 10));
  }();
  return overflow && uid == *overflow;
}

// A user private group (named as the user, the user's primary group) adds no
// one else: its write permission is the owner's own.
bool ownPrivateGroup(gid_t gid) {
  passwd pw{}, *pwr = nullptr;
  group gr{}, *grr = nullptr;
  char pbuf[4096], gbuf[4096];
  // A failed lookup counts as a shared group, so doubt leads to refusal.
  if (::getpwuid_r(::geteuid(), &pw, pbuf, sizeof pbuf, &pwr) != 0 || !pwr || pw.pw_gid != gid) return false;
  if (::getgrgid_r(gid, &gr, gbuf, sizeof gbuf, &grr) != 0 || !grr) return false;
  if (std::strcmp(gr.gr_name, pw.pw_name) != 0) return false;
  // The user may be listed as a member of the group; any other name makes it shared.
  for (char** m = gr.gr_mem; m && *m; ++m)
    if (std::strcmp(*m, pw.pw_name) != 0) return false;
  return true;
}

// Why a directory on the way may not be used: it must be the system's or the
// current user's and writable by nobody else, unless sticky (as /tmp, where
// others cannot move or replace entries).
Error unsafeDir(const std::string& path, const struct stat& st) {
  uid_t me = ::geteuid();
  if (st.st_uid != me && !systemOwner(st.st_uid)) return path + " belongs to user " + std::to_string(st.st_uid);
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (!sticky && (st.st_mode & S_IWOTH)) return path + " is writable by every user";
  if (!sticky && (st.st_mode & S_IWGRP) && !(st.st_uid == me && ownPrivateGroup(st.st_gid)))
    return path + " is writable by its group";
  return "";
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void pushParts(std::vector<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  // todo is taken from its back.
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// Walks from / to dir one directory at a time, each opened through the one
// before it, and gives a handle on dir. Every directory passed must pass
// unsafeDir, so none can be changed under the walk by another user; a link is
// followed only when it is the system's or the current user's (it sits in a
// directory already checked). With create, a missing directory is made (mode)
// in its checked parent, so nothing is made where another user could redirect
// it. -1 with err otherwise.
int openCheckedDir(const std::string& dir, bool create, unsigned mode, Error& err, bool* missing = nullptr) {
  if (dir.empty() || dir[0] != '/') {
    err = "not an absolute path: " + dir;
    return -1;
  }
  struct Step {
    Fd fd;
    std::string path;
  };
  std::vector<Step> walk;
  Step root{Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"};
  struct stat st {};
  if (root.fd.fd < 0 || ::fstat(root.fd.fd, &st) != 0) {
    err = errnoText("examine /", errno);
    return -1;
  }
  if (Error e = unsafeDir("/", st); !e.empty()) {
    err = e;
    return -1;
  }
  walk.push_back(std::move(root));
  std::vector<std::string> todo;
  pushParts(todo, dir);
  int links = 0, made = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (walk.size() > 1) walk.pop_back();
      continue;
    }
    const Step& at = walk.back();
    std::string path = joinPath(at.path, name);
    if (::fstatat(at.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e != ENOENT || !create) {
        if (missing) *missing = e == ENOENT;
        err = path + ": " + std::strerror(e);
        return -1;
      }
      // Bounded: a directory removed again as often as it is made ends the walk.
      if (++made > 256 || (::mkdirat(at.fd.fd, name.c_str(), mode) != 0 && errno != EEXIST)) {
        err = errnoText("mkdir", made > 256 ? EAGAIN : errno);
        return -1;
      }
      todo.push_back(name);  // examined again: whatever is there now
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && !systemOwner(st.st_uid)) {
        err = path + " is a link of user " + std::to_string(st.st_uid);
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(at.fd.fd, name.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > 40) {
        err = path + ": " + std::strerror(n <= 0 ? errno : ELOOP);
        return -1;
      }
      std::string to(target, static_cast<size_t>(n));
      if (to[0] == '/') walk.resize(1);
      pushParts(todo, to);
      continue;
    }
    Fd next(::openat(at.fd.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      err = path + " is a link or not a directory";
      return -1;
    }
    if (Error e = unsafeDir(path, st); !e.empty()) {
      err = e;
      return -1;
    }
    walk.push_back({std::move(next), path});
  }
  return std::exchange(walk.back().fd.fd, -1);
}

// Every directory from / down to dir is changed by nobody but the system and
// the current user.
Error onlyOwnerAbove(const std::string& dir) {
  Error err;
  int fd = openCheckedDir(dir, false, 0, err);
  if (fd >= 0) ::close(fd);
  return err;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Directories, devices and pipes are refused; a link to a regular file is followed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is only a hint: files under /proc report 0, so reading goes on until the end is met.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Reads an open regular file: at most limit bytes, refused beyond. The size
// is checked first so that a huge (or sparse) file is not read through.
LimitedRead readOpenLimited(int fd, const std::string& path, size_t limit) {
  LimitedRead r;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.err = errnoText("examine", errno);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.err = path + ": not a regular file";
    return r;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    r.err = path + ": larger than " + std::to_string(limit) + " bytes";
    return r;
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit tells a file that grew meanwhile from one that fits.
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errnoText("read", errno);
      return r;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) {
    r.err = path + ": larger than " + std::to_string(limit) + " bytes";
    return r;
  }
  r.content = std::move(out);
  return r;
}

// The folder that holds path's last name, reached from / one folder at a
// time without following any link; leaf is that last name. -1 with errno set
// when a folder is missing, is a link, or the path is not absolute or climbs
// with "..".
int openParentNoLinks(const std::string& path, std::string& leaf) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      errno = EINVAL;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  leaf = parts.empty() ? "." : parts.back();
  if (!parts.empty()) parts.pop_back();
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : parts) {
    if (fd < 0) break;
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    fd = next;
    errno = e;
  }
  return fd;
}

}  // namespace

LimitedRead readFileLimited(const std::string& path, size_t limit, bool followLinks) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    LimitedRead r;
    r.missing = errno == ENOENT;
    r.err = errnoText("open", errno);
    return r;
  }
  LimitedRead r = readOpenLimited(fd, path, limit);
  ::close(fd);
  return r;
}

LimitedRead readFileNoLinks(const std::string& path, size_t limit) {
  LimitedRead r;
  std::string leaf;
  int dfd = openParentNoLinks(path, leaf);
  int fd = dfd < 0 ? -1 : ::openat(dfd, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  if (dfd >= 0) ::close(dfd);
  if (fd < 0) {
    r.missing = e == ENOENT;
    r.err = errnoText("open", e);
    return r;
  }
  r = readOpenLimited(fd, path, limit);
  ::close(fd);
  return r;
}

Error appendFileNoLinks(const std::string& path, std::string_view data, unsigned mode) {
  std::string leaf;
  int dfd = openParentNoLinks(path, leaf);
  if (dfd < 0) return errnoText("open", errno);
  // O_NONBLOCK: a FIFO without a reader fails at once, one with a reader is
  // refused below, before anything is written.
  int fd = ::openat(dfd, leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  int e = errno;
  ::close(dfd);
  if (fd < 0) return errnoText("open", e);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return "open: " + path + " is not a regular file of its own";
  }
  bool ok = writeAll(fd, data);
  e = errno;
  ::close(fd);
  return ok ? "" : errnoText("write", e);
}

std::optional<FileIdentity> fileIdentityNoLinks(const std::string& path) {
  std::string leaf;
  int dfd = openParentNoLinks(path, leaf);
  if (dfd < 0) return std::nullopt;
  struct stat st {};
  int rc = ::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  ::close(dfd);
  if (rc != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_uid, st.st_gid,
                      static_cast<unsigned>(st.st_mode)};
}

bool isDirectoryNoLinks(const std::string& path) {
  auto id = fileIdentityNoLinks(path);
  return id && S_ISDIR(id->mode);
}

bool fileExistsNoLinks(const std::string& path) { return fileIdentityNoLinks(path).has_value(); }

// Until the rename the old file is untouched, and each failure removes the temporary one. A link
// at path is itself replaced, so a caller that wants to keep it resolves it first, as kdeWrite
// does.
Error writeFileWhole(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  std::string dir = dirName(path);
  // In the same directory because rename can't cross file systems.
  std::string tmpl = joinPath(dir, "." + baseName(path) + ".tmpXXXXXX");
  std::string tmp = tmpl;
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errnoText("create", errno);
  // mkostemp makes 0600; give the file its own mode before any byte is in it.
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || (durable && ::fsync(fd) != 0)) {
    // Saved before the clean-up calls, which may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoText("write", e);
  }
  // Some file systems report a failed write only on close, so the rename waits for its result.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoText("close", e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoText("rename", e);
  }
  // The new name survives a power cut only once the directory is synced as well. The content is
  // already in place, so a failure here is not reported.
  if (durable) {
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return "";
}

namespace {

// A file bound over another (a container's /etc/hosts) is the root of a
// mount, and rename(2) over it fails with EBUSY: such a file is rewritten in
// place without first leaving a stray file beside it.
bool isMountRoot(const std::string& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  // The mask tells whether the kernel reports this attribute at all. If it doesn't, the answer is
  // false and swapInWhole learns of the mount from the failing rename.
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool writeAllAt(int fd, std::string_view data) {
  // Writes from the start by explicit offset, since reading has left the descriptor's own position
  // at the end.
  off_t at = 0;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress becomes an I/O error, or the loop would not end.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// With failed, the result already names the stage and editSharedFile stops: a disk that fills up
// during the temporary copy leaves the original whole. With unusable, it goes on to rewrite in
// place.
enum class Swap { done, failed, unusable };

// Writes a new file with the old one's owner and mode beside it and renames it
// over it. unusable: no such file could be put there (nothing written).
Swap swapInWhole(const std::string& target, const struct stat& st, const std::string& data, FileEditResult& r) {
  if (isMountRoot(target)) return Swap::unusable;
  std::string dir = dirName(target);
  std::string tmp = joinPath(dir, "." + baseName(target) + ".orbelline-XXXXXX");
  int t = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (t < 0) return Swap::unusable;
  // The owner is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits.
  if (::fchown(t, st.st_uid, st.st_gid) != 0 || ::fchmod(t, st.st_mode & 07777) != 0) {
    ::close(t);
    ::unlink(tmp.c_str());
    return Swap::unusable;
  }
  auto fail = [&](EditStage stage, int e) {
    ::close(t);
    ::unlink(tmp.c_str());
    r.stage = stage;
    r.err = target + ": " + std::strerror(e);
    return Swap::failed;
  };
  if (!writeAll(t, data)) return fail(EditStage::write, errno);
  if (::fsync(t) != 0) return fail(EditStage::sync, errno);
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(t) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    r.stage = EditStage::write;
    r.err = target + ": " + std::strerror(e);
    return Swap::failed;
  }
  // A refused rename has not touched the target, so rewriting in place is still open.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Swap::unusable;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Swap::done;
}

}  // namespace

FileEditResult editSharedFile(const std::string& path, size_t maxBytes,
                              const std::function<std::optional<std::string>(const std::string&)>& edit) {
  FileEditResult r;
  auto failed = [&](EditStage stage, int e) {
    r.stage = stage;
    r.err = path + ": " + std::strerror(e);
    return r;
  };
  // O_NONBLOCK: a FIFO or device put at the path is refused below, not waited on.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(EditStage::open, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat first {};
  if (::fstat(fd, &first) != 0) return failed(EditStage::read, errno);
  if (!S_ISREG(first.st_mode)) {
    r.stage = EditStage::open;
    r.err = path + ": not a regular file";
    return r;
  }
  if (static_cast<uint64_t>(first.st_size) >= maxBytes) {
    r.stage = EditStage::tooBig;
    return r;
  }

  std::string content;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(EditStage::read, errno);
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
    if (content.size() >= maxBytes) {
      r.stage = EditStage::tooBig;
      return r;
    }
  }
  std::optional<std::string> next = edit(content);
  if (!next || *next == content) return r;

  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(EditStage::read, errno);
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;  // a link is kept, and the file it names is replaced
    std::free(real);
  }
  Swap s = swapInWhole(target, st, *next, r);
  if (s == Swap::done) {
    r.changed = true;
    return r;
  }
  if (s == Swap::failed) return r;

  r.inPlace = true;
  if (!writeAllAt(fd, *next)) return failed(EditStage::write, errno);
  if (::ftruncate(fd, static_cast<off_t>(next->size())) != 0) return failed(EditStage::truncate, errno);
  if (::fsync(fd) != 0) return failed(EditStage::sync, errno);
  r.changed = true;
  return r;
}

// Passes pieces of up to 1 MiB; each view is good only during its call, as the buffer is reused.
// On false some pieces may already have been passed. A link as the last part of the path is
// refused.
bool readFileInPieces(const std::string& path, const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return ok;
}

Error readCheckedFile(const std::string& path, const std::function<Error(const FileIdentity&)>& accept,
                      const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return path + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return path + ": " + std::strerror(e);
  }
  FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_uid, st.st_gid,
                  static_cast<unsigned>(st.st_mode)};
  if (Error e = accept(id); !e.empty()) {
    ::close(fd);
    return e;
  }
  std::string buf(1 << 20, '\0');
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = path + ": " + std::strerror(errno);
    if (n <= 0) break;
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return err;
}

void dropFileCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Starts the write-back of dirty pages and drops the clean ones.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Fits unmodified file mappings, whose pages are read from the file again on the next access.
// Private anonymous memory would come back as zeros.
void releaseMappedMemory(std::string_view bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down to a page. With 4096-byte pages, 10000 bytes at
  // address 5000 give 8192 to 12288, one page; a range without a whole page releases nothing.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  // Only whole pages inside the range: their neighbours may hold other data in use.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The mode applies only when the file is created, and the umask narrows it. O_APPEND puts each
// write at the current end, even if another process has added to the file.
Error appendFile(const std::string& path, std::string_view data, unsigned mode, bool followLinks) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) return errnoText("open", errno);
  bool ok = writeAll(fd, data);
  int e = errno;
  ::close(fd);
  return ok ? "" : errnoText("write", e);
}

Error removeFile(const std::string& path) {
  // A file that is already gone counts as removed. A link is removed itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoText("remove", errno);
  return "";
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return "empty path";
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    // "/a/b" makes "/a" and then "/a/b"; the empty part before the first slash is skipped.
    // Directories that exist keep their mode.
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errnoText("mkdir", errno);
    i = j + 1;
  }
  // EEXIST also comes from a plain file of that name, so the end result is checked.
  return isDirectory(path) ? "" : "not a directory";
}

// Doesn't follow links: a link whose target is missing still exists. isDirectory does follow them.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every part of the path must exist. On failure resolved keeps its old value.
Error resolvePath(const std::string& path, std::string& resolved) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return errnoText("resolve", errno);
  resolved = r;
  std::free(r);
  return "";
}

Error removeRegularFilesIn(const std::string& dir, const std::vector<std::string>& names) {
  // Names are looked up relative to this open directory, so renaming or replacing it meanwhile
  // doesn't redirect the removals.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return errnoText("open directory", errno);
  Error result;
  for (const std::string& name : names) {
    // A name must stay inside the directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing names are passed over, and so are links and directories below. Any other failure
      // ends the loop with the remaining names untouched.
      if (errno == ENOENT) continue;
      result = errnoText("examine", errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = errnoText("remove", errno);
      break;
    }
  }
  ::close(dfd);
  return result;
}

Error makePrivateDir(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return "not an absolute path: " + path;
  Error err;
  Fd parent(openCheckedDir(dirName(path), true, 0700, err));
  if (parent.fd < 0) return err;
  std::string leaf = baseName(path);
  if (leaf.empty() || leaf == "." || leaf == "..") return "not a directory name: " + path;
  if (::mkdirat(parent.fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) return errnoText("mkdir", errno);
  // Opened without following a link, so the checks and the change of mode
  // apply to the very directory that is there.
  Fd fd(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return path + " is a link or not a directory";
    return errnoText("open", e);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return errnoText("examine", errno);
  if (st.st_uid != ::geteuid()) return path + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.fd, st.st_mode & 0700) != 0) return errnoText("chmod", errno);
  return "";
}

namespace {

// The directory of a file of the user's own (see readOwnFile): reached under
// openCheckedDir's rule, itself not a link and the user's.
int openOwnDir(const std::string& dir, bool create, Error& err, bool* missing) {
  std::string leaf = baseName(dir);
  if (dir.size() < 2 || leaf.empty() || leaf == "." || leaf == "..") {
    err = "not a directory of the user's: " + dir;
    return -1;
  }
  Fd parent(openCheckedDir(dirName(dir), create, 0700, err, missing));
  if (parent.fd < 0) return -1;
  if (create && ::mkdirat(parent.fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    err = errnoText("mkdir", errno);
    return -1;
  }
  Fd fd(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0) {
    int e = errno;
    if (missing) *missing = e == ENOENT;
    err = e == ELOOP || e == ENOTDIR ? dir + " is a link or not a directory" : dir + ": " + std::strerror(e);
    return -1;
  }
  if (::fstat(fd.fd, &st) != 0) {
    err = errnoText("examine", errno);
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    err = dir + " belongs to user " + std::to_string(st.st_uid);
    return -1;
  }
  if (Error e = unsafeDir(dir, st); !e.empty()) {
    err = e;
    return -1;
  }
  return std::exchange(fd.fd, -1);
}

// Why an entry found in such a directory may not be read or replaced.
Error notOwnFile(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return path + " is a link";
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (st.st_uid != ::geteuid()) return path + " belongs to user " + std::to_string(st.st_uid);
  return "";
}

}  // namespace

LimitedRead readOwnFile(const std::string& path, size_t limit) {
  LimitedRead r;
  bool missing = false;
  Fd dir(openOwnDir(dirName(path), false, r.err, &missing));
  if (dir.fd < 0) {
    r.missing = missing;
    return r;
  }
  std::string name = baseName(path);
  Fd fd(::openat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    int e = errno;
    r.missing = e == ENOENT;
    r.err = e == ELOOP ? path + " is a link" : errnoText("open", e);
    return r;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    r.err = errnoText("examine", errno);
    return r;
  }
  if (Error e = notOwnFile(path, st); !e.empty()) {
    r.err = e;
    return r;
  }
  return readOpenLimited(fd.fd, path, limit);
}

Error writeOwnFile(const std::string& path, std::string_view data, unsigned mode) {
  Error err;
  Fd dir(openOwnDir(dirName(path), true, err, nullptr));
  if (dir.fd < 0) return err;
  std::string name = baseName(path);
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (Error e = notOwnFile(path, st); !e.empty()) return e;
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return errnoText("examine", errno);
  }
  // Made new in the checked directory and renamed over the name: whatever is
  // at the name by then is replaced, never written through.
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = "." + name + ".orbelline-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errnoText("create", errno);
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return errnoText("write", e);
  }
  if (::close(fd) != 0 || ::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return errnoText("rename", e);
  }
  ::fsync(dir.fd);
  return "";
}

Error checkDirsAbove(const std::string& path) {
  Error err;
  bool missing = false;
  int fd = openCheckedDir(path, false, 0, err, &missing);
  if (fd >= 0) ::close(fd);
  return fd >= 0 || missing ? "" : err;
}

Error makeCheckedDirs(const std::string& path, unsigned mode) {
  Error err;
  int fd = openCheckedDir(path, true, mode, err);
  if (fd >= 0) ::close(fd);
  return err;
}

// The parent must exist, as its check resolves it. mkdtemp picks an unused name and gives the
// directory mode 0700; made is set only on success.
Error makeUniqueDir(const std::string& parent, const std::string& prefix, std::string& made) {
  if (Error e = onlyOwnerAbove(parent); !e.empty()) return e;
  std::string tmpl = joinPath(parent, prefix + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return errnoText("mkdtemp", errno);
  made = tmpl;
  return "";
}

Error createStreamFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                       StreamFile& out) {
  std::string tmpl = joinPath(dir, prefix + "XXXXXX" + suffix);
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return errnoText("create", errno);
  out.handle = fd;
  out.path = tmpl;
  return "";
}

Error streamWrite(StreamFile& f, std::string_view data) {
  if (f.handle < 0) return "write: file not open";
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(f.handle), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

Error streamSyncClose(StreamFile& f) {
  if (f.handle < 0) return "close: file not open";
  int fd = static_cast<int>(f.handle);
  f.handle = -1;
  Error result;
  if (::fsync(fd) != 0) result = errnoText("flush", errno);
  if (::close(fd) != 0 && result.empty()) result = errnoText("close", errno);
  return result;
}

void streamClose(StreamFile& f) {
  if (f.handle >= 0) ::close(static_cast<int>(f.handle));
  f.handle = -1;
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoText("rename", errno);
  return "";
}

Error removeEmptyDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : errnoText("examine", errno);
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errnoText("remove", errno);
  return "";
}

// Reports on a link itself, not its target, so callers resolve the path first if they want the
// target's mode.
std::optional<unsigned> fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<int64_t> fileModTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened to 64 bits before multiplying, so that the seconds can't overflow a narrower time
  // type.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Names come in the file system's order, unsorted. A directory that can't be opened gives the same
// empty list as an empty one.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/x" gives "/", "x" gives "." and "/a/b/" gives "/a/b", so the result is never empty.
std::string dirName(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// A path that ends in a slash gives an empty name.
std::string baseName(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace orb
