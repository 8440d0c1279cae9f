#pragma once
// Which programs use the tunnel in TUN mode, kept in "split.json".
#include <mutex>
#include <string>
#include <vector>

namespace orb {

struct splitCfg {
  std::string Mode = "all";         // "all", "apps" or "except"
  std::vector<std::string> Apps;    // executable names for "apps"
  std::vector<std::string> Except;  // executable names for "except"
};

// Held while "split.json" is read or written.
extern std::mutex splitMu;

// The stored settings over the defaults; an empty mode reads as "all", any
// other mode text is returned as it is.
splitCfg loadSplit();
void saveSplit(const std::string& mode, const std::vector<std::string>& apps,
               const std::vector<std::string>& except);
// Trimmed, suffix added where no dot is, case-insensitive duplicates dropped;
// names no file can have (a "/" or a control character) dropped too.
std::vector<std::string> cleanExeList(const std::vector<std::string>& list, const std::string& suffix);
// With this system's program suffix.
std::vector<std::string> cleanExeList(const std::vector<std::string>& list);

// The JSON text of settings: keys "mode", "apps", "except"; empty lists as null.
std::string splitJSON(const splitCfg& cfg);

// Page bindings.
std::string goSplitGet();
std::string goSplitSave(const std::string& mode, const std::vector<std::string>& apps,
                        const std::vector<std::string>& except);

}  // namespace orb
