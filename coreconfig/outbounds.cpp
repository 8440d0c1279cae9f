#include "coreconfig/outbounds.h"

#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::string q(std::string_view s) { return jsonQuote(s); }

// Ends inside the outbound object, after a comma: the caller has to append streamSettings and the
// last brace. flow is set for plain Reality over TCP and left out for the xhttp and grpc
// transports.
std::string vlessHead(const std::string& key, const Variant& v, bool flow) {
  return "{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":" + q(v.Addr) +
         ",\"port\":" + std::to_string(v.Port) + ",\"users\":[{\"id\":" + q(key) +
         (flow ? ",\"flow\":\"xtls-rprx-vision\"" : "") + ",\"encryption\":\"none\"}]}]},";
}

// A bare member with no comma on either side; the caller supplies the separators.
std::string realitySettings(const Variant& v) {
  return "\"realitySettings\":{\"serverName\":" + q(v.SNI) + ",\"fingerprint\":\"chrome\",\"publicKey\":" + q(v.PBK) +
         ",\"shortId\":" + q(v.SID) + ",\"spiderX\":\"/\"}";
}

std::string tlsSettings(const Variant& v) {
  return "\"tlsSettings\":{\"serverName\":" + q(v.SNI) + ",\"allowInsecure\":false,\"fingerprint\":\"chrome\"}";
}

// Stands in for the plain opening of streamSettings. It ends with a comma and leaves the object
// open, so the original members follow on unchanged.
const char* kFragment = "\"streamSettings\":{\"fragment\":{\"packets\":\"tlshello\",\"length\":\"50-100\",\"interval\":\"10-20\"},";

}  // namespace

// Inserts the tag right after the opening brace: {"a":1} with tag "x" becomes {"tag":"x","a":1}.
// The empty object has its own case because the general one would leave a comma before the closing
// brace. Text that does not start with a brace comes back untouched.
std::string withTag(const std::string& object, const std::string& tag) {
  if (object.empty() || object[0] != '{') return object;
  if (object == "{}") return "{\"tag\":" + q(tag) + "}";
  return "{\"tag\":" + q(tag) + "," + object.substr(1);
}

// The key serves as the user id for the VLESS forms and as the password for Trojan. With Reality
// the xhttp host is the server name; with TLS it comes from the deployment data.
std::string xrayOutbound(const std::string& key, const Variant& v) {
  const std::string& p = v.Proto;
  if (p == "reality")
    return vlessHead(key, v, true) + "\"streamSettings\":{\"network\":\"tcp\",\"security\":\"reality\"," +
           realitySettings(v) + "}}";
  if (p == "xhttp_reality")
    return vlessHead(key, v, false) + "\"streamSettings\":{\"network\":\"xhttp\",\"security\":\"reality\"," +
           realitySettings(v) + ",\"xhttpSettings\":{\"path\":\"/\",\"mode\":\"stream-up\",\"host\":" + q(v.SNI) +
           "}}}";
  if (p == "xhttp")
    return vlessHead(key, v, false) + "\"streamSettings\":{\"network\":\"xhttp\",\"security\":\"tls\"," +
           tlsSettings(v) + ",\"xhttpSettings\":{\"path\":\"/\",\"mode\":\"stream-up\",\"host\":" +
           q(deploy().xhttpHost) + "}}}";
  if (p == "grpc")
    return vlessHead(key, v, false) + "\"streamSettings\":{\"network\":\"grpc\",\"security\":\"tls\"," +
           tlsSettings(v) + ",\"grpcSettings\":{\"serviceName\":\"grpc\",\"multiMode\":false}}}";
  if (p == "trojan")
    return "{\"protocol\":\"trojan\",\"settings\":{\"servers\":[{\"address\":" + q(v.Addr) +
           ",\"port\":" + std::to_string(v.Port) + ",\"password\":" + q(key) +
           "}]},\"streamSettings\":{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":" +
           q(v.SNI) + ",\"allowInsecure\":false}}}";
  return "{}";
}

