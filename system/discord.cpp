#include "system/discord.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "os/fs.h"
#include "os/localsocket.h"
#include "os/paths.h"
#include "os/procscan.h"
#include "os/tasks.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

// Discord answers on the same machine at once; a peer that takes longer is
// treated as gone, which also bounds how long the socket lock is held.
constexpr Ms kIoLimit{1000};

std::mutex dcStateMu;  // guards dcPhase, dcServer, dcStart
std::string dcPhase = "idle";
std::string dcServer;
int64_t dcStart = 0;  // Unix seconds of the first connect; 0 when not connected

std::timed_mutex dcPipeMu;  // guards dcPipe and every use of it, so frames never interleave
SocketHandle dcPipe = kNoSocket;
std::atomic<uint64_t> dcNonce{0};
std::atomic<bool> dcNoImages{false};  // Discord refused the external image; holds for the run
std::atomic<bool> dcClosed{false};    // shut down: nothing is sent any more

std::mutex dcRunMu;  // guards dcRunning, dcPending
bool dcRunning = false;
bool dcPending = false;

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getLE32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return v;
}

bool writeAll(SocketHandle s, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    SocketIo io = socketSend(s, data.data(), data.size());
    if (io.wouldBlock) {
      if (!socketWait(s, true, until).empty()) return false;
      continue;
    }
    if (!io.err.empty()) return false;
    data.remove_prefix(io.n);
  }
  return true;
}

bool readExact(SocketHandle s, char* buf, size_t n, Clock::time_point until) {
  size_t got = 0;
  while (got < n) {
    SocketIo io = socketRecv(s, buf + got, n - got);
    if (io.wouldBlock) {
      if (!socketWait(s, false, until).empty()) return false;
      continue;
    }
    if (io.closed || !io.err.empty()) return false;
    got += io.n;
  }
  return true;
}

void closePipeLocked() {
  if (dcPipe != kNoSocket) socketClose(dcPipe);
  dcPipe = kNoSocket;
}

bool dcFrame(SocketHandle s, uint32_t op, const std::string& payload) {
  return writeAll(s, dcEncodeFrame(op, payload), Clock::now() + kIoLimit);
}

}  // namespace

std::optional<DcFrame> dcReadResp(SocketHandle s) {
  Clock::time_point until = Clock::now() + kIoLimit;
  std::string buf(kDcHeaderSize, '\0');
  if (!readExact(s, buf.data(), kDcHeaderSize, until)) return std::nullopt;
  DcHeader h = *dcDecodeHeader(buf);
  if (h.len > kDcMaxPayload) return std::nullopt;
  buf.resize(kDcHeaderSize + h.len);
  if (h.len > 0 && !readExact(s, buf.data() + kDcHeaderSize, h.len, until)) return std::nullopt;
  return dcDecodeFrame(buf);
}

