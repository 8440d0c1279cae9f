#pragma once
// Files built into the executable (fonts, logo, icon, address lists, the page,
// the deployment profile and, when configured, the cores).
#include <optional>
#include <string>
#include <string_view>

namespace orb {

// The bytes of one built-in file, or nothing when the build does not carry it.
std::optional<std::string_view> resource(std::string_view name);

}  // namespace orb
