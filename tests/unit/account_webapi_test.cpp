#include <gtest/gtest.h>

#include "account/webapi.h"
#include "account_standin.h"

namespace orb {
namespace {

using test::StandIn;
using test::StandInReply;
using test::StandInRequest;

// The handler holds its own copies of status and body, because it is called long after this
// function has returned.
StandIn::Handler answering(int status, std::string body) {
  return [status, body](const StandInRequest&) { return StandInReply{status, body, {}, false}; };
}

TEST(PostFallback, FirstAnswerBelow500WinsElseNextBase) {
  struct Case {
    const char* name;
    int firstStatus;   // 0: nothing listens; -1: closes without answer
    int secondStatus;
    int wantFrom;      // 0 first, 1 second, -1 none
  };
  // 499 and 500 mark the border: below 500 the first answer is final even when it is an error such
  // as 404, from 500 on the next base is asked. A refused or dropped connection counts like a 5xx.
  std::vector<Case> cases = {
      {"first ok", 200, 200, 0},
      {"first 404 is used", 404, 200, 0},
      {"first 499 is used", 499, 200, 0},
      {"first 500 moves on", 500, 200, 1},
      {"first 503 moves on", 503, 404, 1},
      {"first refuses", 0, 200, 1},
      {"first drops the connection", -1, 200, 1},
      {"both 5xx", 502, 500, -1},
      {"first refuses, second 503", 0, 503, -1},
  };
  for (const Case& c : cases) {
    StandIn first([&](const StandInRequest&) {
      StandInReply r{c.firstStatus, R"({"from":"first"})", {}, c.firstStatus == -1};
      return r;
    });
    StandIn second(answering(c.secondStatus, R"({"from":"second"})"));
    std::string firstBase = c.firstStatus == 0 ? test::deadBase() : first.base;
    auto a = postFallbackWith({firstBase, second.base}, "/api/x", "application/json", R"({"k":"v"})");
    // When no base gives an answer below 500 the result is nullopt, so a caller does not get to
    // see the last 5xx.
    if (c.wantFrom < 0) {
      EXPECT_FALSE(a.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->base, c.wantFrom == 0 ? firstBase : second.base) << c.name;
    EXPECT_EQ(ansText(decodeAnswer(a->resp.body), "from"), c.wantFrom == 0 ? "first" : "second") << c.name;
    // The second base must stay untouched when the first answer is used; otherwise one POST would
    // be carried out by two services.
    EXPECT_EQ(second.count(), c.wantFrom == 0 ? 0u : 1u) << c.name;
  }
}

TEST(PostFallback, SendsTheBodyWithItsTypeToEachBase) {
  StandIn first(answering(503, ""));
  StandIn second(answering(200, "{}"));
  auto a = postFallbackWith({first.base, second.base}, "/api/applogin", "application/json", R"({"code":"1234"})");
  ASSERT_TRUE(a);
  for (StandIn* s : {&first, &second}) {
    auto reqs = s->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/applogin");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_EQ(reqs[0].body, R"({"code":"1234"})");
  }
}

TEST(PostFallback, KeepsNoMoreThanTheLimit) {
  StandIn s(answering(200, std::string(5000, 'x')));
  // The last argument caps the kept body. Of 5000 bytes 100 remain and truncated is set, yet the
  // call still succeeds, so the flag is what tells a cut body from a short one.
  auto a = postFallbackWith({s.base}, "/", "application/json", "{}", 100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->resp.body.size(), 100u);
  EXPECT_TRUE(a->resp.truncated);
}

TEST(WebApiAnswer, MissingOrMistypedMembersReadAsZeroValues) {
  // Types are not converted: the text "true" is not a true ok, and "249" in quotes is not a
  // number. ansInt gives 0 for 100.5 instead of rounding, and also for 1e300, which fits no
  // integer. ansNumber keeps the fraction, so an amount that may have one has to be read with it.
  nlohmann::json a = decodeAnswer(R"({"ok":"true","note":7,"user_id":-42,"balance":100.5,"min_price":"249","big":1e300})");
  EXPECT_FALSE(ansBool(a, "ok"));
  EXPECT_EQ(ansText(a, "note"), "");
  EXPECT_EQ(ansText(a, "absent"), "");
  EXPECT_EQ(ansInt(a, "user_id"), -42);
  EXPECT_EQ(ansInt(a, "balance"), 0);
  EXPECT_EQ(ansInt(a, "big"), 0);
  EXPECT_EQ(ansNumber(a, "balance").dump(), "100.5");
  EXPECT_EQ(ansNumber(a, "min_price").dump(), "0");
  // The top level must be a complete object. Valid JSON of another kind, such as a list or a
  // quoted text, ends up just as empty as text that does not parse.
  for (const char* body : {"", "not json", "[1,2]", "null", "\"text\"", "{\"ok\":true"})
    EXPECT_TRUE(decodeAnswer(body).empty()) << body;
}

TEST(WebApiAnswer, RawMemberKeepsTheValueAsWritten) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  // The second case has brackets and escaped quotes inside a string, which a plain count of
  // brackets would trip over. A repeated key gives its last value, an escaped key name is matched
  // after decoding, and a byte order mark in front is skipped. Nested members, longer names that
  // contain the key and an object that is never closed give nullopt.
  std::vector<Case> cases = {
      {R"({"ok":true,"subs":[{"a":1}]})", "subs", R"([{"a":1}])"},
      {R"({ "subs" : [ {"note":"Основная \"}]\" ", "x":{"y":[1,{}]}} ] , "ok":true})", "subs",
       R"([ {"note":"Основная \"}]\" ", "x":{"y":[1,{}]}} ])"},
      {R"({"subs":null})", "subs", "null"},
      {R"({"subs":0})", "subs", "0"},
      {R"({"subs":"[]"})", "subs", R"("[]")"},
      {R"({"subs":[1],"subs":[2,3]})", "subs", "[2,3]"},
      {R"({"s\u0075bs":[5]})", "subs", "[5]"},
      {R"({"subsx":[1],"xsubs":[2]})", "subs", std::nullopt},
      {R"({"nested":{"subs":[1]}})", "subs", std::nullopt},
      {R"({"subs":[1])", "subs", std::nullopt},
      {R"([{"subs":[1]}])", "subs", std::nullopt},
      {"\xEF\xBB\xBF{\"subs\":[1]}", "subs", "[1]"},
      {R"({"subs":-1.5e3})", "subs", "-1.5e3"},
  };
  // Blanks inside the value and the spelling -1.5e3 must come back unchanged, which reading into a
  // JSON value and dumping it would not keep.
  for (const Case& c : cases) EXPECT_EQ(rawMember(c.text, c.key), c.want) << c.text;
}

TEST(WebApiAnswer, StorableSubsIsANonEmptyList) {
  // The elements themselves are not examined, so "[ 1 ]" passes. An empty list with blanks or a
  // line break inside is still empty, and an unclosed list is refused.
  for (const char* raw : {"[{}]", "[ 1 ]", R"([{"sub_id":"a"}])"}) EXPECT_TRUE(storableSubs(raw)) << raw;
  for (const char* raw : {"", "[]", "[ ]", "[\n]", "null", "{}", "0", "\"abc\"", "[1", "{\"a\":1}"})
    EXPECT_FALSE(storableSubs(raw)) << raw;
}

}  // namespace
}  // namespace orb
