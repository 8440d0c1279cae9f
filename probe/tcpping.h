#pragma once
// Direct TCP connect time to a server, the ordering key of candidates.
#include <string>

namespace orb {

struct tcpPingRes {
  int ms = 0;
  bool ok = false;
};

// Three connects to "host:port", 4 s each; the smallest time rounded to whole
// milliseconds (at least 1), or (0, false) when none succeeded.
tcpPingRes tcpPingAddr(const std::string& address);

}  // namespace orb
