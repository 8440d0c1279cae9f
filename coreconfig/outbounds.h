#pragma once
// One outbound per configuration dialect: how a core reaches one server of the
// catalogue with the user's key. The key is the only outside value and is
// always written escaped, so it cannot add members or lines.
#include <string>
#include <string_view>

#include "account/catalogue.h"

namespace orb {

// Xray-core outbound without a tag; "{}" for a protocol it does not speak.
std::string xrayOutbound(const std::string& key, const Variant& v);
// The same with the TLS-hello fragment on Reality and Trojan when frag is on
// (the "frag.txt" setting, read by the caller).
std::string xrayOutboundFrag(const std::string& key, const Variant& v, bool frag);
// sing-box outbound tagged "proxy"; "" for a protocol sing-box is not used for.
std::string sbOutbound(const std::string& key, const Variant& v);
// Client configuration of the Hysteria 2 program with a local SOCKS port.
std::string hysteriaYAML(const std::string& key, const Variant& v, int socksPort);

// A YAML double-quoted scalar: JSON escaping plus the characters YAML treats
// as line breaks or refuses unescaped.
std::string yamlQuote(std::string_view s);

// Gives an object text a first member "tag" (how the builders tag outbounds).
std::string withTag(const std::string& object, const std::string& tag);

}  // namespace orb
