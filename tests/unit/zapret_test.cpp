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

}  // namespace
}  // namespace orb
