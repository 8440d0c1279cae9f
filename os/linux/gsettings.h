#pragma once
// GSettings as the desktop proxy uses it: one key read or written at a time,
// values as GVariant text (what `gsettings get` prints). Replaceable so the
// proxy logic can be tested against a recording stand-in.
#include <functional>
#include <string>

#include "os/fs.h"

namespace orb {

struct GSettingsAccess {
  // The key's value as GVariant text; false with err set when it cannot be read.
  std::function<bool(const std::string& schema, const std::string& key, std::string& value, std::string& err)> get;
  // Writes the value and makes sure the store kept it.
  std::function<Error(const std::string& schema, const std::string& key, const std::string& gvariant)> set;
};

// The access in use; the real one works in-process through GIO.
GSettingsAccess& gsettingsAccess();
GSettingsAccess inProcessGSettings();

}  // namespace orb
