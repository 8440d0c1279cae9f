// A client started as root for another user takes root's own folders, never
// the ones that user can change.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "os/fs.h"
#include "os/paths.h"
#include "testutil.h"

namespace orb {
namespace {

const char* const kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR",        "DBUS_SESSION_BUS_ADDRESS",
                             "SUDO_UID",       "PKEXEC_UID"};

using EnvMap = std::map<std::string, std::optional<std::string>>;

EnvMap snapshot() {
  EnvMap m;
  for (const char* v : kVars) {
    const char* s = std::getenv(v);
    m[v] = s ? std::optional<std::string>(s) : std::nullopt;
  }
  return m;
}

void apply(const EnvMap& m) {
  for (const auto& [k, v] : m) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(RootEnvironment, ForAnotherUserOnlyRootsOwnFoldersStay) {
  EnvMap saved = snapshot();
  struct Restore {
    EnvMap m;
    ~Restore() {
      apply(m);
      adoptRootEnvironment();
    }
  } restore{saved};

  if (::geteuid() != 0) {
    // Not root: the environment is the user's own and stays as it is.
    EnvMap given = {{"HOME", "/nonexistent/home"}, {"SUDO_UID", "1000"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:x"}};
    apply(given);
    EXPECT_FALSE(adoptRootEnvironment().forUser);
    EXPECT_EQ(env("HOME"), "/nonexistent/home");
    EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:x");
    GTEST_SKIP() << "the rest needs root (folders of another user)";
  }

  std::string root = test::makeTempDir();
  std::string own = root + "/own", user = root + "/user";
  makeDirs(own + "/config", 0755);
  makeDirs(user + "/sub", 0755);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);  // sub stays root's, inside the user's folder
  const passwd* pw = ::getpwuid(0);
  ASSERT_TRUE(pw);
  struct stat st {};
  bool rootRuntime = ::lstat("/run/user/0", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                     (st.st_mode & 077) == 0;
  std::optional<std::string> rootsRuntime = rootRuntime ? std::optional<std::string>("/run/user/0") : std::nullopt;

  struct Case {
    const char* name;
    EnvMap given;
    bool forUser;
    EnvMap want;  // the entries named after the call; the rest of given unchanged
  };
  const Case cases[] = {
      {"root's own folders, as the test world gives them: all kept",
       {{"HOME", own}, {"XDG_CONFIG_HOME", own + "/config"}, {"XDG_DATA_HOME", own + "/missing/share"},
        {"XDG_RUNTIME_DIR", own}, {"TMPDIR", "/tmp"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"},
        {"SUDO_UID", std::nullopt}, {"PKEXEC_UID", std::nullopt}},
       false,
       {}},
      {"the user's home and runtime folder inherited (su, sudo -E)",
       {{"HOME", user}, {"XDG_CONFIG_HOME", own + "/config"}, {"XDG_DATA_HOME", user + "/missing/share"},
        {"XDG_CACHE_HOME", user + "/sub"}, {"XDG_RUNTIME_DIR", user}, {"TMPDIR", user},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + user + "/bus"}, {"SUDO_UID", std::nullopt},
        {"PKEXEC_UID", std::nullopt}},
       true,
       {{"HOME", std::string(pw->pw_dir)}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", rootsRuntime}, {"TMPDIR", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}},
      {"sudo: root's home, the user's session bus",
       {{"HOME", own}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}, {"SUDO_UID", "1000"},
        {"PKEXEC_UID", std::nullopt}},
       true,
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}},
      {"pkexec, a relative home",
       {{"HOME", "home"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"SUDO_UID", "0"}, {"PKEXEC_UID", "1000"}},
       true,
       {{"HOME", std::string(pw->pw_dir)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.given);
    RootForUser r = adoptRootEnvironment();
    EXPECT_EQ(r.forUser, c.forUser);
    EXPECT_EQ(rootForUser().forUser, c.forUser);
    for (const auto& [name, value] : c.given) {
      auto w = c.want.find(name);
      std::optional<std::string> expected = w == c.want.end() ? value : w->second;
      EXPECT_EQ(env(name.c_str()), expected) << name;
      bool isDropped = std::find(r.dropped.begin(), r.dropped.end(), name) != r.dropped.end();
      EXPECT_EQ(isDropped, w != c.want.end()) << name;
    }
  }
  std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

}  // namespace
}  // namespace orb
