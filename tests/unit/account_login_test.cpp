#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "account/login.h"
#include "account/subs.h"
#include "account/webapi.h"
#include "account_standin.h"
#include "base/log.h"
#include "base/openurl.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "os/fs.h"
#include "os/process.h"
#include "fakerunner.h"
#include "testutil.h"

namespace orb {
namespace {

using test::StandIn;
using test::StandInReply;
using test::StandInRequest;

constexpr const char* kCode = "482913";
constexpr const char* kNosubCode = "771100";
constexpr const char* kToken = "tok-5f1e9c0a7b3d";
constexpr const char* kKey = "6b1f0c2e-93aa-4d71-b8c5-0e2f3a4b5c6d";
constexpr const char* kKey2 = "0d9e8f7a-1111-4222-8333-444455556666";

// The service as the sign-in and session requests see it.
struct FakeService {
  // Read only for /api/session, and only after the token has matched: a wrong token gets
  // token_expired whatever the mode.
  std::string sessionMode = "ok";  // ok, nosub, expired
  std::string subsRaw;             // the "subs" member as written; "" leaves it out
  std::string answerKey = kKey;
  std::string answerLink;
  std::string note = "Основная", expiry = "15.01.2027 10:00";
  // Declared after the fields its handler reads, so it is destroyed before them. The handler keeps
  // this, so the object must stay where it was built.
  StandIn http{[this](const StandInRequest& r) { return answer(r); }};

  FakeService() {
    // The link needs the port, which is known only once http is built, hence the assignment here.
    // The uneven spaces and the extra member in the list make a parsed and rewritten copy differ
    // from the original text.
    answerLink = http.base + "/sub/link-of-" + std::string(kKey);
    subsRaw = R"([ {"sub_id":"s1","uuid":")" + std::string(kKey) + R"(","sub_url":")" + answerLink +
              R"(","note":"Основная","expiry":"15.01.2027 10:00","extra":{"k":[1, 2]}} ])";
  }

  // Joins the answer as text so that subsRaw goes out byte for byte, even when it is not a list.
  // The uuid gets a space on each side, so a test that expects the bare key in uuid.txt also
  // checks trimming.
  std::string signedIn() {
    std::string s = R"({"ok":true,"sub_url":")" + answerLink + R"(","uuid":" )" + answerKey + R"( ","note":")" +
                    note + R"(","expiry":")" + expiry + R"(","token":")" + kToken +
                    R"(","balance":250.5,"min_price":199,"user_id":123456)";
    if (!subsRaw.empty()) s += R"(,"subs":)" + subsRaw;
    return s + "}";
  }

  // Routes by path alone; the HTTP method is not looked at. Refusals also come with status 200, so
  // a client has to read the body to tell them from success.
  StandInReply answer(const StandInRequest& r) {
    nlohmann::json req = decodeAnswer(r.body);
    if (r.path == "/api/applogin") {
      std::string code = ansText(req, "code");
      if (code == kCode) return {200, signedIn(), {}, false};
      // This refusal brings a token of its own, different from kToken, so a test can tell which
      // answer the stored token came from.
      if (code == kNosubCode)
        return {200, R"({"ok":false,"error":"no_subscription","token":"tok-nosub","balance":100,"min_price":249,"user_id":-77})", {}, false};
      return {200, R"({"ok":false,"error":"invalid_code"})", {}, false};
    }
    if (r.path == "/api/session") {
      if (ansText(req, "token") != kToken || sessionMode == "expired")
        return {200, R"({"ok":false,"error":"token_expired"})", {}, false};
      if (sessionMode == "nosub")
        return {200, R"({"ok":false,"error":"no_subscription","balance":40,"min_price":199,"user_id":99})", {}, false};
      return {200, signedIn(), {}, false};
    }
    return {404, "{}", {}, false};
  }
};

// GoogleTest builds a new fixture for each test, so account files and changed service fields do
// not carry over from one test to the next.
class AccountLogin : public ::testing::Test {
 protected:
  test::TempAppDir dir;
  FakeService svc;
  std::vector<std::string> bases() { return {svc.http.base}; }
  // A missing file gives nullopt and an empty file gives "", so EXPECT_FALSE(stored(name)) means
  // that the file does not exist, not that it is blank.
  std::optional<std::string> stored(const std::string& name) {
    if (!fileExists(dir.path(name))) return std::nullopt;
    return readAccountFile(name);
  }
  void store(const std::string& name, const std::string& v) { writeAccountFile(name, v); }
  // Several tests look for the same log line, such as the sign-out one; a line left by an earlier
  // test would let them pass without cause.
  void SetUp() override { resetLogForTest(); }
};

