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
#include <thread>

#include "account/keyres.h"
#include "account/login.h"
#include "account/subs.h"
#include "account/webapi.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "os/fs.h"
#include "os/process.h"
#include "tests/unit/fakerunner.h"
#include "util/clock.h"
#include "worldutil.h"

namespace orb {
namespace {

using world::demo;
using world::env;
using world::slurp;

// Drives sign-in, subscription and session functions against a test service steered by shell
// commands, and checks what they leave behind: account files, scripts pushed to the page, log
// lines and the service's own request log. SetUp resets the service, notes the length of the
// request log and reroutes pushes, log lines and the command runner into the fixture. Pushes may
// arrive from other threads, so they are read under pushes.mu and browser opens under browserMu.
// ctl() is true only when the command exits with 0, so tests assert it before relying on a switch.
bool ctl(const std::string& args) { return std::system((env("TW_CTL") + " service " + args + " >/dev/null").c_str()) == 0; }

size_t requestLines() {
  std::string all = slurp(env("TW_DIR") + "/service/requests.jsonl");
  return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
}

// The service's request records for one path since the test began, oldest first.
size_t requestsBefore = 0;
// path is matched as a prefix, so /sub/ takes in every link below it. A line that does not parse,
// such as a half-written last one, is left out. Tests move requestsBefore forward to count from a
// later moment.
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
  // Looks at the scripts already there before waiting, so an early push is not missed and a limit
  // of 0 is a plain look. With several matches the latest is returned; nullopt means the limit
  // passed, in real time and not scaled.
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
  // The world has no browser: the opens are recorded instead.
  test::FakeRunner browser;
  std::vector<std::string> opened() const {
    std::vector<std::string> urls;
    for (const auto& argv : browser.calls()) urls.push_back(argv.back());
    return urls;
  }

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
  }
  void TearDown() override {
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

// Signing in without a subscription reports ok false, yet the token is kept: the account is known
// and only the three subscription files are absent.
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
  // One base answers with a server error and the other closes the connection, so the message
  // changes from a bad code to no connection. Neither failure may leave a file.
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
  auto urls = opened();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], deploy().botLink + "?start=auth_" + token);
}

TEST_F(AccountWorld, TelegramNeverConfirmedEndsAfter60Polls) {
  // 60 polls over 150 s are 2.5 s apart; at a scale of 0.05 the run takes about 7.5 s, well inside
  // the 120 s real-time limit below.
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
  auto urls = opened();
  ASSERT_EQ(urls.size(), 1u) << "github opened nothing";
  EXPECT_EQ(urls[0].rfind(deploy().webLink + "/api/oauth/discord/start?mode=applogin&t=", 0), 0u) << urls[0];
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
  // A lapsed subscription removes the key and links but not the token, so the user stays signed
  // in.
  ASSERT_TRUE(ctl("session nosub"));
  std::string script = sessionCheckWith(deploy().bases);
  EXPECT_EQ(script.rfind("obNoSub({\"balance\":", 0), 0u) << script;
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json"}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_TRUE(stored("token.txt"));
}

TEST_F(AccountWorld, SubscriptionListAnswers) {
  ASSERT_EQ(nlohmann::json::parse(doLogin(demo()["code"].get<std::string>()))["ok"], true);
  // A null list and an empty one are both a valid answer with no subscriptions, stored as [] and
  // not treated as a failure.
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
  // Written directly, without a sign-in: the figures need the stored link but no token.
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
  // A key is in place, so the missing connection is what holds the report back.
  writeAccountFile("uuid.txt", demo()["uuid"].get<std::string>());
  EXPECT_FALSE(statReportOnce(deploy().bases));
  EXPECT_TRUE(requestsTo("/api/stat").empty());
}

