#include "probe/servertest.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "account/keyres.h"
#include "account/servers.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/proxyconf.h"
#include "engine/cores.h"
#include "engine/ops.h"
#include "os/fs.h"
#include "os/process.h"
#include "probe/direct.h"
#include "probe/socks.h"
#include "probe/variantprobe.h"

namespace orb {

std::string testResultJSON(const testResult& r) {
  return nlohmann::json{{"i", r.i},         {"ok", r.ok},           {"portOk", r.portOk},
                        {"exit", r.exit},   {"ms", r.ms},           {"err", r.err},
                        {"mbit", static_cast<int64_t>(r.mbit)},     {"sites", r.sites},
                        {"siteOk", r.siteOk}, {"proto", r.proto},   {"route", r.route}}
      .dump();
}

bool testEligible(const Variant& v, const std::string& userCC) {
  if (v.Group == kSmartGroup && userCC == "UA") return false;
  if (v.Group == kRussiaGroup && userCC == "RU") return false;
  return true;
}

testResult runOne(const std::string& key, int index, const Variant& v) {
  testResult r;
  r.i = index;
  r.proto = protoLabel(v);
  r.route = routeTag(v);
  const bool hy = v.Core == "hysteria";
  const std::string name = "cfg_" + std::to_string(index) + (hy ? ".yaml" : ".json");
  const std::string file = appPath(name);

  tcpPingRes ping = tcpPing(v.Addr, hy ? 443 : v.Port);
  r.ms = ping.ms;
  r.portOk = hy || ping.ok;

  const int port = 23100 + index;
  auto capture = std::make_shared<capBuf>();
  CoreStart core{"", "", file, true, capture};
  Error written;
  if (v.Core == "xray") {
    written = writeKeyBearingFile(name, xrayConfig(key, port, v, fragEnabled()), false);
    core.exe = xrayPath();
    core.verb = "run";
  } else if (hy) {
    written = writeKeyBearingFile(name, hysteriaYAML(key, v, port), false);
    core.exe = hysteriaPath();
    core.verb = "client";
  } else {
    r.err = "неизвестное ядро";
    return r;
  }
  // A core started on an old file would test with whatever that file held.
  if (!written.empty()) {
    r.err = "не записать настройки";
    logln("ТЕСТ FAIL %s | не записать настройки (%s): %v", v.Name, v.Core, written);
    return r;
  }
  StartResult started = startCore(core);
  if (!started.proc) {
    r.err = "не запустить ядро";
    logln("ТЕСТ FAIL %s | не запустить ядро (%s): %v", v.Name, v.Core, started.err);
    removeFile(file);
    return r;
  }
  Process proc = started.proc;
  trackProbeProcess(proc);

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  sleepAbortable(Ms(4000), [] { return exiting.load(); });
  IPResult ip = socksGetIPT(addr, netLimit(Ms(20000)));
  if (!ip.err.empty()) {
    r.err = r.portOk ? ip.err : "порт закрыт";
    logln("ТЕСТ FAIL %s | %s | %s", v.Name, r.err,
          tail(coreFailureLines(capture->String(), {key, socksUser, socksPass}), 160));
  } else {
    r.exit = ip.ip;
    r.ok = ip.ip == v.Exit;
    if (r.ok) {
      if (r.ms < 1) r.ms = socksPing(addr);
      SitesResult sites = socksSites(addr);
      r.siteOk = sites.pass;
      r.sites = sites.summary;
      r.mbit = socksSpeed(addr);
      logln("ТЕСТ OK %s exit=%s ping=%dms сайты=%s скорость=%.0f Мбит", v.Name, r.exit, r.ms, r.sites, r.mbit);
    } else {
      r.err = "exit=" + ip.ip;
    }
  }
  stopCore(proc);
  untrackProbeProcess(proc);
  removeFile(file);
  return r;
}

namespace {

void pushTestErr(const std::string& err) { push("obTestErr(" + nlohmann::json(err).dump() + ")"); }

void testOneAndPush(const std::string& key, int index, const Variant& v, std::atomic<int>* okCount) {
  push("obTestRunning(" + std::to_string(index) + ")");
  testResult r = runOne(key, index, v);
  if (r.ok && okCount) ++*okCount;
  push("obTestResult(" + testResultJSON(r) + ")");
}

}  // namespace

std::string goTest(const std::string& subscription) {
  spawnProbeTask([subscription] {
    uuidRes key = getUUID(subscription);
    if (!key.err.empty()) {
      pushTestErr(key.err);
      return;
    }
    const std::vector<Variant> all = allVariants();
    const std::string cc = getUserCC();
    struct Shared {
      std::counting_semaphore<3> places{3};
      std::atomic<int> ok{0};
      std::mutex mu;  // guards left
      std::condition_variable cv;
      int left = 0;
    };
    // Each task holds a reference, because the last one still uses the mutex and cv after left
    // reaches 0.
    auto sh = std::make_shared<Shared>();
    int tested = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!testEligible(all[i], cc)) continue;
      // Taken before the task is spawned: with three tests running the loop stops here until one
      // ends.
      sh->places.acquire();
      // The process is ending: no new test cores.
      if (exiting) {
        sh->places.release();
        break;
      }
      ++tested;
      {
        // Counted before the spawn, so the wait below cannot see 0 while a task has yet to begin.
        std::lock_guard<std::mutex> l(sh->mu);
        ++sh->left;
      }
      const Variant v = all[i];
      const int index = static_cast<int>(i);
      const std::string uuid = key.uuid;
      spawnProbeTask([sh, uuid, index, v] {
        testOneAndPush(uuid, index, v, &sh->ok);
        sh->places.release();
        std::lock_guard<std::mutex> l(sh->mu);
        --sh->left;
        sh->cv.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> l(sh->mu);
      sh->cv.wait(l, [&] { return sh->left == 0; });
    }
    push("obTestDone(" + std::to_string(sh->ok.load()) + "," + std::to_string(tested) + ")");
    autoSend();
  });
  return "started";
}

std::string goTestOne(const std::string& subscription, int index) {
  spawnProbeTask([subscription, index] {
    uuidRes key = getUUID(subscription);
    if (!key.err.empty()) {
      pushTestErr(key.err);
      return;
    }
    const std::vector<Variant> all = allVariants();
    if (index < 0 || static_cast<size_t>(index) >= all.size()) return;
    testOneAndPush(key.uuid, index, all[static_cast<size_t>(index)], nullptr);
    autoSend();
  });
  return "started";
}

}  // namespace orb
