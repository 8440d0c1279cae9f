#pragma once
// One clock for every fixed delay and time budget of the client. Tests run it
// faster with ORBELLINE_TIME_SCALE (read once): a budget of 8 s at scale 0.05
// lasts 400 ms. Network I/O limits below one second are not scaled.
#include <chrono>
#include <string>

namespace orb {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The factor from ORBELLINE_TIME_SCALE, 1 when absent or unusable.
double timeScale();

// A fixed delay or budget as it runs in this process.
Ms scaled(Ms d);

// A network limit: left alone below one second, scaled above (never below 1 s).
Ms netLimit(Ms d);

// now + scaled(d).
Clock::time_point deadlineIn(Ms d);

// Sleeps scaled(d); not abortable (see sleepAbortable for that).
void sleepScaled(Ms d);

// The local wall-clock time as the log writes it: "HH:MM:SS".
std::string wallClockText();

}  // namespace orb
