// Page calls: argument conversion, answering, the binding table, results and pushes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/bridge.h"
#include "app/host.h"
#include "base/log.h"
#include "base/openurl.h"
#include "base/push.h"
#include "system/roblox.h"
#include "testutil.h"

namespace orb {
namespace {

using nlohmann::json;

// A null and a missing argument both become empty text, and a number with no fraction loses its
// point: 1.0 gives "1" but 1.5 stays "1.5". Objects and arrays have no text form and throw.
TEST(BridgeArgs, TextFromPageValues) {
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"(["on"])", "on"},   {R"([true])", "true"}, {R"([false])", "false"}, {R"([1])", "1"},
      {R"([0])", "0"},       {R"([-7])", "-7"},     {R"([1.0])", "1"},       {R"([1.5])", "1.5"},
      {R"([null])", ""},     {R"([])", ""},         {R"([""])", ""},         {R"(["</script>"])", "</script>"},
  };
  for (const Case& c : cases) EXPECT_EQ(argText(json::parse(c.args), 0), c.want) << c.args;
  EXPECT_THROW(argText(json::parse(R"([{"a":1}])"), 0), BadArgument);
  EXPECT_THROW(argText(json::parse(R"([[1]])"), 0), BadArgument);
}

// Text is accepted when the whole of it is a number, so "12" gives 12 while "1x" throws. Null or a
// missing argument counts as 0, but empty text is an error.
TEST(BridgeArgs, WholeNumbers) {
  struct Case {
    const char* args;
    int64_t want;
  } cases[] = {
      {R"([7])", 7},   {R"([-2])", -2},   {R"([3.0])", 3},  {R"(["12"])", 12},
      {R"(["-4"])", -4}, {R"([true])", 1}, {R"([null])", 0}, {R"([])", 0},
      {R"([9007199254740991])", 9007199254740991},
  };
  for (const Case& c : cases) EXPECT_EQ(argInt(json::parse(c.args), 0), c.want) << c.args;
  // The two huge values do not fit a signed 64-bit integer, one as text and one as a JSON number.
  // They must be refused, because wrapping 18446744073709551615 would quietly give -1.
  for (const char* bad : {R"([1.5])", R"(["x"])", R"(["1x"])", R"([""])", R"(["-"])", R"(["99999999999999999999"])",
                          R"([18446744073709551615])", R"([{}])", R"([[]])"})
    EXPECT_THROW(argInt(json::parse(bad), 0), BadArgument) << bad;
}

// Numbers are true when not zero, so 0.5 counts. Of the texts tried, "1" and "true" are true,
// while "yes" is false without an error; an object throws.
TEST(BridgeArgs, TruthValues) {
  struct Case {
    const char* args;
    bool want;
  } cases[] = {
      {R"([true])", true}, {R"([false])", false}, {R"([1])", true},     {R"([0])", false},
      {R"(["1"])", true},  {R"(["true"])", true}, {R"(["0"])", false},  {R"(["yes"])", false},
      {R"([null])", false}, {R"([])", false},     {R"([0.5])", true},
  };
  for (const Case& c : cases) EXPECT_EQ(argBool(json::parse(c.args), 0), c.want) << c.args;
  EXPECT_THROW(argBool(json::parse(R"([{}])"), 0), BadArgument);
}

// Elements are converted as argText would do it, so 1 becomes "1" and an object inside the list
// throws. Null or nothing gives an empty list, but a bare text is refused and not wrapped into a
// list of one.
TEST(BridgeArgs, ListsOfTexts) {
  EXPECT_EQ(argList(json::parse(R"([["a.exe",1,true]])"), 0), (std::vector<std::string>{"a.exe", "1", "true"}));
  EXPECT_TRUE(argList(json::parse(R"([null])"), 0).empty());
  EXPECT_TRUE(argList(json::parse(R"([])"), 0).empty());
  EXPECT_THROW(argList(json::parse(R"(["a.exe"])"), 0), BadArgument);
  EXPECT_THROW(argList(json::parse(R"([[{}]])"), 0), BadArgument);
}

// Holds what echo3 last received. It lives at file scope because a plain function has no captures
// to record into.
std::string seen;
// The answer is the same for any input, so the converted arguments show up only in seen, as
// "text|number|list length".
std::string echo3(const std::string& s, int64_t n, const std::vector<std::string>& l) {
  seen = s + "|" + std::to_string(n) + "|" + std::to_string(l.size());
  return "done";
}
// The text of the exception is what the page should get as the answer.
std::string throwsInside() { throw std::runtime_error("inside"); }

