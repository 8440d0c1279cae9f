#pragma once
// The headless console: the application without a window. Page calls arrive
// as JSON lines on the input, one array each (the binding's name, then its
// arguments); answers and pushes leave as JSON lines on the output:
//   {"call":NAME,"ret":TEXT}     the binding's answer
//   {"call":NAME,"error":TEXT}   unknown binding, malformed line, refused call
//   {"push":SCRIPT}              a script the page would have evaluated
#include <cstdio>
#include <functional>
#include <memory>

#include "app/host.h"

namespace orb {

struct ConsoleLoop;

// A host whose UI thread is a task loop of its own; page calls are read from
// the descriptor inFd by run() until the end of input or quit, then every
// queued task is finished.
// Output goes to out, one line per answer or push, flushed at once.
struct Console {
  std::shared_ptr<ConsoleLoop> loop;
  Host host;
};

std::unique_ptr<Console> makeConsole(int inFd, std::FILE* out);

// Ends the loop thread after the tasks already queued; later tasks are dropped.
void stopConsole(Console& c);

}  // namespace orb
