#include <gtest/gtest.h>

#include "engine/result.h"

namespace orb {
namespace {

ConnectResult up(bool already, const std::string& warn) {
  ConnectResult r;
  r.ok = true;
  r.already = already;
  r.server = "🇩🇪 Германия — Reality";
  r.exit = "203.0.113.7";
  r.idx = 2;
  r.warn = warn;
  return r;
}

// The page and the tests of the page read these texts as they are.
TEST(ConnectResultJSON, EveryFormKeepsItsKeysAndTheirOrder) {
  ConnectResult conflict = errorResult("Мешает программа: X. Отключите её и попробуйте снова.");
  conflict.conflict = "X";
  ConnectResult noConflict = errorResult("не подключилось (см. логи)");
  noConflict.conflict = "";
  ConnectResult warned = up(false, "прокси");
  ConnectResult browse = up(false, "");
  browse.browsewarn = true;
  struct Case {
    ConnectResult r;
    std::string want;
  } cases[] = {
      {cancelledResult(), R"({"cancelled":true,"ok":false})"},
      {offResult(true), R"({"off":true,"ok":true})"},
      {offResult(false), R"({"off":true,"ok":false})"},
      {errorResult("выбери сервер"), R"({"err":"выбери сервер","ok":false})"},
      {conflict, R"({"conflict":"X","err":"Мешает программа: X. Отключите её и попробуйте снова.","ok":false})"},
      {noConflict, R"x({"conflict":"","err":"не подключилось (см. логи)","ok":false})x"},
      {up(false, ""), R"({"exit":"203.0.113.7","idx":2,"ok":true,"server":"🇩🇪 Германия — Reality"})"},
      {up(true, ""), R"({"already":true,"exit":"203.0.113.7","idx":2,"ok":true,"server":"🇩🇪 Германия — Reality"})"},
      {warned, R"({"exit":"203.0.113.7","idx":2,"ok":true,"server":"🇩🇪 Германия — Reality","warn":"прокси"})"},
      {browse, R"({"browsewarn":true,"exit":"203.0.113.7","idx":2,"ok":true,"server":"🇩🇪 Германия — Reality"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectResultJSON(c.r), c.want);
}

}  // namespace
}  // namespace orb
