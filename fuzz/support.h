#pragma once
// What the targets share: the input as text, a failed check that libFuzzer
// reports as a crash, a private folder for readers that only take a path, and
// a local socket already holding a peer's bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace fuzz {

inline std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// A broken promise of the code under test: abort, so the input is kept.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

inline bool parses(std::string_view json) { return !nlohmann::json::parse(json, nullptr, false).is_discarded(); }

// Made once per process under /tmp and removed when it exits; the targets
// never write anywhere else.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/orbfuzz.XXXXXX";
    if (!::mkdtemp(d.data())) std::abort();
    return d;
  }();
  static const bool removed = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)removed;
  return dir;
}

// Our end of a connected local stream socket whose peer has sent bytes and
// closed its sending side, so every read ends without waiting. The peer end
// stays open to take what our side writes; -1s when the bytes do not fit.
struct Peer {
  int ours = -1, theirs = -1;
  ~Peer() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};
inline bool peerSending(std::string_view bytes, Peer& p, bool nonBlocking) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC, 0, sv) != 0) return false;
  p.ours = sv[0];
  p.theirs = sv[1];
  int room = 1 << 20;
  ::setsockopt(p.theirs, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(p.ours, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  while (!bytes.empty()) {
    ssize_t n = ::send(p.theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(p.theirs, SHUT_WR);
  return true;
}

}  // namespace fuzz
