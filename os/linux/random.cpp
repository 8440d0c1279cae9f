/*
 * Fills a string with n bytes from the kernel's random source, asking again when a call delivers
 * only part.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace orb {

bool osRandomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace orb
