#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "app/startup.h"
#include "base/process.h"
#include "os/fs.h"
#include "util/textutil.h"
#include "testutil.h"
#include "util/textutil.h"

namespace orb {
namespace {

TEST(PageAssembly, PlaceholdersInOrder) {
  std::string page = "<img src=\"__LOGO__\"><style>__FONTS__</style><p>__VER__ __VER__</p>"
                     "<b>__FONTS__</b><body data-theme=\"__THEME__\" data-fx=\"__FX__\">";
  std::string out = assemblePageText(page, "PNG", "@font-face{x}", "green", false);
  EXPECT_EQ(out, "<img src=\"data:image/png;base64,UE5H\"><style>@font-face{x}</style><p>1.11.39.55 1.11.39.55</p>"
                 "<b>__FONTS__</b><body data-theme=\"green\" data-fx=\"on\">");
  EXPECT_NE(assemblePageText("__FX__", "", "", "amber", true).find("off"), std::string::npos);
  // A hand-edited theme file cannot leave the attribute.
  EXPECT_EQ(assemblePageText("<html data-theme=\"__THEME__\">", "", "", "x\"><script>alert(1)</script>&'", false),
            "<html data-theme=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;\">");
  // Font text holding a later placeholder is not expanded again... except by
  // the steps that follow it, which is the fixed order.
  EXPECT_EQ(assemblePageText("__FONTS__", "", "__VER__", "amber", false), "__VER__");
}

TEST(Startup, CredentialsAndPatterns) {
  initialise();
  EXPECT_EQ(socksUser.size(), 16u);
  EXPECT_EQ(socksPass.size(), 32u);
  EXPECT_EQ(socksUser.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(socksPass.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string u = socksUser;
  initialise();
  EXPECT_NE(socksUser, u);

  std::string user;
  EXPECT_TRUE(RE2::PartialMatch("x vless://abc-123@1.2.3.4:443?y", linkUserRe(), &user));
  EXPECT_EQ(user, "abc-123");
  EXPECT_TRUE(RE2::PartialMatch("trojan://pa:ss@h", linkUserRe(), &user));
  EXPECT_EQ(user, "pa:ss");
  EXPECT_FALSE(RE2::PartialMatch("ss://abc@h", linkUserRe()));
  std::string ip;
  EXPECT_TRUE(RE2::PartialMatch("ip=203.0.113.7\n", "(" + ipRe().pattern() + ")", &ip));
  EXPECT_EQ(ip, "203.0.113.7");
  EXPECT_FALSE(RE2::PartialMatch("v1234.5.6.7", ipRe()));

  // Five servers, then the two resolvers.
  EXPECT_EQ(std::count(ownIPList.begin(), ownIPList.end(), ','), 6);
  EXPECT_TRUE(endsWith(ownIPList, ",1.1.1.1,8.8.8.8"));
}

// A later start against an instance that holds the lock: how many times it
// asks, and whether it goes on.
TEST(SingleInstance, RoundsOfAskingThenTheOutcome) {
  struct Case {
    const char* name;
    bool holder;     // another instance holds the lock
    int showsAfter;  // it shows a window from this ask on (0: never)
    bool proceed, withLock, otherRunning;
    int asks;
  } cases[] = {
      {"nobody holds it", false, 0, true, true, false, 0},
      {"holder shows its window", true, 1, false, false, false, 2},
      {"holder's window appears on the third ask", true, 3, false, false, false, 4},
      // Not started beside it: two instances would drive one machine.
      {"holder never shows one", true, 0, false, false, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = test::makeTempDir();
    std::atomic<int> asks{0};
    std::shared_ptr<InstanceLock> holder;
    if (c.holder) {
      holder = tryInstanceLock(dir, [&] { return ++asks >= c.showsAfter && c.showsAfter > 0; }).lock;
      ASSERT_TRUE(holder);
    }
    InstanceOutcome o = acquireSingleInstance(dir, [] { return false; }, 6, Ms(0));
    EXPECT_EQ(o.proceed, c.proceed);
    EXPECT_EQ(o.lock != nullptr, c.withLock);
    EXPECT_EQ(o.otherRunning, c.otherRunning);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(asks.load(), c.asks);
    releaseSingleInstance(o.lock);
    releaseSingleInstance(holder);
  }
}

// The lock's place is the user's own folder, yet what is found there is
// not trusted: a holder that never answers, a link, a FIFO.
TEST(SingleInstance, WhatLiesAtTheLocksPlace) {
  {
    SCOPED_TRACE("a holder without its socket does not answer");
    std::string dir = test::makeTempDir();
    int fd = ::open(joinPath(dir, "orbelline.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    InstanceOutcome o = acquireSingleInstance(dir, [] { return false; }, 3, Ms(0));
    EXPECT_FALSE(o.proceed);
    EXPECT_TRUE(o.otherRunning);
    EXPECT_EQ(o.lock, nullptr);
    ::close(fd);
  }
  {
    SCOPED_TRACE("a link is not followed: its target is neither made nor emptied");
    std::string dir = test::makeTempDir();
    std::string kept = joinPath(dir, "kept.txt"), absent = joinPath(dir, "absent.txt");
    ASSERT_EQ(writeFileWhole(kept, "precious", 0644), "");
    for (const std::string& target : {kept, absent}) {
      std::string lockPath = joinPath(dir, "orbelline.lock");
      ::unlink(lockPath.c_str());
      ASSERT_EQ(::symlink(target.c_str(), lockPath.c_str()), 0);
      InstanceLockResult r = tryInstanceLock(dir, [] { return false; });
      EXPECT_EQ(r.lock, nullptr) << target;
      EXPECT_NE(r.err, "") << target;
    }
    EXPECT_EQ(readFile(kept).value_or(""), "precious");
    EXPECT_FALSE(fileExists(absent));
  }
  {
    SCOPED_TRACE("a FIFO there is refused at once, not waited on");
    std::string dir = test::makeTempDir();
    ASSERT_EQ(::mkfifo(joinPath(dir, "orbelline.lock").c_str(), 0600), 0);
    test::Deadline guard(std::chrono::seconds(20));
    InstanceLockResult r = tryInstanceLock(dir, [] { return false; });
    EXPECT_EQ(r.lock, nullptr);
    EXPECT_NE(r.err, "");
  }
  {
    SCOPED_TRACE("the socket is the user's alone from the start");
    std::string dir = test::makeTempDir();
    InstanceLockResult r = tryInstanceLock(dir, [] { return true; });
    ASSERT_NE(r.lock, nullptr);
    EXPECT_EQ(fileMode(joinPath(dir, "orbelline.sock")).value_or(0777) & 077, 0u);
    EXPECT_TRUE(showExistingInstance(dir));
    releaseSingleInstance(r.lock);
  }
}

}  // namespace
}  // namespace orb
