#include "os/netifs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/textutil.h"

namespace orb {

namespace {

constexpr int kArphrdNone = 65534;  // a device without link layer: tun in IP mode, wireguard

// One small attribute file of the device's directory (dirfd): the conflict
// report reads these every 10 s, so each costs three system calls.
std::string field(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? trim(std::string(buf, static_cast<size_t>(n))) : "";
}

std::string devType(const std::string& uevent) {
  // The key counts only at the start of a line. In "INTERFACE=wg0\nDEVTYPE=wireguard" the match is
  // the newline at 13, the '=' lies at 21, and the value runs from 22 to the next newline or the
  // end.
  size_t at = uevent.rfind("DEVTYPE=", 0) == 0 ? 0 : uevent.find("\nDEVTYPE=");
  if (at == std::string::npos) return "";
  at = uevent.find('=', at) + 1;
  return trim(uevent.substr(at, uevent.find('\n', at) - at));
}

bool realHwAddr(const std::string& addr) {
  // An all-zero address such as 00:00:00:00:00:00, which loopback reports, counts as none.
  return !addr.empty() && addr.find_first_not_of("0:") != std::string::npos;
}

}  // namespace

std::vector<NetInterface> netInterfaces(const std::string& sysRoot) {
  std::vector<NetInterface> out;
  DIR* d = ::opendir(sysRoot.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // O_DIRECTORY skips plain files that sit beside the devices, such as bonding_masters, while
    // links to device directories are followed.
    int dir = ::openat(::dirfd(d), e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    std::string flags = field(dir, "flags");
    if (flags.empty()) {
      ::close(dir);
      continue;
    }
    // Base 16 accepts the 0x prefix: "0x9" has bits 1 and 8 set, so the device is both up and
    // loopback.
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    NetInterface i;
    i.name = name;
    i.index = std::atoi(field(dir, "ifindex").c_str());
    i.up = (f & IFF_UP) != 0;
    i.loopback = (f & IFF_LOOPBACK) != 0;
    i.hasHwAddr = realHwAddr(field(dir, "address"));
    std::string dt = devType(field(dir, "uevent"));
    if (dt == "wireguard") i.kind = "wireguard";
    else if (::faccessat(dir, "tun_flags", F_OK, 0) == 0) i.kind = "tun";
    else if (std::atoi(field(dir, "type").c_str()) == kArphrdNone) i.kind = "none";
    ::close(dir);
    out.push_back(std::move(i));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  if (sysRoot != "/sys/class/net") return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!a->ifa_addr || !a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // An IPv4-mapped address counts as IPv4.
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      continue;
    }
    for (NetInterface& i : out)
      if (i.name == a->ifa_name) i.ipv4.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orb
