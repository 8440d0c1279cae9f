// The desktop proxy through a recording stand-in for GSettings, KDE's
// kioslaverc on a temporary configuration folder, and one real round trip
// through GSettings' keyfile backend.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "base/log.h"
#include "os/desktopproxy.h"
#include "os/fs.h"
#include "os/paths.h"
#include "os/linux/gsettings.h"
#include "os/process.h"
#include "system/sysproxy.h"
#include "fakerunner.h"
#include "testutil.h"
#include "util/textutil.h"

namespace orb {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Checks that switching the desktop proxy on and off gives users back what they had, in GNOME's
// settings and in KDE's kioslaverc. The fixture replaces the global command runner and GSettings
// access with FakeTools, which keeps values in a map and records the calls in order.
// setSystemProxy saves the old values to a file before it writes; clearSystemProxy, or
// clearStaleSystemProxy at the next start, restores from that file if the proxy in place is still
// the program's own. The last test makes the same round trip through the real GSettings store.
TEST(OwnProxyAddr, Table) {
  struct Case {
    const char* text;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1:10809", true},
      {"HTTP://127.0.0.1:10809 ", true},
      {"\t https://127.0.0.1:10809\r\n", true},
      {"http://https://127.0.0.1:10809", true},
      {"https://http://127.0.0.1:10809", false},
      {"http://http://127.0.0.1:10809", false},
      {"127.0.0.1:10809;https=127.0.0.1:10809", false},
      {"localhost:10809", false},
      {"127.0.0.1:1080", false},
      {"127.0.0.1 10809", false},
      {"socks://127.0.0.1:10809", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ownProxyAddr(c.text), c.own) << '"' << c.text << '"';
}

// Sets or removes an environment variable for one test.
struct EnvGuard {
  std::string name;
  // Empty means the variable was not set, which differs from set to an empty text: the destructor
  // then removes it.
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// gsettings as a map from "schema key" to GVariant text; every call recorded.
struct FakeTools {
  // Values are kept as GVariant text, so strings carry their own single quotes and numbers have
  // none. A key that is not in the map fails as unknown.
  std::map<std::string, std::string> values = {
      {"org.gnome.system.proxy mode", "'none'"},       {"org.gnome.system.proxy.http host", "''"},
      {"org.gnome.system.proxy.http port", "8080"},    {"org.gnome.system.proxy.https host", "''"},
      {"org.gnome.system.proxy.https port", "0"},
  };
  // Makes reads and writes fail alike; the attempts are still recorded.
  bool gsettingsMissing = false;
  std::string setFailure;  // every set fails so, as a store that does not keep the change
  Lines calls;

  // Other tools (KDE's dbus-send) go through the command runner.
  RunResult run(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    RunResult r;
    // Whatever the program, it counts as run with success and no output.
    r.exit = 0;
    return r;
  }
  bool gsGet(const std::string& schema, const std::string& key, std::string& value, std::string& err) {
    calls.push_back("gsettings get " + schema + " " + key);
    if (gsettingsMissing) {
      err = "gsettings: no schema " + schema;
      return false;
    }
    auto it = values.find(schema + " " + key);
    if (it == values.end()) {
      err = "gsettings: no key " + key;
      return false;
    }
    value = it->second;
    return true;
  }
  Error gsSet(const std::string& schema, const std::string& key, const std::string& gvariant) {
    calls.push_back("gsettings set " + schema + " " + key + " " + gvariant);
    if (gsettingsMissing) return "gsettings: no schema " + schema;
    // The map stays as it was, so a test sees both the attempt and the unchanged value.
    if (!setFailure.empty()) return setFailure;
    values[schema + " " + key] = gvariant;
    return "";
  }
  // Ask for keys that are in the map: operator[] adds an empty entry for others, and gsGet would
  // then find it.
  std::string get(const std::string& key) { return values[key]; }
};

struct Fixture : ::testing::Test {
  test::TempAppDir app;  // the log writes into it
  std::string config = app.root + "/config";
  EnvGuard desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
  EnvGuard xdgConfig{"XDG_CONFIG_HOME", config.c_str()};
  FakeTools tools;
  test::FakeRunner runner{[this](const std::vector<std::string>& argv) { return tools.run(argv); }};
  GSettingsAccess previousGs = gsettingsAccess();
  void SetUp() override {
    makeDirs(config, 0700);
    gsettingsAccess().get = [this](const std::string& s, const std::string& k, std::string& v, std::string& e) {
      return tools.gsGet(s, k, v, e);
    };
    gsettingsAccess().set = [this](const std::string& s, const std::string& k, const std::string& v) {
      return tools.gsSet(s, k, v);
    };
  }
  void TearDown() override {
    gsettingsAccess() = previousGs;
  }
  Lines takeCalls() { return std::exchange(tools.calls, {}); }
  std::string kioslaverc() { return readFile(config + "/kioslaverc").value_or("<missing>"); }
};

// The reads that settle whether the proxy in place is ours. The https values are not asked for,
// and a clear that finds another proxy stops here.
const Lines kReads = {
    "gsettings get org.gnome.system.proxy mode",
    "gsettings get org.gnome.system.proxy.http host",
    "gsettings get org.gnome.system.proxy.http port",
};

// Takes the first list by value, so the shared constants stay unchanged.
Lines plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using SysProxy = Fixture;

// The five values that go into the save file, mode last.
const Lines kSaveReads = {
    "gsettings get org.gnome.system.proxy.http host",  "gsettings get org.gnome.system.proxy.http port",
    "gsettings get org.gnome.system.proxy.https host", "gsettings get org.gnome.system.proxy.https port",
    "gsettings get org.gnome.system.proxy mode",
};

TEST_F(SysProxy, SetSavesFirstAndClearGivesBack) {
  EXPECT_EQ(setSystemProxy("127.0.0.1:10809"), "");
  // First the check of what is in place, then the reads for the save, and the writes after both.
  // The mode is written last, so 'manual' takes effect with host and port already there.
  EXPECT_EQ(takeCalls(), plus(plus(kReads, kSaveReads), {
                                                            "gsettings set org.gnome.system.proxy.http host '127.0.0.1'",
                                                            "gsettings set org.gnome.system.proxy.http port 10809",
                                                            "gsettings set org.gnome.system.proxy.https host '127.0.0.1'",
                                                            "gsettings set org.gnome.system.proxy.https port 10809",
                                                            "gsettings set org.gnome.system.proxy mode 'manual'",
                                                        }));
  EXPECT_EQ(fileMode(app.path(kSavedProxyFile)), 0600u);
  clearSystemProxy();
  // The addresses go back before the mode switches.
  EXPECT_EQ(takeCalls(), plus(kReads, {
                                          "gsettings set org.gnome.system.proxy.http host ''",
                                          "gsettings set org.gnome.system.proxy.http port 8080",
                                          "gsettings set org.gnome.system.proxy.https host ''",
                                          "gsettings set org.gnome.system.proxy.https port 0",
                                          "gsettings set org.gnome.system.proxy mode 'none'",
                                      }));
  // A finished restore uses up the save. If it stayed, a later repair could bring back old values
  // as the user's.
  EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
}

TEST_F(SysProxy, WhatTheUserHadSurvivesAConnection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> user;
  };
  const Case cases[] = {
      {"no proxy", {}},
      {"automatic configuration",
       {{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'http://wpad.corp/wpad.dat'"}}},
      {"the user's own manual proxy",
       {{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "'proxy.corp.example'"},
        {"org.gnome.system.proxy.http port", "3128"},
        {"org.gnome.system.proxy.https host", "'tls.corp.example'"},
        {"org.gnome.system.proxy.https port", "3129"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map is not reset between rows, so the autoconfig-url of the second row is still there in
    // the third.
    for (const auto& [k, v] : c.user) tools.values[k] = v;
    auto before = tools.values;
    EXPECT_EQ(setSystemProxy("127.0.0.1:10809"), "");
    EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'manual'");
    EXPECT_EQ(tools.get("org.gnome.system.proxy.https host"), "'127.0.0.1'");
    clearSystemProxy();
    // Comparing the whole map also catches a key that was added and not removed.
    EXPECT_EQ(tools.values, before);
    // The automatic configuration address is neither read nor written: bringing back mode 'auto'
    // is enough, since the address was not touched.
    for (const auto& call : takeCalls()) EXPECT_EQ(call.find("autoconfig-url"), std::string::npos) << call;
    EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
  }
}

TEST_F(SysProxy, UserProxySetWhileConnectedIsLeftAlone) {
  setSystemProxy("127.0.0.1:10809");
  tools.values["org.gnome.system.proxy.http host"] = "'proxy.corp.example'";
  tools.values["org.gnome.system.proxy.http port"] = "3128";
  takeCalls();
  clearSystemProxy();
  // Host and port no longer match ours, so the clear ends after the three reads although the mode
  // is still 'manual'.
  EXPECT_EQ(takeCalls(), kReads);
  EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'manual'");
  EXPECT_EQ(tools.get("org.gnome.system.proxy.http host"), "'proxy.corp.example'");
  EXPECT_FALSE(fileExists(app.path(kSavedProxyFile))) << "the user's newer choice stands";
}

TEST_F(SysProxy, StartRepairTable) {
  // The save groups values by desktop under short key names. They are stored as GVariant text,
  // which is why strings have single quotes inside the JSON ones.
  const std::string autoSaved =
      R"({"gnome":{"http.host":"'proxy.corp.example'","http.port":"3128","https.host":"''","https.port":"0","mode":"'auto'"}})";
  struct Case {
    const char* name;
    std::string mode, host, port;
    std::string saved;  // the save file a crashed run left, "" none
    bool repaired;
    std::string modeAfter, hostAfter;
  };
  const Case cases[] = {
      {"ours left on, nothing saved", "'manual'", "'127.0.0.1'", "10809", "", true, "'none'", "'127.0.0.1'"},
      {"ours left on, 'auto' saved", "'manual'", "'127.0.0.1'", "10809", autoSaved, true, "'auto'", "'proxy.corp.example'"},
      {"ours but already off", "'none'", "'127.0.0.1'", "10809", autoSaved, false, "'none'", "'127.0.0.1'"},
      {"ours but automatic configuration chosen since", "'auto'", "'127.0.0.1'", "10809", "", false, "'auto'", "'127.0.0.1'"},
      {"user's own proxy", "'manual'", "'10.0.0.1'", "10809", autoSaved, false, "'manual'", "'10.0.0.1'"},
      {"localhost is not ours", "'manual'", "'localhost'", "10809", "", false, "'manual'", "'localhost'"},
      {"typed port", "'manual'", "'127.0.0.1'", "uint32 10809", "", true, "'none'", "'127.0.0.1'"},
      {"damaged save file", "'manual'", "'127.0.0.1'", "10809", "{not json", true, "'none'", "'127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.values["org.gnome.system.proxy mode"] = c.mode;
    tools.values["org.gnome.system.proxy.http host"] = c.host;
    tools.values["org.gnome.system.proxy.http port"] = c.port;
    // Each row ends by checking that the save file is gone, so an empty text here does mean no
    // file on disk.
    if (!c.saved.empty()) {
      ASSERT_EQ(writeFileWhole(app.path(kSavedProxyFile), c.saved, 0600), "");
    }
    // Drops what the row before recorded, because repaired rows do not take their calls.
    takeCalls();
    EXPECT_EQ(clearStaleSystemProxy(), c.repaired);
    EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), c.modeAfter);
    EXPECT_EQ(tools.get("org.gnome.system.proxy.http host"), c.hostAfter);
    // The save goes even when nothing was repaired: the user has chosen something else since, and
    // old values must not come back over it later.
    EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
    if (!c.repaired) {
      EXPECT_EQ(takeCalls(), kReads);  // read only, nothing written
    }
  }
}

TEST_F(SysProxy, QuotedHostRoundTrips) {
  tools.values["org.gnome.system.proxy mode"] = "'manual'";
  // GVariant prints a string that holds a single quote in double quotes, so the reader has to
  // accept both forms.
  tools.values["org.gnome.system.proxy.http host"] = "\"it's\"";
  EXPECT_FALSE(clearStaleSystemProxy());
  setSystemProxy("o'k:10809");
  // When written, the quote is escaped inside single quotes: o'k becomes 'o\'k'.
  EXPECT_EQ(tools.get("org.gnome.system.proxy.http host"), "'o\\'k'");
}

TEST_F(SysProxy, NoDesktopProxyIsLoggedOnceAndReported) {
  tools.gsettingsMissing = true;
  resetLogForTest();
  // A failed read counts as not ours, so no repair is reported.
  EXPECT_FALSE(clearStaleSystemProxy());
  EXPECT_NE(setSystemProxy("127.0.0.1:10809"), "");
  clearSystemProxy();
  // Once the reads fail, neither the set nor the clear tries to write.
  for (const auto& c : tools.calls) EXPECT_EQ(c.find("gsettings set"), std::string::npos) << c;
  std::string log = logBufferSnapshot();
  size_t first = log.find("Системный прокси: на этой машине недоступен");
  // Once per run: a test earlier in the same process may have said it already.
  if (first != std::string::npos) {
    EXPECT_NE(log.find("no schema", first), std::string::npos) << log;
    // Three calls have met the missing schema by now, yet the notice may stand in the log at most
    // once.
    EXPECT_EQ(log.find("Системный прокси: на этой машине недоступен", first + 1), std::string::npos) << log;
  }
}

TEST_F(SysProxy, CommitFailureIsReportedNotPretended) {
  tools.setFailure = "gsettings: host was not kept ('')";
  resetLogForTest();
  // The store's own reason must reach the caller, and the log line below adds which desktop
  // refused.
  EXPECT_NE(setSystemProxy("127.0.0.1:10809").find("host was not kept"), std::string::npos);
  EXPECT_NE(logBufferSnapshot().find("Системный прокси: не включён (gnome): gsettings: host was not kept"),
            std::string::npos)
      << logBufferSnapshot();
}

TEST_F(SysProxy, NothingChangesWhatCannotBeGivenBack) {
  // Without a save there would be nothing to give back, so the set must stop before its first
  // write and name the file in its error.
  setAppDir(app.root + "/missing");  // the save file cannot be written
  EXPECT_NE(setSystemProxy("127.0.0.1:10809").find(kSavedProxyFile), std::string::npos);
  setAppDir(app.dir);
  for (const auto& c : tools.calls) EXPECT_EQ(c.find("gsettings set"), std::string::npos) << c;
  EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'none'");
}

TEST_F(SysProxy, AnUnusableSaveStillSwitchesOursOff) {
  // Both texts are valid JSON with content that is not accepted: a key outside the five saved
  // ones, and a null where text belongs.
  const std::string saves[] = {
      R"({"gnome":{"autoconfig-url":"'http://elsewhere/'","mode":"'auto'"}})",  // a value never saved
      R"({"gnome":{"mode":null}})",
  };
  for (const auto& saved : saves) {
    SCOPED_TRACE(saved);
    tools.values["org.gnome.system.proxy mode"] = "'manual'";
    tools.values["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
    tools.values["org.gnome.system.proxy.http port"] = "10809";
    ASSERT_EQ(writeFileWhole(app.path(kSavedProxyFile), saved, 0600), "");
    takeCalls();
    EXPECT_TRUE(clearStaleSystemProxy());
    // One bad entry rejects the whole save: the 'auto' in the first text is not used. Switching
    // the mode to 'none' is the single write.
    EXPECT_EQ(takeCalls(), plus(kReads, {"gsettings set org.gnome.system.proxy mode 'none'"}));
    EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
  }
}

TEST_F(SysProxy, AFailedRestoreIsTriedAgainAtStart) {
  tools.values["org.gnome.system.proxy mode"] = "'auto'";
  ASSERT_EQ(setSystemProxy("127.0.0.1:10809"), "");
  tools.setFailure = "gsettings: mode was not kept";
  clearSystemProxy();
  // The restore failed, so the save has to stay; it is the one record of the user's 'auto'.
  EXPECT_TRUE(fileExists(app.path(kSavedProxyFile)));
  tools.setFailure.clear();
  // A second connect meanwhile saves nothing of ours over what the user had.
  ASSERT_EQ(setSystemProxy("127.0.0.1:10809"), "");
  // Had the second connect saved again, it would have stored our own 'manual' and address. The
  // file still holds the first save, so 'auto' comes back.
  EXPECT_TRUE(clearStaleSystemProxy());
  EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'auto'");
  EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
}

// Root's own settings reach none of the user's browsers: a root client
// started for another user says so, once, and still sets only root's own.
TEST_F(SysProxy, AsRootForAnotherUserTheLogSaysItOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EnvGuard sudo{"SUDO_UID", "1000"};
  EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  // Whatever the run's own environment gives that root does not keep comes back after.
  std::vector<EnvGuard> kept;
  kept.reserve(6);  // never copied: a copy's end would restore too early
  for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
    kept.emplace_back(n, std::getenv(n));
  struct Again {
    ~Again() { adoptRootEnvironment(); }
  } again;
  ASSERT_TRUE(adoptRootEnvironment().forUser);
  resetLogForTest();
  const char* line = "Системный прокси: клиент запущен от root — прокси задаётся в настройках root";
  for (int i = 0; i < 2; ++i) setSystemProxy("127.0.0.1:10809");
  std::string log = logBufferSnapshot();
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'manual'");
}

// ---- KDE ----

struct KdeProxy : Fixture {
  // The base is built first, so this guard finds GNOME as the old value and sets KDE over it. It
  // is also destroyed first, which gives GNOME back before the base's guard restores the value
  // from outside the test.
  EnvGuard kde{"XDG_CURRENT_DESKTOP", "KDE"};
};

// Holds other sections and an unrelated key that must survive a rewrite. The proxy is off with an
// address still filled in, and there is no httpsProxy entry, so a restore has to put one value
// back and remove another. A space stands between host and port.
const char* kUserKioslaverc =
    "[$Version]\n"
    "update_info=kioslave.upd:esc-in-kioslaverc\n"
    "\n"
    "[Proxy Settings]\n"
    "NoProxyFor=localhost,127.0.0.1\n"
    "ProxyType=0\n"
    "httpProxy=http://proxy.corp.example 3128\n"
    "\n"
    "[Other]\n"
    "Key=Value\n";

TEST_F(KdeProxy, SetAndClearKeepEverythingElse) {
  ASSERT_EQ(writeFileWhole(config + "/kioslaverc", kUserKioslaverc, 0600), "");
  setSystemProxy("127.0.0.1:10809");
  // Existing keys change in place, while the missing httpsProxy is added at the end of its own
  // section, ahead of the blank line.
  EXPECT_EQ(kioslaverc(),
            "[$Version]\n"
            "update_info=kioslave.upd:esc-in-kioslaverc\n"
            "\n"
            "[Proxy Settings]\n"
            "NoProxyFor=localhost,127.0.0.1\n"
            "ProxyType=1\n"
            "httpProxy=http://127.0.0.1 10809\n"
            "httpsProxy=http://127.0.0.1 10809\n"
            "\n"
            "[Other]\n"
            "Key=Value\n");
  // The rewrite keeps the file readable by its owner alone.
  EXPECT_EQ(fileMode(config + "/kioslaverc"), 0600u);
  Lines calls = takeCalls();
  ASSERT_FALSE(calls.empty());
  // The signal asks KDE programs to read their proxy settings again. It has to come after the file
  // is written, or they would load the old values.
  EXPECT_EQ(calls.back(),
            "dbus-send --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:");

  // The start repair works here without a clear before it, as after a crash: the save on disk is
  // all it needs.
  EXPECT_TRUE(clearStaleSystemProxy());
  // Exactly what the user had: their proxy address back, the entry they lacked gone.
  EXPECT_EQ(kioslaverc(), kUserKioslaverc);
  EXPECT_EQ(tools.get("org.gnome.system.proxy mode"), "'none'");
  EXPECT_FALSE(fileExists(app.path(kSavedProxyFile)));
}

TEST_F(KdeProxy, UserProxyLeftAloneAndMissingFileCreated) {
  clearSystemProxy();
  // With no file there is no proxy of ours, and a clear must not create one.
  EXPECT_EQ(kioslaverc(), "<missing>");
  setSystemProxy("127.0.0.1:10809");
  EXPECT_EQ(kioslaverc(),
            "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 10809\nhttpsProxy=http://127.0.0.1 10809\n");
  std::string user = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n";
  // Stands for a user who enters another proxy while connected. The type is still 1, but the
  // address is no longer ours, so the clear leaves the text as it is.
  ASSERT_EQ(writeFileWhole(config + "/kioslaverc", user, 0644), "");
  clearSystemProxy();
  EXPECT_EQ(kioslaverc(), user);
}

// kioslaverc is changed only as the user's own file in a folder of theirs: a
// client with more rights than the user (root, HOME inherited) would
// otherwise write through a link the user put there into a file elsewhere.
TEST_F(KdeProxy, ALinkOrAnotherUsersFileIsRefusedNotWrittenThrough) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& config, const std::string& elsewhere)> prepare;
    const char* why;
  };
  const Case cases[] = {
      {"the file is a link", false,
       [](auto& c, auto& e) { ::symlink((e + "/kioslaverc").c_str(), (c + "/kioslaverc").c_str()); }, "is a link"},
      {"the folder is a link", false,
       [](auto& c, auto& e) { ::rmdir(c.c_str()), ::symlink(e.c_str(), c.c_str()); }, "is a link or not a directory"},
      {"the file is another user's", true,
       [](auto& c, auto& e) {
         ::link((e + "/kioslaverc").c_str(), (c + "/kioslaverc").c_str());
         ::chown((e + "/kioslaverc").c_str(), 65534, 65534);
       },
       "belongs to user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::string elsewhere = test::makeTempDir();
    ASSERT_EQ(writeFileWhole(elsewhere + "/kioslaverc", kUserKioslaverc, 0644), "");
    c.prepare(config, elsewhere);
    resetLogForTest();
    Error e = setSystemProxy("127.0.0.1:10809");
    EXPECT_NE(e.find(c.why), std::string::npos) << e;
    EXPECT_NE(logBufferSnapshot().find("Системный прокси: не включён (kde)"), std::string::npos) << logBufferSnapshot();
    EXPECT_EQ(readFile(elsewhere + "/kioslaverc"), kUserKioslaverc);
    clearSystemProxy();
    EXPECT_EQ(readFile(elsewhere + "/kioslaverc"), kUserKioslaverc);
    for (const std::string& n : listDir(elsewhere)) EXPECT_EQ(n, "kioslaverc") << "nothing beside it";
    // Back to a plain folder for the next case.
    ::unlink((config + "/kioslaverc").c_str());
    ::unlink(config.c_str());
    makeDirs(config, 0700);
  }
}

// What is put back at a clear comes from appDir's save file; a value that
// would break its line adds nothing: ours is switched off instead.
TEST_F(KdeProxy, RestoredValuesCannotAddLines) {
  const std::string saves[] = {
      R"({"kde":{"ProxyType":"0","httpProxy":"x\n[Other]\nx=y","httpsProxy":null}})",
      R"({"kde":{"ProxyType":"0","httpProxy":"x\r[Other]\rx=y","httpsProxy":null}})",
      R"({"kde":{"ProxyType":"0","httpProxy":"x\u0000\n[Other]","httpsProxy":null}})",
      R"({"kde":{"ProxyType":"0\n[Other]\nx=y","httpProxy":null,"httpsProxy":null}})",
      R"({"kde":{"ProxyType":"1 [Other]","httpProxy":null,"httpsProxy":null}})",
  };
  const std::string ours = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 10809\n";
  for (const auto& saved : saves) {
    SCOPED_TRACE(saved);
    ASSERT_EQ(writeFileWhole(config + "/kioslaverc", ours, 0600), "");
    ASSERT_EQ(writeFileWhole(app.path(kSavedProxyFile), saved, 0600), "");
    resetLogForTest();
    EXPECT_TRUE(clearStaleSystemProxy());
    EXPECT_EQ(kioslaverc(), "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 10809\n");
    EXPECT_NE(logBufferSnapshot().find("kioslaverc: bad saved value for"), std::string::npos) << logBufferSnapshot();
  }
}

TEST_F(KdeProxy, StaleRepairWithoutGnome) {
  // GNOME's reads fail from here on, and that must not keep the KDE file from being repaired.
  tools.gsettingsMissing = true;
  ASSERT_EQ(writeFileWhole(config + "/kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=HTTP://127.0.0.1 10809\n", 0600), "");
  EXPECT_TRUE(clearStaleSystemProxy());
  EXPECT_EQ(kioslaverc(), "[Proxy Settings]\nProxyType=0\nhttpProxy=HTTP://127.0.0.1 10809\n");
  // The address is still ours, but the proxy is off now, so a second repair finds nothing to do.
  EXPECT_FALSE(clearStaleSystemProxy());
}

// ---- the real gsettings, kept in a key file under a temporary folder ----

TEST(SysProxyReal, GsettingsKeyfileRoundTrip) {
  test::TempAppDir app;
  std::string config = app.root + "/config";
  makeDirs(config, 0700);
  // The keyfile backend stores under XDG_CONFIG_HOME, which keeps the real user's settings out of
  // the test. GLib picks its backend when settings are first used, so these variables have to be
  // set before that.
  EnvGuard backend{"GSETTINGS_BACKEND", "keyfile"};
  EnvGuard xdg{"XDG_CONFIG_HOME", config.c_str()};
  // A null value removes the variable. The checks below expect the GNOME store to be used even
  // when no desktop is named.
  EnvGuard desktop{"XDG_CURRENT_DESKTOP", nullptr};
  auto get = [](const char* schema, const char* key) {
    RunResult r = runCommand({"gsettings", "get", schema, key}, milliseconds(10000));
    // A failed command gives its error in angle brackets, which matches no expected value and
    // shows the cause in the test output.
    return r.exit == 0 ? trim(r.output) : "<" + r.err + r.output + ">";
  };
  RunResult probe = runCommand({"gsettings", "list-keys", "org.gnome.system.proxy"}, milliseconds(10000));
  // list-keys fails when either the tool or the schema is absent, so one probe covers both.
  if (probe.exit != 0) GTEST_SKIP() << "gsettings or the GNOME proxy schema is not installed";

  EXPECT_FALSE(clearStaleSystemProxy());
  setSystemProxy("127.0.0.1:10809");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "10809");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "10809");
  EXPECT_TRUE(clearStaleSystemProxy());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  // Nothing had been stored before the connection, so the values that return are the schema's
  // defaults, '' and 8080.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "8080");
  EXPECT_FALSE(clearStaleSystemProxy());

  // A change made by another program reaches the client without a restart,
  // so the user's own proxy set meanwhile is not taken for ours.
  setSystemProxy("127.0.0.1:10809");
  // Just the host changes; the port stays 10809, hence the mixed address proxy.corp.example:10809
  // awaited below.
  ASSERT_EQ(runCommand({"gsettings", "set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"},
                       milliseconds(10000)).exit, 0);
  auto seen = [] {
    DesktopProxyRead r = readDesktopProxy();
    return !r.stores.empty() && r.stores[0].server == "proxy.corp.example:10809";
  };
  // The change comes from another process and takes a moment to arrive. The wait is up to 500
  // rounds of 10 ms, about 5 seconds, and ends as soon as the new address is seen.
  for (int i = 0; i < 500 && !seen(); ++i) ::usleep(10000);
  ASSERT_TRUE(seen());
  EXPECT_FALSE(clearStaleSystemProxy());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
}

}  // namespace
}  // namespace orb
