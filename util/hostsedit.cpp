#include "util/hostsedit.h"

#include <algorithm>
#include <string_view>

#include "util/textutil.h"

namespace orb {

namespace {
constexpr const char* kBom = "\xEF\xBB\xBF";
}  // namespace

HostsEdit robloxHostsEdit(const std::string& content, bool enable, const std::vector<std::string>& domains) {
  const std::string bom = kBom;
  bool hasBom = content.compare(0, bom.size(), bom) == 0;
  std::string body = hasBom ? content.substr(bom.size()) : content;
  auto refuse = [&](const char* err) { return HostsEdit{content, err}; };

  bool seenBegin = false, seenEnd = false;
  size_t blockStart = 0, blockEnd = 0;
  for (size_t pos = 0; pos < body.size();) {
    size_t lf = body.find('\n', pos);
    size_t stop = lf == std::string::npos ? body.size() : lf;
    size_t next = lf == std::string::npos ? body.size() : lf + 1;
    std::string_view text(body.data() + pos, stop - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find(kHostsBegin) != std::string_view::npos || text.find(kHostsEnd) != std::string_view::npos) {
      if (text == kHostsEnd) {
        if (!seenBegin || seenEnd) return refuse("unpaired hosts marker");
        seenEnd = true;
        blockEnd = next;
      } else if (text == kHostsBegin) {
        if (seenBegin || seenEnd) return refuse("duplicate/nested hosts marker");
        seenBegin = true;
        blockStart = pos;
      } else {
        return refuse("malformed hosts marker");
      }
    }
    pos = next;
  }
  if (seenBegin && !seenEnd) return refuse("incomplete hosts block");

  if (seenBegin) {
    std::string block = replaceAll(body.substr(blockStart, blockEnd - blockStart), "\r\n", "\n");
    size_t pos = block.find('\n');  // past the begin line
    while (pos != std::string::npos) {
      size_t lf = block.find('\n', pos + 1);
      std::string line = block.substr(pos + 1, lf == std::string::npos ? std::string::npos : lf - pos - 1);
      bool ours = line.empty() || line == kHostsEnd ||
                  std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return line == "127.0.0.1 " + d; });
      if (!ours) return refuse("foreign content inside hosts block");
      pos = lf;
    }
    if (!enable) body.erase(blockStart, blockEnd - blockStart);
  } else if (enable) {
    std::string block = std::string(kHostsBegin) + "\r\n";
    for (const std::string& d : domains) block += "127.0.0.1 " + d + "\r\n";
    block += std::string(kHostsEnd) + "\r\n";
    body.insert(0, block);
  }
  return {hasBom ? bom + body : body, ""};
}

}  // namespace orb
