#include "supervise/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "os/tasks.h"
#include "probe/variantprobe.h"
#include "util/textutil.h"

namespace orb {

namespace {
std::mutex taskMu;  // guards running
std::condition_variable taskCv;   // the count changed
std::condition_variable sleepCv;  // shutdown began; nothing else wakes a sleeper
int running = 0;
}  // namespace

void superviseTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(taskMu);
    ++running;
  }
  // A task of the process as well, so shutdown's final wait covers it too.
  bool started = startTask([fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      logln("ВНУТРЕННЯЯ ОШИБКА наблюдения за подключением: %v", e.what());
    }
    // What the task captured (processes, texts) goes before the count says
    // it has ended: shutdown may return from main right after.
    fn = nullptr;
    std::lock_guard<std::mutex> l(taskMu);
    --running;
    taskCv.notify_all();
  });
  if (!started) {
    std::lock_guard<std::mutex> l(taskMu);
    --running;
    taskCv.notify_all();
  }
}

bool superviseSleep(Ms d) {
  std::unique_lock<std::mutex> l(taskMu);
  return !sleepCv.wait_for(l, scaled(d), [] { return exiting.load(); });
}

bool stopSupervision(Ms limit) {
  killProbeCores();
  std::unique_lock<std::mutex> l(taskMu);
  sleepCv.notify_all();
  return taskCv.wait_for(l, limit, [] { return running == 0; });
}

void pushToast(const std::string& text, const std::string& colour) {
  push("toast(" + jsonQuote(text) + "," + jsonQuote(colour) + ")");
}

}  // namespace orb
