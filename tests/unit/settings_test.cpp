#include <gtest/gtest.h>

#include <functional>

#include "base/settings.h"
#include "os/fs.h"
#include "testutil.h"

namespace orb {
namespace {

// Content of the file (nullopt: absent) → what the reader answers.
struct FlagCase {
  const char* file;
  std::optional<std::string> content;
  // Takes no argument: the reader finds its file through the application directory that is current
  // when it is called.
  std::function<std::string()> read;
  std::string want;
};

// Absent and empty are different inputs. For killvpn.txt and zpause.txt a missing file means off
// but an empty one means on, while frag.txt gives "1" in both cases.
TEST(Settings, FlagFileReadingRules) {
  // Turns a boolean reader's answer into text, so that boolean and string readers fit the same
  // table.
  auto b = [](bool v) { return std::string(v ? "on" : "off"); };
  // Content is trimmed before it is judged, but each reader has its own idea of a valid value. For
  // frag.txt " 0 " gives "0" while "false" still gives "1". For killswitch.txt "true" is returned
  // as written, yet only "1" counts as switched on.
  std::vector<FlagCase> cases = {
      // first start: no files at all
      {"theme.txt", std::nullopt, goThemeState, "amber"},
      {"perf.txt", std::nullopt, goPerfState, "0"},
      {"maptab.txt", std::nullopt, goMapTabState, "1"},
      {"frag.txt", std::nullopt, goFragState, "1"},
      {"autoswitch.txt", std::nullopt, goAutoSwitchState, "1"},
      {"geo.txt", std::nullopt, [&] { return b(geoEnabled()); }, "on"},
      {"beta.txt", std::nullopt, betaChoice, ""},
      {"killswitch.txt", std::nullopt, killSwitchSetting, ""},
      {"killvpn.txt", std::nullopt, [&] { return b(killVPNEnabled()); }, "off"},
      {"zpause.txt", std::nullopt, [&] { return b(zapretPauseEnabled()); }, "off"},
      {"robloxguard.txt", std::nullopt, [&] { return b(robloxGuardEnabled()); }, "off"},
      {"discord.txt", std::nullopt, [&] { return b(discordEnabled()); }, "off"},
      // empty files
      {"frag.txt", "", goFragState, "1"},
      {"autoswitch.txt", "", goAutoSwitchState, "1"},
      {"geo.txt", "", [&] { return b(geoEnabled()); }, "on"},
      {"killvpn.txt", "", [&] { return b(killVPNEnabled()); }, "on"},
      {"zpause.txt", "", [&] { return b(zapretPauseEnabled()); }, "on"},
      {"robloxguard.txt", "", [&] { return b(robloxGuardEnabled()); }, "off"},
      {"discord.txt", "", [&] { return b(discordEnabled()); }, "off"},
      {"perf.txt", "", goPerfState, "0"},
      {"maptab.txt", "", goMapTabState, "1"},
      {"theme.txt", "  \n", goThemeState, "amber"},
      // content, trimmed
      {"theme.txt", " green\r\n", goThemeState, "green"},
      {"maptab.txt", "0\n", goMapTabState, "0"},
      {"frag.txt", " 0 ", goFragState, "0"},
      {"frag.txt", "false", goFragState, "1"},
      {"killswitch.txt", "true", killSwitchSetting, "true"},
      {"killswitch.txt", "true", [&] { return b(killSwitchSettingOn()); }, "off"},
      {"killswitch.txt", "1\n", [&] { return b(killSwitchSettingOn()); }, "on"},
      {"beta.txt", "1", goBetaState, "1"},
      {"beta.txt", "yes", betaChoice, ""},
      {"beta.txt", "0", betaChoice, "0"},
      {"perf.txt", "true", goPerfState, "0"},
      {"robloxguard.txt", "1", [&] { return b(robloxGuardEnabled()); }, "on"},
      {"killvpn.txt", "0", [&] { return b(killVPNEnabled()); }, "off"},
      // damaged content reads as the default rule says
      {"theme.txt", std::string("\xff\xfe", 2), goThemeState, std::string("\xff\xfe", 2)},
      {"frag.txt", std::string("\0", 1), goFragState, "1"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so a file written by an earlier row cannot make a later
    // "absent" row pass or fail.
    test::TempAppDir app;
    // No value leaves the file missing; an empty string goes through here and creates a file of
    // zero bytes.
    if (c.content) {
      ASSERT_EQ(writeFileWhole(app.path(c.file), *c.content, 0644), "");
    }
    EXPECT_EQ(c.read(), c.want) << c.file << " holding " << (c.content ? "\"" + *c.content + "\"" : "nothing");
  }
}

// Setters store a normalised value rather than the argument. They answer with an empty string even
// when the argument is not recognised, as with "nope", which stores "0".
TEST(Settings, SettersWriteTheirValues) {
  test::TempAppDir app;
  struct SetCase {
    std::function<std::string(const std::string&)> set;
    std::string arg;
    const char* file;
    std::string stored;
  };
  // The two similar switches differ: "false" stores "0" through goSetFrag but "1" through
  // goSetAutoSwitch, which takes only a trimmed "0" as off.
  std::vector<SetCase> cases = {
      {goSetTheme, "  ", "theme.txt", "amber"},
      {goSetTheme, " dark ", "theme.txt", "dark"},
      {goSetPerf, "true", "perf.txt", "1"},
      {goSetPerf, "yes", "perf.txt", "0"},
      {goSetMapTab, "0", "maptab.txt", "0"},
      {goSetFrag, "false", "frag.txt", "0"},
      {goSetFrag, "0", "frag.txt", "0"},
      {goSetFrag, "off", "frag.txt", "1"},
      {goSetAutoSwitch, "false", "autoswitch.txt", "1"},
      {goSetAutoSwitch, " 0 ", "autoswitch.txt", "0"},
      {goBeta, "1", "beta.txt", "1"},
      {goBeta, "nope", "beta.txt", "0"},
  };
  // The rows share one directory, so a later row for the same file also checks that the old
  // content is replaced.
  for (const auto& c : cases) {
    EXPECT_EQ(c.set(c.arg), "");
    EXPECT_EQ(readFile(app.path(c.file)).value_or("<absent>"), c.stored) << c.file << " after \"" << c.arg << "\"";
    EXPECT_EQ(fileMode(app.path(c.file)).value_or(0), 0644u);
  }
}

TEST(Settings, AccountFilesArePrivateAndReadPlainLegacyContent) {
  test::TempAppDir app;
  EXPECT_EQ(goGetSub(), "");
  EXPECT_EQ(goSetSub("  https://example.test/sub/abc \n"), "ok");
  EXPECT_EQ(goGetSub(), "https://example.test/sub/abc");
  EXPECT_EQ(fileMode(app.path("sub.txt")).value_or(0), 0600u);

  // A plain file from an earlier install is read as it is.
  ASSERT_EQ(writeFileWhole(app.path("token.txt"), "tok-123", 0644), "");
  // The token file was just created with mode 0644; the rewrite below must also narrow it to 0600,
  // not merely replace its text.
  EXPECT_EQ(hasTokenText(), "1");
  writeAccountFile("token.txt", "tok-456");
  EXPECT_EQ(readAccountFile("token.txt"), "tok-456");
  EXPECT_EQ(fileMode(app.path("token.txt")).value_or(0), 0600u);
  // Blank content counts as no token, so writing spaces is enough to clear it.
  writeAccountFile("token.txt", "  ");
  EXPECT_EQ(hasTokenText(), "0");

  EXPECT_EQ(subsListText(), "[]");
  // Content that is not a list reads as the empty list, whereas the valid list below comes back
  // unchanged.
  writeAccountFile("subs.json", "x");
  EXPECT_EQ(subsListText(), "[]");
  writeAccountFile("subs.json", "[{\"sub_id\":1}]");
  EXPECT_EQ(subsListText(), "[{\"sub_id\":1}]");
  removeAccountFile("subs.json");
  EXPECT_EQ(subsListText(), "[]");
}

TEST(Settings, UnreadableFileCountsAsAbsent) {
  test::TempAppDir app;
  // A directory where a flag file should be cannot be read as one.
  ASSERT_EQ(makeDirs(app.path("maptab.txt"), 0755), "");
  // An empty killvpn.txt would read as on, so the false expected below shows that an unreadable
  // path is treated as absent and not as empty.
  ASSERT_EQ(makeDirs(app.path("killvpn.txt"), 0755), "");
  EXPECT_EQ(goMapTabState(), "1");
  EXPECT_FALSE(killVPNEnabled());
  // A failed write is not reported and leaves the old value.
  EXPECT_EQ(goSetMapTab("0"), "");
  EXPECT_EQ(goMapTabState(), "1");
}

}  // namespace
}  // namespace orb
