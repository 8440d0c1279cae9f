#include "apps/split.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/appdir.h"
#include "base/log.h"
#include "os/fs.h"
#include "os/platform.h"
#include "util/textutil.h"

namespace orb {

std::mutex splitMu;

namespace {

const char* kSplitFile = "split.json";

std::string listJSON(const std::vector<std::string>& list) {
  return list.empty() ? "null" : "[" + jsonStrList(list) + "]";
}

// A JSON array of texts; anything else (null included) keeps the default.
void readList(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

}  // namespace

std::string splitJSON(const splitCfg& cfg) {
  return "{\"mode\":" + jsonQuote(cfg.Mode) + ",\"apps\":" + listJSON(cfg.Apps) + ",\"except\":" +
         listJSON(cfg.Except) + "}";
}

splitCfg loadSplit() {
  std::lock_guard<std::mutex> lock(splitMu);
  splitCfg cfg;
  if (auto text = readFile(appPath(kSplitFile))) {
    // The false argument makes bad JSON a discarded value instead of an exception; that is no
    // object, so the defaults stay.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("mode"); it != j.end() && it->is_string()) cfg.Mode = it->get<std::string>();
      readList(j, "apps", cfg.Apps);
      readList(j, "except", cfg.Except);
    }
  }
  if (cfg.Mode.empty()) cfg.Mode = "all";
  return cfg;
}

void saveSplit(const std::string& mode, const std::vector<std::string>& apps,
               const std::vector<std::string>& except) {
  std::string text = splitJSON(splitCfg{mode, apps, except});
  std::lock_guard<std::mutex> lock(splitMu);
  // The page expects "ok" regardless; the log keeps the reason.
  if (Error e = writeFileWhole(appPath(kSplitFile), text, 0644); !e.empty()) logln("Split: не записать split.json: %v", e);
}

std::vector<std::string> cleanExeList(const std::vector<std::string>& list, const std::string& suffix) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : list) {
    std::string e = trim(raw);
    if (e.empty()) continue;
    // Such a name could never match a program and only clutters the configuration.
    bool impossible = false;
    // Unsigned, so the bytes of non-ASCII UTF-8 names are 0x80 or more and pass; as negative chars
    // they would fall below 0x20.
    for (unsigned char ch : e) impossible = impossible || ch == '/' || ch < 0x20 || ch == 0x7f;
    if (impossible) continue;
    // Done before the duplicate check: with suffix ".exe", "Game" becomes "Game.exe" and a later
    // "game.exe" is dropped, while "my.tool" stays as it is.
    if (e.find('.') == std::string::npos) e += suffix;
    if (!seen.insert(toLower(e)).second) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> cleanExeList(const std::vector<std::string>& list) {
  return cleanExeList(list, programSuffix());
}

std::string goSplitGet() { return splitJSON(loadSplit()); }

std::string goSplitSave(const std::string& mode, const std::vector<std::string>& apps,
                        const std::vector<std::string>& except) {
  // An unknown mode is stored as "all" rather than refused.
  std::string m = mode == "apps" || mode == "except" ? mode : "all";
  saveSplit(m, cleanExeList(apps), cleanExeList(except));
  return "ok";
}

}  // namespace orb
