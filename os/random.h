#pragma once
#include <string>

namespace orb {

// n bytes from the operating system's cryptographic random source; false when
// the source fails (callers that cannot continue without it stop the program).
bool osRandomBytes(size_t n, std::string& out);

}  // namespace orb
