// The service's JSON answers (sign-in, session, subscription list, profile,
// loads) through the readers every answer goes through.
#include <map>

#include "account/webapi.h"
#include "fuzz/support.h"
#include "probe/direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string text = fuzz::text(data, size);

  nlohmann::json a = decodeAnswer(text);
  FUZZ_CHECK(a.is_object());
  for (const char* key : {"ok", "nosub", "sub_url", "uuid", "note", "expiry", "token", "error", "subscription_url"}) {
    ansText(a, key);
    ansBool(a, key);
  }
  for (const char* key : {"balance", "min_price", "user_id"}) {
    ansInt(a, key);
    FUZZ_CHECK(ansNumber(a, key).is_number());
  }

  // The raw "subs" member is stored as the service wrote it; it must be the
  // very value the parser sees (the last one when the key repeats).
  std::optional<std::string> raw = rawMember(text, "subs");
  nlohmann::json whole = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(raw.has_value() == (whole.is_object() && whole.contains("subs")));
  if (raw) {
    nlohmann::json v = nlohmann::json::parse(*raw, nullptr, false);
    FUZZ_CHECK(!v.is_discarded() && whole["subs"] == v);
    if (storableSubs(*raw)) {
      FUZZ_CHECK(v.is_array() && !v.empty());
      for (const auto& s : v)
        if (s.is_object()) {
          ansText(s, "uuid");
          ansText(s, "sub_url");
        }
    }
  }

  for (const auto& [exitAddr, load] : parseLoads(text)) {
    (void)exitAddr;
    (void)load;
  }
  return 0;
}