// A refused call still reports the binding's name when the message has one; a malformed call
// leaves it empty. Argument numbers in errors count from 1 after the name, so "five", at index 1,
// is reported as argument 2.
TEST(BridgeCall, AnswersAndRefusals) {
  // The bindings outlive a single test, so the table is emptied here and again at the end to keep
  // tests independent of their order.
  clearBindings();
  addBinding("goEcho", bindFn(echo3));
  addBinding("goThrow", bindFn(throwsInside));
  struct Case {
    const char* message;
    bool ok;
    std::string name, answer;
  } cases[] = {
      {R"(["goEcho","x",5,["a","b"]])", true, "goEcho", "done"},
      {R"(["goEcho"])", true, "goEcho", "done"},                      // missing arguments are empty
      {R"(["goEcho","x",5,[],"extra"])", true, "goEcho", "done"},     // extra ones are ignored
      {R"(["goEcho","x","five"])", false, "goEcho", "argument 2: whole number expected"},
      {R"(["goNope"])", false, "goNope", "unknown binding"},
      {R"(["goThrow"])", false, "goThrow", "inside"},
      {R"({"goEcho":1})", false, "", "malformed call"},
      {R"([])", false, "", "malformed call"},
      {R"([5])", false, "", "malformed call"},
      {"not json", false, "", "malformed call"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a value left by the previous row cannot satisfy this one.
    std::string name, answer;
    EXPECT_EQ(answerCall(c.message, name, answer), c.ok) << c.message;
    EXPECT_EQ(name, c.name) << c.message;
    EXPECT_EQ(answer, c.answer) << c.message;
  }
  // The rows above see just the fixed "done". This call checks that non-ASCII text, a negative
  // number and a list reach the function intact.
  std::string name, answer;
  answerCall(R"(["goEcho","é",-3,["a"]])", name, answer);
  EXPECT_EQ(seen, "é|-3|1");
  clearBindings();
}

// Pins the size and several positions, so adding or moving a binding means updating the numbers
// here, including the range of the last four.
TEST(BindingTable, SixtyNamesInOrderWindowCommandsLast) {
  const auto& t = bindingTable();
  // Stops the test on a wrong size, because the fixed indexes below would read past the end of a
  // shorter table.
  ASSERT_EQ(t.size(), 60u);
  std::set<std::string> unique;
  // The set drops repeats, so 60 entries left in it prove that no name occurs twice.
  for (const auto& s : t) unique.insert(s.name);
  EXPECT_EQ(unique.size(), 60u);
  EXPECT_STREQ(t[0].name, "goServers");
  EXPECT_STREQ(t[9].name, "goConnect");
  EXPECT_STREQ(t[27].name, "goThemeState");
  EXPECT_STREQ(t[55].name, "goJsError");
  std::vector<std::string> last;
  for (size_t i = 56; i < 60; i++) last.push_back(t[i].name);
  EXPECT_EQ(last, (std::vector<std::string>{"goMin", "goMax", "goClose", "goDrag"}));
}

TEST(BindingTable, RegistersOnlyBuiltOnesInOrder) {
  std::vector<std::string> got;
  Host h;
  // Records the names in the order they are bound and ignores the bindings themselves.
  h.bind = [&got](const std::string& name, Binding) { got.push_back(name); };
  registerBindings(h);
  // Both sides come from the program, so a name missing from both would pass this comparison. The
  // list that follows names bindings that must be present.
  EXPECT_EQ(got, builtBindingNames());
  for (const char* n : {"goGetSub", "goSetSub", "goThemeState", "goSetFrag", "goBeta", "goBetaState", "goJsError",
                        "goOpenURL", "goMin", "goMax", "goClose", "goDrag"})
    EXPECT_NE(std::find(got.begin(), got.end(), n), got.end()) << n;
}

// Members of extra replace those of the result: req 1 merged with req 7 gives 7. A result that is
// null, an array or not JSON is replaced by the fixed failure, and extra is still added to it.
TEST(MergeResult, Cases) {
  struct Case {
    const char* result;
    // With nlohmann::json a braced list of pairs that each start with a text becomes an object, so
    // {{"req", 5}} means {"req":5}.
    json extra;
    json want;
  } cases[] = {
      {"null", {{"req", 5}}, {{"ok", false}, {"err", "внутренняя ошибка ответа"}, {"req", 5}}},
      {R"({"ok":true,"req":1})", {{"req", 7}}, {{"ok", true}, {"req", 7}}},
      {"not json", json::object(), {{"ok", false}, {"err", "внутренняя ошибка ответа"}}},
      {"[1,2]", {{"st", nullptr}}, {{"ok", false}, {"err", "внутренняя ошибка ответа"}, {"st", nullptr}}},
      {R"({"ok":false,"err":"x"})", {{"req", 2}, {"st", {{"on", false}}}},
       {{"ok", false}, {"err", "x"}, {"req", 2}, {"st", {{"on", false}}}}},
  };
  // Comparing parsed values ignores the order of keys; the text comparisons below check the
  // written form.
  for (const Case& c : cases) EXPECT_EQ(json::parse(mergeResult(c.result, c.extra)), c.want) << c.result;
  // Written with the keys in ascending order.
  EXPECT_EQ(mergeResult(R"({"req":1,"ok":true})", {{"err", ""}}), R"({"err":"","ok":true,"req":1})");
  // A value that cannot be encoded gives the fixed answer.
  EXPECT_EQ(mergeResult("{}", {{"bad", std::string("\xff")}}), R"({"ok":false,"err":"внутренняя ошибка ответа"})");
}

// A push without an active host is lost, not queued: obConnRes and after() never arrive, and
// first() is the first entry. The line from logLine travels the same way and keeps its place
// between the two pushes.
TEST(Push, DroppedWithoutViewOrderedWithOne) {
  test::TempAppDir dir;
  std::vector<std::string> pushed;
  push("obConnRes({})");  // no view yet
  Host h;
  h.eval = [&pushed](const std::string& s) { pushed.push_back(s); };
  setActiveHost(&h);
  push("first()");
  logLine("a \"quoted\" </script> line");
  push("third()");
  // The host is a local object whose eval refers to pushed, so it must be unset before the test
  // ends. It also sets up the check that after() is dropped.
  setActiveHost(nullptr);
  push("after()");
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[0], "first()");
  EXPECT_EQ(pushed[2], "third()");
  // The log line arrives as one string literal the page can evaluate as it is.
  ASSERT_TRUE(pushed[1].starts_with("obLog(\"") && pushed[1].ends_with("\")"));
  // Cuts the 6 characters of obLog( and the closing bracket, 7 in total, and leaves the literal
  // with its quotes: obLog("x") has 10 characters, and 3 from position 6 are "x" in quotes.
  std::string lit = pushed[1].substr(6, pushed[1].size() - 7);
  // A "</" inside a script element could end it early, so the slash has to be escaped. The parse
  // below shows that the escape still decodes to the original text; it compares just the end,
  // leaving room for what logLine puts in front.
  EXPECT_EQ(lit.find("</"), std::string::npos);
  EXPECT_TRUE(json::parse(lit).get<std::string>().ends_with("a \"quoted\" </script> line"));
}

