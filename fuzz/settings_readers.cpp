// Any file content must read as some value, never crash: every settings and
// account reader over one file holding the fuzzer's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/appdir.h"
#include "base/settings.h"
#include "fuzz/support.h"
#include "os/fs.h"

namespace {

const std::string& dir() {
  static const std::string d = [] {
    std::string app = fuzz::scratchDir() + "/OrbellineTester";
    orb::makeDirs(app, 0755);
    orb::setAppDir(app);
    return app;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string content(reinterpret_cast<const char*>(data), size);
  static const char* files[] = {"theme.txt", "perf.txt", "maptab.txt", "frag.txt", "autoswitch.txt", "geo.txt",
                                "beta.txt", "killswitch.txt", "killvpn.txt", "zpause.txt", "robloxguard.txt",
                                "discord.txt", "sub.txt", "token.txt", "uuid.txt", "subs.json"};
  for (const char* f : files) writeFileWhole(dir() + "/" + f, content, 0600, false);
  goThemeState();
  goPerfState();
  goMapTabState();
  goFragState();
  goAutoSwitchState();
  geoEnabled();
  goBetaState();
  killSwitchSettingOn();
  killVPNEnabled();
  zapretPauseEnabled();
  robloxGuardEnabled();
  discordEnabled();
  hasTokenText();
  // A sealed file the key store cannot open yet refuses the call, by design.
  try {
    goGetSub();
    subsListText();
  } catch (const KeyStoreNotReady&) {
  }
  readAccountFile("uuid.txt");
  return 0;
}
