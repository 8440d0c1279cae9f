// Account scenarios against the stand-in service over the world's HTTPS bases.
// Runs inside testworld/run (TW_DIR, TW_CTL), best with ORBELLINE_TIME_SCALE=0.05.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "account/login.h"
#include "account/subs.h"
#include "account/webapi.h"
#include "app/appdir.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/push.h"
#include "app/settings.h"
#include "data/deploy.h"
#include "os/fs.h"
#include "os/process.h"
#include "worldutil.h"

namespace orb {
namespace {

using world::demo;
using world::env;
using world::slurp;

bool ctl(const std::string& args) { return std::system((env("TW_CTL") + " service " + args + " >/dev/null").c_str()) == 0; }

size_t requestLines() {
  std::string all = slurp(env("TW_DIR") + "/service/requests.jsonl");
  return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
}

// The service's request records for one path since the test began, oldest first.
size_t requestsBefore = 0;
std::vector<nlohmann::json> requestsTo(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(slurp(env("TW_DIR") + "/service/requests.jsonl"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (n++ < requestsBefore) continue;
    nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_object() && r.value("path", "").rfind(path, 0) == 0) out.push_back(r);
  }
  return out;
}

struct Pushes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> scripts;
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu);
    std::optional<std::string> hit;
    cv.wait_for(l, limit, [&] {
      for (const auto& s : scripts)
        if (s.rfind(prefix, 0) == 0) hit = s;
      return hit.has_value();
    });
    return hit;
  }
};

class AccountWorld : public ::testing::Test {
 protected:
  std::string dir;
  Pushes pushes;
  std::vector<std::string> logPushes;
  std::mutex browserMu;
  std::vector<std::string> opened;
  Runner savedRunner;

  void SetUp() override {
    if (env("TW_DIR").empty()) GTEST_SKIP() << "runs inside testworld/run";
    ASSERT_TRUE(ctl("reset"));
    requestsBefore = requestLines();
    static int n = 0;
    dir = env("TW_DIR") + "/account-app-" + std::to_string(++n) + "/OrbellineTester";
    makeDirs(dir, 0700);
    setAppDir(dir);
    resetLogForTest();
    setPushSink([this](const std::string& s) {
      std::lock_guard<std::mutex> l(pushes.mu);
      pushes.scripts.push_back(s);
      pushes.cv.notify_all();
    });
    setLogPushHook([this](const std::string& line) {
      std::lock_guard<std::mutex> l(pushes.mu);
      logPushes.push_back(line);
    });
    // The world has no browser: the opens are recorded instead.
    savedRunner = commandRunner();
    commandRunner() = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      std::lock_guard<std::mutex> l(browserMu);
      opened.push_back(argv.back());
      return RunResult{0, "", ""};
    };
  }
  void TearDown() override {
    if (savedRunner) commandRunner() = savedRunner;
    setPushSink(nullptr);
    setLogPushHook(nullptr);
  }
  std::optional<std::string> stored(const std::string& name) {
    if (!fileExists(dir + "/" + name)) return std::nullopt;
    return readAccountFile(name);
  }
};

TEST_F(AccountWorld, CodeAcceptedWithSubscription) {
  nlohmann::json d = demo();
  std::string r = doLogin(d["code"].get<std::string>());
  nlohmann::json res = nlohmann::json::parse(r);
  EXPECT_EQ(res["ok"], true) << r;
  EXPECT_EQ(stored("sub.txt"), d["sub"].get<std::string>());
  EXPECT_EQ(stored("uuid.txt"), d["uuid"].get<std::string>());
  EXPECT_EQ(stored("token.txt"), d["token"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(stored("subs.json").value_or("null")), d["subs"]);
  EXPECT_NE(logBufferSnapshot().find("Вход выполнен: " + res["note"].get<std::string>() + " до " +
                                     res["expiry"].get<std::string>()),
            std::string::npos);
}

TEST_F(AccountWorld, CodeForAnAccountWithoutSubscription) {
  nlohmann::json d = demo();
  nlohmann::json res = nlohmann::json::parse(doLogin(d["nosub_code"].get<std::string>()));
  EXPECT_EQ(res["nosub"], true);
  EXPECT_EQ(res["ok"], false);
  EXPECT_TRUE(res.contains("balance") && res.contains("min_price") && res.contains("user_id"));
  EXPECT_EQ(stored("token.txt"), d["nosub_token"].get<std::string>());
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json"}) EXPECT_FALSE(stored(n)) << n;
}

TEST_F(AccountWorld, UnknownCodeAndNoService) {
  ASSERT_TRUE(ctl("login unknown"));
  EXPECT_EQ(doLogin(demo()["code"].get<std::string>()), R"({"err":"неверный или просроченный код","ok":false})");
  ASSERT_TRUE(ctl("first-base 5xx"));
  ASSERT_TRUE(ctl("second-base close"));
  EXPECT_EQ(doLogin("123456"), R"({"err":"нет связи с сервером","ok":false})");
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) EXPECT_FALSE(stored(n)) << n;
}

