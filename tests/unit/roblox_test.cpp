#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/settings.h"
#include "data/deploy.h"
#include "os/fs.h"
#include "os/procscan.h"
#include "system/roblox.h"
#include "testutil.h"

// POSIX leaves this declaration to the program; the process test hands it to posix_spawn so that
// the shell inherits our environment.
extern char** environ;

namespace orb {
namespace {

// The order matters: kBlock lists its addresses in this same order, and the edits are compared
// byte for byte.
const std::vector<std::string> kDomains = {"roblox.com", "rbxcdn.com", "rbxtrk.com", "robloxlabs.com"};
// The block as it is written by us, with CRLF line ends. Its first line is 30 characters plus
// CRLF, so substr(0, 32) in the table below cuts right after the begin marker.
const std::string kBlock =
    "# ORBELLINE-ROBLOX-BLOCK-BEGIN\r\n127.0.0.1 roblox.com\r\n127.0.0.1 rbxcdn.com\r\n127.0.0.1 rbxtrk.com\r\n"
    "127.0.0.1 robloxlabs.com\r\n# ORBELLINE-ROBLOX-BLOCK-END\r\n";
const std::string kBom = "\xEF\xBB\xBF";

// Each row gives the text before the edit, the direction, and the exact text and error after it.
// Rows with an error expect the input back unchanged, so a refused edit can be written out without
// loss. Line ends of the user's own text are never normalised, even when the block beside them
// uses another kind.
TEST(RobloxHosts, EditTable) {
  struct Case {
    const char* name;
    std::string in;
    bool enable;
    std::string out;
    std::string err;
  };
  const std::string user = "127.0.0.1 localhost\n::1 localhost\n";
  // Shorter than kBlock on purpose: LF ends and one name instead of four. It still counts as a
  // valid block, so enabling leaves it alone and disabling cuts exactly these three lines.
  const std::string lfBlock = "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n127.0.0.1 roblox.com\n# ORBELLINE-ROBLOX-BLOCK-END\n";
  for (const Case& c : std::vector<Case>{
           {"empty file gets the block", "", true, kBlock, ""},
           {"block goes first", user, true, kBlock + user, ""},
           {"after the byte-order mark", kBom + user, true, kBom + kBlock + user, ""},
           {"no final newline kept", "127.0.0.1 a\r\n10.0.0.1 b", true, kBlock + "127.0.0.1 a\r\n10.0.0.1 b", ""},
           {"a valid block is left as it is", kBlock + user, true, kBlock + user, ""},
           {"even one listing fewer names", lfBlock + user, true, lfBlock + user, ""},
           {"removed whole", kBlock + user, false, user, ""},
           {"removed after the mark", kBom + kBlock + user, false, kBom + user, ""},
           {"a hand-edited LF block is cut exactly", user + lfBlock + "10.1.1.1 z", false, user + "10.1.1.1 z", ""},
           {"empty lines inside are ours", "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n\n127.0.0.1 rbxcdn.com\r\n\r\n# ORBELLINE-ROBLOX-BLOCK-END",
            false, "", ""},
           {"nothing to remove", user, false, user, ""},
           {"a user's line inside", kBlock.substr(0, 32) + "127.0.0.1 example.com\r\n" + kBlock.substr(32) + user, false,
            kBlock.substr(0, 32) + "127.0.0.1 example.com\r\n" + kBlock.substr(32) + user, "foreign content inside hosts block"},
           {"another address inside", "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n0.0.0.0 roblox.com\n# ORBELLINE-ROBLOX-BLOCK-END\n", true,
            "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n0.0.0.0 roblox.com\n# ORBELLINE-ROBLOX-BLOCK-END\n",
            "foreign content inside hosts block"},
           {"marker with more text", "# ORBELLINE-ROBLOX-BLOCK-BEGIN old\n" + user, true,
            "# ORBELLINE-ROBLOX-BLOCK-BEGIN old\n" + user, "malformed hosts marker"},
           {"marker inside a line", "127.0.0.1 x # ORBELLINE-ROBLOX-BLOCK-END\n", false,
            "127.0.0.1 x # ORBELLINE-ROBLOX-BLOCK-END\n", "malformed hosts marker"},
           {"end first", "# ORBELLINE-ROBLOX-BLOCK-END\n" + kBlock, false, "# ORBELLINE-ROBLOX-BLOCK-END\n" + kBlock,
            "unpaired hosts marker"},
           {"two ends", kBlock + "# ORBELLINE-ROBLOX-BLOCK-END\n", false, kBlock + "# ORBELLINE-ROBLOX-BLOCK-END\n",
            "unpaired hosts marker"},
           {"two blocks", kBlock + kBlock, false, kBlock + kBlock, "duplicate/nested hosts marker"},
           {"nested", "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n" + kBlock, false, "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n" + kBlock,
            "duplicate/nested hosts marker"},
           {"begin only", user + "# ORBELLINE-ROBLOX-BLOCK-BEGIN\r\n127.0.0.1 roblox.com", true,
            user + "# ORBELLINE-ROBLOX-BLOCK-BEGIN\r\n127.0.0.1 roblox.com", "incomplete hosts block"},
       }) {
    HostsEdit e = robloxHostsEdit(c.in, c.enable, kDomains);
    EXPECT_EQ(e.err, c.err) << c.name;
    // Checked for error rows too: the content has to equal the input there, not be empty.
    EXPECT_EQ(e.content, c.out) << c.name;
  }
}

// Removal must be the exact inverse of adding. The originals cover the edges where a byte could
// slip: no text at all, a mark with CRLF lines and no final newline, leading blank lines, and a
// mark with nothing after it.
TEST(RobloxHosts, AddThenRemoveGivesBackEveryByte) {
  for (const std::string& original : {std::string(""), kBom + "127.0.0.1 localhost\r\n::1 x\r\n10.0.0.9 nas",
                                      std::string("\n\n# a comment\n"), kBom}) {
    HostsEdit on = robloxHostsEdit(original, true, kDomains);
    ASSERT_EQ(on.err, "");
    HostsEdit off = robloxHostsEdit(on.content, false, kDomains);
    ASSERT_EQ(off.err, "");
    EXPECT_EQ(off.content, original);
  }
}

// The reasons are ranked: no connection comes before the mode, and the mode before the split
// lists. So a disconnected row with mode tun still asks for a connection, and a proxy row is
// refused although split all would cover everything.
TEST(RobloxGuard, EligibilityAndWarning) {
  struct Case {
    bool connected;
    const char* mode;
    const char* split;
    std::vector<std::string> apps, except;
    bool eligible;
    const char* warn;
  };
  const char* kNotConnected = "Для Roblox подключите VPN в режиме TUN.";
  const char* kProxy = "Proxy не туннелирует весь трафик Roblox. Выберите режим TUN и переподключитесь.";
  const char* kNotInRoute =
      "Roblox не включён в активный TUN-маршрут. Добавьте его в выбранные приложения или уберите из исключений и "
      "переподключитесь.";
  // Just the list belonging to the split mode counts. With split except, roblox.exe in apps and
  // firefox in except is eligible, because apps is ignored there; with split apps, a Roblox name
  // found in except alone does not help. An unknown split value is not eligible.
  for (const Case& c : std::vector<Case>{
           {false, "", "all", {}, {}, false, kNotConnected},
           {false, "tun", "all", {}, {}, false, kNotConnected},
           {true, "proxy", "all", {}, {}, false, kProxy},
           {true, "tun", "all", {}, {}, true, ""},
           {true, "tun", "apps", {"firefox", "RobloxPlayerBeta.exe"}, {}, true, ""},
           {true, "tun", "apps", {"sober"}, {}, true, ""},
           {true, "tun", "apps", {"firefox"}, {"RobloxPlayerBeta.exe"}, false, kNotInRoute},
           {true, "tun", "except", {}, {"roblox.exe"}, false, kNotInRoute},
           {true, "tun", "except", {"roblox.exe"}, {"firefox"}, true, ""},
           {true, "tun", "other", {}, {}, false, kNotInRoute},
       }) {
    bool e = robloxGuardEligible(c.connected, c.mode, c.split, c.apps, c.except);
    EXPECT_EQ(e, c.eligible) << c.mode << " " << c.split;
    // The computed e is passed on, not the expected value, so the two functions are checked as the
    // pair they form.
    EXPECT_EQ(robloxWarningText(c.connected, c.mode, e), c.warn) << c.mode << " " << c.split;
  }
}

// Thirteen fixed names come first, in lower case, followed by those of the deployment data.
// Matching ignores case but compares the whole name: SOBER matches, while sober.exe does not.
TEST(RobloxGuard, ProgramNames) {
  const auto& names = robloxProcessNames();
  // Fatal on a wrong size, so that names[12], the last fixed name, is known to exist when it is
  // read.
  ASSERT_EQ(names.size(), 13 + deploy().robloxProcesses.size());
  EXPECT_EQ(names.front(), "robloxplayerbeta.exe");
  EXPECT_EQ(names[12], "robloxcrashhandler.exe");
  for (const auto& [list, want] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"ROBLOXPLAYERBETA.EXE"}, true},
           {{"chrome", "Bloxstrap.exe"}, true},
           {{"SOBER"}, true},
           {{"RobloxPlayerBeta"}, false},  // a native name without the suffix is another program
           {{"sober.exe", "robloxplayerbeta.exe.bak"}, false},
           {{}, false},
       })
    EXPECT_EQ(anyRobloxInApps(list), want) << (list.empty() ? "" : list[0]);
}

