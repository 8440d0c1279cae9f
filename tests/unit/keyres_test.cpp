// Key resolution against a stand-in web service on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "account/keyres.h"
#include "account_standin.h"
#include "base/log.h"
#include "cc_fixtures.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;

// Answers GET requests from a table of paths; records what was asked.
struct PathTable {
  std::mutex mu;  // guards answers
  std::map<std::string, test::StandInReply> answers;
  // Declared after mu and answers because the handler uses both: members are destroyed in reverse
  // order, so the server goes first. An unknown path gets a 404 with a body that holds no key.
  test::StandIn srv{[this](const test::StandInRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    // The whole request path is the key, query included, so "/sub/abc?x=1" must be set exactly
    // like that.
    auto it = answers.find(r.path);
    test::StandInReply missing;
    missing.status = 404;
    missing.body = "not here";
    return it != answers.end() ? it->second : missing;
  }};

  std::string base() const { return srv.base; }
  void set(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu);
    // An existing entry keeps its headers; only the status and the body are replaced.
    test::StandInReply& r = answers[path];
    r.status = status;
    r.body = body;
  }
  std::vector<std::string> requests() {
    std::vector<std::string> paths;
    for (const auto& r : srv.requests()) paths.push_back(r.path);
    return paths;
  }
};

using test::deadBase;

const std::string kUUID = "7f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";

TEST(KeyRes, TextsThatNeedNoDownload) {
  struct Case {
    std::string in, uuid, err;
  };
  // A link gives the part between "://" and "@". For trojan, what stands before the first colon is
  // dropped: "name:" goes and the UUID stays, but with the UUID in front "extra:more" is left.
  // Text without "@", or with a slash before it, comes back unchanged.
  const Case cases[] = {
      {"  " + kUUID + " \n", kUUID, ""},
      {"vless://" + kUUID + "@203.0.113.10:443?security=reality#DE", kUUID, ""},
      {"trojan://name:" + kUUID + "@host:8444", kUUID, ""},
      {"trojan://" + kUUID + ":extra:more@host", "extra:more", ""},
      {"hysteria2://" + kUUID + "@host:443/?obfs=salamander", kUUID, ""},
      {"vless://no-at-sign-here", "vless://no-at-sign-here", ""},
      {"vless://a/b@host", "vless://a/b@host", ""},
      {"", "", "вставь ссылку на подписку или UUID"},
      {" \t\n", "", "вставь ссылку на подписку или UUID"},
  };
  for (const Case& c : cases) {
    uuidRes r = resolveUUIDWith(c.in, {});
    EXPECT_EQ(r.uuid, c.uuid) << c.in;
    EXPECT_EQ(r.err, c.err) << c.in;
  }
}

