#pragma once
// Connecting to the best server, anywhere or within one country: candidates
// probed in parallel through throw-away cores within a fixed budget, then
// connected to in order of evidence, tier and ping.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "engine/result.h"

namespace orb {

struct autoCand {
  int idx = 0;
  int ms = 999;   // TCP connect time; 999 when the ping failed
  int tier = 4;   // protocol rank, lower is better
  bool ok = false;  // the end-to-end probe passed; false: only the port answered
};

// Which variants the choice probes, in index order, and the lowest tier among
// the country's direct ones (its main way; -1 without a country key or when the
// country has no direct server).
struct autoPlan {
  std::vector<int> cands;
  int mainTier = -1;
};
bool autoEligible(const Variant& v, const std::string& userCC, const std::string& countryKey);
autoPlan autoCandidates(const std::vector<Variant>& all, const std::string& userCC, const std::string& countryKey);

// Verified first, then tier, then ping.
void sortAutoCands(std::vector<autoCand>& cands);

// The servers to connect to, in order, from the sorted candidates.
std::vector<int> autoConnectList(const std::vector<autoCand>& sorted, const std::vector<Variant>& all,
                                 const std::string& userCC, const std::string& countryKey);

ConnectResult doAutoConnectIn(const std::string& subscription, const std::string& mode, const std::string& countryKey);
// Bindings: "" at once; obConnRes (and possibly obBrowseWarn) later.
std::string goAutoConnect(const std::string& subscription, const std::string& mode, int64_t req);
std::string goAutoConnectIn(const std::string& subscription, const std::string& mode, const std::string& countryKey,
                            int64_t req);

// Lower TUN MTUs until web sites open; the connect result, or none when none helped.
std::optional<ConnectResult> autoLowerMTU(const std::string& subscription, int index, const std::string& mode);

}  // namespace orb
