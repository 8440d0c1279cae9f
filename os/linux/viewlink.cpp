/*
 * Packs and unpacks length-prefixed frames and moves their bytes over a stream socket: linkReceive
 * appends to a buffer that linkTakeFrames then drains, leaving a partial frame there for the next
 * read.
 */
#include "os/linux/viewlink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace orb {

std::string linkFrame(char kind, std::string_view body) {
  // The length counts the kind byte too: body "abc" gives n = 4 and 8 bytes on the wire.
  uint32_t n = static_cast<uint32_t>(body.size() + 1);
  std::string out;
  out.reserve(4 + n);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += kind;
  out.append(body);
  return out;
}

bool linkTakeFrames(std::string& buf, std::vector<LinkFrame>& out) {
  size_t at = 0;
  while (buf.size() - at >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(buf[at + i])) << (8 * i);
    // Checked before the body has arrived, so a bad length is never waited for.
    if (n == 0 || n > kLinkFrameMax) return false;
    if (buf.size() - at - 4 < n) break;
    out.push_back(LinkFrame{buf[at + 4], buf.substr(at + 5, n - 1)});
    at += 4 + n;
  }
  buf.erase(0, at);
  return true;
}

bool linkSend(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool linkReceive(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Bytes appended before the end stay in buf and may hold whole frames.
    return false;  // closed, or failed
  }
}

}  // namespace orb