namespace {

// Reads and discards one reply; false when the stream is lost.
bool dcDrain(SocketHandle s) { return dcReadResp(s).has_value(); }

SocketHandle dcConnect() {
  for (const std::string& path : dcSocketPaths(runtimeDir(), tempDir())) {
    SocketOpen o = localSocketConnect(path);
    if (o.sock == kNoSocket) continue;
    // The first socket that opens is Discord's; a handshake that is not
    // answered, or answered with a close, leaves no usable connection.
    if (!dcFrame(o.sock, kDcOpHandshake, dcHandshakePayload(deploy().discordAppId))) {
      socketClose(o.sock);
      return kNoSocket;
    }
    std::optional<DcFrame> ready = dcReadResp(o.sock);
    if (!ready || ready->op == kDcOpClose) {
      socketClose(o.sock);
      return kNoSocket;
    }
    return o.sock;
  }
  return kNoSocket;
}

SocketHandle dcEnsure() {
  if (dcPipe == kNoSocket) dcPipe = dcConnect();
  return dcPipe;
}

int64_t startTime() {
  std::lock_guard<std::mutex> l(dcStateMu);
  return dcStart;
}

// Sends one SET_ACTIVITY and reads its reply; nothing (the socket dropped) when the stream is lost.
std::optional<DcFrame> sendActivityLocked(const DcActivity* a, uint64_t nonce) {
  if (!dcFrame(dcPipe, kDcOpFrame, dcSetActivityPayload(a, currentProcessId(), nonce))) {
    closePipeLocked();
    return std::nullopt;
  }
  std::optional<DcFrame> reply = dcReadResp(dcPipe);
  if (!reply) closePipeLocked();
  return reply;
}

void dcPushActivity(const std::string& details, const std::string& state) {
  if (dcEnsure() == kNoSocket) {
    logln("Discord: пайп не найден (Discord не запущен?)");
    return;
  }
  DcActivity a{details, state, startTime(), !dcNoImages};
  uint64_t nonce = ++dcNonce;
  std::optional<DcFrame> reply = sendActivityLocked(&a, nonce);
  if (!reply || !a.images || !dcReplyIsError(*reply)) return;
  dcNoImages = true;
  logln("Discord: внешняя картинка отклонена клиентом — активность без логотипа");
  a.images = false;
  sendActivityLocked(&a, nonce);
}

void dcPushClear() {
  if (dcPipe == kNoSocket) return;
  if (!dcFrame(dcPipe, kDcOpFrame, dcSetActivityPayload(nullptr, currentProcessId(), ++dcNonce)) || !dcDrain(dcPipe))
    closePipeLocked();
}

void applyOnce() {
  std::unique_lock<std::timed_mutex> pipe(dcPipeMu);
  if (dcClosed) return;
  try {
    // Read under the socket lock: whichever run sends last has read the
    // newest setting and state.
    if (!discordEnabled()) {
      dcPushClear();
      return;
    }
    std::string phase, server;
    {
      std::lock_guard<std::mutex> l(dcStateMu);
      phase = dcPhase;
      server = dcServer;
    }
    auto [details, state] = dcTexts(phase, server);
    logln("Discord: активность [%s] %s / %s", phase, details, state);
    dcPushActivity(details, state);
  } catch (...) {
    // No fault here reaches the user; the next trigger starts afresh.
    closePipeLocked();
  }
}

void applyLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(dcRunMu);
      dcPending = false;
    }
    applyOnce();
    std::lock_guard<std::mutex> l(dcRunMu);
    if (!dcPending || dcClosed) {
      dcRunning = false;
      return;
    }
  }
}

}  // namespace

