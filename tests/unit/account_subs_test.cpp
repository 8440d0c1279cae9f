#include <gtest/gtest.h>

#include "account/subs.h"
#include "account/webapi.h"
#include "account_standin.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/conn.h"
#include "os/fs.h"
#include "testutil.h"

namespace orb {
namespace {

using test::StandIn;
using test::StandInReply;
using test::StandInRequest;

class AccountSubs : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so files written by one test do not
  // reach the next.
  test::TempAppDir dir;
  // Gives nullopt for a missing file and the text otherwise, so a test can tell a file that was
  // never written from one written empty. Picking "b" below leaves an empty uuid.txt, while an
  // unknown id leaves none.
  std::optional<std::string> stored(const std::string& name) {
    if (!fileExists(dir.path(name))) return std::nullopt;
    return readAccountFile(name);
  }
  // The log buffer is cleared before each test, so the search for a log line in
  // PickingASubscription cannot be satisfied by an earlier test.
  void SetUp() override { resetLogForTest(); }
};

TEST_F(AccountSubs, ListAnswersAndWhatIsStored) {
  // The space in {"a": 1} matters: parsing the list and writing it out again would drop it, so an
  // exact match shows that the text is passed on byte for byte.
  const std::string list = R"([{"sub_id":"s1","uuid":"k1","sub_url":"u1","note":"n1","expiry":"01.02.2027 00:00","more":{"a": 1}}])";
  // wantList with a value is both the returned text and the new content of subs.json. With nullopt
  // the returned text is empty and subs.json must still hold "CACHED".
  struct Case {
    const char* name;
    std::string body;
    bool wantOk;
    std::optional<std::string> wantList;  // also what subs.json holds afterwards
  };
  // The ok member is judged first: unless it is the boolean true, even a filled list is dropped
  // and the cache stays. With ok true, a subs value that is missing, empty or not a list becomes
  // "[]", which does replace the cache. The last body is well-formed JSON of 1048599 bytes, 23
  // over 1 MiB, so its size alone makes it fail.
  std::vector<Case> cases = {
      {"a list is stored as written", R"({"ok":true,"subs":)" + list + "}", true, list},
      {"null", R"({"ok":true,"subs":null})", true, "[]"},
      {"empty list", R"({"ok":true,"subs":[]})", true, "[]"},
      {"missing", R"({"ok":true})", true, "[]"},
      {"one byte", R"({"ok":true,"subs":0})", true, "[]"},
      {"not a list", R"({"ok":true,"subs":{"sub_id":"s1"}})", true, "[]"},
      {"refused", R"({"ok":false,"error":"token_expired","subs":[{}]})", false, std::nullopt},
      {"ok of another type", R"({"ok":1,"subs":[{}]})", false, std::nullopt},
      {"cut-off body", R"({"ok": true, "subs": [{"sub_id": )", false, std::nullopt},
      {"over 1 MiB", R"({"ok":true,"subs":[")" + std::string(1 << 20, 'x') + R"("]})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both files are rewritten in each round because a successful case replaces subs.json. The
    // blanks around the token must be gone from the request, which is compared with plain "tok"
    // below.
    writeAccountFile("token.txt", " tok\n");
    writeAccountFile("subs.json", "CACHED");
    StandIn s([&](const StandInRequest&) { return StandInReply{200, c.body, {}, false}; });
    auto [text, ok] = fetchSubsRemoteWith({s.base});
    EXPECT_EQ(ok, c.wantOk) << c.name;
    EXPECT_EQ(text, c.wantList.value_or("")) << c.name;
    EXPECT_EQ(stored("subs.json"), c.wantList.value_or("CACHED")) << c.name;
    auto reqs = s.requests();
    // One base must see exactly one request, so neither a refusal nor a broken body is retried.
    // The ASSERT also guards the indexing of reqs[0].
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, "/api/subs");
    EXPECT_EQ(reqs[0].body, R"({"token":"tok"})");
  }
}

TEST_F(AccountSubs, NoTokenOrNoServiceKeepsTheCache) {
  writeAccountFile("subs.json", "CACHED");
  StandIn s([](const StandInRequest&) { return StandInReply{200, R"({"ok":true,"subs":[]})", {}, false}; });
  EXPECT_EQ(fetchSubsRemoteWith({s.base}), std::make_pair(std::string(), false));
  EXPECT_EQ(s.count(), 0u);
  // With a token present the first obstacle is gone, so the second failure comes from the base
  // where nothing listens.
  writeAccountFile("token.txt", "tok");
  EXPECT_EQ(fetchSubsRemoteWith({test::deadBase()}), std::make_pair(std::string(), false));
  EXPECT_EQ(stored("subs.json"), std::string("CACHED"));
}

TEST_F(AccountSubs, CachedListIsShownWhenLongerThanOneByte) {
  // No file and a file of one byte both read as the empty list. From two bytes on the text is
  // returned unparsed as far as this test goes; "[{}]" has four.
  EXPECT_EQ(goSubsList(), "[]");
  writeAccountFile("subs.json", "x");
  EXPECT_EQ(goSubsList(), "[]");
  writeAccountFile("subs.json", "[{}]");
  EXPECT_EQ(goSubsList(), "[{}]");
}

TEST_F(AccountSubs, PickingASubscription) {
  // The entries cover the odd shapes: "b" has an empty key and no link, one id is the number 7,
  // one entry has no id, and "a" occurs twice. Expecting key-a and not second-a pins that the
  // first match wins.
  writeAccountFile("subs.json",
                   R"([{"sub_id":"a","uuid":"key-a","sub_url":"https://s.test/sub/a","note":"Основная"},)"
                   R"({"sub_id":"b","uuid":"","note":"Без ссылки"},{"sub_id":7,"uuid":"key-7","sub_url":"https://s.test/sub/7"},)"
                   R"({"uuid":"no-id"},{"sub_id":"a","uuid":"second-a"}])");
  struct Case {
    std::string id, want;
    std::optional<std::string> uuid, sub;
  };
  // The order of the cases matters, since they share one directory. "b" has no sub_url, so the
  // link it is expected to leave is the one "a" wrote just before. The id "7" given as text must
  // find the number 7, and its missing note comes back as an empty string.
  std::vector<Case> cases = {
      {"a", R"({"note":"Основная","ok":true})", "key-a", "https://s.test/sub/a"},
      {"b", R"({"note":"Без ссылки","ok":true})", "", "https://s.test/sub/a"},  // empty key written, link kept
      {"7", R"({"note":"","ok":true})", "key-7", "https://s.test/sub/7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goPickSub(c.id), c.want) << c.id;
    EXPECT_EQ(stored("uuid.txt"), c.uuid) << c.id;
    EXPECT_EQ(stored("sub.txt"), c.sub) << c.id;
  }
  EXPECT_NE(logBufferSnapshot().find("Выбрана подписка: Основная"), std::string::npos);
}

TEST_F(AccountSubs, UnknownIdWritesNothing) {
  writeAccountFile("subs.json", R"([{"sub_id":"a","uuid":"key-a","sub_url":"https://s.test/sub/a"},{"uuid":"x"}])");
  // Ids are compared exactly: "A" differs in case and "a " by a trailing blank. The empty id must
  // not match the entry that has no sub_id.
  for (const char* id : {"A", "", "a ", "zz"}) EXPECT_EQ(goPickSub(id), R"({"ok":false})") << id;
  writeAccountFile("subs.json", "not json");
  EXPECT_EQ(goPickSub("a"), R"({"ok":false})");
  // The files must be absent, not merely empty, after both the failed lookups and the unreadable
  // list.
  EXPECT_FALSE(stored("uuid.txt"));
  EXPECT_FALSE(stored("sub.txt"));
}

TEST(UserInfo, HeaderParts) {
  struct Case {
    std::string header;
    userInfo want;
  };
  // Parts are split at semicolons, blanks around names and values are dropped, and the last of two
  // equal names wins, so "upload=100;upload=5" gives 5. A value must be a number to its end: "12x"
  // gives 0, not 12, and a 20-digit number too large for 64 bits gives 0 as well. Signs are
  // accepted, names are case-sensitive, and a part without "=" is skipped without stopping the
  // ones after it.
  std::vector<Case> cases = {
      {"upload=100; download=200; total=1000; expire=1767225600", {100, 200, 1000, 1767225600}},
      {" total = 1000 ;download=200 ;  upload =100  ", {100, 200, 1000, 0}},
      {"upload=100;upload=5", {5, 0, 0, 0}},
      {"upload=abc; download=12x; total=; expire=-3", {0, 0, 0, -3}},
      {"upload=+7; download=99999999999999999999", {7, 0, 0, 0}},
      {"upload; download=200; =5; Upload=9; TOTAL=9", {0, 200, 0, 0}},
      {"", {}},
      {";;;", {}},
      {"expire=1=2", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    userInfo u = parseUserInfo(c.header);
    EXPECT_EQ(u.upload, c.want.upload) << c.header;
    EXPECT_EQ(u.download, c.want.download) << c.header;
    EXPECT_EQ(u.total, c.want.total) << c.header;
    EXPECT_EQ(u.expire, c.want.expire) << c.header;
  }
}

TEST_F(AccountSubs, TrafficFiguresFromTheSubscriptionLink) {
  std::string header = "upload=100; download=200; total=1000; expire=1767225600";
  StandIn s([&](const StandInRequest& r) {
    if (r.path == "/sub/x") {
      // The large body is there to show that the figures come from the header and do not depend on
      // the body.
      StandInReply rep{200, std::string(100000, 'L'), {}, false};
      if (!header.empty()) rep.headers.emplace_back("Subscription-Userinfo", header);
      return rep;
    }
    return StandInReply{404, "", {}, false};
  });
  writeAccountFile("sub.txt", " " + s.base + "/sub/x\n");
  // used is upload plus download: 100 + 200 = 300.
  EXPECT_EQ(doSubInfo(), R"({"expire":1767225600,"ok":true,"total":1000,"used":300})");
  header.clear();
  // An answer without the header still counts as success, with zero figures. That differs from a
  // link that cannot be fetched, which gives ok false.
  EXPECT_EQ(doSubInfo(), R"({"expire":0,"ok":true,"total":0,"used":0})");
}

TEST_F(AccountSubs, ProfileLinkIsAskedForTheSubscriptionLinkOnly) {
  std::string subPath = "/sub/from-profile";
  std::string base;  // known once the stand-in listens
  StandIn s([&](const StandInRequest& r) {
    if (r.path == "/api/profile/p1")
      return StandInReply{200, R"({"subscription_url":")" + base + subPath + R"("})", {}, false};
    // The header name is in lower case here and in mixed case in the test above; both must be
    // found.
    if (r.path == subPath) return StandInReply{200, "", {{"subscription-userinfo", "total=5"}}, false};
    return StandInReply{404, R"({"error":"not_found"})", {}, false};
  });
  // Has to happen before doSubInfo, because the handler builds the subscription link from base at
  // the time of the request.
  base = s.base;
  const std::string profile = s.base + "/profile/p1";
  writeAccountFile("sub.txt", profile);
  EXPECT_EQ(doSubInfo(), R"({"expire":0,"ok":true,"total":5,"used":0})");
  auto reqs = s.requests();
  // Two requests in this order: the profile's API path gives the link, then the link itself is
  // asked for its header.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/profile/p1");
  EXPECT_EQ(reqs[1].path, subPath);
  EXPECT_EQ(stored("sub.txt"), profile) << "the stored text is not changed";
}

TEST_F(AccountSubs, NoFiguresWithoutAUsableLink) {
  StandIn s([](const StandInRequest&) { return StandInReply{404, R"({"error":"not_found"})", {}, false}; });
  struct Case {
    std::optional<std::string> sub;
    std::string want;
  };
  // The first two cases have no stored link, the next two hold text that is not a web address, and
  // the last two hold addresses that yield nothing. The answer is the same for them all, without
  // zero figures.
  std::vector<Case> cases = {
      {std::nullopt, R"({"ok":false})"},
      {"  ", R"({"ok":false})"},
      {"6b1f0c2e-93aa-4d71-b8c5-0e2f3a4b5c6d", R"({"ok":false})"},
      {"vless://key@host:443", R"({"ok":false})"},
      {test::deadBase() + "/sub/x", R"({"ok":false})"},
      // A profile that gives no link gives no figures, not an unlimited plan.
      {s.base + "/profile/gone", R"({"ok":false})"},
  };
  for (const Case& c : cases) {
    // Without this removal the "(none)" case would depend on what was stored before it.
    removeAccountFile("sub.txt");
    if (c.sub) writeAccountFile("sub.txt", *c.sub);
    EXPECT_EQ(doSubInfo(), c.want) << c.sub.value_or("(none)");
  }
}

TEST_F(AccountSubs, NoReportWhileDisconnected) {
  StandIn s([](const StandInRequest&) { return StandInReply{200, "{}", {}, false}; });
  writeAccountFile("uuid.txt", "key");
  {
    // connMu guards connState. The inner block releases it before statReportOnce is called, since
    // a std::mutex must not be locked again by the thread that holds it.
    std::lock_guard<std::mutex> l(connMu);
    connState.connOn = false;
  }
  EXPECT_FALSE(statReportOnce({s.base}));
  EXPECT_EQ(s.count(), 0u);
}

}  // namespace
}  // namespace orb
