#pragma once
// The account's subscriptions, the traffic figures of the active one, the
// top-up pages and the statistics report sent while connected.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb {

// The list from the service, stored in "subs.json": (list text, true), or
// ("", false) when there is no token or no usable answer.
std::pair<std::string, bool> fetchSubsRemote();
std::pair<std::string, bool> fetchSubsRemoteWith(const std::vector<std::string>& bases);
// The same for a request begun at account generation gen: the list is stored
// only while it is current.
std::pair<std::string, bool> fetchSubsRemoteWith(const std::vector<std::string>& bases, uint64_t gen);

struct userInfo {
  int64_t upload = 0, download = 0, total = 0, expire = 0;
};
// The "subscription-userinfo" header: "name=value" parts separated by ";".
userInfo parseUserInfo(std::string_view header);

// {"expire","ok":true,"total","used"} for the active subscription, or {"ok":false}.
std::string doSubInfo();

// One round of the statistics reporter: true when a report was posted.
bool statReportOnce(const std::vector<std::string>& bases);
// Every 25 s while connected, until shutdown.
void statReporter();
// Starts statReporter as a background task (once).
void startStatReporter();

// Page bindings.
std::string goSubsList();
std::string goRefreshSubs();
std::string goPickSub(const std::string& subId);
std::string goSubInfo();
std::string goOpenTopup(const std::string& where);

}  // namespace orb
