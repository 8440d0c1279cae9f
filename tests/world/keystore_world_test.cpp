// The account files against a stand-in Secret Service on a private session bus
// (testworld/secret/run-bus): a store that answers late, one that is locked,
// one that is not there. Sealed files are never read as empty meanwhile, and a
// key is made only when the store answers that it holds none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "account/keyres.h"
#include "account/login.h"
#include "account/subs.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/settings.h"
#include "os/fs.h"
#include "os/protect.h"

namespace orb {
namespace {

using namespace std::chrono_literals;

// gdbus's answer to a call on the stand-in's control object; "" on failure.
std::string store(const std::string& method, const std::string& arg = "") {
  std::string cmd = "gdbus call --session --dest org.orbelline.TestSecrets --object-path /control --method "
                    "org.orbelline.TestSecrets." + method + (arg.empty() ? "" : " '" + arg + "'") + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "";
}

// The stand-in's counters: "create", "search", "prompts", "items".
nlohmann::json stats() {
  std::string out = store("Stats");
  size_t a = out.find('\''), b = out.rfind('\'');
  if (a == std::string::npos || b <= a) return nlohmann::json::object();
  return nlohmann::json::parse(out.substr(a + 1, b - a - 1), nullptr, false);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const char* kAccountFiles[] = {"sub.txt", "uuid.txt", "token.txt", "subs.json"};
const std::string kSub = "https://download.orbelline.test/sub/abc";
const std::string kKey = "6b1f0c2e-93aa-4d71-b8c5-0e2f3a4b5c6d";
const std::string kToken = "tok-1";
const std::string kSubs = R"([{"sub_id":"s1","uuid":"6b1f0c2e-93aa-4d71-b8c5-0e2f3a4b5c6d"}])";

class KeyStore : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus || store("Stats").empty()) GTEST_SKIP() << "runs under testworld/secret/run-bus";
    char tmpl[] = "/tmp/orb-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/OrbellineTester";
    makeDirs(dir, 0700);
    setAppDir(dir);
    resetLogForTest();
    ASSERT_NE(store("Set", "normal"), "");
    ASSERT_NE(store("Clear"), "");
    newRun();
  }
  void TearDown() override {
    if (!dir.empty()) store("Set", "normal");
    stopUserProtection();
  }

  // A new start of the client: the key is asked for afresh.
  void newRun() {
    resetUserProtectionForTest();
    warmUserProtection();
  }
  bool settled(std::chrono::milliseconds limit = 20s) {
    return waitFor([] { return userProtectionSettled(); }, limit);
  }
  std::string raw(const std::string& name) { return readFile(dir + "/" + name).value_or(""); }

  // A signed-in account, sealed under the store's key (made now).
  void signedIn() {
    ASSERT_TRUE(settled());
    writeAccountFile("sub.txt", kSub);
    writeAccountFile("uuid.txt", kKey);
    writeAccountFile("token.txt", kToken);
    writeAccountFile("subs.json", kSubs);
    for (const char* n : kAccountFiles) ASSERT_TRUE(isProtected(raw(n))) << n;
    ASSERT_EQ(stats()["create"], 1);
  }

  // Everything that needs an account file says the store is not ready, and
  // nothing on disk changes.
  void expectWaiting() {
    std::string before;
    for (const char* n : kAccountFiles) before += raw(n);
    EXPECT_FALSE(userProtectionSettled());
    EXPECT_EQ(goHasToken(), "wait");
    EXPECT_THROW(goGetSub(), KeyStoreNotReady);
    EXPECT_THROW(goSubsList(), KeyStoreNotReady);
    EXPECT_EQ(getUUID(kSub).err, kErrKeyStoreWait);
    EXPECT_EQ(sessionCheckWith({}), "");
    for (const char* n : kAccountFiles) EXPECT_FALSE(readAccountFile(n).has_value()) << n;
    std::string after;
    for (const char* n : kAccountFiles) after += raw(n);
    EXPECT_EQ(after, before);
  }
  void expectSignedIn() {
    EXPECT_EQ(goHasToken(), "1");
    EXPECT_EQ(goGetSub(), kSub);
    EXPECT_EQ(getUUID("").uuid, kKey);
    EXPECT_EQ(goSubsList(), kSubs);
  }
};

