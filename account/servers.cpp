#include "account/servers.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "account/catalogue.h"
#include "base/appdir.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::mutex userCCMu;  // guards userCC, userCCPending, userCCDeadline
std::condition_variable userCCCv;
std::string userCC;
bool userCCPending = false;
std::chrono::steady_clock::time_point userCCDeadline;

bool hiddenFor(const std::string& cc, const Variant& v) {
  return (cc == "UA" && v.Group == kSmartGroup) || (cc == "RU" && v.Group == kRussiaGroup);
}

// Three protocols share the label "VLESS"; a name not listed here is shown unchanged.
std::string displayProto(const std::string& p) {
  if (p == "grpc") return "gRPC";
  if (p == "xhttp" || p == "reality" || p == "xhttp_reality") return "VLESS";
  if (p == "trojan") return "Trojan";
  if (p == "hysteria2") return "Hysteria2";
  return p;
}

struct CountryOut {
  std::string key, head, protos;
};

}  // namespace

std::string getUserCC() {
  std::unique_lock<std::mutex> lock(userCCMu);
  // Waiting releases the mutex, so userCCAnswered() can get in. Once the deadline has passed, this
  // and later calls return the country as it stands, even if no answer ever came.
  if (userCCPending) userCCCv.wait_until(lock, userCCDeadline, [] { return !userCCPending; });
  return userCC;
}

// Leaves a pending detection alone: readers already waiting are not woken by this.
void setUserCC(const std::string& cc) {
  std::lock_guard<std::mutex> lock(userCCMu);
  userCC = cc;
}

void userCCAsking(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(userCCMu);
  userCCPending = true;
  userCCDeadline = deadline;
}

void userCCAnswered(const std::string& cc) {
  std::lock_guard<std::mutex> lock(userCCMu);
  // A detection that learned nothing keeps the country known before, but still lets the waiting
  // readers go.
  if (!cc.empty()) userCC = cc;
  userCCPending = false;
  userCCCv.notify_all();
}

std::string goServers() {
  const std::vector<Variant> all = allVariants();
  const std::string cc = getUserCC();
  std::vector<CountryOut> countries;
  std::string test;
  for (size_t i = 0; i < all.size(); ++i) {
    const Variant& v = all[i];
    if (hiddenFor(cc, v)) continue;
    const CountryInfo c = uiCountryOf(v);
    CountryOut* out = nullptr;
    for (CountryOut& co : countries)
      if (co.key == c.key) out = &co;
    if (!out) {
      countries.push_back({c.key, "{\"key\":" + jsonQuote(c.key) + ",\"name\":" + jsonQuote(c.name) +
                                      ",\"cc\":" + jsonQuote(c.cc) + ",\"protos\":[",
                           ""});
      out = &countries.back();
    }
    bool proxyOnly = v.Proto == "xhttp" || v.Proto == "xhttp_reality";
    if (!out->protos.empty()) out->protos += ',';
    out->protos += "{\"i\":" + std::to_string(i) + ",\"label\":" + jsonQuote(protoLabel(v)) +
                   ",\"proto\":" + jsonQuote(v.Proto) + ",\"modes\":" + (proxyOnly ? "\"proxy\"" : "\"both\"") +
                   ",\"kind\":" + (v.Group == kSmartGroup ? "\"smart\"" : "\"direct\"") + "}";
    if (!test.empty()) test += ',';
    test += "{\"i\":" + std::to_string(i) + ",\"name\":" + jsonQuote(v.Name) + ",\"group\":" + jsonQuote(v.Group) +
            ",\"proto\":" + jsonQuote(displayProto(v.Proto)) + "}";
  }
  std::string out = "{\"countries\":[";
  for (size_t k = 0; k < countries.size(); ++k) {
    if (k) out += ',';
    out += countries[k].head + countries[k].protos + "]}";
  }
  out += "],\"test\":[" + test + "],\"version\":" + jsonQuote(kAppVersion) + "}";
  return out;
}

}  // namespace orb
