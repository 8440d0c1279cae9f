#include "base/appdir.h"

#include <mutex>

#include "os/paths.h"
#include "util/textutil.h"

namespace orb {

namespace {
std::mutex dirMu;  // guards dirValue
std::string dirValue;

bool digitsOnly(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }
}  // namespace

std::string defaultAppDir() {
  std::string base = userDataBase();
  if (base.empty()) base = tempDir();
  return joinPath(base, kAppDirName);
}

AppDirChoice chooseAppDir() {
  std::string usual = defaultAppDir();
  Error why = makePrivateDir(usual);
  if (why.empty()) return {usual, ""};
  // A shared place (a temporary folder, a folder another user can change) is
  // not used: whoever can change it could read the key or replace the cores.
  std::string note = usual + ": " + why;
  for (const std::string& parent : {tempDir(), std::string("/tmp")}) {
    std::string made;
    Error e = makeUniqueDir(parent, "orbelline-", made);
    if (e.empty()) {
      std::string dir = joinPath(made, kAppDirName);
      e = makePrivateDir(dir);
      if (e.empty()) return {dir, note};
    }
    note += "; " + parent + ": " + e;
  }
  return {"", note};
}

std::string appDir() {
  std::lock_guard<std::mutex> lock(dirMu);
  return dirValue;
}

void setAppDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dirMu);
  dirValue = dir;
}

std::string appPath(const std::string& name) { return joinPath(appDir(), name); }

Error writeKeyBearingFile(const std::string& name, std::string_view text, bool durable) {
  return writeFileWhole(appPath(name), text, 0600, durable);
}

bool keyBearingConfigName(std::string_view name) {
  if (name == "conn.json" || name == "conn-hy.json" || name == "sb.json") return true;
  for (std::string_view prefix : {"probe", "cfg_"}) {
    if (!startsWith(name, prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    for (std::string_view ext : {".json", ".yaml"})
      if (endsWith(rest, ext) && digitsOnly(rest.substr(0, rest.size() - ext.size()))) return true;
  }
  return false;
}

Error removeKeyBearingConfigs() {
  std::string dir = appDir();
  if (dir.empty()) return "";
  std::vector<std::string> names;
  for (const std::string& n : listDir(dir))
    if (keyBearingConfigName(n)) names.push_back(n);
  return removeRegularFilesIn(dir, names);
}

}  // namespace orb
