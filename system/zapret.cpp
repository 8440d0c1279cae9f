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
#include "os/privhelper.h"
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
  // The cast matters: a negative char passed to tolower or isdigit is undefined behaviour, and
  // file names may hold bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isDottedIPv4(const std::string& s) {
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

namespace {

// Our user exclusion list is a few hundred lines; the user's own rarely more.
// A larger file is not read through (nor appended to).
constexpr size_t kExcludeListMax = 8 * 1024 * 1024;

bool namedAsEngine(const RunningProcess& p) { return p.trusted && zapretFamilyOf(p.fileName) != nullptr; }

// An engine by name whose program may be trusted; why not when it may not.
std::string engineDistrust(const RunningProcess& p) {
  std::optional<FileIdentity> image = processImageIdentity(p.id);
  if (!image) return "image unreadable";
  return zapretEngineDistrust(*image, fileIdentityNoLinks(dirName(p.imagePath)), currentUserId());
}

bool isEngine(const RunningProcess& p) { return namedAsEngine(p) && !p.imagePath.empty() && engineDistrust(p).empty(); }

// Each engine not trusted is told once per process, not at every scan.
std::mutex distrustMu;  // guards distrustTold
std::vector<uint64_t> distrustTold;

void tellDistrust(const RunningProcess& p, const std::string& why) {
  std::lock_guard<std::mutex> lock(distrustMu);
  if (std::find(distrustTold.begin(), distrustTold.end(), p.id) != distrustTold.end()) return;
  if (distrustTold.size() > 64) distrustTold.erase(distrustTold.begin());
  distrustTold.push_back(p.id);
  logln("Запрет: процесс %s (%d) не трогаем: %v", p.imagePath, static_cast<int>(p.id), why);
}

// The running engines that may be trusted; the others are logged and left alone.
std::vector<RunningProcess> trustedEngines() {
  std::vector<RunningProcess> out;
  for (const auto& p : runningProcesses("/proc", false)) {
    if (!namedAsEngine(p) || p.imagePath.empty()) continue;
    std::string why = engineDistrust(p);
    if (why.empty())
      out.push_back(p);
    else
      tellDistrust(p, why);
  }
  return out;
}

}  // namespace

const std::vector<ZapretFamily>& zapretFamilies() {
  // Engine and folder names must be written in lower case here, because lookups lower-case only
  // the name they are given. The pointers handed out stay valid because this list is never
  // changed.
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

// zapret's folders are not ours: no link in them is followed.
const ZapretFamily* familyOfListsDir(const std::string& folder) {
  if (!isDirectoryNoLinks(folder)) return nullptr;
  std::string name = lower(baseName(folder));
  for (const auto& f : zapretFamilies()) {
    for (const auto& file : f.listFiles)
      if (fileExistsNoLinks(joinPath(folder, file))) return &f;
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
  // For zapret/nfq/nfqws, e is zapret/nfq and p is zapret, so ipset is found beside nfq. For
  // zapret/binaries/arch/nfqws, p is zapret/binaries and only the last try reaches zapret/ipset.
  for (const auto& t : tries) {
    if (const ZapretFamily* f = familyOfListsDir(t)) return {t, joinPath(t, f->excludeFile)};
  }
  return {};
}

ZapretLists findZapretListsDir() {
  // Only beside an engine another user could not have put there: the folders
  // are the administrator's (or ours), so is the list.
  for (const auto& p : trustedEngines()) return zapretListsBeside(p.imagePath);
  return {};
}

std::string zapretEngineDistrust(const FileIdentity& image, const std::optional<FileIdentity>& folder, uint32_t me) {
  constexpr unsigned kOthersWrite = 0020 | 0002;
  auto owned = [me](uint32_t uid) { return uid == 0 || uid == me; };
  if ((image.mode & 0170000) != 0100000) return "image is not a regular file";
  if (!owned(image.uid)) return "image belongs to user " + std::to_string(image.uid);
  if (image.mode & kOthersWrite) return "image is writable by others";
  if (!folder) return "folder unreadable or reached through a link";
  if (!owned(folder->uid)) return "folder belongs to user " + std::to_string(folder->uid);
  if (folder->mode & kOthersWrite) return "folder is writable by others";
  return "";
}

LaunchAs zapretLaunchAs(const ProcessCredentials& c, const FileIdentity& image) {
  LaunchAs a;
  a.image = image;
  if (!c.startedPrivileged) {
    std::copy(c.uid, c.uid + 3, a.uid);
    std::copy(c.gid, c.gid + 3, a.gid);
    a.groups = c.groups;
  }
  return a;
}

std::string zapretPausedJSON(const std::vector<zapretProc>& procs) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& p : procs) {
    nlohmann::json r = {{"exe", p.Exe}, {"cmd", p.CmdLine}, {"dir", p.Dir}};
    if (p.hasLaunch) {
      const LaunchAs& l = p.launch;
      r["uid"] = {l.uid[0], l.uid[1], l.uid[2]};
      r["gid"] = {l.gid[0], l.gid[1], l.gid[2]};
      r["groups"] = l.groups;
      r["dev"] = l.image.dev;
      r["ino"] = l.image.ino;
      r["owner"] = l.image.uid;
    }
    a.push_back(r);
  }
  return a.dump();
}

