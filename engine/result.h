#pragma once
// The outcome of a connect, an automatic choice or a disconnect, kept as a
// value until it is pushed to the page or handed to it.
#include <optional>
#include <string>

namespace orb {

struct ConnectResult {
  bool ok = false;
  bool cancelled = false;
  bool already = false;     // the same connection was already up
  bool off = false;         // a disconnect, by the user or a fail-closed
  bool browsewarn = false;  // up, but web sites did not open on any server tried
  std::string err;          // the message for the user; "" on success
  // The program in the way ("" when none was found); set on the failures of a
  // started core only.
  std::optional<std::string> conflict;
  std::string server;  // on success
  std::string exit;
  int idx = -1;
  std::string warn;  // told to the user while the connection is up
};

ConnectResult cancelledResult();
ConnectResult errorResult(const std::string& err);
ConnectResult offResult(bool ok);

// The text the page receives: the keys present in alphabetical order.
std::string connectResultJSON(const ConnectResult& r);

}  // namespace orb
