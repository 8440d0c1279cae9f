#pragma once
// The one log: memory (bounded), "Orbelline.log" in appDir, and the page.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "util/format.h"

namespace orb {

inline constexpr size_t kLogLimit = 0x60000;  // 384 KiB in memory

// Records one line "HH:MM:SS message". Never fails for the caller; the line has
// reached the file when it returns. Line breaks in the message are written as
// "\\n" and "\\r": texts from outside (the service, a core) cannot start
// lines of their own.
void logLine(std::string_view message);

template <class... A>
void logln(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

// Keeps the first lines and the newest half of the limit, with a marker line
// between them.
std::string trimLogBuffer(std::string buf, size_t limit);

// Line ends become spaces; the last (tail) or first (head) n bytes; trimmed.
std::string tail(std::string_view text, size_t n);
std::string head(std::string_view text, size_t n);

// What of a core's console output may reach the log (which is shipped to the
// service): only its error and warning lines, as xray, sing-box and hysteria
// mark them (info lines name the sites visited), one per line, with every
// non-empty secret (the key, the local SOCKS credentials) and every share link
// (vless://, vmess://, trojan://, ss://, hysteria2://, hy2://) masked.
std::string coreFailureLines(std::string_view output, std::initializer_list<std::string_view> secrets);

// Ships the in-memory log to both service bases when it changed since the last
// shipment. Returns at once; the uploads run in the background.
void autoSend();

// The bridge installs this: it pushes "obLog(<line>)" to the page.
void setLogPushHook(std::function<void(const std::string& line)> hook);

// How autoSend delivers one copy to one base; tests replace it.
using LogSender = std::function<void(const std::string& base, const std::string& body)>;
void setLogSender(LogSender sender);

// Page binding: a script error on the page.
std::string goJsError(const std::string& message);

// For tests and benchmarks: the in-memory log and the shipped length.
std::string logBufferSnapshot();
size_t logSentLength();
void resetLogForTest();

// Bounded capture of a core's console output.
struct capBuf {
  static constexpr size_t kHead = 16384;
  static constexpr size_t kTailMax = 32768;
  static constexpr size_t kTailKeep = 16384;

  std::mutex mu;
  std::string head;
  std::string tail;
  int64_t total = 0;

  size_t Write(std::string_view p);
  std::string String();
  void Reset();
};

}  // namespace orb