std::vector<zapretProc> zapretReadPaused(const std::string& text) {
  std::vector<zapretProc> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    if (!r.is_object()) continue;
    auto field = [&r](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
    zapretProc p{field("exe"), field("cmd"), field("dir"), false, {}};
    auto ids = [&r](const char* k, size_t n, std::vector<uint32_t>& v) {
      if (!r.contains(k) || !r[k].is_array() || (n && r[k].size() != n)) return false;
      for (const auto& x : r[k]) {
        if (!x.is_number_unsigned() || x.get<uint64_t>() > UINT32_MAX) return false;
        v.push_back(x.get<uint32_t>());
      }
      return true;
    };
    auto num = [&r](const char* k, uint64_t& v) {
      if (!r.contains(k) || !r[k].is_number_unsigned()) return false;
      v = r[k].get<uint64_t>();
      return true;
    };
    std::vector<uint32_t> uid, gid;
    uint64_t owner = 0;
    if (ids("uid", 3, uid) && ids("gid", 3, gid) && ids("groups", 0, p.launch.groups) &&
        num("dev", p.launch.image.dev) && num("ino", p.launch.image.ino) && num("owner", owner) &&
        owner <= UINT32_MAX) {
      std::copy(uid.begin(), uid.end(), p.launch.uid);
      std::copy(gid.begin(), gid.end(), p.launch.gid);
      p.launch.image.uid = static_cast<uint32_t>(owner);
      // Only a regular file is ever recorded; the owner and these bits are
      // what the checks at the start look at.
      p.launch.image.mode = 0100000;
      p.hasLaunch = true;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> ourServerIPs() {
  std::vector<std::string> out;
  auto add = [&out](std::string a) {
    a = trim(a);
    if (isDottedIPv4(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& v : allVariants()) {
    add(v.Addr);
    add(v.Exit);
  }
  return out;
}

// Returns the text to append, not the new file, and leaves old untouched. The addresses in ours
// must be distinct, as ourServerIPs makes them, because they are compared with the old lines only.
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
    // A line with an address and /32 is recorded both whole and cut, so the bare address counts as
    // present. A wider range covers only the address it is written with; others inside it are
    // still added.
    if (cut != std::string::npos) present.push_back(trim(line.substr(0, cut)));
  }
  std::string text;
  added = 0;
  for (const auto& a : ours) {
    if (std::find(present.begin(), present.end(), a) != present.end()) continue;
    text += a + "\n";
    ++added;
  }
  // Returning here keeps the marker from being written with no addresses under it.
  if (added == 0) return "";
  std::string head;
  // Without this break the first new line would be glued to an unfinished last line.
  if (!old.empty() && old.back() != '\n') head = "\n";
  if (old.find("Orbelline") == std::string::npos) head += std::string(kMarker) + "\n";
  return head + text;
}

ZapretExclusion zapretExcludeIn(const ZapretLists& lists, const std::vector<std::string>& ours) {
  ZapretExclusion r;
  r.file = lists.excludeFile;
  if (lists.dir.empty() || ours.empty()) return r;
  // Never waited on (a FIFO put there would hold the connect with it).
  LimitedRead read = readFileNoLinks(lists.excludeFile, kExcludeListMax);
  if (!read.content && !read.missing) {
    r.openErr = read.err;
    return r;
  }
  std::string old = read.content.value_or("");
  int added = 0;
  std::string text = zapretExclusionAddition(old, ours, added);
  if (added == 0) return r;
  Error e = appendFileNoLinks(lists.excludeFile, text, 0644);
  if (!e.empty()) {
    (e.rfind("open", 0) == 0 ? r.openErr : r.writeErr) = e;
    return r;
  }
  r.added = added;
  return r;
}

namespace {

int logExclusion(const ZapretExclusion& r) {
  if (!r.openErr.empty()) logln("zapret: не открыть %s: %v", r.file, r.openErr);
  else if (!r.writeErr.empty()) logln("zapret: ошибка записи %s: %v", r.file, r.writeErr);
  else if (r.added > 0)
    logln("zapret: в %s добавлено %d IP наших серверов — Запрет их больше не трогает", r.file, r.added);
  return r.added;
}

// Whether this process may append to the list itself (else a root-owned
// zapret needs the helper's hands).
// Group rights are not looked at: a list only a group may write goes to the
// helper, which can write it too.
bool mayWriteList(const ZapretLists& lists) {
  uint32_t me = currentUserId();
  if (me == 0) return true;
  std::optional<FileIdentity> id = fileIdentityNoLinks(lists.excludeFile);
  if (!id) id = fileIdentityNoLinks(lists.dir);
  return id && ((id->uid == me && (id->mode & 0200)) || (id->mode & 0002));
}

// The helper finds the lists itself; only our addresses go to it.
int excludeThroughHelper(const std::vector<std::string>& ours) {
  HelperReply h = helperAsk({{"req", "zapret-exclude"}, {"addrs", ours}});
  if (!h.ok) {
    logln("zapret: помощник не дополнил список исключений: %v", h.why);
    return 0;
  }
  ZapretExclusion r;
  r.file = h.body.value("file", std::string());
  r.added = h.body.value("added", 0);
  r.openErr = h.body.value("openErr", std::string());
  r.writeErr = h.body.value("writeErr", std::string());
  return logExclusion(r);
}

}  // namespace

int zapretExcludeOurIPs() {
  try {
    std::lock_guard<std::mutex> lock(zapretMu);
    ZapretLists lists = findZapretListsDir();
    bool helper = useHelper() && (lists.dir.empty() || !mayWriteList(lists));
    if (lists.dir.empty() && !helper) return 0;
    std::vector<std::string> ours = ourServerIPs();
    if (ours.empty()) return 0;
    if (helper) {
      if (ours.size() > kZapretExcludeMax) ours.resize(kZapretExcludeMax);
      return excludeThroughHelper(ours);
    }
    return logExclusion(zapretExcludeIn(lists, ours));
  } catch (const std::exception& e) {
    logln("zapret: сбой: %s", e.what());
    return 0;
  }
}

namespace {

// The id is for stopping the engine now; rec is what is saved to start it again later.
struct runningEngine {
  uint64_t id;
  zapretProc rec;
};

// Every running engine with its record; an engine started twice with one
// command line is recorded once, as it is started again only once.
std::vector<runningEngine> runningEngines() {
  std::vector<runningEngine> out;
  for (const auto& p : trustedEngines()) {
    std::optional<ProcessCredentials> creds = processCredentials(p.id);
    std::optional<FileIdentity> image = processImageIdentity(p.id);
    if (!creds || !image) continue;  // ended meanwhile
    zapretProc rec{p.imagePath, trim(processCommandLine(p.id)), dirName(p.imagePath), true,
                   zapretLaunchAs(*creds, *image)};
    out.push_back({p.id, rec});
  }
  return out;
}

bool sameLaunch(const LaunchAs& a, const LaunchAs& b) {
  return std::equal(a.uid, a.uid + 3, b.uid) && std::equal(a.gid, a.gid + 3, b.gid) && a.groups == b.groups &&
         a.image.dev == b.image.dev && a.image.ino == b.image.ino;
}

std::vector<zapretProc> distinctRecords(const std::vector<runningEngine>& engines) {
  std::vector<zapretProc> out;
  for (const auto& e : engines) {
    bool seen = std::any_of(out.begin(), out.end(), [&e](const zapretProc& r) {
      return r.CmdLine == e.rec.CmdLine && sameLaunch(r.launch, e.rec.launch);
    });
    if (!seen) out.push_back(e.rec);
  }
  return out;
}

}  // namespace


bool relaunchZapret(const zapretProc& p) {
  if (p.Exe.empty() || !fileExists(p.Exe)) return false;
  auto refuse = [&p](const std::string& why) {
    logln("Запрет: не удалось запустить обратно (%s): %v", p.Exe, why);
    return false;
  };
  // The record sits in our own folder, yet what it starts is only ever a
  // zapret engine.
  if (!zapretFamilyOf(baseName(p.Exe))) return refuse("not a zapret engine");
  if (!p.hasLaunch) return refuse("the record does not say who ran it (an earlier version wrote it)");
  // The folder as at the pause: nobody else may have been able to change it.
  std::string why = zapretEngineDistrust(p.launch.image, fileIdentityNoLinks(dirName(p.Exe)), currentUserId());
  if (!why.empty()) return refuse(why);
  if (Error e = launchDetachedAs(p.Exe, p.CmdLine, p.Dir, p.launch); !e.empty()) return refuse(e);
  return true;
}

std::vector<zapretProc> zapretStopEngines(const std::function<void(const std::vector<zapretProc>&)>& recordFirst) {
  std::vector<runningEngine> engines = runningEngines();
  if (engines.empty()) return {};
  // Recorded before the stop, so that a crash in between still brings them back.
  recordFirst(distinctRecords(engines));
  // Only what was stopped is started again: an engine that could not be
  // stopped (another user's, without the rights) would run twice.
  std::vector<runningEngine> stoppedOnes;
  for (const auto& e : engines) {
    StopResult r = stopProcessIf(e.id, isEngine, std::chrono::milliseconds(1500));
    if (!r.err.empty()) logln("Запрет: не остановлен (%s): %v", e.rec.Exe, r.err);
    else if (r.matched) stoppedOnes.push_back(e);
  }
  return distinctRecords(stoppedOnes);
}

int zapretRelaunchAll(const std::vector<zapretProc>& procs) {
  int started = 0;
  for (const auto& p : procs)
    if (relaunchZapret(p)) ++started;
  return started;
}

namespace {

// The helper keeps the record itself: it outlives this client.
int helperZapretStep(const char* req, const char* count, const char* failure) {
  HelperReply h = helperAsk({{"req", req}});
  if (!h.ok) {
    logln(failure, h.why);
    return 0;
  }
  return h.body.value(count, 0);
}

}  // namespace

void pauseZapretForVPN() {
  try {
    if (!zapretPauseEnabled()) return;
    std::lock_guard<std::mutex> lock(zapretMu);
    if (useHelper()) {
      int n = helperZapretStep("zapret-pause", "paused", "Запрет: помощник не приостановил его: %v");
      if (n > 0) logln("Запрет: приостановлен на время VPN (%d проц.)", n);
      return;
    }
    std::string path = appPath(kPausedFile);
    if (fileExists(path)) return;
    bool recorded = false;
    std::vector<zapretProc> stopped = zapretStopEngines([&](const std::vector<zapretProc>& procs) {
      writeFileWhole(path, zapretPausedJSON(procs), 0644);
      recorded = true;
    });
    if (stopped.empty()) {
      if (recorded) removeFile(path);
      return;
    }
    writeFileWhole(path, zapretPausedJSON(stopped), 0644);
    logln("Запрет: приостановлен на время VPN (%d проц.)", static_cast<int>(stopped.size()));
  } catch (const std::exception& e) {
    logln("zapret: сбой: %s", e.what());
  }
}

void resumeZapretAfterVPN() {
  try {
    std::lock_guard<std::mutex> lock(zapretMu);
    if (useHelper()) {
      int n = helperZapretStep("zapret-resume", "started", "Запрет: помощник не запустил его обратно: %v");
      if (n > 0) logln("Запрет: запущен обратно после VPN (%d проц.)", n);
    }
    // A record of our own (from a run with the rights) is resumed as ever.
    std::string path = appPath(kPausedFile);
    auto text = readFile(path);
    if (!text) return;
    int started = zapretRelaunchAll(zapretReadPaused(*text));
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
      // Held across the test and the pause, so the connection cannot go down between them. The
      // work runs as a task because connMu may be held for a whole connect.
      std::lock_guard<std::mutex> lock(connMu);
      if (connState.connOn) pauseZapretForVPN();
    });
  } else {
    logln("Пауза Запрета на время VPN: ВЫКЛ");
    // Harmless when nothing was paused: without a record the resume returns at once.
    startTask(resumeZapretAfterVPN);
  }
  return "";
}

std::string goZapretPauseState() { return zapretPauseEnabled() ? "1" : "0"; }

}  // namespace orb
