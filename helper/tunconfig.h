#pragma once
// The TUN tier's configuration as the helper accepts it: only the members the
// client's own TUN configurations use. Anything that could make the core, run
// as root, read or write a file, run a program or open a control port is not
// among them, so it is refused.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace orb {

// A split list of 10000 programs stays well within this.
inline constexpr size_t kTunConfigMax = 1024 * 1024;

// Why the configuration is refused; "" when it may run.
std::string tunConfigRefusal(const nlohmann::json& config);

}  // namespace orb
