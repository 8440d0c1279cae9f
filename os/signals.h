#pragma once
// The signals that end a session (on Linux SIGTERM, SIGINT and SIGHUP). Their
// handler only records them; they are acted on by a thread of their own, so
// what they start may do anything a normal thread does.
#include <functional>

namespace orb {

// From now on the end signals are recorded instead of ending the process;
// they wait for watchEndSignals. Called first thing in main.
void catchEndSignals();

// Starts the thread that takes them. The first one calls onFirst on that
// thread with the signal's name; the next one ends the process at once.
void watchEndSignals(std::function<void(const char* name)> onFirst);

// Ends that thread. A signal that arrives later is recorded and ignored.
void stopWatchingEndSignals();

}  // namespace orb
