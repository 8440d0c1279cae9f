#pragma once
// Built-in routing data for users in Russia: the Russian address blocks and
// service domains kept outside the tunnel, the TikTok domains forced into it,
// and the Roblox program family.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

using Error = std::string;  // empty = success

// Verifies an address list against its recorded digest and entry count and
// that every entry is a canonical prefix of non-zero length. On success the
// entries go to *out (when given) in their order.
Error checkRUCIDRs(std::string_view text, std::string_view digest, size_t count,
                   std::vector<std::string>* out);

// The built-in address list, verified. A damaged list prints the reason to
// stderr and ends the process with status 1: routing Russian traffic by a
// broken list must not happen silently.
std::vector<std::string> mustLoadRUCIDRs();

// jsonStrList of the built-in address list, built once on first use (which
// also runs the verification above).
const std::string& ruCIDRsJSON();

const std::vector<std::string>& ruDomains();
const std::vector<std::string>& tiktokDomains();
const std::vector<std::string>& robloxFamily();

}  // namespace orb
