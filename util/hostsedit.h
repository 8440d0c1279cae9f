#pragma once
// The Roblox guard's block in the hosts file as a pure text edit, apart so
// that the client and the privileged helper make the very same change.
#include <string>
#include <vector>

namespace orb {

inline constexpr const char* kHostsBegin = "# ORBELLINE-ROBLOX-BLOCK-BEGIN";
inline constexpr const char* kHostsEnd = "# ORBELLINE-ROBLOX-BLOCK-END";
// A larger file is not a hosts file we edit.
inline constexpr size_t kHostsMax = 4 * 1024 * 1024;

// (new content, error). On an error the content comes back unchanged.
struct HostsEdit {
  std::string content;
  std::string err;
};
HostsEdit robloxHostsEdit(const std::string& content, bool enable, const std::vector<std::string>& domains);

}  // namespace orb
