#pragma once
// HTTP client over libcurl. Redirects are never followed here: callers that
// allow them apply their own policy hop by hop.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // whole request
  bool noProxy = false;                       // ignore proxy settings of the environment
  std::string socksProxy;                     // "host:port" of a local SOCKS5 port, resolved remotely
  std::string socksUser, socksPass;           // sent only when the port asks for them
  size_t maxBody = 0;                         // keep at most this many bytes (0: no cap)
  const std::atomic<bool>* abort = nullptr;   // when set and true, the request ends early
  // Connection set-up (name, TCP and TLS handshake) and the wait for the
  // response headers once the request is sent; 0: only the whole limit.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds headerTimeout{0};
  // Streaming: onHead sees the status and headers once they are complete
  // (false ends the transfer); onBody then takes the body piece by piece
  // instead of HttpResponse::body (false stops it, which is no error: the
  // receiver has what it wants).
  std::function<bool(const HttpResponse& head)> onHead;
  std::function<bool(std::string_view piece)> onBody;
};

struct HttpResponse {
  int status = 0;          // 0 when no response arrived
  std::string body;
  bool truncated = false;  // body was cut at maxBody
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string err;         // transport error, "" when a response arrived

  // First header of that name (lower case), "" when absent.
  std::string header(const std::string& lowerName) const;
};

HttpResponse httpDo(const HttpRequest& req);

// Whether a status asks the client to go elsewhere (301, 302, 303, 307, 308).
bool isRedirect(int status);
// Where a redirect leads: location (absolute or relative) resolved against the
// address that answered, normalised; "" when that makes no address.
std::string redirectTarget(const std::string& from, const std::string& location);
// The scheme of an address, in lower case ("https"); "" without one.
std::string urlScheme(const std::string& url);
// Parts of an absolute address as written: scheme + "://" + host (+ ":" +
// port when one is given), and the path; "" when it does not parse.
std::string urlOrigin(const std::string& url);
std::string urlPath(const std::string& url);
// Ends every transfer in flight and every later one at once (with the error
// "aborted"): the process is ending and nobody waits for an answer.
void httpAbortAll();

// The HTTP library's process-wide set-up; called at start on the main thread,
// before other threads run, as the library asks (httpDo calls it too).
void httpGlobalInit();

}  // namespace orb
