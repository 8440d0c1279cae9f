/*
 * Follows an update package from the argument list of the install step to the dpkg command line.
 * The first tests turn InstallArgs into arguments and parse them back, with one field broken at a
 * time. The PackageCopyTest tests then work on real files in a temporary folder, where a fresh
 * package matches the size and hash in args until a test changes one side. The helper's install is
 * driven through its fetch and run callbacks, so no manifest is downloaded and no dpkg is started.
 * Refusals are judged by the error text and also by what is left on disk.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/procscan.h"
#include "update/download.h"
#include "util/textutil.h"

namespace orb {
namespace {

// 64 hex digits, the length of a SHA-256, so it passes as a hash while belonging to no package
// here.
const std::string kHash(64, 'a');

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A set that parses without error. The fields depend on each other: the package lies in an
// "update-" folder with a number, directly under appDir, so a test that changes appDir has to move
// the package too.
InstallArgs goodArgs() {
  InstallArgs a;
  a.appDir = "/home/u/.local/share/Orbelline";
  a.package = a.appDir + "/update-123456/orbelline.deb";
  a.size = 1000;
  a.sha256 = kHash;
  a.pid = 4242;
  a.restart = "/usr/lib/orbelline/orbelline";
  a.env = {{"DISPLAY", ":0"}, {"HOME", "/home/u"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}};
  return a;
}

TEST(InstallArgsTest, RoundTripsWhatTheClientHandsOver) {
  InstallArgs back;
  ASSERT_EQ(parseInstallArgs(installStepArgs(goodArgs()), back), "");
  InstallArgs a = goodArgs();
  EXPECT_EQ(back.package, a.package);
  EXPECT_EQ(back.size, a.size);
  EXPECT_EQ(back.pid, a.pid);
  EXPECT_EQ(back.restart, a.restart);
  EXPECT_EQ(back.env, a.env);
}

TEST(InstallArgsTest, RefusesWhatIsNotPlain) {
  struct Case {
    const char* what;
    void (*change)(InstallArgs&);
  };
  // Each case spoils one thing in otherwise good arguments, so the refusal can be put down to it.
  // The relative appDir case also moves the package below the new folder; otherwise the package
  // would be refused for lying outside appDir.
  const Case cases[] = {
      {"package outside appDir", [](InstallArgs& a) { a.package = "/tmp/update-1/orbelline.deb"; }},
      {"package not in an update folder", [](InstallArgs& a) { a.package = a.appDir + "/orbelline.deb"; }},
      {"update folder name", [](InstallArgs& a) { a.package = a.appDir + "/update-x1/orbelline.deb"; }},
      {"dot-dot", [](InstallArgs& a) { a.package = a.appDir + "/update-1/../update-2/p.deb"; }},
      {"relative restart", [](InstallArgs& a) { a.restart = "orbelline"; }},
      {"relative appDir", [](InstallArgs& a) { a.appDir = "data"; a.package = "data/update-1/p.deb"; }},
      {"size zero", [](InstallArgs& a) { a.size = 0; }},
      {"short hash", [](InstallArgs& a) { a.sha256 = "abcd"; }},
      {"pid zero", [](InstallArgs& a) { a.pid = 0; }},
      {"unknown variable", [](InstallArgs& a) { a.env["LD_PRELOAD"] = "/tmp/x.so"; }},
      {"display with a command", [](InstallArgs& a) { a.env["DISPLAY"] = ":0;id"; }},
      {"relative home", [](InstallArgs& a) { a.env["HOME"] = "home/u"; }},
      {"line break in the bus", [](InstallArgs& a) { a.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/x\nY"; }},
  };
  for (const Case& c : cases) {
    InstallArgs a = goodArgs();
    c.change(a);
    InstallArgs out;
    EXPECT_NE(parseInstallArgs(installStepArgs(a), out), "") << c.what;
  }
  std::vector<std::string> args = installStepArgs(goodArgs());
  InstallArgs out;
  std::vector<std::string> twice = args;
  // The list is made of names each followed by a value, so this gives --pid a second time with a
  // different number.
  twice.insert(twice.end(), {"--pid", "1"});
  EXPECT_NE(parseInstallArgs(twice, out), "") << "a repeated argument";
  // Skipping two elements drops the first name and its value, which relies on installStepArgs
  // putting --package first.
  std::vector<std::string> missing(args.begin() + 2, args.end());
  EXPECT_NE(parseInstallArgs(missing, out), "") << "no --package";
  args.push_back("--restart");
  EXPECT_NE(parseInstallArgs(args, out), "") << "a value missing";
}

// Gives each test a private folder with an update folder and a package in it. args describes that
// package correctly, and copy names a target that does not exist yet. pid and restart are not set
// here, so a test that goes through parseInstallArgs must fill them in.
class PackageCopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orb-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    folder = root + "/update-42";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    args.appDir = root;
    args.package = folder + "/orbelline.deb";
    args.size = static_cast<int64_t>(content.size());
    args.sha256 = sha256Hex(content);
    ASSERT_EQ(writeFileWhole(args.package, content, 0600), "");
    copy = root + "/copy.deb";
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0); }

  // 300003 bytes, which is also the size put into args. SetUp reads it but does not change it.
  std::string content = std::string(300000, 'x') + "end";
  std::string root, folder, copy;
  InstallArgs args;
  // The user id the package is expected to belong to. SetUp does not reset it.
  uint32_t me = currentUserId();
};

// A package that would not install is not taken again by the start-up check
// of the old client the step starts again: only that package, by its hash,
// and only from a plain file of the client's folder.
TEST_F(PackageCopyTest, AFailedPackageIsKnownByItsHash) {
  const std::string file = root + "/" + kFailedInstallFile;
  EXPECT_FALSE(installFailedBefore(root, args.sha256)) << "no mark yet";
  ASSERT_EQ(writeFileWhole(file, args.sha256 + "\n", 0600), "");
  struct Case {
    std::string sha;
    // The expected answer for this hash. Upper case must match the lower-case mark, and an empty
    // hash must match nothing even though a mark exists.
    bool left;
  } cases[] = {{args.sha256, true}, {upper(args.sha256), true}, {kHash, false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(installFailedBefore(root, c.sha), c.left) << c.sha;
  ASSERT_EQ(unlink(file.c_str()), 0);
  // The link's target holds the right hash in a plain file, so being a link is all that can make
  // the check fail.
  ASSERT_EQ(writeFileWhole(root + "/mark", args.sha256, 0600), "");
  ASSERT_EQ(symlink((root + "/mark").c_str(), file.c_str()), 0);
  EXPECT_FALSE(installFailedBefore(root, args.sha256)) << "a link is not the mark";
}

// The folder the download makes is one the step takes: the two name it alike.
TEST_F(PackageCopyTest, TakesThePackageInTheFolderTheDownloadMade) {
  std::string made, other;
  ASSERT_EQ(makeUpdateFolder(root, made), "");
  ASSERT_EQ(makeUpdateFolder(root, other), "");
  // Two calls under the same root must not share a folder.
  EXPECT_NE(made, other);
  args.package = made + "/orbelline.deb";
  // The parser refuses a pid of zero and a relative restart, so both need proper values before the
  // round trip. env stays empty, which is accepted.
  args.pid = 4242;
  args.restart = "/usr/lib/orbelline/orbelline";
  ASSERT_EQ(writeFileWhole(args.package, content, 0600), "");
  InstallArgs back;
  ASSERT_EQ(parseInstallArgs(installStepArgs(args), back), "") << made;
  EXPECT_EQ(verifiedPackageCopy(back, me, copy), "");
}

TEST_F(PackageCopyTest, CopiesTheVerifiedPackage) {
  ASSERT_EQ(verifiedPackageCopy(args, me, copy), "");
  EXPECT_EQ(readFile(copy).value_or(""), content);
  // The mask leaves the permission bits alone. A missing copy reads as 0777 and so fails the
  // comparison too.
  EXPECT_EQ(fileMode(copy).value_or(0777) & 0777, 0600u);
}

TEST_F(PackageCopyTest, RefusesAnotherFileAndLeavesNoCopy) {
  struct Case {
    const char* what;
    // Gets the whole fixture, so a case can alter the files, args or the expected owner.
    void (*change)(PackageCopyTest&);
  };
  // Cases keep the other checks satisfied where they can: the "hash of other bytes" file has the
  // same length, so its size still fits, and "shorter than told" asks for 300004 bytes of a
  // 300003-byte file.
  const Case cases[] = {
      {"wrong hash", [](PackageCopyTest& t) { t.args.sha256 = std::string(64, '0'); }},
      {"hash of other bytes", [](PackageCopyTest& t) { ASSERT_EQ(writeFileWhole(t.args.package, std::string(t.content.size(), 'y'), 0600), ""); }},
      {"shorter than told", [](PackageCopyTest& t) { t.args.size += 1; }},
      {"longer than told", [](PackageCopyTest& t) { ASSERT_EQ(appendFile(t.args.package, "more", 0600), ""); }},
      {"a link to the package", [](PackageCopyTest& t) {
         // The same bytes stay reachable under the old path, so size and hash would still fit if
         // the link were followed.
         ASSERT_EQ(rename(t.args.package.c_str(), (t.root + "/real.deb").c_str()), 0);
         ASSERT_EQ(symlink((t.root + "/real.deb").c_str(), t.args.package.c_str()), 0);
       }},
      {"the folder a link", [](PackageCopyTest& t) {
         // Here the package itself is a plain file and its folder is the link, so looking at the
         // last path component alone would miss it.
         ASSERT_EQ(rename(t.folder.c_str(), (t.root + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink((t.root + "/elsewhere").c_str(), t.folder.c_str()), 0);
       }},
      {"writable by others", [](PackageCopyTest& t) { ASSERT_EQ(chmod(t.args.package.c_str(), 0666), 0); }},
      {"folder writable by others", [](PackageCopyTest& t) { ASSERT_EQ(chmod(t.folder.c_str(), 0777), 0); }},
      {"another owner", [](PackageCopyTest& t) { t.me += 1; }},
  };
  for (const Case& c : cases) {
    // Each case needs an untouched tree, so the fixture is rebuilt by hand. SetUp restores args
    // but not me, which is why the case that changes me has to stay last.
    TearDown();
    SetUp();
    c.change(*this);
    EXPECT_NE(verifiedPackageCopy(args, me, copy), "") << c.what;
    EXPECT_FALSE(fileExistsNoLinks(copy)) << c.what;
    // The search is for a part of the name, so a leftover such as "copy.deb.tmp" would be found as
    // well.
    for (const std::string& n : listDir(root)) EXPECT_EQ(n.find("copy.deb"), std::string::npos) << c.what << ": " << n;
  }
}

TEST_F(PackageCopyTest, RefusesAPackageOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // Here the file really changes hands while me stays the same; the "another owner" case above
  // moves the expected id instead.
  ASSERT_EQ(chown(args.package.c_str(), 65534, 65534), 0);
  EXPECT_NE(verifiedPackageCopy(args, me, copy), "");
  EXPECT_FALSE(fileExistsNoLinks(copy));
}

// The helper's install: the manifest decides, never the asking user.
TEST_F(PackageCopyTest, HelperInstallsOnlyANewerReleaseOfTheManifest) {
  std::string work = root + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string stable, beta;  // versions; the package is the beta's unless stated
    bool packageIsStable;
    std::string hash;          // the record's hash: "" for the package's own
    bool installs;
  };
  const std::string other = std::string(64, '0');
  // The installed version is 1.5. In the first case the stable 1.0 is older, but the package
  // matches the beta record, and 2.1 is newer, so it installs. In the last one both versions are
  // newer, yet neither record has the package's hash, so nothing may run.
  const Case cases[] = {
      {"the beta's package, newer", "1.0", "2.1", false, "", true},
      {"the stable's package, newer", "2.0", "", true, "", true},
      {"the same version", "1.5", "", true, "", false},
      {"an older version", "1.2", "", true, "", false},
      {"a package that is no record's", "2.0", "2.1", true, other, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> ran;
    HelperInstallSpec spec;
    spec.package = args.package;
    spec.owner = me;
    spec.workParent = work;
    spec.installedVersion = "1.5";
    spec.fetch = [&] {
      fetchedVer f;
      std::string hash = c.hash.empty() ? args.sha256 : c.hash;
      f.ver.Version = c.stable;
      // The record that is not the package's gets a size of 999 and a foreign hash, so it can
      // match by neither.
      f.ver.Size = c.packageIsStable ? args.size : 999;
      f.ver.SHA256 = c.packageIsStable ? hash : other;
      // Beta stays null when the case names no beta version.
      if (!c.beta.empty()) {
        f.ver.Beta = std::make_shared<verInfo>();
        f.ver.Beta->Version = c.beta;
        f.ver.Beta->Size = c.packageIsStable ? 999 : args.size;
        f.ver.Beta->SHA256 = c.packageIsStable ? other : hash;
      }
      return f;
    };
    spec.run = [&](const std::vector<std::string>& argv) {
      ran.push_back(argv);
      // What dpkg is given is the helper's copy, whole.
      EXPECT_EQ(readFileNoLinks(argv.back(), 1 << 20).content.value_or(""), content) << c.what;
      return RunResult{0, "", ""};
    };
    std::string out;
    Error e = helperInstallPackage(spec, out);
    EXPECT_EQ(e.empty(), c.installs) << c.what << ": " << e;
    // A refusal must come before dpkg is reached. ASSERT is used because ran[0] is read below.
    ASSERT_EQ(ran.size(), c.installs ? 1u : 0u) << c.what;
    if (c.installs) {
      EXPECT_EQ(ran[0][0], kDpkgPath);
      // rfind with position 0 finds the text at the very start or not at all, which makes this a
      // prefix check.
      EXPECT_EQ(ran[0].back().rfind(work + "/install-", 0), 0u) << ran[0].back();
    }
    EXPECT_TRUE(listDir(work).empty()) << c.what << ": the copy and its folder are removed";
  }

  // A link in the package's place, or no manifest: nothing is run.
  std::vector<std::vector<std::string>> ran;
  HelperInstallSpec spec;
  spec.package = args.package;
  spec.owner = me;
  spec.workParent = work;
  spec.installedVersion = "1.5";
  spec.run = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return RunResult{0, "", ""};
  };
  std::string out;
  // The package is still in order here; the failed manifest is the one reason to refuse.
  spec.fetch = [] { return fetchedVer{"", {}, "", kErrNoLink}; };
  EXPECT_NE(helperInstallPackage(spec, out), "");
  // From here on the manifest offers this very package as 2.0 over the installed 1.5, so the link
  // made next is what must stop the install.
  spec.fetch = [&] {
    fetchedVer f;
    f.ver.Version = "2.0";
    f.ver.Size = args.size;
    f.ver.SHA256 = args.sha256;
    return f;
  };
  ASSERT_EQ(rename(args.package.c_str(), (root + "/real.deb").c_str()), 0);
  ASSERT_EQ(symlink((root + "/real.deb").c_str(), args.package.c_str()), 0);
  EXPECT_NE(helperInstallPackage(spec, out), "");
  // A failing dpkg is reported with its output.
  ASSERT_EQ(unlink(args.package.c_str()), 0);
  ASSERT_EQ(rename((root + "/real.deb").c_str(), args.package.c_str()), 0);
  // Covers both refusals above, and has to come before run is replaced by a callback that records
  // nothing.
  EXPECT_TRUE(ran.empty());
  spec.run = [](const std::vector<std::string>&) { return RunResult{1, "dpkg: dependency problems", ""}; };
  EXPECT_NE(helperInstallPackage(spec, out), "");
  EXPECT_EQ(out, "dpkg: dependency problems");
  EXPECT_TRUE(listDir(work).empty());
}

}  // namespace
}  // namespace orb