TEST(Push, RobloxWarningOnlyWithAHost) {
  std::vector<std::string> pushed;
  auto record = [&pushed](const std::string& s) { pushed.push_back(s); };
  // A push sink without a host, as the world tests install one: no warning.
  setPushSink(record);
  robloxWarn("a");
  setPushSink(nullptr);
  EXPECT_TRUE(pushed.empty());

  int presented = 0;
  Host h;
  h.eval = record;
  h.dispatch = [](std::function<void()> fn) { fn(); };
  h.present = [&presented] { ++presented; };
  setActiveHost(&h);
  robloxWarn("b");
  h.present = nullptr;  // the console has no window; the page still hears of it
  robloxWarn("c");
  setActiveHost(nullptr);
  robloxWarn("d");
  EXPECT_EQ(presented, 1);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_NE(pushed[0].find("robloxBlocked(\"b\")"), std::string::npos) << pushed[0];
  EXPECT_NE(pushed[1].find("robloxBlocked(\"c\")"), std::string::npos) << pushed[1];
}

TEST(OpenURL, OnlyWebAddresses) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"https://orbelline.example/cabinet.html", true}, {"http://x.example", true}, {"HTTPS://X.example/a?b#c", true},
      {"https://", false}, {"https:///etc/passwd", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false}, {"ftp://x.example", false}, {"https://x.example/a b", false},
      {"https://x.example/\n--x", false}, {"-https://x.example", false}, {"", false}, {"x-scheme://a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(openableURL(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace orb
