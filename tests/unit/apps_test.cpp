// The split-tunnel program list: desktop entries, their Exec lines, the filters,
// the list's rows and its cache.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "apps/icons.h"
#include "apps/inventory.h"
#include "apps/split.h"
#include "base/process.h"
#include "os/fs.h"
#include "os/linux/desktopentry.h"
#include "os/paths.h"
#include "os/process.h"
#include "testutil.h"
#include "util/textutil.h"

namespace orb {
namespace {

using test::TempAppDir;

// Sets environment variables for one test and gives the old values back.
struct EnvGuard {
  // Holds the values in the order they were replaced; nullopt records that a variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Passing nullopt unsets the variable, which is not the same as setting it to an empty text.
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ~EnvGuard() {
    // Goes backwards so that a variable set twice ends with its first saved value: after A was
    // changed from 1 to 2 to 3, the undo gives 2 and then 1.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

// Writes a file together with its missing folders. A failed ASSERT leaves only this function, so
// the test that called it is marked failed but goes on running.
void put(const std::string& path, const std::string& text, unsigned mode = 0644) {
  ASSERT_EQ(makeDirs(dirName(path), 0755), "");
  ASSERT_EQ(writeFileWhole(path, text, mode, false), "");
}

// Puts the group header and type in front, so a test lists just the keys it is about.
std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\n" + body; }

TEST(DesktopEntry, ExecLines) {
  struct Case {
    std::string fileValue;  // as written in the file, before the value escapes
    std::vector<std::string> argv;
    // program is empty for a Flatpak line, where flatpakId is filled instead. flatpakCommand stays
    // empty unless the line has --command.
    std::string program, flatpakId, flatpakCommand;
  };
  // In the fourth case %U is dropped and the quotes join B=two words into one argument; then env,
  // -u with its value and the two assignments are passed over, which leaves steam. Assignments are
  // skipped without env in front as well, and a shell's -c text is searched for the program it
  // runs. A field code inside a longer argument disappears on its own, so --title=%c becomes
  // --title=, while %% becomes a single percent sign.
  const Case cases[] = {
      {"firefox-esr %u", {"firefox-esr"}, "firefox-esr", "", ""},
      {"\"/opt/My App/bin/my app\" --flag %F", {"/opt/My App/bin/my app", "--flag"}, "/opt/My App/bin/my app", "", ""},
      {"env GDK_BACKEND=x11 /usr/share/code/code --unity-launch %F",
       {"env", "GDK_BACKEND=x11", "/usr/share/code/code", "--unity-launch"}, "/usr/share/code/code", "", ""},
      {"/usr/bin/env -u SESSION_MANAGER A=1 B=\"two words\" steam %U",
       {"/usr/bin/env", "-u", "SESSION_MANAGER", "A=1", "B=two words", "steam"}, "steam", "", ""},
      {"QT_SCALE=1 telegram-desktop -- %u", {"QT_SCALE=1", "telegram-desktop", "--"}, "telegram-desktop", "", ""},
      {"app --title=%c --icon %i 100%%", {"app", "--title=", "--icon", "100%"}, "app", "", ""},
      // \\" in the file is \" after the value escapes: a quote inside a quoted argument.
      {"\"say \\\\\"hi\\\\\" \\\\$HOME\" %f", {"say \"hi\" $HOME"}, "say \"hi\" $HOME", "", ""},
      // Field codes inside quotes are not field codes.
      {"bash\\s-c \"exec gimp-2.10 %f\"", {"bash", "-c", "exec gimp-2.10 %f"}, "gimp-2.10", "", ""},
      {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=telegram-desktop org.telegram.desktop -- %u",
       {"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=telegram-desktop",
        "org.telegram.desktop", "--"},
       "", "org.telegram.desktop", "telegram-desktop"},
      {"flatpak run org.mozilla.firefox @@u %u @@", {"flatpak", "run", "org.mozilla.firefox", "@@u", "@@"}, "",
       "org.mozilla.firefox", ""},
      {"env", {"env"}, "", "", ""},
  };
  for (const Case& c : cases) {
    // Three steps build on each other: parsing undoes the escapes of the file format, splitExec
    // handles quotes and field codes, and execTarget picks the program. That is why \s in the file
    // turns into a blank first and then separates two arguments.
    auto e = parseDesktopEntry(entry("Name=X\nExec=" + c.fileValue + "\n"), "");
    ASSERT_TRUE(e) << c.fileValue;
    auto argv = splitExec(e->exec);
    ASSERT_TRUE(argv) << c.fileValue;
    EXPECT_EQ(*argv, c.argv) << c.fileValue;
    ExecTarget t = execTarget(*argv);
    EXPECT_EQ(t.program, c.program) << c.fileValue;
    EXPECT_EQ(t.flatpakId, c.flatpakId) << c.fileValue;
    EXPECT_EQ(t.flatpakCommand, c.flatpakCommand) << c.fileValue;
  }
  // A quote that is never closed makes the whole line unusable; the part before it is not returned
  // either.
  for (const char* broken : {"\"unterminated", "app \"half"}) EXPECT_FALSE(splitExec(broken)) << broken;
}

TEST(DesktopEntry, GroupsNamesAndDesktops) {
  // There is no name for ru_UA, so the one for ru is used, not the one for ru_RU. The action group
  // at the end has its own Name, Exec and NoDisplay, and none of them may replace the values of
  // the main group.
  auto e = parseDesktopEntry(
      "# comment\n[Desktop Entry]\nName=Files\nName[ru]=Файлы\nName[ru_RU]=Файлы RU\nName[de]=Dateien\n"
      "Exec=nautilus\nIcon=org.gnome.Nautilus\nOnlyShowIn=GNOME;Unity;\nNotShowIn=KDE\n"
      "[Desktop Action new]\nName=New window\nExec=nautilus --new-window\nNoDisplay=true\n",
      "ru_UA.UTF-8");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Файлы");
  EXPECT_EQ(e->exec, "nautilus");
  EXPECT_EQ(e->icon, "org.gnome.Nautilus");
  EXPECT_FALSE(e->noDisplay);
  // The semicolon at the end of the list must not produce an empty third item.
  EXPECT_EQ(e->onlyShowIn, (std::vector<std::string>{"GNOME", "Unity"}));
  // The exact language and country win when present, while the C locale takes the plain Name.
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=A\nName[ru_RU]=Б\n", "ru_RU.UTF-8")->name, "Б");
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=A\nName[ru_RU]=Б\n", "C")->name, "A");

  struct ShowCase {
    std::vector<std::string> desktops;
    bool shown;
  };
  // OnlyShowIn needs one match and ignores case, so "unity" fits Unity, and a session that names
  // no desktop fits nothing. For GNOME together with KDE the exclusion by NotShowIn wins over the
  // match.
  const ShowCase cases[] = {{{"GNOME"}, true}, {{"ubuntu", "unity"}, true}, {{"KDE"}, false}, {{}, false},
                            {{"XFCE"}, false}, {{"GNOME", "KDE"}, false}};
  for (const ShowCase& c : cases) EXPECT_EQ(shownOn(*e, c.desktops), c.shown) << c.desktops.size();

  // Not desktop entries: another group first, no group, text that is not UTF-8.
  for (const char* bad : {"[Other]\nName=x\n[Desktop Entry]\nName=y\n", "Name=x\nExec=y\n",
                          "[Desktop Entry]\nName=\xff\xfe\nExec=y\n"})
    EXPECT_FALSE(parseDesktopEntry(bad, "")) << bad;
}

// A tree of data folders as a session would have: the user's, two system
// ones and a Flatpak installation's exports.
struct EntryTree {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  std::string root = test::makeTempDir();
  std::string home = root + "/home", sys = root + "/sys", sys2 = root + "/sys2",
              flat = root + "/flatpak/exports/share", bin = root + "/bin";
  // The result of the removal is looked at but ignored: a leftover folder is no reason to fail a
  // test.
  ~EntryTree() {
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) {
    }
  }
  // The file name may contain a subfolder, as in kde/nested.desktop, since put makes the folders
  // it needs.
  void app(const std::string& dir, const std::string& file, const std::string& body) {
    put(dir + "/applications/" + file, entry(body));
  }
  // The order of the data folders counts: an entry in home hides one of the same id in sys. The
  // program search path holds nothing but bin, so what is installed on the machine has no
  // influence.
  EntryPlaces places() const { return EntryPlaces{{home, sys, sys2, flat}, {"GNOME"}, {bin}, "ru_RU.UTF-8"}; }
};

TEST(DesktopEntry, InstalledProgramsAsAMenuShowsThem) {
  EntryTree t;
  // Programs on the path: a real binary behind a link, a script behind a link.
  ASSERT_EQ(makeDirs(t.bin, 0755), "");
  ASSERT_EQ(makeDirs(t.root + "/opt", 0755), "");
  ASSERT_EQ(std::system(("cp /bin/true '" + t.root + "/opt/realprog'").c_str()), 0);
  // A link to a real binary is followed, so the expected name is realprog and not linkprog.
  ASSERT_EQ(::symlink((t.root + "/opt/realprog").c_str(), (t.bin + "/linkprog").c_str()), 0);
  put(t.root + "/opt/launcher.sh", "#!/bin/sh\nexec true\n", 0755);
  // A link to a script keeps its own name: the expected row says scripted, not launcher.sh.
  ASSERT_EQ(::symlink((t.root + "/opt/launcher.sh").c_str(), (t.bin + "/scripted").c_str()), 0);

  // The user's copy is marked Hidden. It drops out itself and also keeps the visible entry of the
  // same id in sys from appearing.
  t.app(t.home, "shadowed.desktop", "Name=Shadowed\nExec=shadowed\nHidden=true\n");
  t.app(t.sys, "shadowed.desktop", "Name=Shadowed\nExec=shadowed\n");
  t.app(t.sys, "linked.desktop", "Name=Linked\nExec=linkprog --new %U\nIcon=linked\n");
  t.app(t.sys, "script.desktop", "Name=Scripted\nExec=scripted\n");
  // From here to broken.desktop each entry but gnome-only has a single reason to be left out:
  // NoDisplay, the desktop lists, a TryExec program that is not found, a missing Exec or Name, an
  // unclosed quote.
  t.app(t.sys, "nodisplay.desktop", "Name=Helper\nExec=helper\nNoDisplay=true\n");
  t.app(t.sys, "kde-only.desktop", "Name=Kde\nExec=kdeapp\nOnlyShowIn=KDE;\n");
  t.app(t.sys, "not-gnome.desktop", "Name=NotGnome\nExec=ngapp\nNotShowIn=GNOME;\n");
  t.app(t.sys, "gnome-only.desktop", "Name=GnomeOnly\nExec=gapp\nOnlyShowIn=GNOME;\n");
  t.app(t.sys, "tryexec.desktop", "Name=Missing\nExec=missing\nTryExec=not-installed-anywhere\n");
  t.app(t.sys, "noexec.desktop", "Name=NoExec\n");
  t.app(t.sys, "noname.desktop", "Exec=noname\n");
  t.app(t.sys, "broken.desktop", "Name=Broken\nExec=\"broken\n");
  // The program at this path need not exist. As with gapp and editor, a missing program hides an
  // entry only through TryExec.
  t.app(t.sys, "Upper.desktop", "Name=Upper\nExec=/usr/local/bin/Game\n");
  t.app(t.sys, "lower.desktop", "Name=Lower\nExec=game\n");
  // The name is chosen for ru because ru_RU has none of its own, and the program is found behind
  // env and its assignment.
  t.app(t.sys, "ru.desktop", "Name=Editor\nName[ru]=Редактор\nExec=env LANG=C editor %f\n");
  t.app(t.sys, "kde/nested.desktop", "Name=Nested\nExec=nested\n");
  t.app(t.sys2, "kde-nested.desktop", "Name=Nested twice\nExec=nested2\n");
  // This file and the three after it fail on the type, a size over 1 MiB, text that is not UTF-8,
  // and the file extension. The big one begins with a valid entry, so nothing but its size rules
  // it out.
  put(t.sys + "/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://x\n");
  put(t.sys + "/applications/big.desktop", entry("Name=Big\nExec=big\n") + std::string(1 << 20, '#'));
  put(t.sys + "/applications/latin1.desktop", entry("Name=Caf\xe9\nExec=cafe\n"));
  put(t.sys + "/applications/readme.txt", entry("Name=Text\nExec=text\n"));
  t.app(t.flat, "org.telegram.desktop.desktop",
        "Name=Telegram\nExec=/usr/bin/flatpak run --branch=stable --command=telegram-desktop org.telegram.desktop -- %u\n"
        "Icon=org.telegram.desktop\n");
  // Without --command in the line the program name has to come from the installation's metadata
  // file. It lies at app/<id>/current/active beside the exports folder and gives gimp-2.10.
  t.app(t.flat, "org.gimp.GIMP.desktop", "Name=GIMP\nExec=/usr/bin/flatpak run org.gimp.GIMP %U\n");
  put(t.root + "/flatpak/app/org.gimp.GIMP/current/active/metadata",
      "[Application]\nname=org.gimp.GIMP\nruntime=org.gnome.Platform/x86_64/45\ncommand=gimp-2.10\n");
  // Has neither --command nor a metadata file, so no program name can be found and the entry is
  // left out.
  t.app(t.flat, "org.unknown.App.desktop", "Name=Unknown\nExec=flatpak run org.unknown.App\n");

  std::vector<std::string> got;
  // Joining the three fields lets one comparison cover whole rows. Sorting goes by bytes, which
  // puts "Game" before the names in lower case.
  for (const InstalledApp& a : scanDesktopEntries(t.places())) got.push_back(a.exe + "|" + a.name + "|" + a.icon);
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {
      "Game|Upper|",  // the first of two names differing only in case
      "editor|Редактор|",
      "gapp|GnomeOnly|",
      "gimp-2.10|GIMP|",
      "nested|Nested|",  // kde/nested.desktop is the id kde-nested.desktop: the later one is hidden
      "realprog|Linked|linked",
      "scripted|Scripted|",
      "telegram-desktop|Telegram|org.telegram.desktop",
  };
  EXPECT_EQ(got, want);
}

TEST(Apps, Filters) {
  struct Case {
    std::string name;
    bool bad;
  };
  // The match is neither a plain substring nor a prefix test for every name: "xray" and "xray.exe"
  // are filtered but "xrays" is not. The last row takes the name of the running test binary, so
  // the program's own name is filtered whatever it happens to be.
  const Case cases[] = {
      {"firefox-esr", false}, {"telegram-desktop", false}, {"steam", false}, {"code", false},
      {"openvpn", true}, {"openvpn3-admin", true}, {"nekoray", true}, {"mullvad-gui", true},
      {"protonvpn-app", true}, {"wg", true}, {"wg-quick", true}, {"sing-box", true}, {"hysteria", true},
      {"xray", true}, {"xray.exe", true}, {"warp-svc", true}, {"warp-cli", false}, {"hola", true},
      {"radmin vpn", true}, {"orbelline", true}, {"unins000.exe", true}, {"gnome-software-updater", true},
      {"chrome_crashpad_handler", true}, {"tailscale-systray", true}, {"xrays", false},
      {toLower(selfExeName()), true},
  };
  for (const Case& c : cases) EXPECT_EQ(badExe(c.name), c.bad) << c.name;
  // KB followed by digits counts as an update, "kb tool" does not, and the word Update alone is
  // not enough, as "Update Manager" shows.
  for (const char* n : {"KB5031356", "Security Update for X", "Microsoft Visual C++ 2019", "Some Hotfix"})
    EXPECT_TRUE(isUpdateName(n)) << n;
  for (const char* n : {"kb tool", "Firefox", "Update Manager"}) EXPECT_FALSE(isUpdateName(n)) << n;
}

// A running program of a name of our own (the test binary is this client, so excluded).
struct Sleeper {
  // The program is a copy in a folder of its own, because the running list goes by the name of the
  // executable.
  std::string dir = test::makeTempDir();
  std::string name = "apps-test-sleeper";
  Process proc;
  // ADD_FAILURE is used since googletest's ASSERT macros return from the function and cannot be
  // used in a constructor. The wait ends after 500 rounds of 10 ms, about five seconds, so a
  // program that fails to start does not hang the test.
  Sleeper() {
    std::string path = dir + "/" + name;
    if (std::system(("cp /bin/sleep '" + path + "'").c_str()) != 0) ADD_FAILURE() << "copy";
    proc = startProcess(StartSpec{path, {"60"}, "", nullptr}).proc;
    // Until the exec is done the image is still ours.
    for (int i = 0; i < 500 && !runningSet().count(name); i++) ::usleep(10000);
  }
  // The process is ended and waited for before its folder is removed.
  ~Sleeper() {
    procTerminate(proc);
    procWait(proc, std::chrono::seconds(5));
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
  }
  uint64_t id() const { return procId(proc); }
};

TEST(Apps, ListRows) {
  TempAppDir dir;
  Sleeper sleeper;
  ASSERT_TRUE(runningSet().count(sleeper.name));
  const std::string self = selfExeName();
  // Both saved lists feed the rows. "Firefox-ESR" has to merge with the installed firefox-esr
  // despite the case, while the other names have no installed match and get rows of their own.
  saveSplit("apps", {"stored-only", "Firefox-ESR", "curl-in"}, {"direct-one"});
  AppSources src;
  // Several entries must vanish: a filtered program name, an empty one, a second firefox-esr in
  // capitals and the test binary itself. steam passes the name filter above, so here it is the
  // title "KB Steam" that removes it.
  src.installed = [&] {
    return std::vector<InstalledApp>{
        {"firefox-esr", "Firefox ESR", "firefox-esr"}, {"openvpn", "OpenVPN", ""}, {"steam", "KB Steam", ""},
        {"zeal", "zeal", "broken-icon"},          {sleeper.name, "Sleeper", ""}, {"", "Empty", ""},
        {"FIREFOX-ESR", "Firefox again", ""},      {self, "This client", ""},
    };
  };
  // The test's own process id is included on purpose: having a window must not bring this client
  // into the list.
  src.windowPids = [&] { return std::set<uint64_t>{sleeper.id(), uint64_t(::getpid())}; };
  // zeal has an icon name that yields nothing; its row stays, with an empty icon.
  src.icon = [](const std::string& icon) { return icon == "firefox-esr" ? "data:image/png;base64,AAAA" : ""; };
  auto rows = nlohmann::json::parse(enumAppsJSON(src));
  std::vector<std::string> got;
  for (const auto& r : rows) {
    // Exactly four members per row: program, display name, icon and the running mark.
    ASSERT_EQ(r.size(), 4u);
    got.push_back(r["n"].get<std::string>() + "|" + r["d"].get<std::string>() + "|" + r["ic"].get<std::string>() +
                  "|" + (r["r"].get<bool>() ? "r" : "-"));
  }
  // Sorted by display name without case; the installed and running program once, marked running.
  const std::vector<std::string> want = {
      "curl-in|curl-in||-",  "direct-one|direct-one||-",
      "firefox-esr|Firefox ESR|data:image/png;base64,AAAA|-", sleeper.name + "|Sleeper||r",
      "stored-only|stored-only||-", "zeal|zeal||-",
  };
  EXPECT_EQ(got, want);
  // A running program with a window appears on its own; this client never does.
  std::vector<appEntry> running = runningApps(src);
  // One row out of two process ids, as the test binary is filtered out.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].N, sleeper.name);
  // For a program known only from its process the program name doubles as the display name.
  EXPECT_EQ(running[0].D, sleeper.name);
  EXPECT_TRUE(running[0].R);
  src.installed = [] { return std::vector<InstalledApp>{}; };
  // Compared as text and not parsed, which also pins the order of the members.
  EXPECT_NE(enumAppsJSON(src).find(R"({"n":"apps-test-sleeper","d":"apps-test-sleeper","ic":"","r":true})"),
            std::string::npos);
  // The sleeper is still running here; without a window it is not offered.
  src.windowPids = [] { return std::set<uint64_t>{}; };
  EXPECT_TRUE(runningApps(src).empty());
  // The fallback takes the "apps" list alone, in its saved order and spelling, so direct-one is
  // missing.
  EXPECT_EQ(appsJSON(savedAppsFallback()),
            R"([{"n":"stored-only","d":"stored-only","ic":"","r":false},{"n":"Firefox-ESR","d":"Firefox-ESR","ic":"","r":false},{"n":"curl-in","d":"curl-in","ic":"","r":false}])");
  // A source that fails gives the stored names.
  src.installed = []() -> std::vector<InstalledApp> { throw std::runtime_error("x"); };
  // The exception must not leave enumAppsJSON.
  EXPECT_EQ(enumAppsJSON(src), appsJSON(savedAppsFallback()));
}

TEST(Apps, HostileNamesStayValidJSON) {
  // The byte \xff is not valid UTF-8, and the JSON library's dump throws on such text by default,
  // so the writer has to deal with it for the parse below to succeed.
  std::vector<appEntry> rows = {{"a\"b", "<script>\n", "", false}, {"\xff", "x\\y", "", true}};
  auto j = nlohmann::json::parse(appsJSON(rows));
  EXPECT_EQ(j[0]["n"], "a\"b");
  EXPECT_EQ(j[0]["d"], "<script>\n");
  EXPECT_EQ(j[1]["d"], "x\\y");
  // The parsed name still contains "<", so the character must have been written as an escape and
  // not dropped.
  EXPECT_EQ(appsJSON(rows).find('<'), std::string::npos);
}

TEST(Apps, IconsNeedARendererAndAPNG) {
  EXPECT_EQ(iconDataURI("firefox"), "");  // no renderer: the headless build
  // The renderer is one setting for the whole process, which is why the test clears it again at
  // the end.
  setIconRenderer([](const std::string& icon) -> std::string {
    if (icon == "good") return std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    if (icon == "throws") throw std::runtime_error("x");
    if (icon == "jpeg") return "\xff\xd8\xff";
    return "";
  });
  EXPECT_EQ(iconDataURI(" \"good\" ").substr(0, 22), "");  // quotes are part of a name here: not found
  // Blanks around the name are trimmed. The length 12 is the 8-byte PNG signature plus the four
  // letters of "rest".
  EXPECT_EQ(iconDataURI(" good "), "data:image/png;base64," + base64Encode(std::string("\x89PNG\r\n\x1a\nrest", 12)));
  // A renderer that throws, data without the PNG signature and an empty result all end as an empty
  // string, so a bad icon cannot break the list.
  for (const char* n : {"throws", "jpeg", "missing", ""}) EXPECT_EQ(iconDataURI(n), "") << n;
  setIconRenderer(nullptr);
}

TEST(Apps, CacheAndRefresh) {
  TempAppDir dir;
  EntryTree t;
  // Declared after the tree, so it is destroyed first and the variables are back before the
  // folders they name are deleted.
  EnvGuard env;
  env.set("XDG_DATA_HOME", t.home);
  env.set("XDG_DATA_DIRS", t.sys);
  // Keeps the windows of the tester's own X session out of the list.
  env.set("DISPLAY", std::nullopt);
  env.set("XDG_CURRENT_DESKTOP", "GNOME");
  t.app(t.sys, "one.desktop", "Name=One\nExec=one-prog\n");
  const std::string cache = dir.path("apps_cache.json");

  // First use: nothing yet, the list comes later.
  EXPECT_EQ(goListApps(), "[]");
  // The rebuild runs in the background. Each goListApps call in this test is followed by this
  // wait, so that the file is read after the rebuild and none runs on into the next step.
  ASSERT_TRUE(waitAppsRefresh(10000));
  auto text = readFile(cache);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"n\":\"one-prog\""), std::string::npos) << *text;
  EXPECT_EQ(goListApps(), *text);