TEST_F(AccountLogin, CodeWithSubscriptionStoresTheAccount) {
  std::string r = doLoginWith(bases(), std::string("  ") + kCode + "\n");
  // The comparison is on exact text: the keys stand in alphabetical order, and "sub" carries the
  // link rather than the key.
  EXPECT_EQ(r, R"({"expiry":"15.01.2027 10:00","note":"Основная","ok":true,"sub":")" + svc.answerLink + R"("})");
  EXPECT_EQ(stored("sub.txt"), svc.answerLink);
  EXPECT_EQ(stored("uuid.txt"), std::string(kKey));
  EXPECT_EQ(stored("subs.json"), svc.subsRaw) << "the list is kept as the service wrote it";
  EXPECT_EQ(stored("token.txt"), std::string(kToken));
  for (const char* name : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.path(name).c_str(), &st), 0) << name;
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner alone read
    // and write, which matters because these files hold the token and the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(logBufferSnapshot().find("Вход выполнен: Основная до 15.01.2027 10:00"), std::string::npos);
  auto reqs = svc.http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"code":"482913"})") << "the code is sent trimmed";
}

TEST_F(AccountLogin, EmptyOrNullListIsNotStored) {
  for (const char* subs : {"[]", "null", "{}", "\"x\""}) {
    // Removed at the start of each round so that a list saved in an earlier round cannot be taken
    // for this one's.
    removeAccountFile("subs.json");
    svc.subsRaw = subs;
    doLoginWith(bases(), kCode);
    EXPECT_FALSE(stored("subs.json")) << subs;
  }
}

TEST_F(AccountLogin, CodeWithoutSubscriptionStoresOnlyTheToken) {
  std::string r = doLoginWith(bases(), kNosubCode);
  EXPECT_EQ(r, R"({"balance":100,"min_price":249,"nosub":true,"ok":false,"user_id":-77})");
  EXPECT_EQ(stored("token.txt"), std::string("tok-nosub"));
  for (const char* name : {"sub.txt", "uuid.txt", "subs.json"}) EXPECT_FALSE(stored(name)) << name;
}

// The first two cases are refusals by a service that answered, the last two have no service to
// ask. Those two use the valid kCode, so only the missing connection can explain the failure.
TEST_F(AccountLogin, FailuresWriteNothing) {
  struct Case {
    std::vector<std::string> bases;
    std::string code, want;
  };
  std::string dead = test::deadBase();
  std::vector<Case> cases = {
      {bases(), "000000", R"({"err":"неверный или просроченный код","ok":false})"},
      {bases(), "", R"({"err":"неверный или просроченный код","ok":false})"},
      {{dead}, kCode, R"({"err":"нет связи с сервером","ok":false})"},
      {{}, kCode, R"({"err":"нет связи с сервером","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doLoginWith(c.bases, c.code), c.want) << c.code;
    for (const char* name : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) EXPECT_FALSE(stored(name)) << name;
  }
}

TEST_F(AccountLogin, SecondBaseAnswersWhenTheFirstFails) {
  StandIn broken([](const StandInRequest&) { return StandInReply{503, "<html>down</html>", {}, false}; });
  // The 503 page makes the client go on to the next base, and the count of 1 below shows that the
  // failing base was not tried again.
  std::string r = doLoginWith({broken.base, svc.http.base}, kCode);
  EXPECT_TRUE(ansBool(decodeAnswer(r), "ok")) << r;
  EXPECT_EQ(broken.count(), 1u);
}

TEST_F(AccountLogin, AnswersThatAreNotObjectsAreRefusals) {
  // Near misses count as refusals too: "yes" is a string and not the boolean true, and
  // "No_Subscription" differs from the expected error in its letter case. An empty body with
  // status 200 is a refusal, not a lost connection.
  for (const char* body : {"", "<html>", "[1]", R"({"ok":"yes"})", R"({"error":"No_Subscription"})"}) {
    StandIn s([body](const StandInRequest&) { return StandInReply{200, body, {}, false}; });
    EXPECT_EQ(doLoginWith({s.base}, kCode), R"({"err":"неверный или просроченный код","ok":false})") << body;
  }
}

