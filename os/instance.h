#pragma once
// One instance per user session. The first start holds a lock and listens for
// activation requests; a second start asks it to show its window and ends.
#include <functional>
#include <memory>
#include <string>

namespace orb {

struct InstanceLock;

struct InstanceLockResult {
  std::shared_ptr<InstanceLock> lock;  // held for the life of the process; null when not acquired
  bool held = false;                   // another running instance holds the lock
  std::string err;                     // the lock could not be taken for another reason
};

// Takes the lock in dir and listens there for later starts. onActivate runs on
// a thread of the lock's own whenever a later start asks to be shown, and
// says whether a window was shown.
InstanceLockResult tryInstanceLock(const std::string& dir, std::function<bool()> onActivate);

// Asks the instance that holds the lock in dir to show its window; true when
// it answered that it did.
bool showExistingInstance(const std::string& dir);

// Closes the endpoint and releases the lock.
void releaseSingleInstance(std::shared_ptr<InstanceLock>& lock);

}  // namespace orb