TEST_F(AccountWorld, FirstBase5xxSecondUsed) {
  ASSERT_TRUE(ctl("first-base 5xx status=502"));
  nlohmann::json res = nlohmann::json::parse(doLogin(demo()["code"].get<std::string>()));
  EXPECT_EQ(res["ok"], true);
  auto reqs = requestsTo("/api/applogin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["base"], deploy().bases[0]);
  EXPECT_EQ(reqs[1]["base"], deploy().bases[1]);
}

TEST_F(AccountWorld, TelegramConfirmedAtTheThirdPoll) {
  ASSERT_TRUE(ctl("confirm 3"));
  EXPECT_EQ(goTgLogin(), "");
  auto done = pushes.waitFor("obLogin(", std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(nlohmann::json::parse(done->substr(8, done->size() - 9))["ok"], true) << *done;
  auto polls = requestsTo("/api/applogin");
  ASSERT_EQ(polls.size(), 3u);
  std::string token = nlohmann::json::parse(polls[0]["body"].get<std::string>())["code"];
  EXPECT_EQ(token.size(), 24u);
  std::lock_guard<std::mutex> l(browserMu);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], deploy().botLink + "?start=auth_" + token);
}

TEST_F(AccountWorld, TelegramNeverConfirmedEndsAfter60Polls) {
  if (timeScale() > 0.1) GTEST_SKIP() << "150 s unscaled: run with ORBELLINE_TIME_SCALE=0.05";
  EXPECT_EQ(goTgLogin(), "");
  auto done = pushes.waitFor("obLogin(", std::chrono::seconds(120));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, R"(obLogin({"ok":false,"err":"вход не подтверждён в Telegram"}))");
  EXPECT_EQ(requestsTo("/api/applogin").size(), 60u);
}

TEST_F(AccountWorld, BrowserSignInOnlyForKnownProviders) {
  EXPECT_EQ(goOauthLogin("github"), "");
  ASSERT_TRUE(ctl("confirm 1"));
  EXPECT_EQ(goOauthLogin("discord"), "");
  ASSERT_TRUE(pushes.waitFor("obLogin(", std::chrono::seconds(60)));
  std::lock_guard<std::mutex> l(browserMu);
  ASSERT_EQ(opened.size(), 1u) << "github opened nothing";
  EXPECT_EQ(opened[0].rfind(deploy().webLink + "/api/oauth/discord/start?mode=applogin&t=", 0), 0u) << opened[0];
}

TEST_F(AccountWorld, SessionFollowsAKeyChangeAndALapsedSubscription) {
  nlohmann::json d = demo();
  ASSERT_EQ(nlohmann::json::parse(doLogin(d["code"].get<std::string>()))["ok"], true);
  EXPECT_EQ(sessionCheckWith(deploy().bases), "obSessionOk()");
  EXPECT_EQ(stored("uuid.txt"), d["uuid"].get<std::string>()) << "a listed key stays";
  ASSERT_TRUE(ctl("rotate sub1"));
  EXPECT_EQ(sessionCheckWith(deploy().bases), "obSessionOk()");
  EXPECT_NE(stored("uuid.txt"), d["uuid"].get<std::string>());
  EXPECT_NE(logBufferSnapshot().find("Подписка обновлена автоматически (без перезахода)"), std::string::npos);
  ASSERT_TRUE(ctl("session nosub"));
  std::string script = sessionCheckWith(deploy().bases);
  EXPECT_EQ(script.rfind("obNoSub({\"balance\":", 0), 0u) << script;
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json"}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_TRUE(stored("token.txt"));
}

