#include "base/settings.h"

#include <atomic>

#include "base/appdir.h"
#include "base/log.h"
#include "os/fs.h"
#include "os/protect.h"
#include "util/textutil.h"

namespace orb {

namespace {

bool offOnlyWhenZero(const std::string& name) { return readFlagFile(name) != "0"; }
bool onOnlyWhenOne(const std::string& name) { return readFlagFile(name) == "1"; }

// The kind of protection is logged once per run, at the first account write.
std::atomic<bool> protectionLogged{false};
// A read that found the key store silent is logged once per run.
std::atomic<bool> waitLogged{false};

constexpr const char* kAccountFiles[] = {"sub.txt", "uuid.txt", "token.txt", "subs.json"};

}  // namespace

std::string readFlagFile(const std::string& name) {
  auto content = readFile(appPath(name));
  return content ? trim(*content) : std::string();
}

void writeFlagFile(const std::string& name, const std::string& value) {
  writeFileWhole(appPath(name), value, 0644);
}

std::optional<std::string> readAccountFile(const std::string& name) {
  auto stored = readFile(appPath(name));
  if (!stored) return "";
  std::string plain;
  switch (unprotectForUser(*stored, plain)) {
    case Unsealed::ok:
      return plain;
    case Unsealed::notReady:
      if (!waitLogged.exchange(true))
        logln("Учётные данные: хранилище ключей ещё не ответило — файлы входа ждут его, вход не сброшен");
      return std::nullopt;
    case Unsealed::failed:
      break;
  }
  logln("Учётные данные: файл %s не удалось расшифровать — считается пустым", name);
  return "";
}

bool accountFilesReady() {
  for (const char* name : kAccountFiles)
    if (!readAccountFile(name)) return false;
  return true;
}

void writeAccountFile(const std::string& name, const std::string& content) {
  if (!protectionLogged.exchange(true)) logln("Учётные данные: защита файлов — %s", protectionKind());
  writeFileWhole(appPath(name), protectForUser(content), 0600);
}

void removeAccountFile(const std::string& name) { removeFile(appPath(name)); }

bool switchOn(const std::string& v) { return v == "1" || v == "true"; }

std::string goSetTheme(const std::string& name) {
  std::string t = trim(name);
  writeFlagFile("theme.txt", t.empty() ? "amber" : t);
  return "";
}

std::string goThemeState() {
  std::string t = readFlagFile("theme.txt");
  return t.empty() ? "amber" : t;
}

std::string goSetPerf(const std::string& v) {
  writeFlagFile("perf.txt", switchOn(v) ? "1" : "0");
  return "";
}

std::string goPerfState() { return onOnlyWhenOne("perf.txt") ? "1" : "0"; }

std::string goSetMapTab(const std::string& v) {
  writeFlagFile("maptab.txt", switchOn(v) ? "1" : "0");
  return "";
}

std::string goMapTabState() { return readFlagFile("maptab.txt") == "0" ? "0" : "1"; }

std::string goSetFrag(const std::string& v) {
  writeFlagFile("frag.txt", (v == "0" || v == "false") ? "0" : "1");
  return "";
}

std::string goFragState() { return fragEnabled() ? "1" : "0"; }

std::string goSetAutoSwitch(const std::string& v) {
  writeFlagFile("autoswitch.txt", trim(v) == "0" ? "0" : "1");
  return "";
}

std::string goAutoSwitchState() { return autoSwitchEnabled() ? "1" : "0"; }

std::string goGetSub() {
  auto sub = readAccountFile("sub.txt");
  if (!sub) throw KeyStoreNotReady();
  return trim(*sub);
}

std::string goSetSub(const std::string& text) {
  writeAccountFile("sub.txt", trim(text));
  return "ok";
}

std::string goBeta(const std::string& v) {
  if (switchOn(v)) {
    writeFlagFile("beta.txt", "1");
    logln("Бета-канал: ВКЛ");
  } else {
    writeFlagFile("beta.txt", "0");
    logln("Бета-канал: ВЫКЛ");
  }
  return "";
}

std::string goBetaState() { return betaChoice() == "1" ? "1" : "0"; }

bool fragEnabled() { return offOnlyWhenZero("frag.txt"); }
bool autoSwitchEnabled() { return offOnlyWhenZero("autoswitch.txt"); }
bool geoEnabled() { return offOnlyWhenZero("geo.txt"); }

std::string betaChoice() {
  std::string v = readFlagFile("beta.txt");
  return (v == "1" || v == "0") ? v : "";
}

std::string killSwitchSetting() { return readFlagFile("killswitch.txt"); }
bool killSwitchSettingOn() { return killSwitchSetting() == "1"; }

// Absent means off for these two, but empty or other content means on.
bool killVPNEnabled() {
  auto c = readFile(appPath("killvpn.txt"));
  return c && trim(*c) != "0";
}

bool zapretPauseEnabled() {
  auto c = readFile(appPath("zpause.txt"));
  return c && trim(*c) != "0";
}

bool robloxGuardEnabled() { return onOnlyWhenOne("robloxguard.txt"); }
bool discordEnabled() { return onOnlyWhenOne("discord.txt"); }

std::string subsListText() {
  auto s = readAccountFile("subs.json");
  if (!s) throw KeyStoreNotReady();
  return s->size() > 1 ? *s : "[]";
}

std::string hasTokenText() {
  // The page's boot asks this when it found no subscription: "wait" tells it
  // that the account is there but closed until the key store answers.
  if (!accountFilesReady()) return "wait";
  return trim(readAccountFile("token.txt").value_or("")).empty() ? "0" : "1";
}

}  // namespace orb
