// The privileged helper's request reader: bytes from a local peer cut into
// lines, each parsed and checked, and answered under the trust rules by
// stand-in actions. Whatever comes in, a request that passes carries only
// what can go into an nft batch or a hosts line safely.
#include "fuzz/support.h"
#include "helper/request.h"
#include "helper/server.h"
#include "helper/tunconfig.h"
#include "os/linux/nftables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string bytes = fuzz::text(data, size);

  HelperActions act;
  act.block = [](const FirewallBlock& b) {
    std::string bad;
    FUZZ_CHECK(!nftBlockBatch(b, bad).empty() && bad.empty());
    return FirewallResult{};
  };
  act.lift = [] { return FirewallResult{}; };
  act.hosts = [](bool, const std::vector<std::string>& domains, std::string&) {
    for (const std::string& d : domains) FUZZ_CHECK(d == "roblox.com" || d == "rbxcdn.com");
    return FileEditResult{};
  };
  act.hostsDomains = {"roblox.com", "rbxcdn.com"};
  // A configuration that reaches the core has passed the allow-list.
  act.tunStart = [](const std::string& config, uint64_t&) {
    FUZZ_CHECK(tunConfigRefusal(nlohmann::json::parse(config)).empty());
    return std::string();
  };
  act.tunStop = [] {};
  act.tunState = [] { return TunStatus{}; };
  act.vpnPrograms = {"openvpn"};
  act.vpnUnits = {"openvpn.service"};
  act.vpnStop = [](const std::vector<std::string>& programs, const std::vector<std::string>& units, const HelperPeer&,
                   const std::string& spare) {
    // A folder to spare is an absolute plain path or nothing.
    FUZZ_CHECK(spare.empty() || isPackagePath(spare));
    for (const std::string& n : programs) FUZZ_CHECK(n == "openvpn");
    for (const std::string& n : units) FUZZ_CHECK(n == "openvpn.service");
    return std::vector<std::string>{};
  };
  act.zapretPause = [] { return 0; };
  act.zapretResume = [] { return 0; };
  // Whatever reaches the lists is digits and dots, one address a line.
  act.zapretExclude = [](const std::vector<std::string>& addrs) {
    FUZZ_CHECK(!addrs.empty() && addrs.size() <= kHelperExcludeMax);
    for (const std::string& a : addrs) FUZZ_CHECK(isDottedIPv4(a) && a.find_first_not_of("0123456789.") == std::string::npos);
    return HelperExclusion{};
  };
  act.install = [](const std::string& package, uint32_t, std::string&) {
    FUZZ_CHECK(isPackagePath(package) && package.find('\n') == std::string::npos && package[0] == '/');
    return std::string("refused");
  };
  HelperState st;

  // The bytes as they may arrive: in pieces whose sizes the first byte picks.
  RequestReader r;
  size_t step = size ? 1 + static_cast<unsigned char>(bytes[0]) * 64 : 1;
  std::string line;
  HelperPeer peer{1, static_cast<uint32_t>(size % 3 == 0 ? 0 : 1000), 1};
  for (size_t at = 0; at < bytes.size(); at += step) {
    r.pending.append(bytes, at, step);
    for (ReadStep s; (s = takeRequest(r, line)) != ReadStep::more;) {
      if (s == ReadStep::tooLong) {
        FUZZ_CHECK(r.pending.size() >= kHelperRequestMax);
        return 0;
      }
      FUZZ_CHECK(line.size() < kHelperRequestMax && line.find('\n') == std::string::npos);
      ParsedRequest p = parseHelperRequest(line);
      FUZZ_CHECK(p.req.has_value() == p.err.empty());
      if (p.req) {
        for (const std::string& a : p.req->block.allowed) FUZZ_CHECK(isAllowedDest(a));
        for (const std::string& d : p.req->domains)
          FUZZ_CHECK(isHostName(d) && d.find_first_of("\r\n# ") == std::string::npos);
      }
      std::string reply = helperAnswer(st, peer, line, act);
      FUZZ_CHECK(reply.find('\n') == std::string::npos);
      nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
      FUZZ_CHECK(j.is_object() && j.contains("ok"));
    }
    FUZZ_CHECK(r.pending.size() < kHelperRequestMax + step);
  }
  return 0;
}
