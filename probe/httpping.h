#pragma once
// The duration of a real HTTPS request through the running tunnel.
#include <cstdint>
#include <string>

namespace orb {

struct pingRes {
  int64_t ms = 0;
  bool ok = false;
};

// Through the current connection's SOCKS port; (0, false) without a connection.
pingRes httpPing();

// The same through a given SOCKS5 address ("host:port") to a given address.
pingRes httpPingVia(const std::string& socksAddr, const std::string& user, const std::string& pass,
                    const std::string& url);

}  // namespace orb