TEST_F(AccountLogin, PollStopsAtTheFirstConfirmation) {
  int polls = 0;
  StandIn s([&](const StandInRequest& r) {
    ++polls;
    std::string code = ansText(decodeAnswer(r.body), "code");
    // The poll token travels in the same "code" member as a typed code. Polls 1 and 2 are refused
    // and poll 3 is confirmed, so 57 of the 60 allowed polls stay unused.
    if (polls == 3 && code == "a1b2c3") return StandInReply{200, svc.signedIn(), {}, false};
    return StandInReply{200, R"({"ok":false,"error":"invalid_code"})", {}, false};
  });
  std::string r = signInPollWith({s.base}, "a1b2c3", 60, Ms(0), "unused");
  EXPECT_TRUE(ansBool(decodeAnswer(r), "ok")) << r;
  EXPECT_EQ(polls, 3);
}

// A missing subscription is a final answer, unlike invalid_code, which means that the user has not
// confirmed yet.
TEST_F(AccountLogin, PollConfirmedWithoutSubscriptionAlsoStops) {
  StandIn s([](const StandInRequest&) {
    return StandInReply{200, R"({"ok":false,"error":"no_subscription","token":"t","balance":1,"min_price":2,"user_id":3})", {}, false};
  });
  EXPECT_EQ(signInPollWith({s.base}, "tok", 60, Ms(0), "unused"),
            R"({"balance":1,"min_price":2,"nosub":true,"ok":false,"user_id":3})");
  EXPECT_EQ(s.count(), 1u);
}

TEST_F(AccountLogin, PollNeverConfirmedEndsWithTheGivenTextAfterAllPolls) {
  // Here "ok" comes before "err", the reverse of the alphabetical order in the client's own
  // answers, so equality shows that the text is returned as given and not rebuilt.
  const std::string tg = R"({"ok":false,"err":"вход не подтверждён в Telegram"})";
  EXPECT_EQ(signInPollWith(bases(), "ffffffffffffffffffffffff", 60, Ms(0), tg), tg);
  EXPECT_EQ(svc.http.count(), 60u);
  // Polls that reach no service count as failed polls.
  EXPECT_EQ(signInPollWith({test::deadBase()}, "x", 80, Ms(0), "gone"), "gone");
}

TEST_F(AccountLogin, SignInLinksCarryThePollToken) {
  EXPECT_EQ(telegramSignInLink("00ff"), deploy().botLink + "?start=auth_00ff");
  EXPECT_EQ(browserSignInLink("google", "00ff"), deploy().webLink + "/api/oauth/google/start?mode=applogin&t=00ff");
}

TEST_F(AccountLogin, BrowserOpensOnlyWebAddresses) {
  test::FakeRunner rec;  // browser opens recorded instead of run
  EXPECT_EQ(goOauthLogin("github"), "");
  EXPECT_EQ(goOauthLogin("Google"), "");
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-x https://a", "https://a b", "https://a\nb", "https://",
                          "https:///etc/passwd"})
    openInBrowser(bad);
  openInBrowser("https://www.orbelline.test/cabinet.html");
  ASSERT_TRUE(rec.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rec.count(), 1u) << "only the web address reached the opener";
  EXPECT_EQ(rec.calls()[0], (std::vector<std::string>{"setsid", "-f", "xdg-open", "https://www.orbelline.test/cabinet.html"}));
}

TEST_F(AccountLogin, SessionWithTheStoredKeyListedChangesNothing) {
  store("token.txt", kToken);
  store("uuid.txt", kKey);
  store("sub.txt", "https://example.test/sub/mine");
  // Changes only the top-level link. subsRaw was built in the constructor and still lists kKey
  // with the old link, so the stored link differs from both, and taking either would show.
  svc.answerLink = "https://example.test/sub/other";
  EXPECT_EQ(sessionCheckWith(bases()), "obSessionOk()");
  EXPECT_EQ(stored("uuid.txt"), std::string(kKey));
  EXPECT_EQ(stored("sub.txt"), std::string("https://example.test/sub/mine"));
  EXPECT_EQ(stored("subs.json"), svc.subsRaw);
}

