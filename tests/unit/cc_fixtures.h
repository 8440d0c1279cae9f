#pragma once
#include "testutil.h"
// Shared pieces of the configuration tests: a scratch application directory,
// fixed process values, and the templates filled the way printf would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "account/servers.h"
#include "base/appdir.h"
#include "base/process.h"
#include "coreconfig/inputs.h"
#include "os/fs.h"

namespace orb::cctest {

inline const std::string kKey = "11111111-2222-3333-4444-555555555555";
inline const std::string kUser = "0123456789abcdef";
inline const std::string kPass = "00112233445566778899aabbccddeeff";

// Fills %s and %d in order, as the templates are written.
inline std::string fill(std::string t, std::initializer_list<std::string> values) {
  size_t pos = 0;
  for (const std::string& v : values) {
    size_t s = t.find("%s", pos), d = t.find("%d", pos);
    size_t p = std::min(s, d);
    if (p == std::string::npos) ADD_FAILURE() << "more values than placeholders in " << t;
    if (p == std::string::npos) return t;
    t.replace(p, 2, v);
    pos = p + v.size();
  }
  if (t.find("%s", pos) != std::string::npos || t.find("%d", pos) != std::string::npos)
    ADD_FAILURE() << "placeholder left in " << t;
  return t;
}

// Member names of an object in document order.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

inline nlohmann::ordered_json parsed(const std::string& text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text.substr(0, 300);
  return j;
}

// Index of a variant by its position in allVariants().
inline Variant variantAt(size_t i) { return allVariants().at(i); }
inline Variant deReality() { return variantAt(0); }
inline Variant deHysteria() { return variantAt(1); }
inline Variant seReality() { return variantAt(2); }
inline Variant seHysteria() { return variantAt(3); }
inline Variant plReality() { return variantAt(4); }
inline Variant ltReality() { return variantAt(5); }
inline Variant plHysteria() { return variantAt(6); }
inline Variant ltHysteria() { return variantAt(7); }
inline Variant plSmart() { return variantAt(8); }
inline Variant seSmart() { return variantAt(9); }
inline Variant ltSmart() { return variantAt(10); }
inline Variant deSmart() { return variantAt(11); }
inline Variant russia() { return variantAt(12); }

// A catalogue row of a protocol the filter drops (for builder coverage).
inline Variant tableRow(size_t row) { return catalogueTable().at(row); }

// The builders' inputs with the fixed credentials, a country and a fixed own
// name; the host's IPv6 on.
inline ConfigInputs inputsFor(const std::string& cc = "") {
  ConfigInputs in;
  in.userCC = cc;
  in.socksUser = kUser;
  in.socksPass = kPass;
  in.ownExe = "orbelline";
  in.hostIPv6 = true;
  return in;
}

// Fixed credentials and country of the process for the duration of a test.
struct Ambient {
  std::string oldUser = socksUser, oldPass = socksPass, oldCC = getUserCC();
  explicit Ambient(const std::string& cc = "") {
    socksUser = kUser;
    socksPass = kPass;
    setUserCC(cc);
  }
  ~Ambient() {
    socksUser = oldUser;
    socksPass = oldPass;
    setUserCC(oldCC);
  }
};

using ScratchAppDir = orb::test::TempAppDir;

}  // namespace orb::cctest
