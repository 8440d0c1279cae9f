#include "account/subs.h"

#include <charconv>
#include <mutex>

#include "account/keyres.h"
#include "account/webapi.h"
#include "base/log.h"
#include "base/openurl.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "os/paths.h"
#include "os/platform.h"
#include "os/tasks.h"
#include "probe/httpping.h"
#include "util/textutil.h"

namespace orb {

namespace {

constexpr Ms kStatPeriod{25000};

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A decimal 64-bit integer, optionally signed; anything else (overflow too) is 0.
int64_t readInt64(std::string_view v) {
  // std::from_chars() accepts a minus sign but no plus, so one plus is taken off by hand; a second
  // one makes the value 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // The whole text has to be used up: "12x" stops after 12 and counts as 0.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// sub_id is text; a number is matched by its decimal form, as the page shows it.
std::string subIdOf(const nlohmann::json& s) {
  auto it = s.find("sub_id");
  if (it == s.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return "";
}

}  // namespace

std::pair<std::string, bool> fetchSubsRemoteWith(const std::vector<std::string>& bases) {
  return fetchSubsRemoteWith(bases, accountGen());
}

std::pair<std::string, bool> fetchSubsRemoteWith(const std::vector<std::string>& bases, uint64_t gen) {
  std::string token = trim(readAccountFile("token.txt").value_or(""));
  // A token file that cannot be read now is treated like a missing one, and no request is made.
  if (token.empty()) return {"", false};
  auto answer = postFallbackWith(bases, "/api/subs", "application/json", dumpJson({{"token", token}}));
  if (!answer) return {"", false};
  const std::string& text = answer->resp.body;
  nlohmann::json a = nlohmann::json::parse(text, nullptr, false);
  if (!a.is_object() || !ansBool(a, "ok")) return {"", false};
  // Cut from the answer's own text, so the list is stored as the service wrote it.
  std::string raw = rawMember(text, "subs").value_or("");
  // subs.json always holds a list: null or anything else stands for none.
  if (raw.size() <= 1 || !nlohmann::json::parse(raw, nullptr, false).is_array()) raw = "[]";
  // When the account changed during the request nothing is stored, and the result is a failure, so
  // goRefreshSubs() does not push the list either.
  if (!whileCurrent(gen, [&] { writeAccountFile("subs.json", raw); })) return {"", false};
  return {raw, true};
}

std::pair<std::string, bool> fetchSubsRemote() { return fetchSubsRemoteWith(deploy().bases); }

// Splits the header at ';' and each part at its first '=', so "upload=10; download=20; total=100"
// sets three fields and leaves expire as it was. Parts without '=' and unknown names are skipped,
// and a repeated name overwrites the earlier value.
userInfo parseUserInfo(std::string_view header) {
  userInfo u;
  size_t start = 0;
  // The last part sets end to the header's size and so start to one past it, which ends the loop;
  // an empty header makes a single harmless round.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string part = trim(header.substr(start, end - start));
    start = end + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(std::string_view(part).substr(0, eq));
    int64_t value = readInt64(trim(std::string_view(part).substr(eq + 1)));
    if (name == "upload") u.upload = value;
    else if (name == "download") u.download = value;
    else if (name == "total") u.total = value;
    else if (name == "expire") u.expire = value;
  }
  return u;
}

std::string doSubInfo() {
  const std::string notOk = R"({"ok":false})";
  std::string link = trim(readAccountFile("sub.txt").value_or(""));
  if (link.empty()) return notOk;
  // A profile link is asked for its subscription link; the stored text stays.
  // Without one there are no figures: the profile page itself carries no
  // usage header, and its silence would read as an unlimited plan.
  if (size_t p = link.find("/profile/"); p != std::string::npos) {
    std::string api = link.substr(0, p) + "/api/profile/" + link.substr(p + 9);
    HttpResponse r = linkGet(api, kApiBodyLimit);
    std::string sub;
    // A body cut at the limit is treated as a failed request, since its JSON would be incomplete.
    if (r.err.empty() && !r.truncated) sub = ansText(decodeAnswer(r.body), "subscription_url");
    if (sub.empty()) return notOk;
    link = sub;
  }
  if (!startsWith(link, "http")) return notOk;
  // Only the header is wanted: the transfer ends at the body's first bytes.
  HttpResponse r = linkGet(link, 0);
  if (!r.err.empty()) return notOk;
  userInfo u = parseUserInfo(r.header("subscription-userinfo"));
  // Wraps like the service's own 64-bit sum would, without overflow in C++.
  auto used = static_cast<int64_t>(static_cast<uint64_t>(u.upload) + static_cast<uint64_t>(u.download));
  return dumpJson({{"expire", u.expire}, {"ok", true}, {"total", u.total}, {"used", used}});
}

bool statReportOnce(const std::vector<std::string>& bases) {
  {
    // The lock covers only this look at the state. Held over the ping and the requests below, it
    // would block whoever else needs the connection for seconds.
    std::lock_guard<std::mutex> l(connMu);
    if (!connState.connOn) return false;
  }
  pingRes ping = httpPing();
  if (!ping.ok) return false;
  auto stored = readAccountFile("uuid.txt");
  auto sub = readAccountFile("sub.txt");
  // A file that cannot be read now skips this report; statReporter() tries again after the next
  // period.
  if (!stored || !sub) return false;
  std::string key = trim(*stored);
  // Without a stored key the subscription text is resolved anew for each report, and the key found
  // is not stored here.
  if (key.empty()) key = resolveUUIDWith(trim(*sub), bases).uuid;
  if (key.empty()) return false;
  nlohmann::json report = {
      {"device", hostName()}, {"ping", ping.ms}, {"platform", platformName()}, {"uuid", key}};
  // The answer is not looked at, so true means that a report was attempted and not that it
  // arrived.
  postFallbackWith(bases, "/api/stat", "application/json", dumpJson(report), 0);
  return true;
}

// Waits before each report, so the first goes out 25 seconds after the start, and ends when the
// wait is cut short by the program's exit.
void statReporter() {
  while (!sleepAbortable(kStatPeriod, [] { return exiting.load(); })) statReportOnce(deploy().bases);
}

void startStatReporter() {
  // Later calls do nothing, so repeated connects cannot add a second reporting loop.
  static std::once_flag once;
  std::call_once(once, [] { startTask(statReporter); });
}

std::string goSubsList() { return subsListText(); }

std::string goRefreshSubs() {
  std::string cached = subsListText();
  uint64_t gen = accountGen();
  startTask([gen] {
    std::pair<std::string, bool> fetched = fetchSubsRemoteWith(deploy().bases, gen);
    const std::string& list = fetched.first;
    if (fetched.second) whileCurrent(gen, [&] { push("obSubs(" + jsonQuote(list) + ")"); });
  });
  return cached;
}

std::string goPickSub(const std::string& subId) {
  // A missing or broken file does not parse to a list, so the call ends in the "ok": false answer.
  nlohmann::json list = nlohmann::json::parse(readAccountFile("subs.json").value_or(""), nullptr, false);
  if (list.is_array() && !subId.empty()) {
    for (const auto& s : list) {
      if (!s.is_object() || subIdOf(s) != subId) continue;
      writeAccountFile("uuid.txt", ansText(s, "uuid"));
      // Without a link of its own the picked subscription changes only the key, and sub.txt keeps
      // its former text.
      if (std::string link = ansText(s, "sub_url"); !link.empty()) writeAccountFile("sub.txt", link);
      std::string note = ansText(s, "note");
      logln("Выбрана подписка: %s", note);
      return dumpJson({{"note", note}, {"ok", true}});
    }
  }
  return R"({"ok":false})";
}

std::string goSubInfo() {
  uint64_t gen = accountGen();
  startTask([gen] {
    std::string info = doSubInfo();
    // Figures fetched for an account that has been left in the meantime are dropped here.
    whileCurrent(gen, [&] { push("obSubInfo(" + info + ")"); });
  });
  return "";
}

std::string goOpenTopup(const std::string& where) {
  // Any value other than "site" opens the bot.
  openInBrowser(where == "site" ? deploy().cabinetLink : deploy().botLink);
  return "";
}

}  // namespace orb
