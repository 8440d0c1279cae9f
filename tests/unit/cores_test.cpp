#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <sys/stat.h>

#include "data/resources.h"
#include "engine/cores.h"
#include "os/fs.h"
#include "os/process.h"
#include "testutil.h"
#include "util/clock.h"

namespace orb {
namespace {

TEST(OwnedAppDir, AcceptsOnlyTheRealDirectory) {
  test::TempAppDir app;
  // A trailing slash is accepted on input but does not appear in the returned path.
  VerifiedDir v = verifiedOwnedAppDir(app.dir + "/");
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.path, app.dir);

  EXPECT_EQ(verifiedOwnedAppDir("relative/OrbellineTester").err, "not the owned application directory");
  EXPECT_EQ(verifiedOwnedAppDir(app.root).err, "not the owned application directory");
  EXPECT_NE(verifiedOwnedAppDir(app.root + "/orbellinetester").err, "");  // right name, but missing

  // A link named like the directory, pointing elsewhere, is refused.
  std::string other = test::makeTempDir() + "/OrbellineTester";
  ASSERT_EQ(makeDirs(other, 0755), "");
  // The link sits in its own parent under the expected name, so a check of the name alone would
  // pass it.
  std::string linkParent = test::makeTempDir();
  ASSERT_EQ(::symlink(other.c_str(), (linkParent + "/OrbellineTester").c_str()), 0);
  EXPECT_EQ(verifiedOwnedAppDir(linkParent + "/OrbellineTester").err, "redirected application directory");
}

TEST(LegacyCleanup, RemovesOnlyRegularFilesAndNeverFollowsLinks) {
  test::TempAppDir app;
  std::string outside = test::makeTempDir();
  ASSERT_EQ(writeFileWhole(outside + "/victim", "keep", 0644), "");
  ASSERT_EQ(writeFileWhole(app.path("awg"), "old core", 0755), "");
  ASSERT_EQ(makeDirs(app.path("awg.json"), 0755), "");  // a directory of that name stays
  // The target is a regular file, so a check that followed links would take the link for one and
  // remove it.
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), app.path("awg.conf.json").c_str()), 0);
  ASSERT_EQ(writeFileWhole(app.path("xray"), "current core", 0755), "");

  EXPECT_EQ(cleanupLegacyCoreFiles(app.dir), "");
  EXPECT_FALSE(fileExists(app.path("awg")));
  EXPECT_TRUE(isDirectory(app.path("awg.json")));
  EXPECT_TRUE(fileExists(app.path("awg.conf.json")));  // a link is not a regular file
  EXPECT_EQ(readFile(outside + "/victim").value_or(""), "keep");
  EXPECT_TRUE(fileExists(app.path("xray")));
  EXPECT_EQ(cleanupLegacyCoreFiles(app.dir), "");  // nothing left to do is fine

  // Reached through a link: refused, nothing removed.
  std::string linkParent = test::makeTempDir();
  ASSERT_EQ(::symlink(app.dir.c_str(), (linkParent + "/OrbellineTester").c_str()), 0);
  // The first cleanup removed awg, so it is written again to give the refused call something it
  // could have deleted.
  ASSERT_EQ(writeFileWhole(app.path("awg"), "old core", 0755), "");
  EXPECT_EQ(cleanupLegacyCoreFiles(linkParent + "/OrbellineTester"), "redirected application directory");
  EXPECT_TRUE(fileExists(app.path("awg")));
}

