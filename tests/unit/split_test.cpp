// Split settings: the stored form, defaults, and list cleaning.
#include <gtest/gtest.h>

#include "apps/split.h"
#include "cc_fixtures.h"

namespace orb {
namespace {

using namespace cctest;

TEST(Split, NoFileGivesDefaults) {
  ScratchAppDir dir;
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":null,"except":null})");
}

TEST(Split, SaveNormalisesModeAndLists) {
  ScratchAppDir dir;
  EXPECT_EQ(goSplitSave("bogus", {"a"}, {}), "ok");
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":["a.exe"],"except":null})");
  EXPECT_EQ(goSplitSave("except", {"x.exe"}, {"  Telegram ", "telegram.exe", "", "  ", "GAME.EXE", "tool.bat"}), "ok");
  auto text = readFile(dir.path("split.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"mode":"except","apps":["x.exe"],"except":["Telegram.exe","GAME.EXE","tool.bat"]})");
  splitCfg c = loadSplit();
  EXPECT_EQ(c.Mode, "except");
  EXPECT_EQ(c.Apps, std::vector<std::string>{"x.exe"});
  EXPECT_EQ(c.Except, (std::vector<std::string>{"Telegram.exe", "GAME.EXE", "tool.bat"}));
}

TEST(Split, CleanExeList) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"  Discord  ", "discord.exe", "", "APP.EXE"}, {"Discord.exe", "APP.EXE"}},
      {{"game.bin", "GAME.BIN", "run.sh"}, {"game.bin", "run.sh"}},
      {{"\tname\n"}, {"name.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanExeList(c.in), c.want);
}

TEST(Split, ReadingToleratesOddFiles) {
  ScratchAppDir dir;
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {R"({"mode":"","apps":["a.exe"]})", R"({"mode":"all","apps":["a.exe"],"except":null})"},
      {R"({"mode":"weird","extra":1})", R"({"mode":"weird","apps":null,"except":null})"},
      {R"({"mode":"apps","apps":null,"except":[]})", R"({"mode":"apps","apps":null,"except":null})"},
      {"not json", R"({"mode":"all","apps":null,"except":null})"},
      {R"(["apps"])", R"({"mode":"all","apps":null,"except":null})"},
      {R"({"mode":"apps","apps":["<b>&"]})", R"({"mode":"apps","apps":["\u003cb\u003e\u0026"],"except":null})"},
  };
  for (const Case& c : cases) {
    writeFileWhole(dir.path("split.json"), c.file, 0644);
    EXPECT_EQ(goSplitGet(), c.want) << c.file;
  }
}

TEST(Split, EachModeKeepsItsList) {
  ScratchAppDir dir;
  goSplitSave("apps", {"a.exe"}, {"b.exe"});
  goSplitSave("all", {"a.exe"}, {"b.exe"});
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":["a.exe"],"except":["b.exe"]})");
}

}  // namespace
}  // namespace orb
