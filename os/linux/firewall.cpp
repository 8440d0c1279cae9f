// The kill switch's block as one nftables table, loaded by the nft tool through
// the command runner. The batch goes to nft as one argument: nft joins its
// arguments into one buffer and commits it as one transaction, exactly as with
// "nft -f", without a temporary file that something could change in between.
#include "os/linux/nftables.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "os/privhelper.h"
#include "os/process.h"

namespace orb {

namespace {

struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int len = 0;
};

int fullLength(int family) { return family == AF_INET ? 32 : 128; }

void clearHostBits(Prefix& p) {
  int bits = fullLength(p.family);
  for (int i = p.len; i < bits; ++i) p.bytes[static_cast<size_t>(i / 8)] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
}

bool parsePrefix(const std::string& text, Prefix& p) {
  std::string addr = text;
  int len = -1;
  if (size_t slash = text.find('/'); slash != std::string::npos) {
    addr = text.substr(0, slash);
    std::string n = text.substr(slash + 1);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return false;
    len = std::stoi(n);
  }
  if (::inet_pton(AF_INET, addr.c_str(), p.bytes.data()) == 1) p.family = AF_INET;
  else if (::inet_pton(AF_INET6, addr.c_str(), p.bytes.data()) == 1) p.family = AF_INET6;
  else return false;
  if (len > fullLength(p.family)) return false;
  p.len = len < 0 ? fullLength(p.family) : len;
  clearHostBits(p);
  return true;
}

std::string render(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (p.len < fullLength(p.family)) s += "/" + std::to_string(p.len);
  return s;
}

// Where Debian and its relatives install nft. A root process never takes the
// firewall tool from PATH, which the environment chooses.
std::string nftPath() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

FirewallResult runNft(const std::string& batch) {
  std::string nft = nftPath();
  if (nft.empty()) return {FirewallFault::missing, "nft not found in /usr/sbin, /sbin, /usr/bin, /bin"};
  RunResult r = commandRunner()({nft, batch}, std::chrono::seconds(10));
  FirewallFault f = nftFault(r.exit, r.output, r.err);
  if (f == FirewallFault::none) return {};
  std::string detail = r.output.empty() ? r.err : r.output;
  // nft echoes the offending batch under its message; the first line says it.
  if (size_t nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
  if (detail.empty()) detail = "nft exit " + std::to_string(r.exit);
  return {f, detail};
}

// The same step through orbelline-helper, which runs firewallBlock or
// firewallLift itself and answers with their fault.
FirewallResult askHelper(const nlohmann::json& request) {
  HelperAnswer a = helperCall(request.dump());
  if (!a.reached) return {FirewallFault::denied, a.err};
  nlohmann::json r = nlohmann::json::parse(a.reply, nullptr, false);
  if (!r.is_object()) return {FirewallFault::failed, "helper: unreadable reply"};
  if (r.value("ok", false)) return {};
  std::string fault = r.value("fault", ""), err = "helper: " + r.value("err", std::string("refused"));
  if (fault == "missing") return {FirewallFault::missing, err};
  if (fault == "badInput") return {FirewallFault::badInput, err};
  if (fault == "failed") return {FirewallFault::failed, err};
  // Refused by the helper (another user's state, a bad request) or by nft.
  return {FirewallFault::denied, err};
}

}  // namespace

std::string nftBlockBatch(const FirewallBlock& block, std::string& badEntry) {
  std::string rules = "    oif \"lo\" accept\n";
  if (!block.tunnelIface.empty()) {
    // Goes into the rules text: a kernel interface name of plain characters only.
    const std::string& n = block.tunnelIface;
    bool plain = n.size() < 16 && std::all_of(n.begin(), n.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
    if (!plain) {
      badEntry = n;
      return "";
    }
    rules += "    oifname \"" + n + "\" accept\n";
  }
  if (block.coreMark) {
    char mark[48];
    std::snprintf(mark, sizeof mark, "    meta mark 0x%08x accept\n", block.coreMark);
    rules += mark;
  }
  std::set<std::string> seen;
  for (const std::string& entry : block.allowed) {
    Prefix p;
    if (!parsePrefix(entry, p) || p.len == 0) {
      badEntry = entry;
      return "";
    }
    std::string dest = render(p);
    if (!seen.insert(dest).second) continue;
    rules += std::string("    ") + (p.family == AF_INET ? "ip" : "ip6") + " daddr " + dest + " accept\n";
  }
  auto chain = [&rules](const char* name, const char* hook) {
    return std::string("  chain ") + name + " {\n    type filter hook " + hook + " priority 0; policy drop;\n" +
           rules + "  }\n";
  };
  // Forwarded traffic (containers, virtual machines) is the machine's too.
  return std::string("add table ") + kNftTable + "\ndelete table " + kNftTable + "\ntable " + kNftTable + " {\n" +
         "  comment \"Orbelline kill switch; lift by hand: nft delete table " + kNftTable + "\"\n" +
         chain("output", "output") + chain("forward", "forward") + "}\n";
}

std::string nftLiftBatch() {
  return std::string("add table ") + kNftTable + "\ndelete table " + kNftTable + "\n";
}

FirewallFault nftFault(int exit, const std::string& output, const std::string& runErr) {
  if (exit == 0) return FirewallFault::none;
  if (exit < 0 && runErr != "timeout") return FirewallFault::missing;
  if (output.find("Operation not permitted") != std::string::npos ||
      output.find("Permission denied") != std::string::npos)
    return FirewallFault::denied;
  return FirewallFault::failed;
}

FirewallResult firewallBlock(const FirewallBlock& block) {
  if (useHelper())
    return askHelper({{"req", "ks-apply"}, {"allowed", block.allowed}, {"iface", block.tunnelIface},
                      {"mark", block.coreMark}});
  std::string bad;
  std::string batch = nftBlockBatch(block, bad);
  if (batch.empty()) return {FirewallFault::badInput, bad};
  return runNft(batch);
}

FirewallResult firewallLift() {
  if (useHelper()) return askHelper({{"req", "ks-clear"}});
  return runNft(nftLiftBatch());
}

std::vector<std::string> localSubnets() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    Prefix p, mask;
    p.family = mask.family = a->ifa_addr->sa_family;
    if (p.family == AF_INET) {
      std::memcpy(p.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      std::memcpy(mask.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
    } else if (p.family == AF_INET6) {
      std::memcpy(p.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      std::memcpy(mask.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
      if (p.bytes[0] == 0xfe && (p.bytes[1] & 0xc0) == 0x80) continue;
    } else {
      continue;
    }
    int bits = 0;
    while (bits < fullLength(p.family) && (mask.bytes[static_cast<size_t>(bits / 8)] & (0x80 >> (bits % 8)))) ++bits;
    // A very short prefix (a misconfigured netmask, some tunnels) is no local
    // network; allowing it would open the block to most of the internet.
    if (bits < (p.family == AF_INET ? 8 : 16)) continue;
    p.len = bits;
    clearHostBits(p);
    std::string s = render(p);
    if (seen.insert(s).second) out.push_back(s);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orb