  // A fresh cache is answered as it is, without a rebuild.
  put(cache, "[{\"n\":\"kept\",\"d\":\"kept\",\"ic\":\"\",\"r\":false}]");
  // The cache and the applications folder get the same time, one minute ago. Otherwise the folder,
  // changed when one.desktop was added, would be newer than the back-dated cache and make it
  // stale.
  timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.sys + "/applications").c_str(), past, 0), 0);
  EXPECT_NE(goListApps().find("kept"), std::string::npos);
  ASSERT_TRUE(waitAppsRefresh(10000));
  EXPECT_NE(readFile(cache)->find("kept"), std::string::npos);

  // A new entry makes the cache stale at once.
  t.app(t.sys, "two.desktop", "Name=Two\nExec=two-prog\n");
  // A stale cache is still returned at once; the new entry shows up only after the refresh. Adding
  // the file moved the folder's time past that of the cache.
  EXPECT_NE(goListApps().find("kept"), std::string::npos);
  ASSERT_TRUE(waitAppsRefresh(10000));
  EXPECT_NE(readFile(cache)->find("two-prog"), std::string::npos);

  // So does age: six hours.
  put(cache, "[{\"n\":\"old\",\"d\":\"old\",\"ic\":\"\",\"r\":false}]");
  // 21601 seconds is six hours (21600) plus one. The folder is aged along with the cache, so age
  // is the only ground for the rebuild.
  timespec old[2] = {{::time(nullptr) - 21601, 0}, {::time(nullptr) - 21601, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.sys + "/applications").c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), old, 0), 0);
  EXPECT_NE(goListApps().find("old"), std::string::npos);
  ASSERT_TRUE(waitAppsRefresh(10000));
  EXPECT_NE(readFile(cache)->find("one-prog"), std::string::npos);

  // A cache of two bytes or less counts as none.
  put(cache, "[]");
  // "[]" would be the answer either way. The proof is the next check: the cache was written a
  // moment ago, so only its length can have caused the rebuild.
  EXPECT_EQ(goListApps(), "[]");
  ASSERT_TRUE(waitAppsRefresh(10000));
  EXPECT_NE(readFile(cache)->find("one-prog"), std::string::npos);
}

}  // namespace
}  // namespace orb