TEST_F(AccountLogin, SessionRestoresAChangedKey) {
  store("token.txt", kToken);
  // kKey2 is not in the service's list, so the check replaces both the key and the link with those
  // of the answer.
  store("uuid.txt", kKey2);
  store("sub.txt", "https://example.test/sub/old");
  EXPECT_EQ(sessionCheckWith(bases()), "obSessionOk()");
  EXPECT_EQ(stored("uuid.txt"), std::string(kKey));
  EXPECT_EQ(stored("sub.txt"), svc.answerLink);
  EXPECT_NE(logBufferSnapshot().find("Подписка обновлена автоматически (без перезахода)"), std::string::npos);
}

TEST_F(AccountLogin, ValidSessionWithoutStoredSubscriptionRestoresIt) {
  // Each case: what is stored, what the answer holds → the subscription text afterwards.
  struct Case {
    const char* name;
    std::string storedKey, answerLink, subs, want;
  };
  std::string listed = svc.answerLink;
  // The cases run down the order of choice: the link listed for the stored key, the answer's own
  // link, a listed link, and last the bare key. In the first case the listed link wins although
  // the answer names /sub/first.
  std::vector<Case> cases = {
      {"stored key listed: its own link", kKey, "https://example.test/sub/first", svc.subsRaw, listed},
      {"nothing stored: the answer's link", "", "https://example.test/sub/first", svc.subsRaw,
       "https://example.test/sub/first"},
      {"no link in the answer: the listed one", "", "", svc.subsRaw, listed},
      {"no link anywhere: the key", "", "", "[]", kKey},
  };
  for (const Case& c : cases) {
    for (const char* n : {"sub.txt", "uuid.txt", "subs.json"}) removeAccountFile(n);
    store("token.txt", kToken);
    if (!c.storedKey.empty()) store("uuid.txt", c.storedKey);
    svc.answerLink = c.answerLink;
    svc.subsRaw = c.subs;
    EXPECT_EQ(sessionCheckWith(bases()), "obSessionOk()") << c.name;
    EXPECT_EQ(stored("sub.txt"), c.want) << c.name;
  }
}

TEST_F(AccountLogin, ValidSessionWithNothingToConnectWithPushesNothing) {
  // obSessionOk would make the page boot, find no subscription and ask again.
  store("token.txt", kToken);
  // Goes out as two spaces, which trimming turns into nothing, so not even the key is left to fall
  // back on.
  svc.answerKey = "";
  svc.answerLink = "";
  svc.subsRaw = "[]";
  EXPECT_EQ(sessionCheckWith(bases()), "");
  EXPECT_FALSE(stored("sub.txt"));
}

TEST_F(AccountLogin, SessionWithoutSubscriptionRemovesTheSubscriptionFiles) {
  store("token.txt", kToken);
  store("uuid.txt", kKey);
  store("sub.txt", "https://example.test/sub/mine");
  store("subs.json", "[{}]");
  svc.sessionMode = "nosub";
  // The account figures are passed as the argument of the page call. The token stays on disk, so a
  // later check can still ask the service.
  EXPECT_EQ(sessionCheckWith(bases()), R"(obNoSub({"balance":40,"min_price":199,"user_id":99}))");
  for (const char* name : {"sub.txt", "uuid.txt", "subs.json"}) EXPECT_FALSE(stored(name)) << name;
  EXPECT_EQ(stored("token.txt"), std::string(kToken));
}

TEST_F(AccountLogin, SessionFailuresLeaveEverythingAndPushNothing) {
  store("uuid.txt", kKey2);
  store("sub.txt", "https://example.test/sub/mine");
  // No token: no request at all.
  EXPECT_EQ(sessionCheckWith(bases()), "");
  // A token of white space counts as none: the request count below is still 0 after both calls.
  store("token.txt", " \n");
  EXPECT_EQ(sessionCheckWith(bases()), "");
  EXPECT_EQ(svc.http.count(), 0u);
  store("token.txt", kToken);
  svc.sessionMode = "expired";
  EXPECT_EQ(sessionCheckWith(bases()), "");
  EXPECT_EQ(sessionCheckWith({test::deadBase()}), "");
  EXPECT_EQ(stored("uuid.txt"), std::string(kKey2));
  EXPECT_EQ(stored("sub.txt"), std::string("https://example.test/sub/mine"));
}

