#include "os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace orb {

namespace {

const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number here (a self-pipe): toolkits
// change threads' signal masks behind our back (WebKitGTK does on the UI
// thread), so a handler is the one place that sees every end signal.
// Opened once and never closed, as a handler may write to it at any time.
int signalPipe[2] = {-1, -1};

std::mutex watchMu;  // guards watcher, stopFd
std::thread watcher;
int stopFd = -1;

void onEndSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);  // non-blocking: a full pipe already says enough
  errno = saved;
}

const char* nameOf(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

void watch(int wakeFd, std::function<void(const char*)> onFirst) {
  int taken = 0;
  for (;;) {
    pollfd p[2] = {{signalPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    unsigned char b = 0;
    if (::read(signalPipe[0], &b, 1) != 1) continue;
    int sig = b;
    if (++taken > 1) {
      // The user insists: whatever the first one started is not waited for.
      static const char msg[] = "Orbelline: second signal during shutdown, ending now\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(128 + sig);
    }
    if (onFirst) onFirst(nameOf(sig));
  }
}

}  // namespace

void catchEndSignals() {
  if (signalPipe[0] >= 0) return;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    signalPipe[0] = signalPipe[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kEndSignals) ::sigaction(sig, &sa, nullptr);
}

void watchEndSignals(std::function<void(const char* name)> onFirst) {
  std::lock_guard<std::mutex> lock(watchMu);
  if (watcher.joinable() || signalPipe[0] < 0) return;
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return;
  watcher = std::thread(watch, stopFd, std::move(onFirst));
}

void stopWatchingEndSignals() {
  std::lock_guard<std::mutex> lock(watchMu);
  if (!watcher.joinable()) return;
  uint64_t one = 1;
  (void)!::write(stopFd, &one, sizeof one);
  watcher.join();
  ::close(stopFd);
  stopFd = -1;
}

}  // namespace orb
