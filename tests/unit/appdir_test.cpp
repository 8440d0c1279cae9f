// Where the application directory may be, and the files in it that carry the key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/appdir.h"
#include "os/fs.h"
#include "testutil.h"

namespace orb {
namespace {

// Sets or, with a null value, unsets one environment variable for as long as the object lives.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv is called.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~Env() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Stands for an owner who is neither root nor the user running the tests. The error texts expected
// below contain this number in digits, so both have to change together.
constexpr uid_t kNobody = 65534;

TEST(PrivateDir, Table) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Prepares root/parent and what is at root/parent/dir.
    std::function<void(const std::string& parent, const std::string& dir)> prepare;
    bool ok;
    const char* errPart;
  };
  // The cases call chmod after making a folder because the mode given to mkdir is reduced by the
  // umask. Mode 0777 on the parent is refused but 01777 is accepted: with the sticky bit, other
  // users cannot rename or delete an entry they do not own. A link is refused even when it leads
  // to a directory of our own.
  const Case cases[] = {
      {"missing: made with its parents", false, [](auto&, auto&) {}, true, ""},
      {"ours and open to others: tightened", false,
       [](auto& p, auto& d) { makeDirs(p, 0700), ::mkdir(d.c_str(), 0777), ::chmod(d.c_str(), 0777); }, true, ""},
      {"a link to our own directory", false,
       [](auto& p, auto& d) { makeDirs(p + "/real", 0700), ::symlink((p + "/real").c_str(), d.c_str()); }, false,
       "is a link or not a directory"},
      {"a file", false, [](auto& p, auto& d) { makeDirs(p, 0700), writeFileWhole(d, "x", 0600); }, false,
       "is a link or not a directory"},
      {"parent writable by everyone", false,
       [](auto& p, auto&) { makeDirs(p, 0700), ::chmod(p.c_str(), 0777); }, false, "is writable by every user"},
      {"sticky parent writable by everyone (as /tmp)", false,
       [](auto& p, auto&) { makeDirs(p, 0700), ::chmod(p.c_str(), 01777); }, true, ""},
      {"another user's directory", true,
       [](auto& p, auto& d) { makeDirs(d, 0755), ::chown(d.c_str(), kNobody, kNobody), (void)p; }, false,
       "belongs to user 65534"},
      {"a parent another user owns", true,
       [](auto& p, auto&) { makeDirs(p, 0755), ::chown(p.c_str(), kNobody, kNobody); }, false,
       "belongs to user 65534"},
      {"parent writable by a shared group", true,
       [](auto& p, auto&) { makeDirs(p, 0775), ::chmod(p.c_str(), 0775), ::chown(p.c_str(), 0, kNobody); }, false,
       "is writable by its group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the three ownership cases are passed over silently, so a run as an ordinary
    // user covers less than the table shows.
    if (c.needsRoot && ::geteuid() != 0) continue;  // changing owners needs root
    std::string root = test::makeTempDir();
    std::string parent = root + "/data", dir = parent + "/OrbellineTester";
    c.prepare(parent, dir);
    Error e = makePrivateDir(dir);
    if (c.ok) {
      EXPECT_EQ(e, "");
      EXPECT_TRUE(isDirectory(dir));
      // The result is 0700 both for a new directory and for one that was already there with 0777.
      EXPECT_EQ(fileMode(dir), 0700u);
    } else {
      EXPECT_NE(e.find(c.errPart), std::string::npos) << e;
      // value_or(0) covers the refusals where the directory was never made, as with a parent that
      // everyone can write.
      EXPECT_NE(fileMode(dir).value_or(0), 0700u) << "a refused directory is not changed";
    }
  }
}

// A link among the missing parents' ancestors must not lead the making of
// those parents into a folder that is not safe: nothing is made before each
// folder on the way has been checked.
TEST(PrivateDir, MissingParentsAreMadeOnlyInCheckedFolders) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Prepares root and says which path is asked for.
    std::function<std::string(const std::string& root)> prepare;
    const char* errPart;     // "" when it must succeed
    const char* mustNotExist;  // under root: what may not have been made
  };
  const Case cases[] = {
      {"our link into a folder everyone can write", false,
       [](const std::string& r) {
         ::mkdir((r + "/open").c_str(), 0777), ::chmod((r + "/open").c_str(), 0777);
         ::symlink((r + "/open").c_str(), (r + "/data").c_str());
         // The path goes through data, which is a link to open. Making the missing parents blindly
         // would create open/share in a folder that others can write, so that folder must not
         // exist afterwards.
         return r + "/data/share/deeper/OrbellineTester";
       },
       "/open is writable by every user", "/open/share"},
      {"another user's link in a sticky folder, to a folder of ours", true,
       [](const std::string& r) {
         ::mkdir((r + "/safe").c_str(), 0700);
         ::mkdir((r + "/shared").c_str(), 01777), ::chmod((r + "/shared").c_str(), 01777);
         ::symlink((r + "/safe").c_str(), (r + "/shared/home").c_str());
         ::lchown((r + "/shared/home").c_str(), kNobody, kNobody);
         // The target is ours with mode 0700 and the shared folder is sticky, so the owner of the
         // link is the one thing left to object to. Whoever owns a link can point it elsewhere
         // later.
         return r + "/shared/home/share/OrbellineTester";
       },
       "/shared/home is a link of user 65534", "/safe/share"},
      {"our link to a folder of ours", false,
       [](const std::string& r) {
         ::mkdir((r + "/mine").c_str(), 0700);
         ::symlink("mine/./", (r + "/data").c_str());
         // The target "mine/./" is relative and has a dot and a trailing slash. It has to be
         // resolved from the folder the link lies in, which makes the real place
         // root/mine/share/OrbellineTester.
         return r + "/data/share/OrbellineTester";
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::string root = test::makeTempDir();
    std::string path = c.prepare(root);
    Error e = makePrivateDir(path);
    // An empty errPart marks the case that must succeed. The check looks under mine, not through
    // the link, to see where the directory really was made.
    if (*c.errPart == '\0') {
      EXPECT_EQ(e, "");
      EXPECT_EQ(fileMode(root + "/mine/share/OrbellineTester"), 0700u);
    } else {
      EXPECT_NE(e.find(c.errPart), std::string::npos) << e;
      // The check uses the link's target path, so it finds a folder made on the far side of the
      // link.
      EXPECT_FALSE(fileExists(root + c.mustNotExist)) << "made before its folder was checked";
    }
  }
}

TEST(ChooseAppDir, UsualPlaceOrAPrivateOne) {
  struct Case {
    const char* name;
    bool needsRoot;
    bool withDataHome;  // else no HOME and no XDG_DATA_HOME: the temporary folder
    std::function<void(const std::string& base)> prepare;
    // True when the directory is expected directly under base; false when that place is refused
    // and another one has to be chosen.
    bool usual;
  };
  // The refused places have the same faults that makePrivateDir rejects: an open parent, a link,
  // another owner. The directory of ours with mode 0755 is not refused but tightened, as the 0700
  // check below requires.
  const Case cases[] = {
      {"data folder", false, true, [](auto&) {}, true},
      {"data folder inside a folder everyone can write", false, true,
       [](auto& b) { makeDirs(b, 0700), ::chmod(b.c_str(), 0777); }, false},
      {"temporary folder, first use", false, false, [](auto&) {}, true},
      {"temporary folder, ours already", false, false,
       [](auto& b) { makeDirs(b + "/OrbellineTester", 0755); }, true},
      {"temporary folder, a link planted there", false, false,
       [](auto& b) { makeDirs(b + "/elsewhere", 0700), ::symlink((b + "/elsewhere").c_str(), (b + "/OrbellineTester").c_str()); },
       false},
      {"temporary folder, another user's directory", true, false,
       [](auto& b) { makeDirs(b + "/OrbellineTester", 0777), ::chown((b + "/OrbellineTester").c_str(), kNobody, kNobody); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::string root = test::makeTempDir();
    // base is the folder that chooseAppDir should look in: the data home in the first two cases,
    // the temporary folder in the others.
    std::string base = root + (c.withDataHome ? "/share" : "/tmp");
    makeDirs(base, 0700);
    c.prepare(base);
    // HOME is unset in each case so that the tester's own home cannot be chosen. The three guards
    // live inside the loop and restore the variables before the next round.
    Env home("HOME", nullptr);
    Env data("XDG_DATA_HOME", c.withDataHome ? base.c_str() : nullptr);
    // For the data folder cases the temporary folder is root, away from base, so the replacement
    // for a refused data folder still lands inside the test's own tree.
    Env tmp("TMPDIR", c.withDataHome ? root.c_str() : base.c_str());
    AppDirChoice got = chooseAppDir();
    // A refused place must not leave the caller without a directory; a replacement is expected,
    // together with a note.
    ASSERT_FALSE(got.dir.empty()) << got.note;
    EXPECT_EQ(fileMode(got.dir), 0700u);
    if (c.usual) {
      EXPECT_EQ(got.dir, base + "/OrbellineTester");
      EXPECT_EQ(got.note, "");
    } else {
      // A new private directory, never the refused one.
      EXPECT_NE(got.dir, base + "/OrbellineTester");
      EXPECT_EQ(baseName(got.dir), "OrbellineTester");
      // The folder above the replacement must be 0700 too, so it is not the shared temporary
      // folder itself but a private one made in between.
      EXPECT_EQ(fileMode(dirName(got.dir)), 0700u);
      EXPECT_NE(got.note, "");
    }
    struct stat st {};
    // lstat does not follow links, so if the chosen path were a link this would report the owner
    // of the link and not that of its target.
    ASSERT_EQ(::lstat(got.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST(KeyBearingFiles, NamesTable) {
  struct Case {
    const char* name;
    bool carriesKey;
  };
  // Three names are fixed; the probe and cfg_ families need digits and then .json or .yaml. The
  // match covers the whole name, so "conn.json.bak" and "probe1.json/x" fail despite how they
  // begin.
  const Case cases[] = {
      {"conn.json", true},      {"conn-hy.json", true}, {"sb.json", true},         {"probe0.json", true},
      {"probe12.yaml", true},   {"cfg_3.json", true},   {"cfg_40.yaml", true},     {"probe.json", false},
      {"probex.json", false},   {"cfg_.json", false},   {"cfg_1.txt", false},      {"uuid.txt", false},
      {"split.json", false},    {"conn.json.bak", false}, {"probe1.json/x", false}, {"xray", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyBearingConfigName(c.name), c.carriesKey) << c.name;
}

TEST(KeyBearingFiles, WrittenOwnerOnlyAndRemovedAtSignOut) {
  test::TempAppDir app;
  // With a umask such as 077 a file would end up 0600 whatever mode was asked for, and the check
  // would prove nothing.
  mode_t old = ::umask(0);  // the mode must not rest on the umask
  // A file left 0644 by an earlier version becomes 0600 at its next write.
  ASSERT_EQ(writeFileWhole(app.path("conn.json"), "old", 0644), "");
  // conn.json already exists with 0644 at this point while the others are new, so both ways to
  // 0600 are covered.
  for (const char* name : {"conn.json", "conn-hy.json", "sb.json", "probe3.json", "cfg_7.yaml"}) {
    ASSERT_EQ(writeKeyBearingFile(name, "vless://key@host"), "") << name;
    EXPECT_EQ(fileMode(app.path(name)), 0600u) << name;
  }
  ::umask(old);
  // Not one of the key-bearing names, so it has to survive the removal.
  ASSERT_EQ(writeFileWhole(app.path("split.json"), "{}", 0644), "");
  ASSERT_EQ(makeDirs(app.path("probe9.json"), 0700), "");  // not a file: left alone
  // The link's name matches the cfg_ pattern but its target lies outside the application
  // directory.
  std::string outside = app.root + "/outside.json";
  ASSERT_EQ(writeFileWhole(outside, "x", 0600), "");
  ASSERT_EQ(::symlink(outside.c_str(), app.path("cfg_1.json").c_str()), 0);

  EXPECT_EQ(removeKeyBearingConfigs(), "");
  // The order in which a directory is listed is not fixed, hence the sort before comparing.
  std::vector<std::string> left = listDir(app.dir);
  std::sort(left.begin(), left.end());
  // The five written files are gone. The directory and the link stay although their names match,
  // so removal goes by kind of file as well as by name.
  EXPECT_EQ(left, (std::vector<std::string>{"cfg_1.json", "probe9.json", "split.json"}));
  EXPECT_TRUE(fileExists(outside)) << "a link is never followed";
}

}  // namespace
}  // namespace orb
