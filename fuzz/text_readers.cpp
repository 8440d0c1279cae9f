// Outside text through the pure readers: the log trimmer, the byte cuts, the
// capture buffer, JSON quoting, base64 and the address-list check.
#include <cstdint>
#include <string>

#include "base/log.h"
#include "coreconfig/rudata.h"
#include "util/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string s(reinterpret_cast<const char*>(data), size);
  trimLogBuffer(s, 2048 + size % 4096);
  tail(s, size % 64);
  head(s, size % 64);
  capBuf cb;
  cb.Write(s);
  cb.Write(s);
  cb.String();
  jsonQuote(s);
  trim(s);
  std::string out;
  base64Decode(s, out);
  std::vector<std::string> entries;
  checkRUCIDRs(s, sha256Hex(s), splitWhitespace(s).size(), &entries);
  return 0;
}