// The subscription and profile links follow redirects as a browser would:
// up to 10, and never from https down to plain http (the world serves both,
// so a followed downgrade would be answered and seen).
TEST_F(AccountWorld, LinksFollowRedirectsButNeverDownToPlainHttp) {
  nlohmann::json d = demo();
  const std::string sub = d["sub"], profile = d["profile"], key = d["uuid"];
  const std::string plainSub = "http://" + sub.substr(std::string("https://").size());
  const std::string subErr = "не скачать подписку (таймаут/нет связи)", profileErr = "не открыть профиль (таймаут/нет связи)";
  struct Case {
    const char* what;
    std::string redirect;  // the service's switch
    std::string link;
    bool ok;
    size_t subRequests;  // GETs of /sub/ while the key is resolved
    bool plainSeen;      // a request arrived over plain http
  };
  // The counts follow from the limit: 10 hops need 10 redirects and the final page, 11 GETs; with
  // 11 hops each of the two addresses stops after 11 GETs, 22 in all. A refused downgrade costs
  // one GET per address, 2 in all, and on the profile it ends before any subscription link is
  // known, hence 0.
  const std::vector<Case> cases = {
      {"no redirect", "off", sub, true, 1, false},
      {"same base", "same scope=links", sub, true, 2, false},
      {"profile and subscription on the other base", "other scope=links", profile, true, 2, false},
      {"10 hops", "many hops=10 scope=sub", sub, true, 11, false},
      // Each of the two addresses tried ends after its 10th redirect.
      {"11 hops", "many hops=11 scope=sub", sub, false, 22, false},
      {"loop", "loop scope=sub", sub, false, 22, false},
      {"https to http", "plain scope=sub", sub, false, 2, false},
      {"https to http on the profile", "plain scope=profile", profile, false, 0, false},
      {"http to http", "plain scope=sub", plainSub, true, 2, true},
      {"http to https", "same scope=sub", plainSub, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ctl("reset"));
    ASSERT_TRUE(ctl("redirect " + c.redirect));
    requestsBefore = requestLines();
    uuidRes r = resolveUUID(c.link);
    if (c.ok) {
      EXPECT_EQ(r.uuid, key);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.uuid, "");
      EXPECT_EQ(r.err, c.link == profile ? profileErr : subErr);
    }
    // Counted before doSubInfo below, which makes requests of its own.
    EXPECT_EQ(requestsTo("/sub/").size(), c.subRequests);
    bool plain = false;
    for (const char* p : {"/sub/", "/api/profile/"})
      for (const auto& q : requestsTo(p)) plain = plain || q["base"].get<std::string>().rfind("http://", 0) == 0;
    EXPECT_EQ(plain, c.plainSeen);
    // The traffic figures take the same way: a refused one is no figure at
    // all, not an unlimited plan.
    writeAccountFile("sub.txt", c.link);
    nlohmann::json info = nlohmann::json::parse(doSubInfo());
    EXPECT_EQ(info["ok"], c.ok) << info.dump();
    if (c.ok) {
      EXPECT_GT(info["total"].get<int64_t>(), 0) << info.dump();
    }
  }
}

