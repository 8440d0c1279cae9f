#pragma once
// End-to-end proof that one server works: a throw-away core of its own on a
// local port, then an exit check through it that must show the server's exit.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "account/catalogue.h"
#include "os/process.h"

namespace orb {

// Starts the variant's core on 127.0.0.1:port ("probe<port>.json" or
// "probe<port>.yaml" in appDir), checks the exit, stops the core and removes the
// file. True when the exit address equals the variant's Exit.
bool probeVariantSOCKS(const std::string& key, int port, const Variant& v);
// The probe cores of one selection: once stopped, every core of the group ends
// at once (its check fails) and a later start of the group ends straight away,
// so a finished selection leaves no core behind and frees its ports.
struct ProbeGroup {
  std::mutex mu;  // guards the fields below
  bool stopped = false;
  std::set<Process> procs;
};
void stopProbeGroup(ProbeGroup& g);
bool probeVariantSOCKS(const std::string& key, int port, const Variant& v, const std::shared_ptr<ProbeGroup>& group);

// At shutdown: ends every probe core still running, so their checks fail at
// once; a probe that starts afterwards ends its core straight away.
void killProbeCores();
// Other throw-away cores (server tests) that the shutdown ends the same way.
void trackProbeProcess(const Process& p);
void untrackProbeProcess(const Process& p);

}  // namespace orb
