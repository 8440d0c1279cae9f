// Desktop entries and the Flatpak metadata beside them, as the program
// picker reads them: parsed alone, then scanned from a private folder, the
// icon names they give turned into the picker's icons.
#include "apps/icons.h"
#include "apps/inventory.h"
#include "util/textutil.h"
#include "fuzz/support.h"
#include "os/fs.h"
#include "os/linux/desktopentry.h"

namespace {

struct Places {
  std::string entryFile, metadataFile;
  orb::EntryPlaces places;
};

const Places& places() {
  static const Places p = [] {
    using namespace orb;
    const std::string& root = fuzz::scratchDir();
    Places p;
    std::string plain = root + "/share", flatpak = root + "/flatpak/exports/share";
    makeDirs(plain + "/applications", 0755);
    makeDirs(flatpak + "/applications", 0755);
    makeDirs(root + "/flatpak/app/org.fuzz.App/current/active", 0755);
    makeDirs(root + "/bin", 0755);
    writeFileWhole(flatpak + "/applications/org.fuzz.App.desktop",
                   "[Desktop Entry]\nType=Application\nName=Fuzz\nExec=flatpak run org.fuzz.App\n", 0644, false);
    p.entryFile = plain + "/applications/fuzz.desktop";
    p.metadataFile = root + "/flatpak/app/org.fuzz.App/current/active/metadata";
    p.places.dataDirs = {plain, flatpak};
    p.places.desktops = {"GNOME", "ubuntu"};
    p.places.pathDirs = {root + "/bin"};
    p.places.lang = "ru_RU.UTF-8";
    return p;
  }();
  return p;
}

void checkIcon(const std::string& icon) {
  std::string uri = orb::iconDataURI(icon);
  if (uri.empty()) return;
  const std::string prefix = "data:image/png;base64,";
  FUZZ_CHECK(orb::startsWith(uri, prefix));
  std::string png;
  FUZZ_CHECK(orb::base64Decode(std::string_view(uri).substr(prefix.size()), png));
  FUZZ_CHECK(orb::startsWith(png, "\x89PNG\r\n\x1a\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string text = fuzz::text(data, size);
  // Stands in for the theme: the name's bytes behind a PNG signature.
  static const bool renderer = [] {
    setIconRenderer([](const std::string& icon) { return "\x89PNG\r\n\x1a\n" + icon; });
    return true;
  }();
  (void)renderer;

  for (const char* lang : {"ru_RU.UTF-8", "C", "de"}) {
    std::optional<DesktopEntry> e = parseDesktopEntry(text, lang);
    if (!e) continue;
    shownOn(*e, {"GNOME"});
    shownOn(*e, {});
    if (auto argv = splitExec(e->exec)) execTarget(*argv);
    checkIcon(e->icon);
  }
  if (auto argv = splitExec(text)) {
    ExecTarget t = execTarget(*argv);
    FUZZ_CHECK(t.flatpakId.empty() || t.program.empty());
  }

  const Places& p = places();
  writeFileWhole(p.entryFile, text, 0644, false);
  writeFileWhole(p.metadataFile, text, 0644, false);
  std::vector<appEntry> rows;
  for (const InstalledApp& a : scanDesktopEntries(p.places)) {
    FUZZ_CHECK(!a.exe.empty() && a.exe.find('/') == std::string::npos && !a.name.empty());
    rows.push_back(appEntry{a.exe, a.name, iconDataURI(a.icon), false});
  }
  FUZZ_CHECK(fuzz::parses(appsJSON(rows)));
  return 0;
}