TEST_F(AccountWorld, SubscriptionListAnswers) {
  ASSERT_EQ(nlohmann::json::parse(doLogin(demo()["code"].get<std::string>()))["ok"], true);
  for (const char* mode : {"null", "empty"}) {
    ASSERT_TRUE(ctl(std::string("subs ") + mode));
    EXPECT_EQ(fetchSubsRemote(), std::make_pair(std::string("[]"), true)) << mode;
    EXPECT_EQ(stored("subs.json"), std::string("[]")) << mode;
  }
  ASSERT_TRUE(ctl("subs ok"));
  auto [list, ok] = fetchSubsRemote();
  EXPECT_TRUE(ok);
  EXPECT_EQ(nlohmann::json::parse(list), demo()["subs"]);
  EXPECT_EQ(goPickSub("no-such-id"), R"({"ok":false})");
  std::string second = demo()["subs"][1]["sub_id"];
  EXPECT_EQ(nlohmann::json::parse(goPickSub(second))["ok"], true);
  EXPECT_EQ(stored("uuid.txt"), demo()["subs"][1]["uuid"].get<std::string>());
}

TEST_F(AccountWorld, TrafficFigures) {
  writeAccountFile("sub.txt", demo()["sub"].get<std::string>());
  nlohmann::json normal = nlohmann::json::parse(doSubInfo());
  EXPECT_EQ(normal["ok"], true);
  EXPECT_GT(normal["total"].get<int64_t>(), 0);
  EXPECT_GT(normal["expire"].get<int64_t>(), 0);
  ASSERT_TRUE(ctl("userinfo odd"));
  EXPECT_EQ(nlohmann::json::parse(doSubInfo())["ok"], true);
  ASSERT_TRUE(ctl("userinfo none"));
  EXPECT_EQ(doSubInfo(), R"({"expire":0,"ok":true,"total":0,"used":0})");
  // A profile link is asked for the subscription link; the stored text stays.
  ASSERT_TRUE(ctl("userinfo normal"));
  writeAccountFile("sub.txt", demo()["profile"].get<std::string>());
  EXPECT_EQ(doSubInfo(), normal.dump());
  EXPECT_EQ(stored("sub.txt"), demo()["profile"].get<std::string>());
}

TEST_F(AccountWorld, NoReportWhileDisconnected) {
  writeAccountFile("uuid.txt", demo()["uuid"].get<std::string>());
  EXPECT_FALSE(statReportOnce(deploy().bases));
  EXPECT_TRUE(requestsTo("/api/stat").empty());
}

TEST_F(AccountWorld, NoSecretInTheLog) {
  nlohmann::json d = demo();
  ASSERT_EQ(nlohmann::json::parse(doLogin(d["code"].get<std::string>()))["ok"], true);
  ASSERT_TRUE(ctl("rotate sub1"));
  EXPECT_EQ(sessionCheckWith(deploy().bases), "obSessionOk()");
  std::string rotated = stored("uuid.txt").value_or("");
  ASSERT_NE(rotated, d["uuid"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(goPickSub(d["subs"][1]["sub_id"].get<std::string>()))["ok"], true);
  goLogout();
  for (int i = 0; i < 500 && logBufferSnapshot().find("Выход из аккаунта") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string file = slurp(dir + "/Orbelline.log");
  std::string pushed;
  {
    std::lock_guard<std::mutex> l(pushes.mu);
    for (const auto& p : logPushes) pushed += p + "\n";
  }
  ASSERT_NE(file.find("Выход из аккаунта"), std::string::npos);
  std::vector<std::string> secrets = {d["token"], d["uuid"], d["sub"], d["code"], rotated, "/sub/"};
  for (const auto& s : d["subs"]) secrets.push_back(s["sub_url"]);
  for (const std::string& s : secrets) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
    EXPECT_EQ(pushed.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace orb
