#include "net/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::atomic<bool> abortAll{false};

// What the progress function checks, about once a second even while nothing moves.
struct Watch {
  CURL* c = nullptr;
  const std::atomic<bool>* abort = nullptr;
  Clock::time_point start;
  std::chrono::milliseconds headerLimit{0};
  bool headersDone = false;
  bool headerTimedOut = false;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Watch* w = static_cast<Watch*>(user);
  if (abortAll || (w->abort && w->abort->load())) return 1;
  if (w->headerLimit.count() > 0 && !w->headersDone) {
    // The request has gone out once the transfer proper began.
    curl_off_t sentUs = 0;
    curl_easy_getinfo(w->c, CURLINFO_PRETRANSFER_TIME_T, &sentUs);
    if (sentUs > 0) {
      auto waited = Clock::now() - w->start - std::chrono::microseconds(sentUs);
      if (waited > w->headerLimit) {
        w->headerTimedOut = true;
        return 1;
      }
    }
  }
  return 0;
}

struct Sink {
  std::string* body;
  size_t cap;
  const HttpRequest* req;
  HttpResponse* resp;
  Watch* watch;
  bool truncated = false;
  bool headStopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  Sink* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->req->onBody) {
    if (s->req->onBody(std::string_view(data, len))) return len;
    s->truncated = true;
    return 0;
  }
  if (s->cap && s->body->size() + len > s->cap) {
    s->body->append(data, s->cap - s->body->size());
    s->truncated = true;
    return 0;  // stop the transfer; what we kept is the answer
  }
  s->body->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  Sink* s = static_cast<Sink*>(user);
  auto* headers = &s->resp->headers;
  std::string_view line(data, size * n);
  if (startsWith(line, "HTTP/")) {
    headers->clear();  // a new response (after 100 Continue) starts over
    std::vector<std::string> words = splitWhitespace(line);
    s->resp->status = words.size() >= 2 ? std::atoi(words[1].c_str()) : 0;
    return size * n;
  }
  if (trim(line).empty()) {
    if (s->resp->status >= 200) {
      s->watch->headersDone = true;
      if (s->req->onHead && !s->req->onHead(*s->resp)) {
        s->headStopped = true;
        return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(toLower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * n;
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A relative "c" against the path "/a/b" gives "/a/c". A failure at one of the steps leaves out
// empty, and the handle and text are still released.
std::string redirectTarget(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  char* text = nullptr;
  // Setting a relative address on a handle that holds one resolves it.
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
    out = text;
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

std::string urlScheme(const std::string& url) {
  size_t sep = url.find("://");
  return sep == std::string::npos ? "" : toLower(url.substr(0, sep));
}

namespace {

std::string urlPart(const std::string& url, CURLUPart part) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, part, &text, 0) == CURLUE_OK &&
      text)
    out = text;
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string urlOrigin(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string host = urlPart(url, CURLUPART_HOST);
  if (host.empty()) return "";
  std::string port = urlPart(url, CURLUPART_PORT);
  return url.substr(0, sep) + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string urlPath(const std::string& url) {
  if (url.find("://") == std::string::npos) return "";
  return urlPart(url, CURLUPART_PATH);
}

void httpAbortAll() { abortAll = true; }

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse httpDo(const HttpRequest& req) {
  httpGlobalInit();
  HttpResponse resp;
  if (abortAll) {
    resp.err = "aborted";
    return resp;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    resp.err = "http client unavailable";
    return resp;
  }
  Watch watch;
  watch.c = c;
  watch.abort = req.abort;
  watch.start = Clock::now();
  watch.headerLimit = req.headerTimeout;
  Sink sink{&resp.body, req.maxBody, &req, &resp, &watch};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // Without this libcurl sends "Expect: 100-continue" and waits on large bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // libcurl counts the TLS handshake as part of the connection's set-up.
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Orbelline");
  // Called at least once a second, also while nothing moves (and connecting).
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!req.socksProxy.empty()) {
    std::string proxy = "socks5h://" + req.socksProxy;
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!req.socksUser.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, req.socksUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, req.socksPass.c_str());
    }
  } else if (req.noProxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.truncated = sink.truncated;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    resp.err = watch.headerTimedOut ? "timeout awaiting response headers"
               : sink.headStopped   ? "stopped after the response headers"
                                    : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT || resp.status == 0 || watch.headerTimedOut) resp.status = 0;
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return resp;
}

}  // namespace orb
