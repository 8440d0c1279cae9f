#pragma once
// The server test screen: every server (or one) checked end to end through a
// throw-away core of its own, independently of the connection; results stream
// to the page and go to the log, which is then shipped.
#include <string>

#include "account/catalogue.h"

namespace orb {

struct testResult {
  int i = 0;
  bool ok = false;
  bool portOk = false;
  std::string exit;
  int64_t ms = 0;
  std::string err;
  double mbit = 0;
  std::string sites;
  bool siteOk = false;
  std::string proto;
  std::string route;
};
std::string testResultJSON(const testResult& r);

// Whether goTest includes a variant for a user in that country.
bool testEligible(const Variant& v, const std::string& userCC);

testResult runOne(const std::string& key, int index, const Variant& v);
// Bindings: "started" at once; obTestRunning / obTestResult / obTestErr / obTestDone later.
std::string goTest(const std::string& subscription);
std::string goTestOne(const std::string& subscription, int index);

}  // namespace orb
