#pragma once
// What the C++ world tests read from the world around them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/startup.h"

namespace orb::world {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stand-in service's demo account (code, subscription link, key, token, ...).
inline nlohmann::json demo() { return nlohmann::json::parse(slurp(env("TW_DIR") + "/service/demo.json")); }

// The client's own shutdown after the last test, as main runs it: watches,
// reporters and uploads the tests started must end before the binary returns,
// or they run under static destructors and library exit handlers.
struct ShutdownAtEnd : ::testing::Environment {
  void TearDown() override { EXPECT_TRUE(cleanupOnExit()) << "background tasks outlived the shutdown"; }
};
inline ::testing::Environment* const shutdownAtEnd = ::testing::AddGlobalTestEnvironment(new ShutdownAtEnd);

}  // namespace orb::world
