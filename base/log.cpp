#include "base/log.h"

#include <ctime>
#include <memory>

#include "base/appdir.h"
#include "data/deploy.h"
#include "net/http.h"
#include "os/fs.h"
#include "os/tasks.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::mutex logMu;  // guards logBuf, logSentLen and the appends to the log file
std::string logBuf;
size_t logSentLen = 0;

std::mutex hookMu;  // guards pushHook and sender
std::function<void(const std::string&)> pushHook;
LogSender sender;

const char* kTrimMarker = "… часть журнала пропущена (полный журнал — в файле Orbelline.log) …\n";

void sendOverHttp(const std::string& base, const std::string& body) {
  startTask([base, body] {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/applog";
    req.headers = {{"Content-Type", "text/plain"}};
    req.body = body;
    req.timeout = std::chrono::seconds(25);
    req.noProxy = true;
    // The answer is not read: its first byte ends the transfer, so a service
    // that answers without end costs nothing (0 would keep everything).
    req.maxBody = 1;
    httpDo(req);  // errors are ignored
  });
}

std::string flatten(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// White space trim for tail/head: ASCII only, as bytes may be cut mid-character.
std::string trimBytes(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Escapes line breaks; other bytes stay as they are.
void appendOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
}

constexpr std::string_view kMask = "***";

// Drops terminal colour sequences (ESC [ ... final byte), which would hide a
// level word behind their last letter.
std::string withoutColours(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) ++j;
      i = j;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Error, warning, fatal and panic lines: xray's "[Error]" and "[Warning]" and
// its "Failed to start", sing-box's and hysteria's upper-case level words
// ("ERROR", "WARN", "FATAL[0000]"), logfmt's "level=error", Go's "panic:".
bool failureLine(std::string_view line) {
  for (std::string_view m : {"[Error]", "[Warning]", "Failed to start", "panic:"})
    if (contains(line, m)) return true;
  std::string lower = toLower(line);
  for (std::string_view m : {"level=error", "level=warn", "level=fatal", "level=panic"})
    if (contains(lower, m)) return true;
  for (size_t i = 0; i < line.size();) {
    if (!isLetter(line[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < line.size() && isLetter(line[j])) ++j;
    std::string_view word = line.substr(i, j - i);
    if (word == "ERROR" || word == "WARN" || word == "WARNING" || word == "FATAL" || word == "PANIC") return true;
    i = j;
  }
  return false;
}

bool linkScheme(std::string_view s) {
  std::string l = toLower(s);
  return l == "vless" || l == "vmess" || l == "trojan" || l == "ss" || l == "hysteria2" || l == "hy2";
}

// A share link runs to the next space, quote or bracket.
bool linkEnd(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '(' ||
         c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',';
}

std::string maskLinks(std::string_view line) {
  std::string out;
  size_t from = 0;  // copied up to here
  size_t at = line.find("://");
  while (at != std::string_view::npos) {
    size_t start = at;
    while (start > from && (isLetter(line[start - 1]) || (line[start - 1] >= '0' && line[start - 1] <= '9'))) --start;
    size_t next = at + 3;
    if (linkScheme(line.substr(start, at - start))) {
      while (next < line.size() && !linkEnd(line[next])) ++next;
      out.append(line.substr(from, at + 3 - from));
      out.append(kMask);
      from = next;
    }
    at = line.find("://", next);
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace

std::string coreFailureLines(std::string_view output, std::initializer_list<std::string_view> secrets) {
  std::string out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find_first_of("\r\n", pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string line = withoutColours(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (!failureLine(line)) continue;
    for (std::string_view s : secrets)
      if (!s.empty()) line = replaceAll(std::move(line), s, kMask);
    if (!out.empty()) out.push_back('\n');
    out += maskLinks(line);
  }
  return out;
}

void logLine(std::string_view message) {
  std::string line = wallClockText();
  line.push_back(' ');
  appendOneLine(line, message);
  {
    std::lock_guard<std::mutex> lock(logMu);
    logBuf.append(line);
    logBuf.push_back('\n');
    if (logBuf.size() > kLogLimit) {
      logBuf = trimLogBuffer(std::move(logBuf), kLogLimit);
      logSentLen = 0;
    }
    std::string dir = appDir();
    if (!dir.empty()) appendFile(joinPath(dir, "Orbelline.log"), line + "\r\n", 0644);
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    hook = pushHook;
  }
  if (hook) hook(line);
}

std::string trimLogBuffer(std::string buf, size_t limit) {
  if (limit >= buf.size() || limit < 2048) return buf;
  size_t span = std::min(limit / 8, buf.size());
  size_t headEnd = 0;
  int found = 0;
  for (size_t i = 0; i < span && found < 6; ++i) {
    if (buf[i] == '\n') {
      headEnd = i + 1;
      ++found;
    }
  }
  size_t tailStart = buf.size() - limit / 2;
  while (tailStart < buf.size() && buf[tailStart - 1] != '\n') ++tailStart;
  // No line starts in the newest half (one giant line): keep its end rather
  // than dropping the newest text altogether.
  if (tailStart == buf.size()) tailStart = buf.size() - limit / 2;
  if (headEnd >= tailStart) return buf;
  std::string out;
  out.reserve(headEnd + std::char_traits<char>::length(kTrimMarker) + (buf.size() - tailStart));
  out.append(buf, 0, headEnd);
  out.append(kTrimMarker);
  out.append(buf, tailStart, std::string::npos);
  return out;
}

std::string tail(std::string_view text, size_t n) {
  std::string s = flatten(text);
  if (s.size() > n) s.erase(0, s.size() - n);
  return trimBytes(s);
}

std::string head(std::string_view text, size_t n) {
  std::string s = flatten(text);
  if (s.size() > n) s.resize(n);
  return trimBytes(s);
}

void autoSend() {
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(logMu);
    if (logBuf.empty() || logBuf.size() == logSentLen) return;
    logSentLen = logBuf.size();
    copy = logBuf;
  }
  LogSender send;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    send = sender ? sender : LogSender(sendOverHttp);
  }
  for (const std::string& base : deploy().bases) send(base, copy);
}

void setLogPushHook(std::function<void(const std::string& line)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  pushHook = std::move(hook);
}

void setLogSender(LogSender s) {
  std::lock_guard<std::mutex> lock(hookMu);
  sender = std::move(s);
}

std::string goJsError(const std::string& message) {
  logln("JS ERROR: %s", message);
  autoSend();
  return "";
}

std::string logBufferSnapshot() {
  std::lock_guard<std::mutex> lock(logMu);
  return logBuf;
}

size_t logSentLength() {
  std::lock_guard<std::mutex> lock(logMu);
  return logSentLen;
}

void resetLogForTest() {
  std::lock_guard<std::mutex> lock(logMu);
  logBuf.clear();
  logSentLen = 0;
}

size_t capBuf::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu);
  total += static_cast<int64_t>(p.size());
  std::string_view rest = p;
  if (head.size() < kHead) {
    size_t n = std::min(rest.size(), kHead - head.size());
    head.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (!rest.empty()) {
    if (rest.size() >= kTailKeep) {
      tail.assign(rest.substr(rest.size() - kTailKeep));
    } else {
      tail.append(rest);
      if (tail.size() > kTailMax) tail.erase(0, tail.size() - kTailKeep);
    }
  }
  return p.size();
}

std::string capBuf::String() {
  std::lock_guard<std::mutex> lock(mu);
  std::string_view t(tail);
  if (t.size() > kTailKeep) t.remove_prefix(t.size() - kTailKeep);
  if (static_cast<int64_t>(head.size() + t.size()) < total)
    return head + "\n…[середина журнала ядра не сохранена]…\n" + std::string(t);
  return head + std::string(t);
}

void capBuf::Reset() {
  std::lock_guard<std::mutex> lock(mu);
  head.clear();
  tail.clear();
  total = 0;
}

}  // namespace orb
