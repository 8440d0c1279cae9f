#pragma once
// A fresh application directory per test.
#include <cstdlib>
#include <string>

#include "app/appdir.h"
#include "os/fs.h"

namespace orb::test {

inline std::string makeTempDir() {
  std::string t = "/tmp/orbtest.XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

struct TempAppDir {
  std::string root = makeTempDir();
  std::string dir = root + "/OrbellineTester";
  std::string previous = appDir();
  TempAppDir() {
    makeDirs(dir, 0755);
    setAppDir(dir);
  }
  ~TempAppDir() {
    setAppDir(previous);
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace orb::test
