#include "probe/direct.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "account/servers.h"
#include "account/webapi.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "net/http.h"
#include "net/tcp.h"
#include "os/tasks.h"
#include "probe/httpping.h"
#include "util/textutil.h"

namespace orb {

namespace {

using std::chrono::microseconds;

constexpr const char* kTraceURL = "https://1.1.1.1/cdn-cgi/trace";
constexpr Ms kQuickLimit{4000};

std::mutex tasksMu;  // guards tasksRunning
std::condition_variable tasksCv;
// Raised before a task starts and lowered when it ends, also for tasks spawned from elsewhere,
// such as the probes of the automatic choice.
int tasksRunning = 0;

std::mutex detectMu;  // guards detectThread
std::thread detectThread;

// For small text answers: the body is capped, and setting exiting aborts a request in flight.
HttpResponse quickGet(const std::string& url, size_t maxBody) {
  HttpRequest req;
  req.url = url;
  req.timeout = netLimit(kQuickLimit);
  req.maxBody = maxBody;
  req.abort = &exiting;
  return httpDo(req);
}

// Three connects in a row; each successful one closed at once. A shutdown
// stops the series between connects.
template <class Measure>
tcpPingRes threeConnects(const std::string& address, Ms limit, Measure measure) {
  // Keeps the fastest success, and one is enough: 48 ms, a failure and 41 ms give 41 and ok. If
  // none succeeds, ok stays false.
  tcpPingRes best;
  for (int i = 0; i < 3 && !exiting; ++i) {
    auto t0 = Clock::now();
    TcpDial d = tcpDial(address, netLimit(limit));
    if (!d.err.empty()) continue;
    int64_t ms = measure(std::chrono::duration_cast<microseconds>(Clock::now() - t0));
    tcpClose(d.conn);
    if (!best.ok || ms < best.ms) best = {ms, true};
  }
  return best;
}

std::string pingAddress(const Variant& v) { return format("%s:%d", v.Addr, pingPort(v)); }

// A snapshot: the lock is gone on return, so the state may change before the caller acts on it.
bool connOnNow() {
  std::lock_guard<std::mutex> l(connMu);
  return connState.connOn;
}

}  // namespace

// Counted before the start, so waitProbeTasks cannot miss a task that is about to run. A task that
// spawns others counts them before its own end, so the total does not touch zero in between. If
// the start is refused, fn never runs and the count is taken back at once.
void spawnProbeTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasksMu);
    ++tasksRunning;
  }
  auto done = [] {
    std::lock_guard<std::mutex> l(tasksMu);
    --tasksRunning;
    tasksCv.notify_all();
  };
  // A task of the process as well, so shutdown's final wait covers it too.
  if (!startTask([fn = std::move(fn), done] {
        fn();
        done();
      }))
    done();
}

// The result tells only whether the counted tasks ended within the limit; the limit does not cover
// the join of the detection thread.
bool waitProbeTasks(Ms limit) {
  bool idle;
  {
    std::unique_lock<std::mutex> l(tasksMu);
    idle = tasksCv.wait_for(l, limit, [] { return tasksRunning == 0; });
  }
  // Joined whatever the tasks did: the question ends with `exiting` too, and
  // a thread left joinable would abort the process's normal end.
  std::lock_guard<std::mutex> l(detectMu);
  if (detectThread.joinable()) detectThread.join();
  return idle;
}

// Cuts to whole milliseconds, so 900 microseconds give 0; tcpPingAddr rounds instead.
tcpPingRes tcpPing(const std::string& host, int port) {
  return threeConnects(format("%s:%d", host, port), Ms(5000),
                       [](microseconds us) { return static_cast<int64_t>(us.count() / 1000); });
}

tcpPingRes tcpPingAddr(const std::string& address) {
  return threeConnects(address, Ms(4000), [](microseconds us) {
    // Rounds to the nearest millisecond but never below 1: 1499 microseconds give 1, 1500 give 2
    // and 300 give 1.
    return std::max<int64_t>(1, (static_cast<int64_t>(us.count()) + 500) / 1000);
  });
}

