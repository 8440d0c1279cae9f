#pragma once
// XDG desktop entries: reading them and finding the program an entry starts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/apps.h"

namespace orb {

struct DesktopEntry {
  std::string type, name, exec, tryExec, icon;
  bool noDisplay = false, hidden = false;
  std::vector<std::string> onlyShowIn, notShowIn;
};

// The "[Desktop Entry]" group; nothing when the text is not a desktop entry or
// not UTF-8. The name is the one for lang ("ru_RU.UTF-8" tries ru_RU, then ru).
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view lang);

// The Exec value as arguments: quoting and escapes undone, field codes dropped.
// Nothing when the quoting is broken.
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

// What a command line starts: the program (as written) and, for "flatpak run",
// the application id with the --command given, if any.
struct ExecTarget {
  std::string program;
  std::string flatpakId;
  std::string flatpakCommand;
};
ExecTarget execTarget(const std::vector<std::string>& argv);

// Whether a menu on these desktops (XDG_CURRENT_DESKTOP's parts) lists it.
bool shownOn(const DesktopEntry& e, const std::vector<std::string>& desktops);

struct EntryPlaces {
  std::vector<std::string> dataDirs;  // in order of precedence; each holds applications/
  std::vector<std::string> desktops;
  std::vector<std::string> pathDirs;  // where programs are looked up
  std::string lang;
};
std::vector<InstalledApp> scanDesktopEntries(const EntryPlaces& places);
// The places of this session: XDG_DATA_HOME, XDG_DATA_DIRS and the Flatpak exports.
EntryPlaces sessionEntryPlaces();

}  // namespace orb
