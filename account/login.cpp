#include "account/login.h"

#include <mutex>

#include "account/webapi.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/openurl.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "os/tasks.h"
#include "system/killswitch.h"
#include "util/textutil.h"

namespace orb {

namespace {

constexpr const char* kErrNoLink = "нет связи с сервером";
constexpr const char* kErrBadCode = "неверный или просроченный код";
// Pushed exactly as they stand: "ok" comes first here.
constexpr const char* kTgUnconfirmed = R"({"ok":false,"err":"вход не подтверждён в Telegram"})";
constexpr const char* kBrowserUnconfirmed = R"({"ok":false,"err":"вход не подтверждён"})";

// At one poll every 2.5 seconds the Telegram sign-in is waited for about 150 seconds and the
// browser one about 200, the requests' own time not counted.
constexpr int kTgPolls = 60;
constexpr int kBrowserPolls = 80;
constexpr Ms kPollPeriod{2500};

std::string dumpJson(const nlohmann::json& j) {
  // Invalid UTF-8 is replaced instead of raising an exception, which matters because texts from
  // the service are written out here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON library sorts object keys, so "err" comes before "ok" in the text whatever the order
// written here.
std::string failure(const char* err) { return dumpJson({{"ok", false}, {"err", err}}); }

// The figures of an account without subscription, for the page.
nlohmann::json nosubFigures(const nlohmann::json& answer) {
  return {{"balance", ansNumber(answer, "balance")},
          {"min_price", ansNumber(answer, "min_price")},
          {"user_id", ansInt(answer, "user_id")}};
}

// An account without a subscription has "ok" false and "nosub" true. It still counts as confirmed,
// or the polling would run on after the user has signed in.
bool confirmed(const std::string& result) {
  nlohmann::json r = decodeAnswer(result);
  return ansBool(r, "ok") || ansBool(r, "nosub");
}

bool subsHoldKey(const std::string& rawSubs, const std::string& key) {
  // Without this check a listed subscription with a blank uuid would match a missing key.
  if (key.empty()) return false;
  nlohmann::json list = nlohmann::json::parse(rawSubs, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& s : list)
    if (s.is_object() && ansText(s, "uuid") == key) return true;
  return false;
}

// A subscription text for an account whose session is valid but which has
// none stored: the link of the stored key's subscription, else the answer's
// link, else the first listed link, else the key itself.
std::string sessionSubText(const nlohmann::json& answer, const std::string& rawSubs, const std::string& key) {
  nlohmann::json list = nlohmann::json::parse(rawSubs, nullptr, false);
  // Anything but a list is replaced by an empty one, so both loops below simply find nothing and
  // the choice falls to the answer's link or the key.
  if (!list.is_array()) list = nlohmann::json::array();
  for (const auto& s : list)
    if (s.is_object() && !key.empty() && ansText(s, "uuid") == key && !trim(ansText(s, "sub_url")).empty())
      return trim(ansText(s, "sub_url"));
  if (std::string link = trim(ansText(answer, "sub_url")); !link.empty()) return link;
  for (const auto& s : list)
    if (s.is_object() && !trim(ansText(s, "sub_url")).empty()) return trim(ansText(s, "sub_url"));
  return key;
}

// Opens the link before polling, because the token is confirmed there, and occupies its task until
// the polling ends. An empty result means the program is shutting down, so the page is told
// nothing.
void signInTask(std::string link, std::string token, int polls, const char* unconfirmed) {
  openInBrowser(link);
  std::string r = signInPollWith(deploy().bases, token, polls, kPollPeriod, unconfirmed);
  if (!r.empty()) push("obLogin(" + r + ")");
}

}  // namespace

std::string doLoginWith(const std::vector<std::string>& bases, const std::string& code) {
  // Must be read before the request. Read afterwards, it would already include a sign-out made
  // during the wait, and the late answer would bring the account back.
  uint64_t gen = accountGen();
  std::string body = dumpJson({{"code", trim(code)}});
  auto answer = postFallbackWith(bases, "/api/applogin", "application/json", body);
  if (!answer) return failure(kErrNoLink);
  const std::string& text = answer->resp.body;
  nlohmann::json a = decodeAnswer(text);

  if (ansBool(a, "ok")) {
    std::string subURL = ansText(a, "sub_url");
    std::string note = ansText(a, "note"), expiry = ansText(a, "expiry");
    bool stored = whileCurrent(
        gen,
        [&] {
          // Written even when the link is empty, which clears the link of an account used before;
          // sessionCheckWith() can fill it in later. The other files are touched only when the
          // answer has something for them.
          writeAccountFile("sub.txt", subURL);
          if (std::string key = trim(ansText(a, "uuid")); !key.empty()) writeAccountFile("uuid.txt", key);
          if (auto subs = rawMember(text, "subs"); subs && storableSubs(*subs)) writeAccountFile("subs.json", *subs);
          if (std::string token = ansText(a, "token"); !token.empty()) writeAccountFile("token.txt", token);
        },
        true);
    // The empty text makes goLogin() push nothing, so a sign-in that was overtaken leaves no trace
    // on the page.
    if (!stored) return "";
    logln("Вход выполнен: %s до %s", note, expiry);
    return dumpJson({{"ok", true}, {"note", note}, {"expiry", expiry}, {"sub", subURL}});
  }
  // The user is known but has no plan. Only the token is kept, with which sessionCheckWith() can
  // ask again later.
  if (ansText(a, "error") == "no_subscription") {
    bool stored = whileCurrent(
        gen,
        [&] {
          if (std::string token = ansText(a, "token"); !token.empty()) writeAccountFile("token.txt", token);
        },
        true);
    if (!stored) return "";
    nlohmann::json r = nosubFigures(a);
    r["ok"] = false;
    r["nosub"] = true;
    return dumpJson(r);
  }
  return failure(kErrBadCode);
}

std::string doLogin(const std::string& code) { return doLoginWith(deploy().bases, code); }

// The bot receives the token through the link's start parameter, and signInPollWith() sends the
// same token to the service as the code.
std::string telegramSignInLink(const std::string& token) { return deploy().botLink + "?start=auth_" + token; }

// provider goes into the path as it stands; goOauthLogin() passes on only "google" and "discord".
std::string browserSignInLink(const std::string& provider, const std::string& token) {
  return deploy().webLink + "/api/oauth/" + provider + "/start?mode=applogin&t=" + token;
}

std::string signInPollWith(const std::vector<std::string>& bases, const std::string& token, int polls, Ms period,
                           const std::string& failureText) {
  for (int i = 0; i < polls; ++i) {
    // The wait comes before the request, so the first poll goes out one period after the link was
    // opened.
    if (sleepAbortable(period, [] { return exiting.load(); })) return "";
    // Each poll is a complete sign-in attempt: when one succeeds, the account files are already
    // stored by the time it returns.
    std::string r = doLoginWith(bases, token);
    if (confirmed(r)) return r;
  }
  return failureText;
}

std::string sessionCheckWith(const std::vector<std::string>& bases) { return sessionCheckWith(bases, accountGen()); }

std::string sessionCheckWith(const std::vector<std::string>& bases, uint64_t gen) {
  auto tokenText = readAccountFile("token.txt");
  if (!tokenText) return "";
  std::string token = trim(*tokenText);
  if (token.empty()) return "";
  auto answer = postFallbackWith(bases, "/api/session", "application/json", dumpJson({{"token", token}}));
  if (!answer) return "";
  const std::string& text = answer->resp.body;
  nlohmann::json a = decodeAnswer(text);

  // Stays empty unless a branch below runs to its end. An early return inside a lambda, or a
  // changed generation, therefore means that nothing is pushed.
  std::string script;
  if (ansBool(a, "ok")) {
    whileCurrent(gen, [&] {
      std::string rawSubs = rawMember(text, "subs").value_or("");
      auto storedKey = readAccountFile("uuid.txt");
      auto storedSub = readAccountFile("sub.txt");
      // Files the key store keeps closed for now are not overwritten blind.
      if (!storedKey || !storedSub) return;
      if (storableSubs(rawSubs)) writeAccountFile("subs.json", rawSubs);
      std::string key = trim(ansText(a, "uuid"));
      // The stored key stays as long as the list still holds it, so a choice made with goPickSub()
      // outlives the check: with B stored, A and B listed and A in the answer, B is kept. Only a
      // key gone from the list is replaced, together with its link if there is one.
      if (!subsHoldKey(rawSubs, trim(*storedKey)) && !key.empty()) {
        writeAccountFile("uuid.txt", key);
        if (std::string subURL = ansText(a, "sub_url"); !subURL.empty()) writeAccountFile("sub.txt", subURL);
        logln("Подписка обновлена автоматически (без перезахода)");
      }
      // The page boots again on obSessionOk and asks for the subscription text;
      // without one it would ask for the session again, for ever.
      if (trim(readAccountFile("sub.txt").value_or("")).empty()) {
        // uuid.txt is read again because the step above may just have replaced it.
        std::string sub = sessionSubText(a, rawSubs, trim(readAccountFile("uuid.txt").value_or("")));
        if (sub.empty()) return;
        writeAccountFile("sub.txt", sub);
        logln("Подписка восстановлена по сеансу");
      }
      script = "obSessionOk()";
    });
    return script;
  }
  if (ansText(a, "error") == "no_subscription") {
    whileCurrent(gen, [&] {
      // The subscription's files go but token.txt stays, so that later checks can still ask about
      // the account.
      removeAccountFile("sub.txt");
      removeAccountFile("uuid.txt");
      removeAccountFile("subs.json");
      script = "obNoSub(" + dumpJson(nosubFigures(a)) + ")";
    });
  }
  return script;
}

void logoutTask(int64_t id) {
  {
    std::lock_guard<std::mutex> op(opMu);
    // Only the teardown and the removal of configurations depend on begin() accepting the id. The
    // kill switch is lifted below in either case, after opMu has been released.
    if (ops.begin(id)) {
      {
        std::lock_guard<std::mutex> l(connMu);
        ++connState.connGen;
        if (connState.connOn) teardownConn();
        recovering = false;
      }
      // A connect that was already past the key when the user signed out
      // wrote its configuration after the first removal.
      removeKeyBearingConfigs();
      ops.end(id);
    }
  }
  killSwitchClear();
  logln("Выход из аккаунта");
}

std::string goLogin(const std::string& code) {
  startTask([code] {
    std::string r = doLogin(code);
    if (!r.empty()) push("obLogin(" + r + ")");
  });
  return "";
}

std::string goTgLogin() {
  startTask([] {
    // A fresh token for each attempt ties the opened page to the polling that follows it.
    std::string token = randomHex(12);
    signInTask(telegramSignInLink(token), token, kTgPolls, kTgUnconfirmed);
  });
  return "";
}

std::string goOauthLogin(const std::string& provider) {
  // An unknown provider starts no task and opens nothing.
  if (provider != "google" && provider != "discord") return "";
  startTask([provider] {
    std::string token = randomHex(12);
    signInTask(browserSignInLink(provider, token), token, kBrowserPolls, kBrowserUnconfirmed);
  });
  return "";
}

std::string goRefreshSession() {
  // Noted before the task is started, so a sign-out that comes before the task gets to run is
  // noticed too.
  uint64_t gen = accountGen();
  startTask([gen] {
    std::string script = sessionCheckWith(deploy().bases, gen);
    // Told under the account lock: a sign-out between the check and the page
    // boot would otherwise be undone on the page.
    if (!script.empty()) whileCurrent(gen, [&] { push(script); });
  });
  return "";
}

std::string goLogout() {
  // Comes before the files are removed. The other way round, a sign-in answer arriving in between
  // would still count as current and write its files back after the removal.
  newAccountGen();
  // Signing out forgets the whole account, the session token included: the
  // next start then shows the sign-in screen instead of a session check that
  // would sign the user straight back in.
  for (const char* name : {"sub.txt", "token.txt", "uuid.txt", "subs.json"}) removeAccountFile(name);
  removeKeyBearingConfigs();
  // The id is taken here and not in the task, so ids are handed out in the order of the user's
  // actions, whatever order the tasks run in.
  int64_t id = ops.issue();
  startTask([id] { logoutTask(id); });
  return "ok";
}

std::string goHasToken() { return hasTokenText(); }

}  // namespace orb
