#include "app/appdir.h"

#include <mutex>

#include "os/fs.h"
#include "os/paths.h"

namespace orb {

namespace {
std::mutex dirMu;  // guards dirValue
std::string dirValue;
}  // namespace

std::string defaultAppDir() {
  std::string base = userDataBase();
  if (base.empty()) base = tempDir();
  return joinPath(base, kAppDirName);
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

}  // namespace orb