TEST_F(AccountLogin, HasTokenMeansNonBlankText) {
  EXPECT_EQ(goHasToken(), "0");
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{{"", "0"}, {" \r\n\t", "0"}, {"t", "1"}}) {
    store("token.txt", text);
    EXPECT_EQ(goHasToken(), want) << text;
  }
}

TEST_F(AccountLogin, SignOutForgetsTheAccountAndEndsTheConnection) {
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) store(n, "x");
  uint64_t gen = sessionGen();
  EXPECT_EQ(goLogout(), "ok");
  for (const char* n : {"sub.txt", "uuid.txt", "subs.json", "token.txt"}) EXPECT_FALSE(stored(n)) << n;
  // goLogout returns with the files already gone, but the log line may come later, so this waits
  // for it up to 500 × 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && logBufferSnapshot().find("Выход из аккаунта") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(logBufferSnapshot().find("Выход из аккаунта"), std::string::npos);
  EXPECT_GT(sessionGen(), gen);
  EXPECT_FALSE(ops.userWaiting()) << "the sign-out ended its operation";
  // Signed out means the page shows the sign-in screen at the next start.
  EXPECT_EQ(goGetSub(), "");
  EXPECT_EQ(goHasToken(), "0");
}

TEST_F(AccountLogin, SignOutGivenWayToANewerOperationStillLogs) {
  int64_t id = ops.issue();
  ops.issue();  // a newer operation cancels the sign-out's
  // Called directly with an id that is already out of date, so the log line must be there as soon
  // as it returns.
  logoutTask(id);
  EXPECT_NE(logBufferSnapshot().find("Выход из аккаунта"), std::string::npos);
  // The newer one is still pending; let it finish.
  ops.end(0);
}

}  // namespace
}  // namespace orb

namespace orb {
namespace {

// After a whole account session, neither the log (memory, file, page) nor
// anything but the sign-in result itself carries the token, a key or a link.
TEST_F(AccountLogin, SecretsNeverReachTheLog) {
  std::vector<std::string> logPushes;
  std::mutex mu;
  setLogPushHook([&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    logPushes.push_back(line);
  });
  ASSERT_TRUE(ansBool(decodeAnswer(doLoginWith(bases(), kCode)), "ok"));
  // The service moved the account to a new key: the session check takes it.
  std::string oldLink = svc.answerLink;
  svc.answerKey = kKey2;
  svc.answerLink = svc.http.base + "/sub/link-of-" + std::string(kKey2);
  svc.subsRaw = R"([{"sub_id":"s2","uuid":")" + std::string(kKey2) + R"(","sub_url":")" + svc.answerLink + R"("}])";
  EXPECT_EQ(sessionCheckWith(bases()), "obSessionOk()");
  ASSERT_EQ(readAccountFile("uuid.txt"), kKey2);
  // Puts the first key and link back into the stored list under a new id, so that picking s9
  // handles secrets that the last session answer no longer held.
  writeAccountFile("subs.json", R"([{"sub_id":"s9","uuid":")" + std::string(kKey) + R"(","sub_url":")" + oldLink +
                                    R"(","note":"Запасная"}])");
  EXPECT_EQ(goPickSub("s9"), R"({"note":"Запасная","ok":true})");
  goLogout();
  for (int i = 0; i < 500 && logBufferSnapshot().find("Выход из аккаунта") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The hook refers to the local vector and mutex, so it has to be removed before they go out of
  // scope.
  setLogPushHook(nullptr);

  std::string memory = logBufferSnapshot();
  std::string file = readFile(dir.path("Orbelline.log")).value_or("");
  // These checks make sure that the logs hold the expected lines; in an empty log the search for
  // secrets would prove nothing.
  ASSERT_NE(memory.find("Выход из аккаунта"), std::string::npos);
  ASSERT_NE(file.find("Вход выполнен"), std::string::npos);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(logPushes.empty());
  std::string pushed;
  for (const auto& p : logPushes) pushed += p + "\n";
  // The "/sub/" entry also catches a link that was cut short or had its key masked.
  for (const std::string& secret : {std::string(kToken), std::string(kKey), std::string(kKey2), oldLink,
                                    svc.answerLink, std::string("/sub/")}) {
    EXPECT_EQ(memory.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(pushed.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orb
