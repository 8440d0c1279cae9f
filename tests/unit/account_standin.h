/*
 * Reads a request up to its blank line, then as many body bytes as Content-Length names, records
 * it and sends back what the handler returns. Tests pass base to the code under test and
 * afterwards look at requests() or count(), which share a mutex with the serving side.
 */
#pragma once
// A plain-HTTP stand-in for the service inside the test process: one listener
// on 127.0.0.1, one request per connection, answers from a handler.
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace orb::test {

struct StandInRequest {
  std::string method, path, contentType, body;
};

struct StandInReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection without any answer
};

inline std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct StandIn {
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  // The server member is declared last but already exists when this body runs, so its port can be
  // read here.
  explicit StandIn(Handler h) : handler(std::move(h)) {
    port = server.port;
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // Returns a copy, so the caller can go through it without the lock while more requests arrive.
  std::vector<StandInRequest> requests() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }

  Handler handler;
  int port = 0;
  std::string base;

 private:
  std::mutex mu;
  std::vector<StandInRequest> seen;
  test::SerialServer server{[this](int c) { serve(c); }};  // last: stops before the rest goes

  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t headEnd;
    // The head may arrive in pieces, so the search covers everything received so far. A connection
    // that ends early is not recorded.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    StandInRequest req;
    std::string head = in.substr(0, headEnd);
    // For "POST /api/session HTTP/1.1" the spaces are at 4 and 17, so the path is the 12
    // characters from 5.
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t next = head.find("\r\n", pos + 2);
      // The last header has no line end of its own, because head stops before the blank line; it
      // takes the rest of the text.
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lowerAscii(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") length = std::stoul(value);
        if (name == "content-type") req.contentType = value;
      }
      pos = next;
    }
    // The reads above may already have brought part of the body, so the loop below fetches only
    // what is missing.
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the reply, so a client that has its answer is already counted, and so is a
      // dropped request. The lock ends before the handler runs, which may therefore call count().
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req);
    }
    StandInReply r = handler(req);
    if (r.drop) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    for (size_t sent = 0; sent < out.size();) {
      // One send may take only part of the data. MSG_NOSIGNAL turns a closed connection into an
      // error instead of a signal that would end the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
};

// A base where nothing listens: connections are refused at once.
inline std::string deadBase() {
  return "http://127.0.0.1:" + std::to_string(test::deadLoopbackPort());
}

}  // namespace orb::test
