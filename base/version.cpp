// The application version, compiled per executable (see CMakeLists.txt).
#include "base/appdir.h"

#ifndef ORBELLINE_APP_VERSION
#error "ORBELLINE_APP_VERSION is set by the build"
#endif

namespace orb {

const char* const kAppVersion = ORBELLINE_APP_VERSION;

}  // namespace orb
