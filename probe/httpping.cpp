#include "probe/httpping.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/process.h"
#include "engine/conn.h"
#include "engine/corewait.h"
#include "util/clock.h"

namespace orb {

namespace {

constexpr const char* kTraceURL = "https://1.1.1.1/cdn-cgi/trace";
constexpr size_t kBodyLimit = 64 * 1024;

size_t discardBody(char*, size_t size, size_t n, void* user) {
  size_t* seen = static_cast<size_t*>(user);
  size_t len = size * n;
  // Returning fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR. The count is left
  // unchanged then, so it still tells how much was accepted before.
  if (*seen + len > kBodyLimit) return 0;  // enough read; the request still counts
  *seen += len;
  return len;
}

}  // namespace

pingRes httpPingVia(const std::string& socksAddr, const std::string& user, const std::string& pass,
                    const std::string& url) {
  // curl_global_init has to run once before the first handle is made, even if pings start on
  // several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return {};
  size_t seen = 0;
  std::string proxy = "socks5h://" + socksAddr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so it ends as a status other than 200 and counts as a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pass.c_str());
  }
  // The connect limit covers the SOCKS and TLS handshakes.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(netLimit(Ms(4000)).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(netLimit(Ms(6000)).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &seen);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orbelline");

  auto once1 = [&]() -> std::pair<bool, Clock::duration> {
    seen = 0;
    auto t0 = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    auto took = Clock::now() - t0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    bool capped = rc == CURLE_WRITE_ERROR && seen > 0;
    return {(rc == CURLE_OK || capped) && status == 200, took};
  };

  // The warm-up opens the connection that the timed requests then reuse, so
  // they measure a request, not a handshake.
  pingRes res;
  if (once1().first) {
    bool any = false;
    Clock::duration best{};
    for (int i = 0; i < 2; ++i) {
      auto [good, took] = once1();
      if (!good) continue;
      if (!any || took < best) best = took;
      any = true;
    }
    if (any) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(best).count();
      // Truncated to whole milliseconds but at least 1: 84.9 ms gives 84 and 0.4 ms gives 1.
      res = {std::max<int64_t>(ms, 1), true};
    }
  }
  // Cleaning up the handle closes its idle connections on every way out.
  curl_easy_cleanup(c);
  return res;
}

pingRes httpPing() {
  std::string mode;
  {
    std::lock_guard<std::mutex> l(connMu);
    mode = connState.curMode;
  }
  TunnelAddr socks = tunnelSOCKSAddress(mode);
  if (!socks.err.empty()) return {};
  if (socks.auth != SocksAuth::credentials) return httpPingVia(socks.addr, "", "", kTraceURL);
  return httpPingVia(socks.addr, socksUser, socksPass, kTraceURL);
}

}  // namespace orb