// Hysteria runs over UDP, so a TCP connect to its own port would not measure it; 443 is timed
// instead.
int pingPort(const Variant& v) { return v.Core == "hysteria" ? 443 : v.Port; }

// Country keys A, B, A, C give 0, 1, 3. The position in this result, not the variant index, is
// what goPingAll and goLoadAll send to the page.
std::vector<size_t> countryListFirsts(const std::vector<Variant>& all) {
  std::vector<size_t> firsts;
  std::vector<std::string> keys;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string key = uiCountryOf(all[i]).key;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    firsts.push_back(i);
  }
  return firsts;
}

// While connected, index is ignored and an HTTP ping is measured instead, marked "real". Otherwise
// the index is range-checked and the server is timed by TCP connect, with ms 0 on failure.
std::string doPing(int index) {
  if (connOnNow()) {
    pingRes r = httpPing();
    if (r.ok) return nlohmann::json{{"ok", true}, {"ms", r.ms}, {"real", true}}.dump();
    return R"({"ok":false})";
  }
  std::vector<Variant> all = allVariants();
  if (index < 0 || static_cast<size_t>(index) >= all.size()) return R"({"ok":false})";
  tcpPingRes r = tcpPingAddr(pingAddress(all[static_cast<size_t>(index)]));
  return nlohmann::json{{"ok", r.ok}, {"ms", r.ok ? r.ms : 0}}.dump();
}

std::string goPing(int index) {
  spawnProbeTask([index] { push("obPingRes(" + doPing(index) + ")"); });
  return "";
}

std::string goPingAll() {
  spawnProbeTask([] {
    std::vector<Variant> all = allVariants();
    std::vector<size_t> firsts = countryListFirsts(all);
    // Direct pings would mislead while a tunnel carries the traffic.
    if (connOnNow()) return;
    for (size_t pos = 0; pos < firsts.size(); ++pos) {
      std::string addr = pingAddress(all[firsts[pos]]);
      // Captures the address by value, because the variant list belongs to the outer task and may
      // be gone when this one runs.
      spawnProbeTask([pos, addr] {
        tcpPingRes r = tcpPingAddr(addr);
        push(format("obPing(%d,%d,%t)", pos, r.ms, r.ok));
      });
    }
  });
  return "";
}

std::map<std::string, int> parseLoads(const std::string& body) {
  std::map<std::string, int> table;
  nlohmann::json j = decodeAnswer(body);
  // find gives end() on anything but an object, so an unexpected answer yields an empty table, as
  // a missing "loads" does.
  auto it = j.find("loads");
  if (it == j.end() || !it->is_object()) return table;
  for (auto& [exit, v] : it->items())
    if (v.is_number_integer()) table[exit] = v.get<int>();
  return table;
}

// A stand-by figure from the ping: 60 ms gives 5 + 20 = 25, and from 285 ms on it stays at 100. A
// server that did not answer counts as fully loaded.
int estimatedLoad(int64_t ms, bool ok) {
  if (!ok) return 100;
  return static_cast<int>(std::clamp<int64_t>(5 + ms / 3, 5, 100));
}

std::string goLoadAll() {
  spawnProbeTask([] {
    // Stays empty when the request fails, and every country is then estimated from its ping.
    std::map<std::string, int> loads;
    if (auto ans = postFallback("/api/load", "application/json", "{}", 64 * 1024)) loads = parseLoads(ans->resp.body);
    std::vector<Variant> all = allVariants();
    std::vector<size_t> firsts = countryListFirsts(all);
    for (size_t pos = 0; pos < firsts.size(); ++pos) {
      const Variant& v = all[firsts[pos]];
      auto known = loads.find(v.Exit);
      if (known != loads.end()) {
        // The load came from the answer, so nothing was timed and -1 stands in the place of the
        // ping.
        push(format("obLoad(%d,%d,%d,%t)", pos, known->second, -1, true));
        continue;
      }
      std::string addr = pingAddress(v);
      spawnProbeTask([pos, addr] {
        tcpPingRes r = tcpPingAddr(addr);
        push(format("obLoad(%d,%d,%d,%t)", pos, estimatedLoad(r.ms, r.ok), r.ms, r.ok));
      });
    }
  });
  return "";
}

