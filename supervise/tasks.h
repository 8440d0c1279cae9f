#pragma once
// The background tasks of supervision (watches, restarts, reconnection, stall
// switch): counted so that shutdown can wait for every one of them, and put to
// sleep on one condition that shutdown wakes.
#include <functional>
#include <string>

#include "util/clock.h"

namespace orb {

// Starts fn as a counted background task.
void superviseTask(std::function<void()> fn);

// Sleeps the scaled duration without waking in between; false when shutdown
// (`exiting`) cut it short.
bool superviseSleep(Ms d);

// At shutdown, after `exiting` is set and the connection is torn down: wakes
// every sleeper, ends the probe cores and waits at most limit for every task to
// end. False when one was still running at the limit.
bool stopSupervision(Ms limit);

// Pushes toast(text, colour) to the page.
void pushToast(const std::string& text, const std::string& colour);

}  // namespace orb
