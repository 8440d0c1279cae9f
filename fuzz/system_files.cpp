// Files other programs and the user share with us: the hosts file the Roblox
// guard marks a block in, and zapret's exclusion list our addresses go into.
#include "data/deploy.h"
#include "fuzz/support.h"
#include "system/roblox.h"
#include "system/zapret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string content = fuzz::text(data, size);
  const std::vector<std::string>& domains = deploy().robloxDomains;

  HostsEdit on = robloxHostsEdit(content, true, domains);
  HostsEdit off = robloxHostsEdit(content, false, domains);
  FUZZ_CHECK(on.err == off.err);
  if (!on.err.empty()) {
    FUZZ_CHECK(on.content == content && off.content == content);
  } else {
    // Turning on twice is turning on once; off after on is off.
    HostsEdit again = robloxHostsEdit(on.content, true, domains);
    FUZZ_CHECK(again.err.empty() && again.content == on.content);
    HostsEdit back = robloxHostsEdit(on.content, false, domains);
    FUZZ_CHECK(back.err.empty() && back.content == off.content);
    FUZZ_CHECK(off.content.find(kHostsBegin) == std::string::npos);
    FUZZ_CHECK(on.content.find(kHostsBegin) != std::string::npos);
  }

  // What is added once covers our addresses: a second pass adds nothing.
  static const std::vector<std::string> ours = ourServerIPs();
  int added = 0;
  std::string addition = zapretExclusionAddition(content, ours, added);
  FUZZ_CHECK(addition.empty() == (added == 0));
  int addedAgain = 0;
  FUZZ_CHECK(zapretExclusionAddition(content + addition, ours, addedAgain).empty() && addedAgain == 0);
  return 0;
}