// Gives each test its own directory with a hosts path in it, which does not exist until the test
// writes it. The destructor body runs before the members are destroyed, so dir is still usable
// there; a failed cleanup is ignored and does not fail the test.
struct HostsFixture : ::testing::Test {
  test::TempAppDir app;
  std::string dir = test::makeTempDir();
  std::string path = dir + "/hosts";
  ~HostsFixture() override {
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
  }
  // Sets the saved switch that robloxHostsChangeAt consults. It has to be called before a change
  // that should add the block.
  void guard(bool on) { writeFlagFile("robloxguard.txt", on ? "1" : "0"); }
  // The marker text turns an unreadable file into an ordinary comparison failure.
  std::string content() { return readFile(path).value_or("<missing>"); }
  // Tells a replaced file from an untouched one: a rename over the path brings a new inode, while
  // a refused change must keep the old number.
  ino_t inode() {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
};

// Follows one file through add, repeated add, refused add and removal. The return value reports
// whether the file was changed, so the second add gives false although nothing went wrong.
TEST_F(HostsFixture, ReplacedWholeKeepingModeAndLinks) {
  const std::string user = kBom + "127.0.0.1 localhost\r\n10.0.0.9 nas";
  // Mode 0640 differs from the 0644 used in the other test, so a replacement made with a default
  // mode would show up here.
  ASSERT_EQ(writeFileWhole(path, user, 0640), "");
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
  guard(true);
  ino_t before = inode();
  // Goes through the link on purpose: the rename has to land on the link's target, or the link
  // itself would be replaced by a plain file.
  EXPECT_TRUE(robloxHostsChangeAt(dir + "/link", true));
  EXPECT_EQ(content(), kBom + kBlock + "127.0.0.1 localhost\r\n10.0.0.9 nas");
  EXPECT_NE(inode(), before) << "a new file renamed over the old one";
  EXPECT_EQ(fileMode(path).value_or(0), 0640u);
  struct stat ls{};
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat((dir + "/link").c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode)) << "the link stays a link";
  EXPECT_FALSE(robloxHostsChangeAt(path, true)) << "already there";
  // Turned off, adding is refused; removing gives back every byte.
  guard(false);
  EXPECT_FALSE(robloxHostsChangeAt(path, true));
  EXPECT_TRUE(robloxHostsChangeAt(path, false));
  EXPECT_EQ(content(), user);
  // The two entries are hosts and link.
  EXPECT_EQ(listDir(dir).size(), 2u) << "no temporary file left";
}

