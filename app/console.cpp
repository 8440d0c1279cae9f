#include "app/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/bridge.h"

namespace orb {

struct ConsoleLoop {
  std::mutex mu;  // guards queue, stopping, busy
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  bool busy = false;
  std::thread thread;
  std::FILE* out = nullptr;  // written only on the loop thread
  int wake[2] = {-1, -1};    // written once to end the input early
  ~ConsoleLoop() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

namespace {

void loopMain(ConsoleLoop* l) {
  std::unique_lock<std::mutex> lock(l->mu);
  for (;;) {
    l->cv.wait(lock, [l] { return l->stopping || !l->queue.empty(); });
    if (l->queue.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(l->queue.front());
    l->queue.pop_front();
    l->busy = true;
    lock.unlock();
    task();
    lock.lock();
    l->busy = false;
    l->cv.notify_all();
  }
}

void post(ConsoleLoop& l, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.stopping) return;
  l.queue.push_back(std::move(fn));
  l.cv.notify_all();
}

// Waits until every task queued so far (and any they queue) has run.
void drain(ConsoleLoop& l) {
  std::unique_lock<std::mutex> lock(l.mu);
  l.cv.wait(lock, [&l] { return l.queue.empty() && !l.busy; });
}

void writeLine(ConsoleLoop& l, const nlohmann::json& obj) {
  // A binding may hand back bytes that are not UTF-8; they must not end the console.
  std::string text = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), l.out);
  std::fflush(l.out);
}

void postLine(ConsoleLoop& l, std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  post(l, [&l, line = std::move(line)] {
    std::string name, answer;
    bool ok = answerCall(line, name, answer);
    nlohmann::json res;
    res["call"] = name.empty() && !ok ? nlohmann::json(nullptr) : nlohmann::json(name);
    res[ok ? "ret" : "error"] = answer;
    writeLine(l, res);
  });
}

// Reads lines until the input ends or quit is asked; polled rather than
// blocked in, so a signal's quit ends the loop at once.
void runInput(ConsoleLoop& l, int inFd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{inFd, POLLIN, 0}, {l.wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    ssize_t n = ::read(inFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      if (!pending.empty()) postLine(l, std::move(pending));
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      postLine(l, pending.substr(start, nl - start));
    pending.erase(0, start);
  }
  drain(l);
}

}  // namespace

std::unique_ptr<Console> makeConsole(int inFd, std::FILE* out) {
  auto c = std::make_unique<Console>();
  auto loop = std::make_shared<ConsoleLoop>();
  loop->out = out;
  if (::pipe2(loop->wake, O_CLOEXEC) != 0) loop->wake[0] = loop->wake[1] = -1;
  loop->thread = std::thread(loopMain, loop.get());
  c->loop = loop;
  ConsoleLoop* l = loop.get();
  Host& h = c->host;
  h.bind = [](const std::string& name, Binding fn) { addBinding(name, std::move(fn)); };
  h.eval = [l](const std::string& script) {
    post(*l, [l, script] { writeLine(*l, nlohmann::json{{"push", script}}); });
  };
  h.dispatch = [l](std::function<void()> fn) { post(*l, std::move(fn)); };
  h.setPage = [](const std::string&) {};  // nothing shows it
  h.run = [l, inFd] { runInput(*l, inFd); };
  h.quit = [l] {
    if (l->wake[1] >= 0) (void)!::write(l->wake[1], "q", 1);
  };
  h.nativeWindow = [] { return static_cast<void*>(nullptr); };
  // No window: the window commands and activation have nothing to act on.
  return c;
}

void stopConsole(Console& c) {
  ConsoleLoop& l = *c.loop;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.stopping = true;
    l.cv.notify_all();
  }
  if (l.thread.joinable()) l.thread.join();
}

}  // namespace orb