std::string xrayOutboundFrag(const std::string& key, const Variant& v, bool frag) {
  std::string out = xrayOutbound(key, v);
  if (out == "{}" || !frag || (v.Proto != "reality" && v.Proto != "trojan")) return out;
  const std::string from = "\"streamSettings\":{";
  // Quotes inside values are escaped, so this search finds the real member even if a value
  // contains the same words.
  size_t p = out.find(from);
  if (p != std::string::npos) out.replace(p, from.size(), kFragment);
  return out;
}

// The members shared by all protocols start with a comma because "type" is written before them.
// sbGeoOutbounds replaces the literal "tag":"proxy" text, so its spelling and spacing must stay as
// they are.
std::string sbOutbound(const std::string& key, const Variant& v) {
  const std::string& p = v.Proto;
  const std::string head = ",\"tag\":\"proxy\",\"server\":" + q(v.Addr) + ",\"server_port\":" + std::to_string(v.Port);
  const std::string utls = ",\"utls\":{\"enabled\":true,\"fingerprint\":\"chrome\"}";
  if (p == "reality")
    return "{\"type\":\"vless\"" + head + ",\"uuid\":" + q(key) +
           ",\"flow\":\"xtls-rprx-vision\",\"tls\":{\"enabled\":true,\"server_name\":" + q(v.SNI) + utls +
           ",\"reality\":{\"enabled\":true,\"public_key\":" + q(v.PBK) + ",\"short_id\":" + q(v.SID) + "}}}";
  if (p == "grpc")
    return "{\"type\":\"vless\"" + head + ",\"uuid\":" + q(key) + ",\"tls\":{\"enabled\":true,\"server_name\":" +
           q(v.SNI) + utls +
           "},\"transport\":{\"type\":\"grpc\",\"service_name\":\"grpc\",\"idle_timeout\":\"30s\",\"ping_timeout\":"
           "\"20s\",\"permit_without_stream\":true}}";
  if (p == "trojan")
    return "{\"type\":\"trojan\"" + head + ",\"password\":" + q(key) + ",\"tls\":{\"enabled\":true,\"server_name\":" +
           q(v.SNI) + utls + "}}";
  if (p == "hysteria2")
    return "{\"type\":\"hysteria2\"" + head + ",\"password\":" + q(key) +
           ",\"obfs\":{\"type\":\"salamander\",\"password\":" + q(deploy().hy2Obfs) +
           "},\"tls\":{\"enabled\":true,\"server_name\":" + q(v.SNI) + "}}";
  return "";
}

// Works on the bytes of the JSON form, whose surrounding quotes carry over to the result.
// Multi-byte characters are recognised by their UTF-8 sequences and all others are copied byte by
// byte.
std::string yamlQuote(std::string_view s) {
  std::string j = jsonQuote(s);
  std::string out;
  out.reserve(j.size());
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < j.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(j[i]);
    // Zero past the end matches none of the sequences below, so a cut-off character is copied as
    // it is.
    unsigned char n1 = i + 1 < j.size() ? static_cast<unsigned char>(j[i + 1]) : 0;
    unsigned char n2 = i + 2 < j.size() ? static_cast<unsigned char>(j[i + 2]) : 0;
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && n1 >= 0x80 && n1 <= 0x9F) {  // C1 controls, NEL among them
      out += "\\u00";
      out.push_back(hex[n1 >> 4]);
      out.push_back(hex[n1 & 15]);
      ++i;
    } else if (c == 0xEF && n1 == 0xBF && (n2 == 0xBE || n2 == 0xBF)) {
      // EF BF BE is U+FFFE and EF BF BF is U+FFFF; the index then skips the two bytes already
      // used.
      out += n2 == 0xBE ? "\\ufffe" : "\\uffff";
      i += 2;
    } else if (c == 0xEF && n1 == 0xBB && n2 == 0xBF) {  // a byte-order mark is not content
      out += "\\ufeff";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string hysteriaYAML(const std::string& key, const Variant& v, int socksPort) {
  return "server: " + v.Addr + ":" + std::to_string(v.Port) + "\nauth: " + yamlQuote(key) +
         "\nobfs:\n  type: salamander\n  salamander:\n    password: " + deploy().hy2Obfs + "\ntls:\n  sni: " + v.SNI +
         "\nsocks5:\n  listen: 127.0.0.1:" + std::to_string(socksPort) + "\n";
}

}  // namespace orb