// Refusals have to leave the very same file, not a rewritten copy with equal text, hence the inode
// check next to the content check. A table of exactly 4 MiB (4194304 bytes) is already refused,
// and size stops removal as well as adding.
TEST_F(HostsFixture, NeverEditedTable) {
  guard(true);
  const std::string foreign =
      "# ORBELLINE-ROBLOX-BLOCK-BEGIN\n127.0.0.1 roblox.com\n127.0.0.1 mygame.example\n# ORBELLINE-ROBLOX-BLOCK-END\n";
  for (const auto& [name, text, enable] : std::vector<std::tuple<const char*, std::string, bool>>{
           {"foreign block, adding", foreign, true},
           {"foreign block, removing", foreign, false},
           {"4 MiB", std::string(4 * 1024 * 1024, '#'), true},
           {"5 MiB with our block", kBlock + std::string(5 * 1024 * 1024, '#'), false},
       }) {
    ASSERT_EQ(writeFileWhole(path, text, 0644), "");
    ino_t before = inode();
    EXPECT_FALSE(robloxHostsChangeAt(path, enable)) << name;
    EXPECT_EQ(inode(), before) << name;
    // Compared as a bool, since EXPECT_EQ would print megabytes of text on a failure.
    EXPECT_TRUE(content() == text) << name;
  }
  ::unlink(path.c_str());
  EXPECT_FALSE(robloxHostsChangeAt(path, true));
  EXPECT_FALSE(fileExists(path)) << "a missing hosts file is not made";
}

// The wait commands keep both shells alive. Without them a shell could exit early, and its sleep
// would be handed to another parent and drop out of the tree.
TEST(ProcScan, DescendantsOfAProcess) {
  // Writable arrays, because argv holds char pointers that are not const.
  char sh[] = "/bin/sh", c[] = "-c", script[] = "sleep 30 & (sleep 30 & wait) & wait";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ), 0);
  std::vector<uint64_t> kids;
  // The children appear some time after posix_spawn returns, so the scan is repeated for up to 200
  // rounds of 10 ms, about two seconds, and stops once three are seen.
  for (int i = 0; i < 200 && kids.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kids = descendantsOf(static_cast<uint64_t>(pid));
  }
  // A sleep, a subshell and its sleep; nothing of another tree.
  EXPECT_EQ(kids.size(), 3u);
  EXPECT_TRUE(std::find(kids.begin(), kids.end(), static_cast<uint64_t>(::getpid())) == kids.end());
  std::vector<uint64_t> all = kids;
  // The list was taken while the tree was whole. Killing the shell alone would leave the sleeps
  // running for the rest of their 30 seconds. Just the shell is our direct child, so it is the one
  // waited for.
  for (uint64_t k : all) ::kill(static_cast<pid_t>(k), SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace orb