TEST_F(KeyStore, AKeyIsMadeOnceWhenTheStoreHoldsNone) {
  signedIn();
  newRun();
  ASSERT_TRUE(settled());
  expectSignedIn();
  EXPECT_EQ(stats()["create"], 1) << "the second run found the key";
  EXPECT_EQ(stats()["items"], 1);
}

TEST_F(KeyStore, ASlowStoreKeepsTheUserSignedIn) {
  signedIn();
  ASSERT_NE(store("Set", "slow:1500"), "");
  newRun();
  expectWaiting();
  ASSERT_TRUE(settled(30s));
  expectSignedIn();
  EXPECT_EQ(stats()["create"], 1);
  std::string log = logBufferSnapshot();
  EXPECT_NE(log.find("хранилище ключей ещё не ответило — файлы входа ждут его"), std::string::npos);
  EXPECT_EQ(log.find("считается пустым"), std::string::npos);
}

TEST_F(KeyStore, ALockedStoreWaitsForItsUnlockPrompt) {
  signedIn();
  ASSERT_NE(store("Set", "locked"), "");
  newRun();
  ASSERT_TRUE(waitFor([] { return stats()["prompts"] == 1; }, 10s)) << "the desktop is asked to unlock";
  expectWaiting();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(userProtectionSettled());
  EXPECT_EQ(stats()["create"], 1) << "a locked key is no missing key";
  ASSERT_NE(store("Unlock"), "");
  ASSERT_TRUE(settled());
  expectSignedIn();
  EXPECT_EQ(stats()["create"], 1);
}

TEST_F(KeyStore, ADismissedUnlockIsNotAskedAgainAndNoKeyIsMade) {
  signedIn();
  ASSERT_NE(store("Set", "locked-dismiss"), "");
  newRun();
  ASSERT_TRUE(waitFor([] { return stats()["prompts"] == 1; }, 10s));
  // Several rounds of asking (after 0.5, 1 and 2 s) pass meanwhile.
  std::this_thread::sleep_for(4000ms);
  expectWaiting();
  nlohmann::json s = stats();
  EXPECT_EQ(s["prompts"], 1) << "the user said no once; the prompt is not put up again";
  EXPECT_GE(s["search"].get<int>(), 3 + 1) << "the store is still looked at";
  EXPECT_EQ(s["create"], 1);
  // Unlocked some other way: the next look finds the key.
  ASSERT_NE(store("Unlock"), "");
  ASSERT_TRUE(settled());
  expectSignedIn();
}

TEST_F(KeyStore, AnAbsentStoreLeavesSealedFilesClosedAndNewOnesPlain) {
  signedIn();
  ASSERT_NE(store("Set", "absent"), "");
  newRun();
  std::this_thread::sleep_for(1000ms);
  expectWaiting();
  // A sign-in meanwhile writes the file readable by the user only, unsealed.
  writeAccountFile("token.txt", "tok-2");
  EXPECT_FALSE(isProtected(raw("token.txt")));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/token.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAccountFile("token.txt"), "tok-2");
  EXPECT_EQ(goHasToken(), "wait") << "the other files are still closed";
  // The store comes back: the old key opens the old files, and the plain one
  // is sealed at its next write.
  ASSERT_NE(store("Set", "normal"), "");
  ASSERT_TRUE(settled());
  EXPECT_EQ(goGetSub(), kSub);
  EXPECT_EQ(goHasToken(), "1");
  writeAccountFile("token.txt", "tok-2");
  EXPECT_TRUE(isProtected(raw("token.txt")));
  EXPECT_EQ(readAccountFile("token.txt"), "tok-2");
  EXPECT_EQ(stats()["create"], 1);
}

}  // namespace
}  // namespace orb
