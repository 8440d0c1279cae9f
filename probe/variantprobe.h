#pragma once
// End-to-end proof that one server works: a throw-away core of its own on a
// local port, then an exit check through it that must show the server's exit.
#include <string>

#include "account/catalogue.h"

namespace orb {

// Starts the variant's core on 127.0.0.1:port ("probe<port>.json" or
// "probe<port>.yaml" in appDir), checks the exit, stops the core and removes the
// file. True when the exit address equals the variant's Exit.
bool probeVariantSOCKS(const std::string& key, int port, const Variant& v);

// At shutdown: ends every probe core still running, so their checks fail at
// once; a probe that starts afterwards ends its core straight away.
void killProbeCores();

}  // namespace orb
