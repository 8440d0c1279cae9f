#pragma once
// The nftables form of the kill switch's block, apart so tests can read it.
#include <string>

#include "os/firewall.h"

namespace orb {

// Family and name of the one table the client owns; nothing else is touched.
inline constexpr const char* kNftTable = "inet orbelline";

// The batch that replaces our table with the block: "add" then "delete" makes
// the replace work whether or not the table exists, and nft runs the whole
// batch as one transaction. Fills badEntry and returns "" when an allowed
// entry is not an address or prefix, or is a prefix of length 0.
std::string nftBlockBatch(const FirewallBlock& block, std::string& badEntry);
// The batch that removes our table, present or not.
std::string nftLiftBatch();

// The fault a finished nft run stands for (exit code, the tool's output, and
// the runner's error when it could not start).
FirewallFault nftFault(int exit, const std::string& output, const std::string& runErr);

}  // namespace orb
