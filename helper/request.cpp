#include "helper/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "helper/tunconfig.h"

namespace orb {

namespace {

using nlohmann::json;

// Deep nesting serves no request and would make the parser work for nothing.
// A TUN configuration inside its request nests 7 deep (dns.servers[].tls).
constexpr int kMaxDepth = 8;
constexpr size_t kMaxAllowed = 1024;
constexpr size_t kMaxDomains = 16;
constexpr size_t kMaxStopNames = 64;
constexpr size_t kMaxPackagePath = 4096;

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

ParsedRequest refuse(std::string err) { return {std::nullopt, std::move(err)}; }

// Every member must be one the request knows.
std::string unknownMember(const json& j, std::initializer_list<const char*> known) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) return key;
  }
  return "";
}

std::optional<std::vector<std::string>> strings(const json& j, const char* key, size_t max) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() > max) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

bool isAllowedDest(std::string_view text) {
  if (text.empty() || text.size() > 49) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF:./") != std::string_view::npos) return false;
  std::string addr(text);
  int len = -1;
  if (size_t slash = addr.find('/'); slash != std::string::npos) {
    std::string n = addr.substr(slash + 1);
    addr.resize(slash);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) return false;
    len = std::stoi(n);
  }
  std::array<unsigned char, 16> bytes{};
  int full;
  if (::inet_pton(AF_INET, addr.c_str(), bytes.data()) == 1) full = 32;
  else if (::inet_pton(AF_INET6, addr.c_str(), bytes.data()) == 1) full = 128;
  else return false;
  // A prefix of length 0 would allow everything.
  return len < 0 || (len >= 1 && len <= full);
}

bool isInterfaceName(std::string_view text) {
  return !text.empty() && text.size() <= 15 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-' || text.back() == '.')
    return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool isStopName(std::string_view text) {
  return !text.empty() && text.size() <= 64 && text[0] != '.' && text[0] != '-' &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '@';
         });
}

bool isDottedIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i || j - i > 3 || std::stoi(std::string(text.substr(i, j - i))) > 255) return false;
    ++parts;
    if (j == text.size()) return parts == 4;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool isPackagePath(std::string_view text) {
  if (text.empty() || text[0] != '/' || text.size() > kMaxPackagePath || text.back() == '/') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  std::string q = std::string(text) + "/";
  return q.find("/./") == std::string::npos && q.find("/../") == std::string::npos && q.find("//") == std::string::npos;
}

