#include "util/clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace orb {

double timeScale() {
  static const double scale = [] {
    const char* v = std::getenv("ORBELLINE_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(s > 0) || s > 1000) return 1.0;
    return s;
  }();
  return scale;
}

Ms scaled(Ms d) {
  double s = timeScale();
  if (s == 1.0) return d;
  auto v = static_cast<long long>(static_cast<double>(d.count()) * s + 0.5);
  if (d.count() > 0 && v < 1) v = 1;
  return Ms(v);
}

Ms netLimit(Ms d) {
  if (d < Ms(1000)) return d;
  Ms s = scaled(d);
  return s < Ms(1000) ? Ms(1000) : s;
}

Clock::time_point deadlineIn(Ms d) { return Clock::now() + scaled(d); }

void sleepScaled(Ms d) { std::this_thread::sleep_for(scaled(d)); }

std::string wallClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace orb
