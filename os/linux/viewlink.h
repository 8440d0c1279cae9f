#pragma once
// The window process and its view process talk over one stream socket:
// frames of a 4-byte length (little-endian) and a body whose first byte says
// what the frame is. Either side may end at any time; a frame is only ever
// acted on whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb {

// A page with its fonts is a few MiB; anything far larger is a broken peer.
constexpr size_t kLinkFrameMax = 64u << 20;

struct LinkFrame {
  char kind = 0;
  std::string body;
};

std::string linkFrame(char kind, std::string_view body = {});
// Moves the complete frames at the front of buf to out; false when the
// stream is broken (an empty or oversized frame), after which nothing from
// this peer can be trusted.
bool linkTakeFrames(std::string& buf, std::vector<LinkFrame>& out);
// Writes all of bytes, waiting while the peer reads; false when the peer is
// gone or did not read within the socket's send limit.
bool linkSend(int fd, std::string_view bytes);
// Reads what is there without waiting; false once the peer has closed or failed.
bool linkReceive(int fd, std::string& buf);

}  // namespace orb
