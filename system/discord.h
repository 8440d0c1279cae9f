#pragma once
// Discord presence: the connection's phase shown as the user's Discord
// activity, through the Discord client's local IPC socket. Nothing goes over
// the network, and no failure reaches the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/socket.h"

namespace orb {

// Frames: 4-byte little-endian opcode, 4-byte little-endian payload length,
// then the JSON payload.
inline constexpr uint32_t kDcOpHandshake = 0;
inline constexpr uint32_t kDcOpFrame = 1;
inline constexpr uint32_t kDcOpClose = 2;
inline constexpr size_t kDcHeaderSize = 8;
// A longer reply than this is no reply of Discord's: the stream is dropped.
inline constexpr uint32_t kDcMaxPayload = 65535;

std::string dcEncodeFrame(uint32_t op, std::string_view payload);

struct DcHeader {
  uint32_t op = 0;
  uint32_t len = 0;
};
// Nothing when fewer than 8 bytes are given.
std::optional<DcHeader> dcDecodeHeader(std::string_view bytes);

enum class DcFrameStatus { ok, shortRead, empty, tooLong, badJson };
struct DcFrame {
  DcFrameStatus status = DcFrameStatus::shortRead;
  uint32_t op = 0;
  nlohmann::json body;  // the payload, when ok
  size_t used = 0;      // bytes the frame takes (header and payload), when its length is known and sound
};
// One frame from the start of bytes.
DcFrame dcDecodeFrame(std::string_view bytes);

// One reply frame read from the socket. Nothing when it cannot be read whole
// within the limit or announces an absurd length: the stream is then out of
// step and is dropped by the caller.
std::optional<DcFrame> dcReadResp(SocketHandle s);

// Texts and payloads.
std::pair<std::string, std::string> dcSplitName(std::string_view name);  // (name part, place part)
std::pair<std::string, std::string> dcTexts(const std::string& phase, const std::string& server);  // (details, state)

struct DcActivity {
  std::string details, state;
  int64_t start = 0;  // Unix seconds; not sent unless positive
  bool images = true;
};
std::string dcHandshakePayload(const std::string& appId);
// activity nullptr clears the presence.
std::string dcSetActivityPayload(const DcActivity* activity, uint64_t pid, uint64_t nonce);
// Whether a reply to SET_ACTIVITY is Discord's error event.
bool dcReplyIsError(const DcFrame& reply);

// The candidate socket paths, in the order they are tried: discord-ipc-0..9
// in the runtime folder, then the temporary folders (each once).
std::vector<std::string> dcSocketPaths(const std::string& runtime, const std::string& tmp);

// The presence state. Each call starts dcApply in the background.
void dcSetPhase(const std::string& phase, const std::string& server);
void dcUpdate(bool connected, const std::string& server, const std::string& exitIP);

// Brings Discord in line with the state, in the background. Triggers that
// come while one runs fold into one more run after it, so a burst of them
// never piles up threads and the last state always wins.
void dcApply();

// Shutdown: no apply runs from now on; an open socket gets the activity
// cleared and is closed. Waits for a running apply at most limitMs.
void dcShutdown(int limitMs = 4000);

// Page bindings.
std::string goDiscordState();
std::string goDiscordSet(bool on);

}  // namespace orb