// The first line starting with "loc=" decides: "loc=de" gives "DE", while "loc=X1" gives ""
// without looking further.
std::string traceCountry(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("loc=", 0) != 0) continue;
    std::string cc = trim(std::string_view(line).substr(4));
    // The unsigned char parameter matters: toupper is undefined for negative char values.
    std::transform(cc.begin(), cc.end(), cc.begin(), [](unsigned char c) { return std::toupper(c); });
    // The answer steers routing; anything but a two-letter code counts as unknown.
    bool letters = cc.size() == 2 && std::all_of(cc.begin(), cc.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return letters ? cc : "";
  }
  return "";
}

void detectUserCC() {
  std::string cc;
  HttpResponse r = quickGet(kTraceURL, 2048);
  if (r.err.empty()) cc = traceCountry(r.body);
  if (!cc.empty()) logln("Страна юзера: %s", cc);
  // Called with "" as well when the lookup failed, so that readers waiting for the answer get one.
  userCCAnswered(cc);
}

void startDetectUserCC() {
  // Readers wait a little longer than the request may last, so they always see its answer.
  userCCAsking(Clock::now() + netLimit(kQuickLimit) + Ms(500));
  std::lock_guard<std::mutex> l(detectMu);
  // Assigning to a std::thread that is still joinable terminates the program, so an earlier
  // detection is joined first. Holding detectMu meanwhile is possible because detectUserCC does
  // not take it.
  if (detectThread.joinable()) detectThread.join();
  detectThread = std::thread(detectUserCC);
}

// Text containing "ip=" is read as a trace page: only lines starting with it count, and an IPv6
// address there gives "". In other text the first match anywhere is taken. The added parentheses
// make the whole address the captured group.
std::string firstIPv4(const std::string& text) {
  std::string ip;
  if (text.find("ip=") != std::string::npos) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("ip=", 0) == 0 && RE2::PartialMatch(line, "(" + ipRe().pattern() + ")", &ip)) return ip;
    return "";
  }
  if (RE2::PartialMatch(text, "(" + ipRe().pattern() + ")", &ip)) return ip;
  return "";
}

// Asks the pages one after another until one yields an IPv4 address, so each silent page can add
// up to one request limit to the total time.
std::string currentIPFast() {
  const Deploy& d = deploy();
  std::vector<std::string> pages = {"https://" + d.cloudflareMain + "/cdn-cgi/trace"};
  for (const std::string& h : d.echoHosts) pages.push_back("https://" + h + "/");
  pages.push_back(kTraceURL);
  for (const std::string& url : pages) {
    if (exiting) break;
    HttpResponse r = quickGet(url, 2048);
    // Only requests without an answer are skipped here; an error status still has its body
    // searched.
    if (!r.err.empty() || r.status == 0) continue;
    std::string ip = firstIPv4(r.body);
    if (!ip.empty()) return ip;
  }
  return "";
}

// Waits three seconds first, and returns without checking if exiting is set meanwhile. The first
// page that answers ends the check.
void diagThroughTunnel() {
  if (sleepAbortable(Ms(3000), [] { return exiting.load(); })) return;
  const Deploy& d = deploy();
  const std::string pages[] = {"https://" + d.gstatic + "/generate_204", "https://" + d.yandex + "/"};
  for (const std::string& url : pages) {
    if (exiting) return;
    HttpRequest req;
    req.url = url;
    req.timeout = netLimit(Ms(9000));
    req.maxBody = 256;
    req.abort = &exiting;
    auto t0 = Clock::now();
    HttpResponse r = httpDo(req);
    // Any HTTP status counts as loading, even an error one, since it shows that an answer came
    // back.
    if (r.err.empty() && r.status != 0) {
      logln("Проверка сайтов через туннель: OK (%s, %d, %dмс)", url, r.status,
            std::chrono::duration_cast<Ms>(Clock::now() - t0).count());
      return;
    }
    logln("Проверка сайтов через туннель: НЕ ГРУЗИТ %s — %v", url, r.err.empty() ? "нет ответа" : r.err);
  }
  // Reached only when neither page answered.
  autoSend();
}

}  // namespace orb
