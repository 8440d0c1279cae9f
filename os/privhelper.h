#pragma once
// orbelline-helper: the small root program that makes the few changes to the
// machine that need root (the kill switch's table, the hosts file's block) for
// a client that runs as its user. The os functions that make such a change act
// themselves when the process has the rights, and ask the helper when it does
// not and the helper listens.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "os/process.h"

namespace orb {

// Where the helper listens (a deployment value). ORBELLINE_HELPER_SOCKET,
// when set, names another place (a test world's own helper).
void setHelperSocket(const std::string& path);
std::string helperSocket();

// Whether a privileged step goes to the helper: the process lacks the rights
// and a socket is at the helper's place. Otherwise the step is made directly
// (and fails as it always did when the rights are missing).
bool useHelper();

struct HelperAnswer {
  bool reached = false;  // a whole reply line came back
  std::string reply;     // that line (one JSON object), without its newline
  std::string err;       // why the helper could not be asked
};

// Sends one request (one JSON object on one line, newline added here) over
// this process's connection to the helper and waits for its reply. The
// connection is made on first use and kept: while it is open the helper keeps
// its state for this client, and when it breaks (the helper restarted) it is
// made once more. Every wait is bounded; one request at a time.
HelperAnswer helperCall(const std::string& request);
// The same with its own bound on the reply (an install waits for dpkg).
HelperAnswer helperCall(const std::string& request, std::chrono::milliseconds replyLimit);

// A request the helper did ("ok": true), with its reply; or why not: the
// helper's own reason, its reply when that is no object, or why it could not
// be asked.
struct HelperReply {
  bool ok = false;
  nlohmann::json body = nlohmann::json::object();  // the reply (also when refused: it may say more)
  std::string why;      // when not ok
};
HelperReply helperAsk(const nlohmann::json& request);
HelperReply helperAsk(const nlohmann::json& request, std::chrono::milliseconds replyLimit);

// Has the helper run root's copy of the TUN core with this configuration (a
// JSON text). The handle is watched like a child of ours: its output reaches
// output, its end is seen within a fraction of a second, and terminating it
// asks the helper to stop it. The helper stops it itself when this process's
// connection ends.
StartResult startHelperCore(const std::string& config, OutputSink output);

}  // namespace orb
