#include "system/zapret.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account/catalogue.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/conn.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/procscan.h"
#include "os/tasks.h"
#include "util/textutil.h"

namespace orb {

namespace {

constexpr const char* kPausedFile = "zapret_paused.json";
constexpr const char* kMarker = "# Orbelline servers (auto) — не удалять";

// One zapret step at a time: the start's resume, a connect's pause and a
// setting's task must not interleave (a resume deleting the record of a pause
// that just stopped the engines would leave them stopped for good).
std::mutex zapretMu;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool dottedIPv4(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i || j - i > 3 || std::stoi(s.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool isEngine(const RunningProcess& p) { return p.trusted && zapretFamilyOf(p.fileName) != nullptr; }

nlohmann::json procsJSON(const std::vector<zapretProc>& procs) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& p : procs) a.push_back({{"exe", p.Exe}, {"cmd", p.CmdLine}, {"dir", p.Dir}});
  return a;
}

std::vector<zapretProc> readPaused(const std::string& text) {
  std::vector<zapretProc> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    if (!r.is_object()) continue;
    auto field = [&r](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
    out.push_back({field("exe"), field("cmd"), field("dir")});
  }
  return out;
}

}  // namespace

const std::vector<ZapretFamily>& zapretFamilies() {
  static const std::vector<ZapretFamily> families = {
      {{"winws.exe", "winws2.exe"},
       {"ipset-exclude-user.txt", "ipset-all.txt", "list-general.txt", "list-exclude.txt"},
       {"lists"},
       "ipset-exclude-user.txt"},
      // zapret's Linux layout: ipset/ beside nfq/, tpws/ and binaries/.
      {{"nfqws", "tpws"},
       {"zapret-ip-user-exclude.txt", "zapret-ip-exclude.txt", "zapret-ip-user.txt", "zapret-hosts-user.txt",
        "zapret-hosts-user-exclude.txt"},
       {"ipset"},
       "zapret-ip-user-exclude.txt"},
  };
  return families;
}

const ZapretFamily* zapretFamilyOf(const std::string& engineFileName) {
  std::string name = lower(engineFileName);
  for (const auto& f : zapretFamilies())
    if (std::find(f.engines.begin(), f.engines.end(), name) != f.engines.end()) return &f;
  return nullptr;
}

namespace {

const ZapretFamily* familyOfListsDir(const std::string& folder) {
  if (!isDirectory(folder)) return nullptr;
  std::string name = lower(baseName(folder));
  for (const auto& f : zapretFamilies()) {
    for (const auto& file : f.listFiles)
      if (fileExists(joinPath(folder, file))) return &f;
    if (std::find(f.dirNames.begin(), f.dirNames.end(), name) != f.dirNames.end()) return &f;
  }
  return nullptr;
}

}  // namespace

bool isZapretListsDir(const std::string& folder) { return familyOfListsDir(folder) != nullptr; }

ZapretLists zapretListsBeside(const std::string& enginePath) {
  std::string e = dirName(enginePath), p = dirName(e);
  // The Windows build keeps lists/ beside bin/; the Linux one ipset/ beside
  // nfq/, or two levels up when the engine runs from binaries/<arch>/.
  std::vector<std::string> tries = {joinPath(p, "lists"), joinPath(e, "lists"), p, e,
                                    joinPath(p, "ipset"), joinPath(e, "ipset"), joinPath(dirName(p), "ipset")};
  for (const auto& t : tries) {
    if (const ZapretFamily* f = familyOfListsDir(t)) return {t, joinPath(t, f->excludeFile)};
  }
  return {};
}

ZapretLists findZapretListsDir() {
  for (const auto& p : runningProcesses("/proc", false)) {
    if (!isEngine(p) || p.imagePath.empty()) continue;
    return zapretListsBeside(p.imagePath);
  }
  return {};
}

std::vector<std::string> ourServerIPs() {
  std::vector<std::string> out;
  auto add = [&out](std::string a) {
    a = trim(a);
    if (dottedIPv4(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& v : allVariants()) {
    add(v.Addr);
    add(v.Exit);
  }
  return out;
}

std::string zapretExclusionAddition(const std::string& old, const std::vector<std::string>& ours, int& added) {
  std::vector<std::string> present;
  size_t i = 0;
  while (i < old.size()) {
    size_t j = old.find('\n', i);
    std::string line = trim(old.substr(i, j == std::string::npos ? std::string::npos : j - i));
    i = j == std::string::npos ? old.size() : j + 1;
    if (line.empty() || line[0] == '#') continue;
    present.push_back(line);
    size_t cut = line.find_first_of(" \t/", 1);
    if (cut != std::string::npos) present.push_back(trim(line.substr(0, cut)));
  }
  std::string text;
  added = 0;
  for (const auto& a : ours) {
    if (std::find(present.begin(), present.end(), a) != present.end()) continue;
    text += a + "\n";
    ++added;
  }
  if (added == 0) return "";
  std::string head;
  if (!old.empty() && old.back() != '\n') head = "\n";
  if (old.find("Orbelline") == std::string::npos) head += std::string(kMarker) + "\n";
  return head + text;
}

int zapretExcludeOurIPs() {
  try {
    std::lock_guard<std::mutex> lock(zapretMu);
    ZapretLists lists = findZapretListsDir();
    if (lists.dir.empty()) return 0;
    std::vector<std::string> ours = ourServerIPs();
    if (ours.empty()) return 0;
    std::string old = readFile(lists.excludeFile).value_or("");
    int added = 0;
    std::string text = zapretExclusionAddition(old, ours, added);
    if (added == 0) return 0;
    // zapret's folder is not ours: a link put there is not followed.
    Error e = appendFile(lists.excludeFile, text, 0644, false);
    if (!e.empty()) {
      if (e.rfind("open", 0) == 0)
        logln("zapret: не открыть %s: %v", lists.excludeFile, e);
      else
        logln("zapret: ошибка записи %s: %v", lists.excludeFile, e);
      return 0;
    }
    logln("zapret: в %s добавлено %d IP наших серверов — Запрет их больше не трогает", lists.excludeFile, added);
    return added;
  } catch (const std::exception& e) {
    logln("zapret: сбой: %s", e.what());
    return 0;
  }
}

namespace {

struct runningEngine {
  uint64_t id;
  zapretProc rec;
};

// Every running engine with its record; an engine started twice with one
// command line is recorded once, as it is started again only once.
std::vector<runningEngine> runningEngines() {
  std::vector<runningEngine> out;
  for (const auto& p : runningProcesses("/proc", false)) {
    if (!isEngine(p) || p.imagePath.empty()) continue;
    out.push_back({p.id, {p.imagePath, trim(processCommandLine(p.id)), dirName(p.imagePath)}});
  }
  return out;
}

std::vector<zapretProc> distinctRecords(const std::vector<runningEngine>& engines) {
  std::vector<zapretProc> out;
  for (const auto& e : engines) {
    bool seen = std::any_of(out.begin(), out.end(), [&e](const zapretProc& r) { return r.CmdLine == e.rec.CmdLine; });
    if (!seen) out.push_back(e.rec);
  }
  return out;
}

}  // namespace

std::vector<zapretProc> zapretRunningProcs() { return distinctRecords(runningEngines()); }

bool relaunchZapret(const std::string& exe, const std::string& cmd, const std::string& dir) {
  if (exe.empty() || !fileExists(exe)) return false;
  // The record sits in our own folder, yet what it starts is only ever a
  // zapret engine.
  if (!zapretFamilyOf(baseName(exe))) {
    logln("Запрет: не удалось запустить обратно (%s): %v", exe, "not a zapret engine");
    return false;
  }
  if (Error e = launchDetached(exe, cmd, dir); !e.empty()) {
    logln("Запрет: не удалось запустить обратно (%s): %v", exe, e);
    return false;
  }
  return true;
}

void pauseZapretForVPN() {
  try {
    if (!zapretPauseEnabled()) return;
    std::lock_guard<std::mutex> lock(zapretMu);
    std::string path = appPath(kPausedFile);
    if (fileExists(path)) return;
    std::vector<runningEngine> engines = runningEngines();
    if (engines.empty()) return;
    std::vector<zapretProc> procs = distinctRecords(engines);
    // Written before the stop, so that a crash in between still brings them back.
    writeFileWhole(path, procsJSON(procs).dump(), 0644);
    // Only what was stopped is started again: an engine that could not be
    // stopped (another user's, without the rights) would run twice.
    std::vector<runningEngine> stoppedOnes;
    for (const auto& e : engines) {
      StopResult r = stopProcessIf(e.id, isEngine, std::chrono::milliseconds(1500));
      if (!r.err.empty()) logln("Запрет: не остановлен (%s): %v", e.rec.Exe, r.err);
      else if (r.matched) stoppedOnes.push_back(e);
    }
    std::vector<zapretProc> stopped = distinctRecords(stoppedOnes);
    if (stopped.empty()) {
      removeFile(path);
      return;
    }
    if (stopped.size() != procs.size()) writeFileWhole(path, procsJSON(stopped).dump(), 0644);
    logln("Запрет: приостановлен на время VPN (%d проц.)", static_cast<int>(stopped.size()));
  } catch (const std::exception& e) {
    logln("zapret: сбой: %s", e.what());
  }
}

void resumeZapretAfterVPN() {
  try {
    std::lock_guard<std::mutex> lock(zapretMu);
    std::string path = appPath(kPausedFile);
    auto text = readFile(path);
    if (!text) return;
    int started = 0;
    for (const auto& p : readPaused(*text))
      if (relaunchZapret(p.Exe, p.CmdLine, p.Dir)) ++started;
    removeFile(path);
    if (started > 0) logln("Запрет: запущен обратно после VPN (%d проц.)", started);
  } catch (const std::exception& e) {
    logln("zapret: сбой: %s", e.what());
  }
}

std::string goZapretPause(const std::string& value) {
  bool on = value == "1" || value == "true";
  writeFlagFile("zpause.txt", on ? "1" : "0");
  if (on) {
    logln("Пауза Запрета на время VPN: ВКЛ");
    startTask([] {
      std::lock_guard<std::mutex> lock(connMu);
      if (connState.connOn) pauseZapretForVPN();
    });
  } else {
    logln("Пауза Запрета на время VPN: ВЫКЛ");
    startTask(resumeZapretAfterVPN);
  }
  return "";
}

std::string goZapretPauseState() { return zapretPauseEnabled() ? "1" : "0"; }

}  // namespace orb