TEST(KeyRes, PlainAndBase64Subscriptions) {
  PathTable srv;
  // The ss line is passed over and the first vless or trojan line wins, so "other" must not be the
  // result.
  const std::string plain = "ss://abc@host:1#x\nvless://" + kUUID + "@h:443#a\ntrojan://u:other@h:1\n";
  // Here the trojan line stands before the vless one, so order in the text decides and not the
  // scheme.
  std::string b64 = base64Encode("ss://x@h\ntrojan://user:" + kUUID + "@h:8444#t\nvless://second@h\n");
  std::string wrapped;
  // Cuts the Base64 into lines of 20 characters with CRLF. With the empty line put in front below,
  // it decodes only if white space is ignored.
  for (size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
  srv.set("/sub/plain", 200, plain);
  srv.set("/sub/b64", 200, "\n" + wrapped);
  srv.set("/sub/nokey", 200, "nothing useful");
  srv.set("/sub/gone", 410, "vless://" + kUUID + "@even-an-error-page");
  struct Case {
    std::string path, uuid, err;
  };
  const Case cases[] = {
      {"/sub/plain", kUUID, ""},
      {"/sub/b64", kUUID, ""},
      {"/sub/nokey", "", "в подписке не найден ключ"},
      {"/sub/gone", kUUID, ""},  // any status is an answer
      {"/sub/missing", "", "в подписке не найден ключ"},
  };
  for (const Case& c : cases) {
    uuidRes r = resolveUUIDWith(" " + srv.base() + c.path + " ", {});
    EXPECT_EQ(r.uuid, c.uuid) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
}

TEST(KeyRes, ProfileLinks) {
  PathTable srv;
  srv.set("/api/profile/tok1", 200, R"({"subscription_url":")" + srv.base() + R"(/sub/s1","error":""})");
  srv.set("/sub/s1", 200, base64Encode("vless://" + kUUID + "@h:443"));
  // The address in this answer works, so a result here would mean that "error" was not looked at.
  srv.set("/api/profile/tok2", 200, R"({"subscription_url":")" + srv.base() + R"(/sub/s1","error":"expired"})");
  srv.set("/api/profile/tok3", 200, R"({"subscription_url":""})");
  srv.set("/api/profile/tok4", 200, "<html>oops</html>");

  uuidRes ok = resolveUUIDWith(srv.base() + "/profile/tok1", {});
  EXPECT_EQ(ok.uuid, kUUID);
  // The page link /profile/tok1 is turned into the API path on the same base, and the address it
  // returns is fetched next.
  EXPECT_EQ(srv.requests(), (std::vector<std::string>{"/api/profile/tok1", "/sub/s1"}));

  for (const char* tok : {"tok2", "tok3", "tok4"}) {
    uuidRes r = resolveUUIDWith(srv.base() + "/profile/" + tok, {});
    EXPECT_EQ(r.uuid, "");
    EXPECT_EQ(r.err, "профиль не найден") << tok;
  }
  // The answer with "error" downloaded nothing further.
  EXPECT_EQ(srv.requests().size(), 5u);
}

TEST(KeyRes, MirrorsAfterAFailedBase) {
  PathTable srv;
  srv.set("/sub/abc?x=1", 200, "vless://" + kUUID + "@h");
  const std::string dead = deadBase();
  // The link's own base is dead, so the live one from the list is asked, with the same path and
  // query.
  uuidRes r = resolveUUIDWith(dead + "/sub/abc?x=1", {dead, srv.base()});
  EXPECT_EQ(r.uuid, kUUID);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(srv.requests(), (std::vector<std::string>{"/sub/abc?x=1"}));

  // A link on a live base is asked once when it answers, whatever the status.
  srv.set("/sub/err", 500, "fail");
  // The live base is both in the link and in the list. The count below goes from 1 to 2, so it was
  // not asked again after the 500.
  HttpResponse resp = getSubFallbackWith(srv.base() + "/sub/err", {srv.base(), dead});
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.err, "");
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST(KeyRes, EverythingDownGivesTheMessagesAndHidesThePath) {
  ScratchAppDir dir;
  // Empties the log buffer, so the searches below do not meet lines from earlier tests.
  resetLogForTest();
  const std::string dead = deadBase();
  uuidRes s = resolveUUIDWith(dead + "/sub/secret-token", {dead, deadBase()});
  EXPECT_EQ(s.err, "не скачать подписку (таймаут/нет связи)");
  uuidRes p = resolveUUIDWith("http://user:pw@" + dead.substr(7) + "/profile/secret-token", {dead});
  EXPECT_EQ(p.err, "не открыть профиль (таймаут/нет связи)");
  std::string log = logBufferSnapshot();
  // The line break right after the base shows that no part of the path follows it.
  EXPECT_NE(log.find("resolveUUID: не скачать подписку " + dead + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("resolveUUID: не открыть профиль " + dead + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

TEST(KeyRes, BodyCutAtOneMiB) {
  PathTable srv;
  const std::string key = "vless://" + kUUID + "@h";
  // The filler, a line break, the key and another line break end 8 bytes before the limit. The
  // 4096 bytes added later run past it, so the cut must not harm a key that lies before it.
  std::string inside(kSubBodyLimit - key.size() - 10, 'x');
  inside += "\n" + key + "\n";
  // The key ends 5 bytes past the limit, so "5f6@h" is cut off and what remains is no longer a
  // link with a key.
  std::string across(kSubBodyLimit - key.size() + 5, 'x');  // the "@" lies past the limit
  across += key;
  srv.set("/sub/inside", 200, inside + std::string(4096, 'y'));
  srv.set("/sub/across", 200, across);
  EXPECT_EQ(resolveUUIDWith(srv.base() + "/sub/inside", {}).uuid, kUUID);
  uuidRes r = resolveUUIDWith(srv.base() + "/sub/across", {});
  EXPECT_EQ(r.err, "в подписке не найден ключ");
}

TEST(KeyRes, StoredKeyWins) {
  ScratchAppDir dir;
  // There is no uuid.txt yet, so the given text decides.
  EXPECT_EQ(getUUID(kUUID).uuid, kUUID);
  EXPECT_EQ(getUUID("").err, "вставь ссылку на подписку или UUID");
  writeFileWhole(dir.path("uuid.txt"), "  stored-key \n", 0600);
  EXPECT_EQ(getUUID("").uuid, "stored-key");
  EXPECT_EQ(getUUID("vless://other@h").uuid, "stored-key");
  // A file of nothing but white space counts as no stored key, and the given link is used again.
  writeFileWhole(dir.path("uuid.txt"), " \n", 0600);
  EXPECT_EQ(getUUID("vless://other@h").uuid, "other");
}

// Where a redirect's Location leads, in the forms servers write it.
TEST(KeyRes, RedirectLocations) {
  PathTable t;
  const std::string body = "vless://" + kUUID + "@h:443?x#y";
  t.set("/sub/final", 200, body);
  struct Case {
    const char* location;  // "" sends none
    std::string key, err;
  };
  // Relative targets are resolved against /sub/start: "final" becomes /sub/final, and
  // "../sub/./final" goes up to the root and back down to the same path. A target with a scheme
  // other than HTTP ends as a failed download.
  const std::vector<Case> cases = {
      {"/sub/final", kUUID, ""},
      {"final", kUUID, ""},  // beside the address that answered
      {"../sub/./final", kUUID, ""},
      {"", "", "в подписке не найден ключ"},  // a redirect without a target is the answer
      {"ftp://127.0.0.1/sub/final", "", "не скачать подписку (таймаут/нет связи)"},
      {"javascript:alert(1)", "", "не скачать подписку (таймаут/нет связи)"},
  };
  for (const Case& c : cases) {
    {
      // The lock has its own block because the handler takes the same mutex; held during the
      // request below, it would block the answer.
      std::lock_guard<std::mutex> lock(t.mu);
      test::StandInReply& r = t.answers["/sub/start"];
      r.status = 302;
      r.body = "";
      // The entry is reused for each case, so the Location of the case before has to go.
      r.headers.clear();
      if (*c.location) r.headers.emplace_back("Location", c.location);
    }
    uuidRes r = resolveUUIDWith(t.base() + "/sub/start", {});
    EXPECT_EQ(r.uuid, c.key) << c.location;
    EXPECT_EQ(r.err, c.err) << c.location;
  }
}

TEST(KeyRes, CleanKeyAndLinkForLog) {
  // The cut is at the first colon, so later colons stay part of the key.
  EXPECT_EQ(cleanKey("a:b:c"), "b:c");
  EXPECT_EQ(cleanKey("abc"), "abc");
  EXPECT_EQ(cleanKey(":x"), "x");
  // What may be logged is the scheme, host and port. Path, query, fragment and user data are
  // dropped, and text without a scheme is replaced whole by "?".
  EXPECT_EQ(linkForLog("https://www.example.test/sub/TOKEN?q=1"), "https://www.example.test");
  EXPECT_EQ(linkForLog("https://u:p@h.test:8443?t"), "https://h.test:8443");
  EXPECT_EQ(linkForLog("https://h.test#frag"), "https://h.test");
  EXPECT_EQ(linkForLog("no scheme"), "?");
}

}  // namespace
}  // namespace orb
