#pragma once
// The signals that end a session (on Linux SIGTERM, SIGINT and SIGHUP). They
// are taken on a thread of their own, never in a handler, so what they start
// may do anything a normal thread does.
#include <functional>

namespace orb {

// Blocks the end signals in the calling thread and so in every thread started
// after it. Called first thing in main, before any thread exists.
void blockEndSignals();

// Starts the thread that takes them. The first one calls onFirst on that
// thread with the signal's name; the next one ends the process at once.
void watchEndSignals(std::function<void(const char* name)> onFirst);

// Ends that thread. A signal that arrives later stays blocked until the
// process ends.
void stopWatchingEndSignals();

}  // namespace orb