// A sign-out (or another sign-in) while a session check is out: its late
// answer writes nothing and tells the page nothing. Needs the unscaled 15 s
// request limit, so the stalled request waits for the test and not for a clock.
TEST_F(AccountWorld, LateSessionAnswerAfterSignOut) {
  if (timeScale() < 1) GTEST_SKIP() << "runs unscaled (world_account_late)";
  nlohmann::json d = demo();
  // The run with nothing in between is the control: it shows that the held answer would otherwise
  // be applied and the page told.
  for (const std::string interrupt : {"nothing", "sign-out", "sign-in"}) {
    SCOPED_TRACE(interrupt);
    ASSERT_TRUE(ctl("reset"));
    // Clears the drop message and the sign-out line of the run before, which the searches below
    // would otherwise find.
    resetLogForTest();
    ASSERT_EQ(nlohmann::json::parse(doLogin(d["code"].get<std::string>()))["ok"], true);
    // Only the session path stalls, so a sign-in made during the wait is still answered.
    ASSERT_TRUE(ctl("first-base stall path=/api/session"));
    requestsBefore = requestLines();
    {
      std::lock_guard<std::mutex> l(pushes.mu);
      pushes.scripts.clear();
    }
    EXPECT_EQ(goRefreshSession(), "");
    // Waits up to about 10 s for the check to reach the service; interrupting sooner would test a
    // check that had not yet gone out.
    for (int i = 0; i < 1000 && requestsTo("/api/session").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(requestsTo("/api/session").size(), 1u) << "the check is out, held by the first base";
    if (interrupt == "sign-out") {
      EXPECT_EQ(goLogout(), "ok");
    } else if (interrupt == "sign-in") {
      EXPECT_EQ(nlohmann::json::parse(doLogin(d["nosub_code"].get<std::string>()))["nosub"], true);
    }
    // The first base lets go without a word; the second answers.
    ASSERT_TRUE(ctl("first-base ok"));
    const std::string dropped = "ответ сервиса пришёл после выхода или нового входа — не применён";
    bool told = false, dropLogged = false;
    // Ends on whichever comes first, the push or the drop message, and gives up after about 30 s.
    for (int i = 0; i < 3000 && !told && !dropLogged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      told = pushes.waitFor("obSessionOk()", std::chrono::seconds(0)).has_value();
      dropLogged = logBufferSnapshot().find(dropped) != std::string::npos;
    }
    ASSERT_EQ(requestsTo("/api/session").size(), 2u);
    if (interrupt == "nothing") {
      EXPECT_TRUE(told);
      EXPECT_FALSE(dropLogged);
      EXPECT_EQ(stored("token.txt"), d["token"].get<std::string>());
      continue;
    }
    EXPECT_TRUE(dropLogged);
    // Leaves time for a push that might wrongly follow the drop message.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(pushes.waitFor("obSessionOk()", std::chrono::seconds(0))) << "the page is not booted back in";
    if (interrupt == "sign-out") {
      for (const char* n : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) EXPECT_FALSE(stored(n)) << n;
      EXPECT_EQ(goHasToken(), "0");
      // The sign-out line may reach the log after goLogout has returned; waiting up to about 5 s
      // keeps it from landing in the next run's log.
      for (int i = 0; i < 500 && logBufferSnapshot().find("Выход из аккаунта") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      // The token of the later sign-in must survive the answer meant for the first.
      EXPECT_EQ(stored("token.txt"), d["nosub_token"].get<std::string>());
    }
  }
}

TEST_F(AccountWorld, NoSecretInTheLog) {
  nlohmann::json d = demo();
  ASSERT_EQ(nlohmann::json::parse(doLogin(d["code"].get<std::string>()))["ok"], true);
  // Gives the account a second key, so both the old and the new one can be looked for in the log.
  ASSERT_TRUE(ctl("rotate sub1"));
  EXPECT_EQ(sessionCheckWith(deploy().bases), "obSessionOk()");
  std::string rotated = stored("uuid.txt").value_or("");
  ASSERT_NE(rotated, d["uuid"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(goPickSub(d["subs"][1]["sub_id"].get<std::string>()))["ok"], true);
  goLogout();
  for (int i = 0; i < 500 && logBufferSnapshot().find("Выход из аккаунта") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The file and the pushed lines are two separate outlets, so both are searched.
  std::string file = slurp(dir + "/Orbelline.log");
  std::string pushed;
  {
    std::lock_guard<std::mutex> l(pushes.mu);
    for (const auto& p : logPushes) pushed += p + "\n";
  }
  // Proves that the log was really written and read; an empty file would pass the search below.
  ASSERT_NE(file.find("Выход из аккаунта"), std::string::npos);
  // The plain /sub/ catches a subscription link even when it is cut short or differs from the
  // listed ones.
  std::vector<std::string> secrets = {d["token"], d["uuid"], d["sub"], d["code"], rotated, "/sub/"};
  for (const auto& s : d["subs"]) secrets.push_back(s["sub_url"]);
  for (const std::string& s : secrets) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
    EXPECT_EQ(pushed.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace orb