TEST(OwnedCorePath, Table) {
  struct Case {
    const char* dir;
    const char* path;
    bool want;
  };
  // Nothing here is created on disk, so the answers rest on the path text. Extra slashes after the
  // directory are tolerated; dot segments, a relative or empty directory and a core in a
  // subdirectory are not.
  const Case cases[] = {
      {"/home/u/.local/share/OrbellineTester", "/home/u/.local/share/OrbellineTester/xray", true},
      {"/home/u/.local/share/OrbellineTester/", "/home/u/.local/share/OrbellineTester/sing-box", true},
      {"/home/u/.local/share/OrbellineTester//", "/home/u/.local/share/OrbellineTester/hysteria", true},
      {"/d/OrbellineTester", "/d/OrbellineTester/awg", true},
      {"/d/OrbellineTester", "/d/OrbellineTester/XRAY", false},  // names are case-sensitive here
      {"/d/OrbellineTester", "/d/OrbellineTester/xray.exe", false},
      {"/d/OrbellineTester", "/d/OrbellineTester/sub/xray", false},
      {"/d/OrbellineTester", "/usr/bin/xray", false},
      {"d/OrbellineTester", "d/OrbellineTester/xray", false},  // not absolute
      {"/d/../OrbellineTester", "/d/../OrbellineTester/xray", false},
      {"/d/./OrbellineTester", "/d/./OrbellineTester/xray", false},
      {"/", "//xray", false},
      {"", "/xray", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownedCorePath(c.dir, c.path), c.want) << c.dir << " | " << c.path;
}

// Starts a copy of /bin/sleep under the given path.
Process startSleeper(const std::string& path) {
  // Each sleeper needs its own copy because processes are told apart by image path; running
  // /bin/sleep itself would show one path for all of them. A failed read or write gives a null
  // Process, which the caller asserts on.
  auto bin = readFile("/bin/sleep");
  if (!bin || !writeFileWhole(path, *bin, 0755).empty()) return nullptr;
  StartSpec spec;
  spec.path = path;
  // Thirty seconds outlasts the polling and the 3 s waits below, so an exit seen by the test is
  // not the sleep running out, and a leftover child still ends by itself if an assertion aborts.
  spec.args = {"30"};
  return startProcess(spec).proc;
}

TEST(KillStaleCores, TouchesOnlyCoresInTheOwnedDirectory) {
  test::TempAppDir app;
  std::string elsewhere = test::makeTempDir();
  // Name and place are varied one at a time: a core name in the owned directory, the same name
  // elsewhere, and another name in the owned directory. Only the first may be killed.
  Process owned = startSleeper(app.path("xray"));
  Process usersOwn = startSleeper(elsewhere + "/xray");
  Process notACore = startSleeper(app.path("helper"));
  ASSERT_TRUE(owned && usersOwn && notACore);
  // Let exec finish so /proc names the new image.
  for (int i = 0; i < 100; ++i) {
    // Before exec is done the child may still show another image path, which killStaleCores would
    // not match. After 100 waits of 10 ms, about a second, the test goes on regardless.
    bool ready = true;
    for (const ProcInfo& p : processSnapshot())
      if (p.id == procId(owned) && p.imagePath != app.path("xray")) ready = false;
    if (ready) break;
    std::this_thread::sleep_for(Ms(10));
  }
  killStaleCores();
  EXPECT_TRUE(procWait(owned, Ms(3000)));
  EXPECT_FALSE(procExited(usersOwn));
  EXPECT_FALSE(procExited(notACore));
  procTerminate(usersOwn);
  procTerminate(notACore);
  EXPECT_TRUE(procWait(usersOwn, Ms(3000)));
  EXPECT_TRUE(procWait(notACore, Ms(3000)));
}

// A start writes a core only when the file there is not already the built-in
// one; an equal file is left alone (same inode), anything else is replaced.
TEST(CoreFiles, WrittenOnlyWhenTheFileDiffers) {
  auto built = resource("cores/xray");
  if (!built || !resource("cores/xray.sha256")) GTEST_SKIP() << "this build embeds no cores";
  test::TempAppDir app;
  // lstat reports a link's own inode instead of its target's. A missing file gives 0, so the
  // "missing" case counts as rewritten once a real file is back.
  auto inode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The same 3 is expected in every round below, the unchanged one included, so the count is not
  // the number of files written.
  ASSERT_EQ(writeCoreFiles(), 3);
  std::string path = xrayPath();
  ASSERT_EQ(readFile(path), std::string(*built));

  struct Case {
    const char* name;
    std::function<void()> change;
    bool rewritten;
  };
  std::string same = std::string(*built);
  std::string flipped = same;
  // One flipped bit in the middle keeps the size and both ends, so a check of only those would
  // miss it.
  flipped[flipped.size() / 2] ^= 1;
  const Case cases[] = {
      {"unchanged", [] {}, false},
      {"one byte differs, same size", [&] { ASSERT_EQ(writeFileWhole(path, flipped, 0755), ""); }, true},
      {"shorter", [&] { ASSERT_EQ(writeFileWhole(path, same.substr(0, same.size() - 1), 0755), ""); }, true},
      {"longer", [&] { ASSERT_EQ(writeFileWhole(path, same + "x", 0755), ""); }, true},
      {"not executable", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }, true},
      {"missing", [&] { ASSERT_EQ(removeFile(path), ""); }, true},
  };
  // Each round starts from the good file the previous one left, because the loop ends by checking
  // content and mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change, since writeFileWhole may itself give the path a new inode; only a
    // swap made by writeCoreFiles should count. In the "not executable" case this also shows that
    // the file is replaced, not merely given a new mode.
    auto before = inode(path);
    ASSERT_EQ(writeCoreFiles(), 3);
    EXPECT_EQ(inode(path) != before, c.rewritten);
    EXPECT_EQ(readFile(path), same);
    EXPECT_EQ(fileMode(path).value_or(0) & 0777, 0755u);
  }
}

}  // namespace
}  // namespace orb
