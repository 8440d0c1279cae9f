#pragma once
// Threads of the process. Every thread the client starts for its own work
// goes through startTask, so shutdown can wait for all of them with a bound
// and none is running while main returns (static destructors and library exit
// handlers, such as OpenSSL's, free what a task may still use).
#include <chrono>
#include <functional>

namespace orb {

// Runs fn on a thread of its own. False (fn dropped unrun) after closeTasks
// or when no thread can be made.
bool startTask(std::function<void()> fn);

// Waits until every task started so far has ended, and joins them; false
// when the limit passed first. Never called from a task.
bool waitTasks(std::chrono::milliseconds limit);

// From now on startTask runs nothing: the process is ending.
void closeTasks();

// Tasks started and not yet ended.
int runningTasks();

}  // namespace orb
