#pragma once
// Probes without a core in between: TCP connect times to servers, the pings
// and loads of the country list, the user's country, the public address seen
// directly, and the after-connect check that web sites open through the TUN.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "util/clock.h"

namespace orb {

struct tcpPingRes {
  int64_t ms = 0;
  bool ok = false;
};

// Three connects of at most 5 s; the fastest in whole milliseconds (truncated).
tcpPingRes tcpPing(const std::string& host, int port);
// Three connects of at most 4 s to "host:port"; the fastest, rounded, at least 1.
tcpPingRes tcpPingAddr(const std::string& address);

// The TCP port a server is pinged on (Hysteria 2 speaks UDP; its host answers on 443).
int pingPort(const Variant& v);

// One entry per country of the list, in list order: its first variant's index.
std::vector<size_t> countryListFirsts(const std::vector<Variant>& all);

// {"ok","ms"} of a server, or of the running tunnel ("real": true) when connected.
std::string doPing(int index);

// Bindings: "" at once; obPingRes / obPing per country / obLoad per country later.
std::string goPing(int index);
std::string goPingAll();
std::string goLoadAll();

// Load table of the service's answer: exit address → percentage; empty when it does not parse.
std::map<std::string, int> parseLoads(const std::string& body);
// The load shown for a country the service did not report: from the ping.
int estimatedLoad(int64_t ms, bool ok);

// The country code of a trace page ("loc=" line), upper case; "" when none.
std::string traceCountry(const std::string& text);
// The first IPv4 address of an address page: an "ip=" line's, else anywhere.
std::string firstIPv4(const std::string& text);

// Asks the trace host for the user's country (4 s) and sets userCC.
void detectUserCC();
// Starts detectUserCC in the background; every userCC reader waits for it.
void startDetectUserCC();

// The public IPv4 address seen without any proxy; "" when no page told it.
std::string currentIPFast();

// Log only: do web sites open through a fresh TUN tunnel?
void diagThroughTunnel();

// Runs fn as a probe task that shutdown waits for (bounded).
void spawnProbeTask(std::function<void()> fn);
// Waits until every probe task has ended or the limit passed; true when all did.
bool waitProbeTasks(Ms limit);

}  // namespace orb
