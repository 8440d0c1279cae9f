#pragma once
// One instance per user session. The first start holds a lock and listens for
// activation requests; a second start asks it to show its window and ends.
#include <functional>
#include <memory>
#include <string>

namespace orb {

struct InstanceLock;

struct InstanceResult {
  std::shared_ptr<InstanceLock> lock;  // held for the life of the process; null when not acquired
  bool otherRunning = false;           // another instance holds the lock (it was asked to show itself)
  bool activated = false;              // that instance answered the request
  std::string err;                     // the lock could not be taken for another reason
};

// dir: where the lock and the activation endpoint live. onActivate runs on a
// thread of the lock's own whenever a later start asks to be shown.
InstanceResult acquireSingleInstance(const std::string& dir, std::function<void()> onActivate);

// Closes the endpoint and releases the lock.
void releaseSingleInstance(std::shared_ptr<InstanceLock>& lock);

}  // namespace orb