std::string dcEncodeFrame(uint32_t op, std::string_view payload) {
  std::string out;
  out.reserve(kDcHeaderSize + payload.size());
  putLE32(out, op);
  putLE32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::optional<DcHeader> dcDecodeHeader(std::string_view bytes) {
  if (bytes.size() < kDcHeaderSize) return std::nullopt;
  return DcHeader{getLE32(bytes.substr(0, 4)), getLE32(bytes.substr(4, 4))};
}

DcFrame dcDecodeFrame(std::string_view bytes) {
  DcFrame f;
  std::optional<DcHeader> h = dcDecodeHeader(bytes);
  if (!h) return f;
  f.op = h->op;
  if (h->len > kDcMaxPayload) {
    f.status = DcFrameStatus::tooLong;
    return f;
  }
  if (bytes.size() - kDcHeaderSize < h->len) return f;
  f.used = kDcHeaderSize + h->len;
  if (h->len == 0) {
    f.status = DcFrameStatus::empty;
    return f;
  }
  f.body = nlohmann::json::parse(bytes.substr(kDcHeaderSize, h->len), nullptr, false);
  f.status = f.body.is_discarded() ? DcFrameStatus::badJson : DcFrameStatus::ok;
  if (f.status != DcFrameStatus::ok) f.body = nullptr;
  return f;
}

std::pair<std::string, std::string> dcSplitName(std::string_view name) {
  std::string t = trim(name);
  static constexpr std::string_view kDash = " — ";
  size_t at = t.find(kDash);
  if (at == std::string::npos || at < 1) return {t, ""};
  return {trim(std::string_view(t).substr(0, at)), trim(std::string_view(t).substr(at + kDash.size()))};
}

std::pair<std::string, std::string> dcTexts(const std::string& phase, const std::string& server) {
  auto [name, place] = dcSplitName(server);
  if (phase == "auto") return {"Подбирает лучший сервер…", "Автоподбор"};
  if (phase == "connecting") return {"Подключается…", name.empty() ? "Устанавливает защиту" : name};
  if (phase == "connected") {
    if (name.empty()) return {"🔒 Защищён", "Подключено"};
    return {"🔒 Защищён", place.empty() ? name : name + " · " + place};
  }
  return {"Не подключён", "Готов к защите"};
}

std::string dcHandshakePayload(const std::string& appId) {
  return nlohmann::json{{"client_id", appId}, {"v", 1}}.dump();
}

std::string dcSetActivityPayload(const DcActivity* a, uint64_t pid, uint64_t nonce) {
  nlohmann::json activity = nullptr;
  if (a) {
    const Deploy& d = deploy();
    activity = {{"details", a->details},
                {"state", a->state},
                {"buttons", nlohmann::json::array({{{"label", "Скачать Orbelline"}, {"url", d.downloadLink}}})}};
    if (a->start > 0) activity["timestamps"] = {{"start", a->start}};
    if (a->images) activity["assets"] = {{"large_image", d.discordIconUrl}, {"large_text", "Orbelline VPN"}};
  }
  // nlohmann's objects keep their keys sorted, as the frame wants them.
  nlohmann::json payload = {{"args", {{"activity", activity}, {"pid", pid}}},
                            {"cmd", "SET_ACTIVITY"},
                            {"nonce", std::to_string(nonce)}};
  // A name from the catalogue with broken UTF-8 must not end the call.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool dcReplyIsError(const DcFrame& reply) {
  if (reply.status != DcFrameStatus::ok || !reply.body.is_object()) return false;
  auto evt = reply.body.find("evt");
  return evt != reply.body.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR";
}

std::vector<std::string> dcSocketPaths(const std::string& runtime, const std::string& tmp) {
  std::vector<std::string> dirs;
  for (const std::string& d : {runtime, tmp, std::string("/tmp")}) {
    if (d.empty()) continue;
    bool seen = false;
    for (const std::string& s : dirs) seen = seen || s == d;
    if (!seen) dirs.push_back(d);
  }
  std::vector<std::string> paths;
  for (const std::string& d : dirs)
    for (int i = 0; i <= 9; ++i) paths.push_back(joinPath(d, "discord-ipc-" + std::to_string(i)));
  return paths;
}

void dcApply() {
  if (dcClosed) return;
  {
    std::lock_guard<std::mutex> l(dcRunMu);
    if (dcRunning) {
      dcPending = true;
      return;
    }
    dcRunning = true;
  }
  if (!startTask(applyLoop)) {
    std::lock_guard<std::mutex> l(dcRunMu);
    dcRunning = false;
  }
}

void dcSetPhase(const std::string& phase, const std::string& server) {
  {
    std::lock_guard<std::mutex> l(dcStateMu);
    dcPhase = phase;
    if (!server.empty()) dcServer = server;
  }
  dcApply();
}

void dcUpdate(bool connected, const std::string& server, const std::string&) {
  {
    std::lock_guard<std::mutex> l(dcStateMu);
    if (connected) {
      dcPhase = "connected";
      dcServer = server;
      // A restart of the cores keeps the time of the first connect.
      if (dcStart == 0) dcStart = static_cast<int64_t>(std::time(nullptr));
    } else {
      dcPhase = "idle";
      dcStart = 0;
    }
  }
  dcApply();
}

void dcShutdown(int limitMs) {
  dcClosed = true;
  std::unique_lock<std::timed_mutex> pipe(dcPipeMu, std::defer_lock);
  // Every use of the socket is bounded, so this only fails if one hangs.
  if (!pipe.try_lock_for(std::chrono::milliseconds(limitMs))) return;
  try {
    dcPushClear();
  } catch (...) {
  }
  closePipeLocked();
}

std::string goDiscordState() { return discordEnabled() ? "1" : "0"; }

std::string goDiscordSet(bool on) {
  writeFlagFile("discord.txt", on ? "1" : "0");
  dcApply();
  return "ok";
}

}  // namespace orb
