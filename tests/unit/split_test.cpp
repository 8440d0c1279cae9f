// Split settings: the stored form, defaults, and list cleaning.
#include <gtest/gtest.h>

#include "apps/split.h"
#include "cc_fixtures.h"

namespace orb {
namespace {

using namespace cctest;

// Takes the split settings through save and read and compares the exact JSON, so the key order and
// null for an empty list are part of what is checked. goSplitSave cleans its input and writes
// split.json; goSplitGet reads that file back as text and loadSplit as a struct. cleanExeList is
// also called directly with the suffix as an argument, so both naming conventions are tested on
// one system.
TEST(Split, NoFileGivesDefaults) {
  ScratchAppDir dir;
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":null,"except":null})");
}

TEST(Split, SaveNormalisesModeAndLists) {
  ScratchAppDir dir;
  // An unknown mode is not refused: the save answers ok and stores all in its place.
  EXPECT_EQ(goSplitSave("bogus", {"a"}, {}), "ok");
  // Program names of this system are stored as they are: no ".exe" is made up.
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":["a"],"except":null})");
  // Names are trimmed before duplicates are compared without regard to case, so Telegram-Desktop
  // falls to the first entry and the blank ones go. Three of the six names stay, in their order
  // and with their own spelling.
  EXPECT_EQ(goSplitSave("except", {"x.exe"}, {"  telegram-desktop ", "Telegram-Desktop", "", "  ", "GAME.EXE", "tool.bat"}),
            "ok");
  auto text = readFile(dir.path("split.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"mode":"except","apps":["x.exe"],"except":["telegram-desktop","GAME.EXE","tool.bat"]})");
  splitCfg c = loadSplit();
  EXPECT_EQ(c.Mode, "except");
  EXPECT_EQ(c.Apps, std::vector<std::string>{"x.exe"});
  EXPECT_EQ(c.Except, (std::vector<std::string>{"telegram-desktop", "GAME.EXE", "tool.bat"}));
}

TEST(Split, CleanExeList) {
  struct Case {
    std::string suffix;
    std::vector<std::string> in, want;
  };
  // With .exe the ending is added before duplicates are compared: Discord becomes Discord.exe, so
  // discord.exe is dropped. With an empty suffix those two stay different names.
  const Case cases[] = {
      {".exe", {}, {}},
      {".exe", {"  Discord  ", "discord.exe", "", "APP.EXE"}, {"Discord.exe", "APP.EXE"}},
      {".exe", {"game.bin", "GAME.BIN", "run.sh"}, {"game.bin", "run.sh"}},
      {".exe", {"\tname\n"}, {"name.exe"}},
      // Linux program names have no ending: they stay exactly as given.
      {"", {"  firefox-esr ", "Firefox-ESR", "telegram-desktop", "discord.exe", "Discord"},
       {"firefox-esr", "telegram-desktop", "discord.exe", "Discord"}},
      {"", {"\tcurl\n", "code-oss", "steam"}, {"curl", "code-oss", "steam"}},
      // Names no file can have are dropped; quotes and spaces are kept for the builders to escape.
      {"", {"a/b", "/usr/bin/x", "line\nbreak", "bell\a", "del\x7f", "say \"hi\"", "two words"},
       {"say \"hi\"", "two words"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanExeList(c.in, c.suffix), c.want) << c.suffix << " " << c.in.size();
}

TEST(Split, ManyHostileNamesStoredSafely) {
  ScratchAppDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 10000; i++) names.push_back("p\"" + std::to_string(i) + "'<x>\\");
  names.push_back("p\"0'<X>\\");  // a case-only duplicate of the first
  ASSERT_EQ(goSplitSave("apps", names, {}), "ok");
  splitCfg c = loadSplit();
  // 10001 names go in and 10000 come out, because the one with <X> folds onto number 0.
  ASSERT_EQ(c.Apps.size(), 10000u);
  EXPECT_EQ(c.Apps.front(), "p\"0'<x>\\");
  EXPECT_EQ(c.Apps.back(), "p\"9999'<x>\\");
}

TEST(Split, ReadingToleratesOddFiles) {
  ScratchAppDir dir;
  struct Case {
    std::string file;
    std::string want;
  };
  // Unlike the save, the read keeps an unknown mode such as weird; just an empty one becomes all.
  // Text that is not a JSON object gives the defaults.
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

// Both lists are stored whatever the mode, so choosing all loses neither.
TEST(Split, EachModeKeepsItsList) {
  ScratchAppDir dir;
  goSplitSave("apps", {"a.exe"}, {"b.exe"});
  goSplitSave("all", {"a.exe"}, {"b.exe"});
  EXPECT_EQ(goSplitGet(), R"({"mode":"all","apps":["a.exe"],"except":["b.exe"]})");
}

}  // namespace
}  // namespace orb
