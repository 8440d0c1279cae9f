// The stand-in sing-box's TUN inbound: a real device in the client namespace whose TCP
// connections are handed to the core as ordinary sockets (see README, "TUN inbound").
#pragma once

#include "twnet.h"

#include <functional>
#include <string>
#include <vector>

namespace tw {

struct TunSpec {
    std::string name;
    std::vector<std::string> addrs;     // "a.b.c.d/len", "v6/len"
    int mtu = 1500;
    bool autoRoute = false;
    std::vector<std::string> excluded;  // addresses ("a.b.c.d/32") kept out of the TUN
};

// One TCP connection that entered the device, as the application opened it.
struct TunFlow {
    std::string dstHost;
    int dstPort = 0;
    int srcPort = 0;
    std::string srcAddr;
};

// The routing mark the core puts on its own sockets, and the table of auto_route.
constexpr int kTunMark = 0x2024;
constexpr int kTunTable = 2022;

// Creates the device, its addresses and (auto_route) its routes and rules, and starts
// carrying: every TCP connection becomes an accepted socket passed to onConn on a thread
// of its own. Returns "" or the reason it could not. The device and everything added go
// away when the process ends in any way (a watcher process removes the rules after a kill).
std::string tunStart(const TunSpec& spec, std::function<void(Fd, const TunFlow&)> onConn);

// The executable file name of the local process owning a TCP connection of the device
// (its local and remote ends as the application sees them); "" when not found.
std::string tunFlowOwner(const TunFlow& f);

}  // namespace tw
