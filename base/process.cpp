#include "base/process.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "data/deploy.h"
#include "os/fs.h"
#include "os/paths.h"
#include "os/random.h"
#include "util/textutil.h"

namespace orb {

std::string socksUser;
std::string socksPass;
std::string ownIPList;
std::atomic<bool> exiting{false};

const re2::RE2& ipRe() {
  static const re2::RE2 re(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  return re;
}

const re2::RE2& linkUserRe() {
  static const re2::RE2 re(R"((?:vless|trojan|hysteria2)://([^@/]+)@)");
  return re;
}

std::string randomHex(size_t n) {
  std::string bytes;
  if (!osRandomBytes(n, bytes)) {
    std::fprintf(stderr, "Orbelline: the system random source failed\n");
    std::exit(1);
  }
  return hexLower(bytes);
}

std::string selfExeName() {
  std::string name = baseName(selfExePath());
  return name.empty() ? kInstalledExeName : name;
}

void initProcessValues() {
  socksUser = randomHex(8);
  socksPass = randomHex(16);
  ipRe();
  linkUserRe();
  const auto& s = deploy().servers;
  ownIPList = s.at("DE") + "," + s.at("RU") + "," + s.at("SE") + "," + s.at("LT") + "," + s.at("PL") +
              ",1.1.1.1,8.8.8.8";
}

}  // namespace orb