ParsedRequest parseHelperRequest(std::string_view line) {
  if (line.size() >= kHelperRequestMax) return refuse("request too long");
  // Only a TUN configuration may be long; seen before the whole line is parsed.
  if (line.size() >= kHelperSmallRequestMax && line.find("\"tun-start\"") == std::string_view::npos)
    return refuse("request too long");
  if (!nestingWithin(line, kMaxDepth)) return refuse("request nested too deep");
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse("not a JSON object");
  auto kind = j.find("req");
  if (kind == j.end() || !kind->is_string()) return refuse("no request kind");
  const std::string req = kind->get<std::string>();
  HelperRequest r;
  std::string extra;
  static const std::pair<const char*, HelperOp> bare[] = {
      {"hello", HelperOp::hello},         {"ks-clear", HelperOp::ksClear},
      {"tun-stop", HelperOp::tunStop},    {"tun-state", HelperOp::tunState},
      {"zapret-pause", HelperOp::zapretPause}, {"zapret-resume", HelperOp::zapretResume}};
  auto plain = std::find_if(std::begin(bare), std::end(bare), [&](const auto& b) { return req == b.first; });
  if (plain != std::end(bare)) {
    r.op = plain->second;
    extra = unknownMember(j, {"req"});
  } else if (req == "zapret-exclude") {
    r.op = HelperOp::zapretExclude;
    extra = unknownMember(j, {"req", "addrs"});
    if (extra.empty()) {
      auto addrs = strings(j, "addrs", kHelperExcludeMax);
      if (!addrs || addrs->empty()) return refuse("addrs: not a list of 1 to 1024 texts");
      for (const std::string& a : *addrs)
        if (!isDottedIPv4(a)) return refuse("addrs: not an IPv4 address: " + json(a).dump());
      r.addrs = std::move(*addrs);
    }
  } else if (req == "install") {
    r.op = HelperOp::install;
    extra = unknownMember(j, {"req", "package"});
    if (extra.empty()) {
      auto it = j.find("package");
      if (it == j.end() || !it->is_string() || !isPackagePath(it->get<std::string>()))
        return refuse("package: not an absolute plain path");
      r.package = it->get<std::string>();
    }
  } else if (req == "tun-start") {
    r.op = HelperOp::tunStart;
    extra = unknownMember(j, {"req", "config"});
    if (extra.empty()) {
      auto it = j.find("config");
      if (it == j.end() || !it->is_object()) return refuse("config: not a configuration object");
      if (std::string why = tunConfigRefusal(*it); !why.empty()) return refuse("config: " + why);
      r.config = it->dump();
      if (r.config.size() > kTunConfigMax) return refuse("request too long");
    }
  } else if (req == "vpn-stop") {
    r.op = HelperOp::vpnStop;
    extra = unknownMember(j, {"req", "names", "spare"});
    if (extra.empty()) {
      auto names = strings(j, "names", kMaxStopNames);
      if (!names) return refuse("names: not a list of up to 64 texts");
      for (const std::string& n : *names)
        if (!isStopName(n)) return refuse("names: not a program or unit name: " + json(n).dump());
      r.names = std::move(*names);
      // Only ever spares more: a folder named here can keep a process running, never stop one.
      if (auto it = j.find("spare"); it != j.end()) {
        if (!it->is_string() || !isPackagePath(it->get<std::string>()))
          return refuse("spare: not an absolute plain path");
        r.spare = it->get<std::string>();
      }
    }
  } else if (req == "ks-apply") {
    r.op = HelperOp::ksApply;
    extra = unknownMember(j, {"req", "allowed", "iface", "mark"});
    if (extra.empty()) {
      auto allowed = strings(j, "allowed", kMaxAllowed);
      if (!allowed) return refuse("allowed: not a list of texts");
      for (const std::string& a : *allowed)
        if (!isAllowedDest(a)) return refuse("allowed: not an address or prefix: " + json(a).dump());
      r.block.allowed = std::move(*allowed);
      if (auto it = j.find("iface"); it != j.end()) {
        if (!it->is_string()) return refuse("iface: not a text");
        std::string iface = it->get<std::string>();
        if (!iface.empty() && !isInterfaceName(iface)) return refuse("iface: not an interface name: " + json(iface).dump());
        r.block.tunnelIface = iface;
      }
      if (auto it = j.find("mark"); it != j.end()) {
        if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xffffffffu) return refuse("mark: not a 32-bit mark");
        r.block.coreMark = static_cast<uint32_t>(it->get<uint64_t>());
      }
    }
  } else if (req == "hosts-block" || req == "hosts-unblock") {
    r.op = req == "hosts-block" ? HelperOp::hostsBlock : HelperOp::hostsUnblock;
    extra = unknownMember(j, {"req", "domains"});
    if (extra.empty()) {
      auto domains = strings(j, "domains", kMaxDomains);
      if (!domains || domains->empty()) return refuse("domains: not a list of 1 to 16 texts");
      for (const std::string& d : *domains)
        if (!isHostName(d)) return refuse("domains: not a host name: " + json(d).dump());
      r.domains = std::move(*domains);
    }
  } else {
    return refuse("unknown request " + json(req).dump());
  }
  if (!extra.empty()) return refuse("unknown member " + json(extra).dump());
  return {std::move(r), ""};
}

ReadStep takeRequest(RequestReader& r, std::string& line) {
  // A long request arrives in many reads: each is looked through once.
  size_t lf = r.pending.find('\n', std::min(r.scanned, r.pending.size()));
  if (lf != std::string::npos && lf < kHelperRequestMax) {
    line.assign(r.pending, 0, lf);
    r.pending.erase(0, lf + 1);
    r.scanned = 0;
    return ReadStep::line;
  }
  r.scanned = r.pending.size();
  return r.pending.size() >= kHelperRequestMax ? ReadStep::tooLong : ReadStep::more;
}

}  // namespace orb
