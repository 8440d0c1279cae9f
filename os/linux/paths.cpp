#include "os/paths.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "os/fs.h"

namespace orb {

std::string userDataBase() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG path counts; relative values are invalid by the XDG rules.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return "";
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && t[0] == '/') return t;
  return "/tmp";
}

std::string selfExePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string runtimeDir() {
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r && r[0] == '/') return r;
  return "";
}

char pathSeparator() { return '/'; }

std::string hostsFilePath() { return "/etc/hosts"; }

bool isPrivileged() { return ::geteuid() == 0; }

namespace {

// Written once by adoptRootEnvironment before any other thread exists.
RootForUser rootForUserValue;

// A user id other than root's in the variable sudo or pkexec leaves behind.
bool invokedBy(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  char* end = nullptr;
  unsigned long id = std::strtoul(v, &end, 10);
  return end && *end == '\0' && id != 0;
}

}  // namespace

RootForUser adoptRootEnvironment() {
  RootForUser r;
  if (::geteuid() != 0) {
    rootForUserValue = r;
    return r;
  }
  r.forUser = invokedBy("SUDO_UID") || invokedBy("PKEXEC_UID");
  // Whoever can change one of these folders, or one above it, could lead a
  // root process to write or run where they choose: only root's own stay.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    if (v[0] == '/' && checkDirsAbove(v).empty()) continue;
    r.dropped.push_back(name);
    r.forUser = true;
    std::string own;
    if (std::string(name) == "HOME") {
      if (const passwd* pw = ::getpwuid(0); pw && pw->pw_dir && pw->pw_dir[0] == '/') own = pw->pw_dir;
    } else if (std::string(name) == "XDG_RUNTIME_DIR") {
      struct stat st {};
      if (::lstat("/run/user/0", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0)
        own = "/run/user/0";
    }
    if (own.empty()) ::unsetenv(name);
    else ::setenv(name, own.c_str(), 1);
  }
  // That user's session bus: their keyring, their desktop's settings service.
  if (r.forUser && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    r.dropped.push_back("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  rootForUserValue = r;
  return r;
}

const RootForUser& rootForUser() { return rootForUserValue; }

}  // namespace orb
