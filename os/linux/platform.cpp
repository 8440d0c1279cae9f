#include "os/platform.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orb {

const char* platformName() { return "linux"; }

const char* programSuffix() { return ""; }

bool canConfigureNetwork() {
  // Root without CAP_NET_ADMIN (a restricted container) cannot either, so the
  // capability decides, not the user id.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return ::geteuid() == 0;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace orb
