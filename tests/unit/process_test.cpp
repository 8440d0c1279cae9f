#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "os/fs.h"
#include "os/instance.h"
#include "os/process.h"
#include "testutil.h"

namespace orb {
namespace {

using std::chrono::milliseconds;

TEST(Process, CapturesOutputAndExitCodeInWorkDir) {
  std::string dir = test::makeTempDir();
  auto buf = std::make_shared<capBuf>();
  StartSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", "pwd; echo err >&2; exit 3"};
  spec.workDir = dir;
  // The callback holds its own reference to the buffer, so late output still has somewhere to go.
  spec.output = [buf](std::string_view s) { buf->Write(s); };
  StartResult r = startProcess(spec);
  ASSERT_TRUE(r.proc) << r.err;
  ASSERT_TRUE(procWait(r.proc, milliseconds(5000)));
  // The exit of the process does not mean that its output has been read to the end, so this second
  // wait must come before the buffer is compared.
  ASSERT_TRUE(procWaitOutput(r.proc, milliseconds(5000)));
  EXPECT_TRUE(procExited(r.proc));
  EXPECT_EQ(procExitCode(r.proc), 3);
  EXPECT_EQ(buf->String(), dir + "\nerr\n");
}

TEST(Process, TerminateAndFailures) {
  StartSpec spec;
  spec.path = "/bin/sleep";
  spec.args = {"30"};
  StartResult r = startProcess(spec);
  ASSERT_TRUE(r.proc);
  EXPECT_FALSE(procExited(r.proc));
  EXPECT_FALSE(procWait(r.proc, milliseconds(50)));
  procTerminate(r.proc);
  ASSERT_TRUE(procWait(r.proc, milliseconds(5000)));
  // Death by a signal is reported the way a shell does it, 128 plus the signal number: SIGKILL
  // gives 137.
  EXPECT_EQ(procExitCode(r.proc), 128 + 9);
  procTerminate(r.proc);  // after the end: harmless

  StartSpec missing;
  missing.path = "/nonexistent/core";
  StartResult m = startProcess(missing);
  EXPECT_FALSE(m.proc);
  EXPECT_NE(m.err, "");
  EXPECT_TRUE(procExited(nullptr));

  // The program path stays valid, so the failure can come just from the working directory.
  StartSpec badDir = spec;
  badDir.workDir = "/nonexistent-dir";
  EXPECT_FALSE(startProcess(badDir).proc);
}

TEST(Process, RunCommandLimits) {
  RunResult ok = runCommand({"sh", "-c", "echo hi"}, milliseconds(5000));
  EXPECT_EQ(ok.exit, 0);
  EXPECT_EQ(ok.output, "hi\n");
  RunResult slow = runCommand({"sleep", "5"}, milliseconds(100));
  EXPECT_EQ(slow.exit, -1);
  EXPECT_EQ(slow.err, "timeout");
  RunResult none = runCommand({"no-such-tool-here"}, milliseconds(1000));
  EXPECT_EQ(none.exit, -1);
  EXPECT_NE(none.err, "");
}

// A PATH another user chose (sudo -E, a root client started from a desktop)
// puts its own programs first; none of them may run, neither for the tool
// itself nor for a program the tool runs by name.
TEST(Process, RunCommandTakesToolsFromSystemFoldersNotPath) {
  std::string dir = test::makeTempDir();
  std::string marker = dir + "/ran";
  for (const char* name : {"systemctl", "ping", "setsid", "sh", "only-on-path"}) {
    ASSERT_EQ(writeFileWhole(dir + "/" + name, "#!/bin/sh\necho \"$0\" >>'" + marker + "'\n", 0755), "");
  }
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
  struct Restore {
    std::string v;
    ~Restore() { ::setenv("PATH", v.c_str(), 1); }
  } restore{saved};

  struct Case {
    std::vector<std::string> argv;
    std::string tool;  // the system tool that must have run instead, "" when none may
  };
  const Case cases[] = {
      {{"systemctl", "--version"}, "systemctl"},
      {{"ping", "-V"}, "ping"},
      {{"setsid", "-w", "systemctl", "--version"}, "setsid"},
      {{"only-on-path"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    RunResult r = runCommand(c.argv, milliseconds(10000));
    EXPECT_FALSE(fileExists(marker)) << readFile(marker).value_or("");
    ::unlink(marker.c_str());
    if (c.tool.empty() || systemTool(c.tool).empty()) {
      EXPECT_EQ(r.exit, -1);
      EXPECT_NE(r.err.find("not found in /usr/sbin, /usr/bin, /sbin, /bin"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  RunResult path = runCommand({"sh", "-c", "echo \"$PATH\""}, milliseconds(10000));
  EXPECT_EQ(path.output, "/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_FALSE(fileExists(marker));
  EXPECT_EQ(systemTool("only-on-path"), "");
  EXPECT_EQ(systemTool("../bin/sh"), "");
  EXPECT_EQ(systemTool(dir + "/sh"), "");
}

// A process found by id is signalled only while its image is still accepted;
// one that has ended is no error.
TEST(Process, TerminateIfChecksTheImageOfTheProcessItSignals) {
  struct Case {
    const char* name;
    bool endFirst;  // the process has ended (and been reaped) before the call
    bool accept;
    bool matched, ends;
  } cases[] = {
      {"accepted image", false, true, true, true},
      {"refused image", false, false, false, false},
      {"already ended", true, true, false, true},
  };
  // /bin/sleep may be a symbolic link, while /proc names the real file, so the path is resolved
  // before the two are compared.
  std::string sleepPath;
  ASSERT_EQ(resolvePath("/bin/sleep", sleepPath), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSpec spec;
    spec.path = sleepPath;
    spec.args = {"30"};
    Process p = startProcess(spec).proc;
    ASSERT_TRUE(p);
    // Until exec is done, /proc names the client's own image.
    auto image = [&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(procId(p)) + "/exe", ec).string();
    };
    // Gives exec up to 400 * 5 ms = 2 seconds to replace the image.
    for (int i = 0; i < 400 && image() != sleepPath; ++i) std::this_thread::sleep_for(milliseconds(5));
    if (c.endFirst) {
      procTerminate(p);
      ASSERT_TRUE(procWait(p, milliseconds(5000)));
    }
    std::string seen;
    TerminateResult r = terminateProcessIf(procId(p), [&](const std::string& image) {
      seen = image;
      return c.accept;
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.matched, c.matched);
    if (!c.endFirst) {
      EXPECT_EQ(seen, sleepPath);
    }
    // For the refused image the expected result is false: the process must still be running after
    // 200 ms. The other cases must end within five seconds.
    EXPECT_EQ(procWait(p, milliseconds(c.ends ? 5000 : 200)), c.ends);
    procTerminate(p);
    EXPECT_TRUE(procWait(p, milliseconds(5000)));
  }
}

TEST(SingleInstance, LockHolderAnswersWhetherItShowedAWindow) {
  std::string dir = test::makeTempDir();
  std::atomic<int> asked{0};
  std::atomic<bool> hasWindow{false};
  InstanceLockResult first = tryInstanceLock(dir, [&] {
    ++asked;
    return hasWindow.load();
  });
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.held);
  InstanceLockResult second = tryInstanceLock(dir, [] { return true; });
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(showExistingInstance(dir));
  hasWindow = true;
  EXPECT_TRUE(showExistingInstance(dir));
  // Counts the two showExistingInstance calls made while the lock was held; the failed second lock
  // attempt did not ask for a window.
  EXPECT_EQ(asked.load(), 2);
  releaseSingleInstance(first.lock);
  EXPECT_FALSE(showExistingInstance(dir));  // nobody listens any more
  InstanceLockResult third = tryInstanceLock(dir, [] { return false; });
  EXPECT_TRUE(third.lock);
  releaseSingleInstance(third.lock);
}

}  // namespace
}  // namespace orb
