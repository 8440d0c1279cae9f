#pragma once
// The application without a window (see app/console.h): the body shared by the
// console programs, which differ only in what they install before start-up.
#include <functional>

namespace orb {

// Runs the console until standard input ends or a signal; returns the exit
// status. prepare, when given, runs once before the bindings are registered.
int runHeadless(const std::function<void()>& prepare);

}  // namespace orb
