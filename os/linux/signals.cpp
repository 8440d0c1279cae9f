#include "os/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace orb {

namespace {

std::mutex watchMu;  // guards watcher, stopFd
std::thread watcher;
int stopFd = -1;

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* nameOf(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

void watch(int sigFd, int wakeFd, std::function<void(const char*)> onFirst) {
  int taken = 0;
  for (;;) {
    pollfd p[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(sigFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int sig = static_cast<int>(info.ssi_signo);
    if (++taken > 1) {
      // The user insists: whatever the first one started is not waited for.
      static const char msg[] = "Orbelline: second signal during shutdown, ending now\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(128 + sig);
    }
    if (onFirst) onFirst(nameOf(sig));
  }
  ::close(sigFd);
}

}  // namespace

void blockEndSignals() {
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchEndSignals(std::function<void(const char* name)> onFirst) {
  std::lock_guard<std::mutex> lock(watchMu);
  if (watcher.joinable()) return;
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) return;
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(sigFd);
    return;
  }
  watcher = std::thread(watch, sigFd, stopFd, std::move(onFirst));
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
