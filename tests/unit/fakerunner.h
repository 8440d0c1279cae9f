#pragma once
// The command runner replaced for the life of a test object: every command line
// is recorded and answered by the test, and the previous runner comes back after.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/process.h"

namespace orb::test {

class FakeRunner {
 public:
  using Answer = std::function<RunResult(const std::vector<std::string>& argv)>;

  explicit FakeRunner(Answer answer = nullptr) : answer_(std::move(answer)), saved_(commandRunner()) {
    commandRunner() = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      Answer answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back(argv);
        answer = answer_;
      }
      cv_.notify_all();
      // Answered outside the lock: an answer may take its own locks or record more.
      return answer ? answer(argv) : RunResult{0, "", ""};
    };
  }
  ~FakeRunner() { commandRunner() = saved_; }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_.size();
  }
  // Every call so far, with the record emptied.
  std::vector<std::vector<std::string>> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(calls_, {});
  }
  // Waits, with a bound, until at least n commands ran.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;  // guards calls_ and answer_
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
  Answer answer_;
  Runner saved_;
};

}  // namespace orb::test
