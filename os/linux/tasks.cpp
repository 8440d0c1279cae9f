#include "os/tasks.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace orb {

namespace {

struct Task {
  std::thread thread;
  bool done = false;
};

std::mutex tasksMu;  // guards tasks, running, closed
std::condition_variable tasksCv;
// Never destroyed: a program that exits without waitTasks (a test) must not
// have its unjoined threads' destructors end it with std::terminate.
std::list<Task>& tasks = *new std::list<Task>;
int running = 0;
bool closed = false;

// Takes out the tasks whose work is over; caller holds tasksMu. Joining one
// then only waits for its thread's own exit.
std::list<Task> takeDoneLocked() {
  std::list<Task> out;
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks, it);
    it = next;
  }
  return out;
}

void joinAll(std::list<Task>& done) {
  for (Task& t : done)
    if (t.thread.joinable()) t.thread.join();
}

void runTask(Task* t, std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // A task's fault is its own; its thread must still be counted out.
  }
  fn = nullptr;  // what it captured goes before shutdown learns that it ended
  std::lock_guard<std::mutex> lock(tasksMu);
  t->done = true;
  --running;
  tasksCv.notify_all();
}

}  // namespace

bool startTask(std::function<void()> fn) {
  std::list<Task> done;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(tasksMu);
    if (!closed) {
      done = takeDoneLocked();
      Task* t = &tasks.emplace_back();
      try {
        // The new thread waits for tasksMu before it can count itself out,
        // so t->thread is assigned first.
        t->thread = std::thread([t, fn = std::move(fn)]() mutable { runTask(t, fn); });
        ++running;
        started = true;
      } catch (const std::system_error&) {
        tasks.pop_back();
      }
    }
  }
  joinAll(done);
  return started;
}

bool waitTasks(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(tasksMu);
  bool all = tasksCv.wait_for(lock, limit, [] { return running == 0; });
  std::list<Task> done = takeDoneLocked();
  lock.unlock();
  joinAll(done);
  return all;
}

void closeTasks() {
  std::lock_guard<std::mutex> lock(tasksMu);
  closed = true;
}

int runningTasks() {
  std::lock_guard<std::mutex> lock(tasksMu);
  return running;
}

}  // namespace orb
