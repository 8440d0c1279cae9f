/*
 * Answers where the user's data, temporary and runtime directories, the hosts file and the running
 * program lie, and who and where the process is. A directory from the environment counts only when
 * absolute; otherwise the next fallback applies, and where none is left the result is an empty
 * string.
 */
#include "os/paths.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace orb
