#include <gtest/gtest.h>

#include "os/fs.h"
#include "os/procscan.h"
#include "system/zapret.h"
#include "testutil.h"

namespace orb {
namespace {

const std::string kMarker = "# Orbelline servers (auto) — не удалять\n";

TEST(Zapret, ExclusionAdditionTable) {
  const std::vector<std::string> ours = {"203.0.113.1", "203.0.113.2", "198.51.100.7"};
  struct Case {
    std::string old, want;
    int added;
  };
  for (const Case& c : std::vector<Case>{
           {"", kMarker + "203.0.113.1\n203.0.113.2\n198.51.100.7\n", 3},
           // A last line without its line feed gets one before the block.
           {"10.0.0.1", "\n" + kMarker + "203.0.113.1\n203.0.113.2\n198.51.100.7\n", 3},
           // CR LF lines, a prefix form and a note after the address both cover ours.
           {"203.0.113.1/32\r\n203.0.113.2 mine\r\n", kMarker + "198.51.100.7\n", 1},
           {"203.0.113.2\t# note\n", kMarker + "203.0.113.1\n198.51.100.7\n", 2},
           // An earlier run's block: the marker is not written again.
           {kMarker + "203.0.113.1\n", "203.0.113.2\n198.51.100.7\n", 2},
           // A comment naming one of ours does not cover it.
           {"# 203.0.113.1\n", kMarker + "203.0.113.1\n203.0.113.2\n198.51.100.7\n", 3},
           // Everything there: nothing to append.
           {"203.0.113.1\n203.0.113.2\n198.51.100.7\n", "", 0},
       }) {
    int added = -1;
    EXPECT_EQ(zapretExclusionAddition(c.old, ours, added), c.want) << c.old;
    EXPECT_EQ(added, c.added) << c.old;
  }
}

TEST(Zapret, ListsFolderBesideTheEngine) {
  std::string root = test::makeTempDir();
  auto dir = [&](const std::string& rel) {
    makeDirs(joinPath(root, rel), 0755);
    return joinPath(root, rel);
  };
  auto touch = [&](const std::string& rel) { writeFileWhole(joinPath(root, rel), "", 0644); };
  // Windows build: bin\winws.exe with lists\ beside bin\.
  dir("win/bin");
  dir("win/lists");
  touch("win/lists/list-general.txt");
  // Linux build: nfq/nfqws, or binaries/x86_64/nfqws, with ipset/ at the top.
  dir("lin/nfq");
  dir("lin/binaries/x86_64");
  dir("lin/ipset");
  touch("lin/ipset/zapret-ip-exclude.txt");
  // A folder named lists counts even when empty.
  dir("bare/bin");
  dir("bare/Lists");
  // Nothing that looks like lists.
  dir("none/bin");
  struct Case {
    std::string engine, dir, file;
  };
  for (const Case& c : std::vector<Case>{
           {"win/bin/winws.exe", "win/lists", "win/lists/ipset-exclude-user.txt"},
           {"lin/nfq/nfqws", "lin/ipset", "lin/ipset/zapret-ip-user-exclude.txt"},
           {"lin/binaries/x86_64/nfqws", "lin/ipset", "lin/ipset/zapret-ip-user-exclude.txt"},
           {"none/bin/winws.exe", "", ""},
       }) {
    ZapretLists l = zapretListsBeside(joinPath(root, c.engine));
    EXPECT_EQ(l.dir, c.dir.empty() ? "" : joinPath(root, c.dir)) << c.engine;
    EXPECT_EQ(l.excludeFile, c.file.empty() ? "" : joinPath(root, c.file)) << c.engine;
  }
  EXPECT_TRUE(isZapretListsDir(joinPath(root, "bare/Lists")));
  EXPECT_FALSE(isZapretListsDir(joinPath(root, "none/bin")));
  EXPECT_FALSE(isZapretListsDir(joinPath(root, "missing")));
  EXPECT_NE(zapretFamilyOf("WinWS.exe"), nullptr);
  EXPECT_NE(zapretFamilyOf("tpws"), nullptr);
  EXPECT_EQ(zapretFamilyOf("nfqws.sh"), nullptr);
}

TEST(Zapret, CommandLineSurvivesTheRecord) {
  // What a process ran with comes back as the same arguments, whatever they hold.
  std::string proc = test::makeTempDir();
  const std::vector<std::vector<std::string>> argvs = {
      {"/opt/zapret/nfq/nfqws", "--qnum=200", "--dpi-desync=fake"},
      {"/opt/zap ret/nfqws", "--hostlist=/opt/a b/list.txt", "it's", "\"q\"", "back\\slash", "$HOME", ""},
      {"/usr/bin/tpws", "--bind-addr=127.0.0.1", "--port=988", "тест"},
  };
  int pid = 100;
  for (const auto& argv : argvs) {
    std::string raw;
    for (const auto& a : argv) raw += a + std::string(1, '\0');
    makeDirs(joinPath(proc, std::to_string(pid)), 0755);
    writeFileWhole(joinPath(proc, std::to_string(pid) + "/cmdline"), raw, 0644);
    std::string text = processCommandLine(pid, proc);
    std::vector<std::string> back;
    ASSERT_TRUE(splitCommandLine(text, back)) << text;
    EXPECT_EQ(back, argv) << text;
    ++pid;
  }
  EXPECT_EQ(processCommandLine(999, proc), "");
  std::vector<std::string> args;
  EXPECT_FALSE(splitCommandLine("nfqws 'open", args));
  EXPECT_FALSE(splitCommandLine("nfqws \"open", args));
  EXPECT_TRUE(splitCommandLine("  a\t b  ", args));
  EXPECT_EQ(args, (std::vector<std::string>{"a", "b"}));
}

// Which engines may be paused (and so started again by us later): only a
// program and folder nobody else could have changed.
TEST(Zapret, EngineTrustTable) {
  const uint32_t me = 1000;
  auto id = [](uint32_t uid, unsigned mode) { return FileIdentity{1, 2, uid, 0, mode}; };
  const FileIdentity rootDir = id(0, 040755);
  struct Case {
    const char* name;
    FileIdentity image;
    std::optional<FileIdentity> folder;
    bool trusted;
  } cases[] = {
      {"root's engine in root's folder", id(0, 0100755), rootDir, true},
      {"our own engine in our folder", id(me, 0100700), id(me, 040700), true},
      {"another user's program named nfqws", id(1001, 0100755), rootDir, false},
      {"root's, writable by its group", id(0, 0100775), rootDir, false},
      {"root's, writable by everyone", id(0, 0100757), rootDir, false},
      {"root's, in another user's folder", id(0, 0100755), id(1001, 040755), false},
      {"root's, in a folder anyone may change", id(0, 0100755), id(0, 041777), false},
      {"root's, folder reached through a link", id(0, 0100755), std::nullopt, false},
      {"not a regular file", id(0, 0120777), rootDir, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zapretEngineDistrust(c.image, c.folder, me).empty(), c.trusted) << c.name;
}

TEST(Zapret, WhoAPausedEngineIsStartedAs) {
  // Read from a process's status as the kernel writes it.
  std::string proc = test::makeTempDir();
  makeDirs(joinPath(proc, "7"), 0755);
  writeFileWhole(joinPath(proc, "7/status"),
                 "Name:\tnfqws\nUid:\t1001\t1001\t1001\t1001\nGid:\t1002\t1002\t1002\t1002\n"
                 "Groups:\t1002 27 100 \nCapPrm:\t0000000000000000\n",
                 0644);
  auto c = processCredentials(7, proc);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::vector<uint32_t>(c->uid, c->uid + 3), (std::vector<uint32_t>{1001, 1001, 1001}));
  EXPECT_EQ(std::vector<uint32_t>(c->gid, c->gid + 3), (std::vector<uint32_t>{1002, 1002, 1002}));
  EXPECT_EQ(c->groups, (std::vector<uint32_t>{1002, 27, 100}));
  EXPECT_FALSE(c->startedPrivileged);
  EXPECT_FALSE(processCredentials(8, proc));

  FileIdentity image{3, 4, 0, 0, 0100755};
  // Another user's run of root's engine: started again as that user, never as root.
  LaunchAs a = zapretLaunchAs(*c, image);
  EXPECT_EQ(a.uid[0], 1001u);
  EXPECT_EQ(a.uid[1], 1001u);
  EXPECT_EQ(a.gid[2], 1002u);
  EXPECT_EQ(a.groups, c->groups);
  EXPECT_EQ(a.image.ino, 4u);
  // Started by the administrator and dropped to its user itself: started as root.
  ProcessCredentials dropped = *c;
  dropped.startedPrivileged = true;
  LaunchAs b = zapretLaunchAs(dropped, image);
  EXPECT_EQ(std::vector<uint32_t>(b.uid, b.uid + 3), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_TRUE(b.groups.empty());
}

TEST(Zapret, PausedRecordKeepsWhoRanIt) {
  zapretProc p{"/opt/zapret/nfq/nfqws", "/opt/zapret/nfq/nfqws --qnum=200", "/opt/zapret/nfq", true, {}};
  p.launch = LaunchAs{{1001, 1001, 1001}, {1002, 1002, 1002}, {1002, 27}, FileIdentity{66305, 123456789012, 0, 0, 0100755}};
  std::vector<zapretProc> back = zapretReadPaused(zapretPausedJSON({p}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Exe, p.Exe);
  EXPECT_EQ(back[0].CmdLine, p.CmdLine);
  EXPECT_EQ(back[0].Dir, p.Dir);
  ASSERT_TRUE(back[0].hasLaunch);
  EXPECT_EQ(std::vector<uint32_t>(back[0].launch.uid, back[0].launch.uid + 3), (std::vector<uint32_t>{1001, 1001, 1001}));
  EXPECT_EQ(back[0].launch.groups, p.launch.groups);
  EXPECT_EQ(back[0].launch.image.dev, 66305u);
  EXPECT_EQ(back[0].launch.image.ino, 123456789012u);
  // An earlier version's record, or one with a damaged field: kept, but not
  // to be started again.
  for (const char* text : {R"([{"exe":"/z/nfqws","cmd":"/z/nfqws","dir":"/z"}])",
                           R"([{"exe":"/z/nfqws","cmd":"","dir":"/z","uid":[0,0],"gid":[0,0,0],"groups":[],"dev":1,"ino":2,"owner":0}])",
                           R"([{"exe":"/z/nfqws","cmd":"","dir":"/z","uid":[0,0,-1],"gid":[0,0,0],"groups":[],"dev":1,"ino":2,"owner":0}])",
                           R"([{"exe":"/z/nfqws","cmd":"","dir":"/z","uid":[0,0,0],"gid":[0,0,0],"groups":[],"dev":1,"ino":2}])"}) {
    std::vector<zapretProc> r = zapretReadPaused(text);
    ASSERT_EQ(r.size(), 1u) << text;
    EXPECT_EQ(r[0].Exe, "/z/nfqws");
    EXPECT_FALSE(r[0].hasLaunch) << text;
  }
}

}  // namespace
}  // namespace orb
