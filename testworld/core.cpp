// Stand-in for Xray-core, sing-box and Hysteria 2 inside the test world.
// Behaves by the name it is started under; reads the same files the real cores read and
// carries connections through the stand-in servers with the world's own handshake.

#include "coretun.h"
#include "twnet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// Plays one of three proxy cores from a single binary: the start name or first argument picks the
// flavour, the matching reader turns the given file into one shared Config, and SOCKS, HTTP and
// TUN connections are carried to the outbound that routing picks. main fills gCfg before any
// thread starts and the threads afterwards only read it, so it needs no lock. Each client accepted
// on a port gets its own thread, where the first byte tells SOCKS from HTTP, the upstream is
// opened, and tw::relay joins the two sockets. A fault file taken at start can make the process
// refuse, stall, leak or die.
enum class Flavor { xray, singbox, hysteria };

// One local port to listen on. Accept and client threads keep a pointer or reference to an element
// of gCfg.inbounds for as long as they run, so that vector must not change once they have started.
struct Inbound {
    std::string tag;
    std::string kind;  // "socks", "http", "mixed"
    std::string listen;
    int port = 0;
    std::string user, pass;  // empty user = no authentication
};

// One way out, where kind decides which other fields count. readSingBox also makes the kind
// "alias", whose addr holds the tag of another outbound instead of a host.
struct Outbound {
    std::string tag;
    std::string kind;  // "direct", "block", "server", "socks"
    std::string proto; // server outbounds: "vless", "trojan", "hysteria2"
    std::string addr;
    int port = 0;
    std::string key, sni;
    std::string user, pass;  // socks outbounds
};

// One route rule of a sing-box file, as far as the TUN path evaluates it.
struct Cidr4 {
    // net is stored already masked, so an address matches when (address & mask) == net. A /8
    // prefix has mask 0xFF000000.
    uint32_t net = 0, mask = 0;  // host order
};
// routeTunFlow requires all the conditions of a rule to hold, while the entries inside one list
// are alternatives. An empty inbound or process list means that the rule sets no such condition.
struct RouteRule {
    std::vector<std::string> inbound;
    std::vector<Cidr4> cidr4;
    // hasCidr stays set even when cidr4 ends up empty, as with a list of IPv6 prefixes only; such
    // a rule then matches nothing instead of everything. unknownCondition marks a key that the
    // reader does not evaluate.
    bool hasCidr = false, hasDomain = false, unknownCondition = false;
    std::vector<std::string> processes;
    std::string outbound;
};

struct Config {
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    // Filled with emplace, which keeps an existing entry, so the first rule that names an inbound
    // wins, as in an ordered rule list.
    std::map<std::string, std::string> byInbound;  // inbound tag → outbound tag
    std::string finalTag;                           // empty = first outbound
    // Set only by readSingBox. Its presence makes main bring up the device before it opens the
    // ports.
    std::optional<tw::TunSpec> tun;
    std::string tunTag;
    // Kept in file order, because routeTunFlow stops at the first match.
    std::vector<RouteRule> rules;
};

Flavor gFlavor = Flavor::xray;
// outboundFor and outboundByTag hand out pointers into its outbounds, so replacing or changing it
// while connections are carried would leave threads with dangling pointers.
Config gCfg;
// Tested once at the start of each connection by serveClient and carryTun; a connection that is
// already being relayed does not look at it again.
std::atomic<bool> gStall{false};

// Prints the message to stderr in the form of the running flavour and ends the process with status
// 1. Since it never returns, the readers can call it in the middle of parsing and go on as if the
// checked value were good. gFlavor has to be set before, or the message comes out in the xray
// form.
[[noreturn]] void fail(const std::string& msg) {
    switch (gFlavor) {
    case Flavor::xray: std::fprintf(stderr, "Failed to start: main: %s\n", msg.c_str()); break;
    case Flavor::singbox: std::fprintf(stderr, "FATAL[0000] start service: %s\n", msg.c_str()); break;
    case Flavor::hysteria: std::fprintf(stderr, "FATAL\tfailed to load client config\t{\"error\": \"%s\"}\n", msg.c_str()); break;
    }
    std::exit(1);
}

// The flush matters because stdout is fully buffered when it is a pipe or a file: a waiting reader
// would not see the line, and an end by signal or _Exit would lose it.
void logLine(const std::string& msg) {
    std::fprintf(stdout, "%s\n", msg.c_str());
    std::fflush(stdout);
}

// ---- configuration readers ----

std::string str(const json& j, const char* k) {
    // A missing key and a value of another type both give "", so callers only test for empty. On a
    // json value that is not an object find returns end(), so a stray scalar in a list reads as an
    // entry without fields.
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 for a missing key and for anything but an integer; a port written as the string "1080"
// therefore becomes 0 and is turned down by the range checks.
int num(const json& j, const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Returns either a part of j or one shared empty object, so lookups can be chained without checks
// in between. The result refers into j and must not outlive it.
const json& sub(const json& j, const char* k) {
    static const json empty = json::object();
    auto it = j.find(k);
    return it != j.end() && it->is_object() ? *it : empty;
}

// Does for the first element of an array what sub does for a nested object; a missing or empty
// array, or a first element that is no object, reads as an empty object. Further elements are
// ignored.
const json& first(const json& j, const char* k) {
    static const json empty = json::object();
    auto it = j.find(k);
    return it != j.end() && it->is_array() && !it->empty() && (*it)[0].is_object() ? (*it)[0] : empty;
}

// Meant for the kinds "server" and "socks" only. A socks upstream may go without a login, so the
// key is demanded from servers alone.
void requireServer(const Outbound& o, const std::string& what) {
    if (o.addr.empty() || o.port <= 0 || o.port > 65535)
        fail("outbound " + what + ": missing server address or port");
    if (o.kind == "server" && o.key.empty()) fail("outbound " + what + ": missing user id or password");
}

// Checks run in file order and the first failure ends the process. Outbounds have to be read
// before the routing section, since a balancer is resolved against c.outbounds. finalTag stays
// empty here, so an inbound that no rule names uses the first outbound.
Config readXray(const json& doc) {
    Config c;
    if (!doc.contains("inbounds") || !doc["inbounds"].is_array() || doc["inbounds"].empty())
        fail("failed to load config: no inbound");
    for (const auto& in : doc["inbounds"]) {
        Inbound ib;
        ib.tag = str(in, "tag");
        ib.kind = str(in, "protocol");
        ib.listen = str(in, "listen");
        ib.port = num(in, "port");
        if (ib.kind != "socks" && ib.kind != "http" && ib.kind != "mixed")
            fail("failed to load config: unknown inbound protocol \"" + ib.kind + "\"");
        if (ib.port <= 0 || ib.port > 65535) fail("failed to load config: invalid inbound port");
        const json& st = sub(in, "settings");
        const json& acc = first(st, "accounts");
        // A socks inbound takes its account only when auth is "password", so accounts listed
        // without it have no effect. For http the presence of an account is what turns the login
        // on.
        if ((ib.kind == "socks" && str(st, "auth") == "password") || (ib.kind == "http" && !acc.empty())) {
            ib.user = str(acc, "user");
            ib.pass = str(acc, "pass");
            // An empty user means "no authentication" to serveSocks and serveHttp, so an account
            // without a name must stop the start; otherwise the port would open without the login
            // that the file asks for.
            if (ib.user.empty()) fail("failed to load config: socks inbound with password auth has no account");
        }
        c.inbounds.push_back(ib);
    }
    if (!doc.contains("outbounds") || !doc["outbounds"].is_array() || doc["outbounds"].empty())
        fail("failed to load config: no outbound");
    for (const auto& out : doc["outbounds"]) {
        Outbound o;
        o.tag = str(out, "tag");
        std::string p = str(out, "protocol");
        const json& st = sub(out, "settings");
        const json& ss = sub(out, "streamSettings");
        std::string sni = str(sub(ss, "realitySettings"), "serverName");
        // The name from the Reality settings goes first; the one from the TLS settings counts only
        // when that is empty.
        if (sni.empty()) sni = str(sub(ss, "tlsSettings"), "serverName");
        if (p == "freedom") {
            o.kind = "direct";
        } else if (p == "blackhole") {
            o.kind = "block";
        } else if (p == "vless") {
            const json& v = first(st, "vnext");
            o.kind = "server";
            o.proto = "vless";
            o.addr = str(v, "address");
            o.port = num(v, "port");
            o.key = str(first(v, "users"), "id");
            o.sni = sni;
        } else if (p == "trojan") {
            const json& s = first(st, "servers");
            o.kind = "server";
            o.proto = "trojan";
            o.addr = str(s, "address");
            o.port = num(s, "port");
            o.key = str(s, "password");
            o.sni = sni;
        } else if (p == "socks") {
            const json& s = first(st, "servers");
            o.kind = "socks";
            o.addr = str(s, "address");
            o.port = num(s, "port");
            const json& u = first(s, "users");
            o.user = str(u, "user");
            o.pass = str(u, "pass");
        } else {
            fail("failed to load config: unknown outbound protocol \"" + p + "\"");
        }
        // An outbound without a tag is named by its protocol in the error text.
        if (o.kind == "server" || o.kind == "socks") requireServer(o, o.tag.empty() ? p : o.tag);
        c.outbounds.push_back(o);
    }
    // Only the rules that pick by inbound matter to the stand-in; domain and address rules are ignored.
    const json& routing = sub(doc, "routing");
    if (routing.contains("rules") && routing["rules"].is_array()) {
        for (const auto& r : routing["rules"]) {
            if (!r.is_object() || !r.contains("inboundTag") || !r["inboundTag"].is_array()) continue;
            std::string to = str(r, "outboundTag");
            if (to.empty()) {
                // A balancer stands for its first selected outbound.
                std::string bal = str(r, "balancerTag");
                // The first selector entry is a tag prefix, not a full tag: with selector "proxy"
                // and outbounds "direct", "proxy-1" and "proxy-2", the rule goes to "proxy-1". The
                // break leaves only the loop over the outbounds.
                if (routing.contains("balancers") && routing["balancers"].is_array())
                    for (const auto& b : routing["balancers"])
                        if (str(b, "tag") == bal && b.contains("selector") && b["selector"].is_array() &&
                            !b["selector"].empty() && b["selector"][0].is_string())
                            for (const auto& o : c.outbounds)
                                if (o.tag.rfind(b["selector"][0].get<std::string>(), 0) == 0) {
                                    to = o.tag;
                                    break;
                                }
            }
            // When the balancer matched no outbound, "to" is still empty and nothing is stored, so
            // a later rule can still claim the inbound.
            for (const auto& t : r["inboundTag"])
                if (t.is_string() && !to.empty()) c.byInbound.emplace(t.get<std::string>(), to);
        }
    }
    return c;
}

// Text without a slash counts as a single host, a /32. IPv6 text and a length outside 0 to 32
// return false and leave out untouched.
bool parseCidr4(const std::string& text, Cidr4& out) {
    auto slash = text.find('/');
    std::string a = text.substr(0, slash);
    int len = slash == std::string::npos ? 32 : std::atoi(text.c_str() + slash + 1);
    in_addr ia{};
    if (::inet_pton(AF_INET, a.c_str(), &ia) != 1 || len < 0 || len > 32) return false;
    // Shifting a 32-bit value by 32 is undefined in C++, so length 0 needs its own case. For /24
    // the shift is 8 and the mask 0xFFFFFF00.
    out.mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
    // inet_pton yields network byte order, while the mask and the later comparison use host order.
    // Masking here drops host bits that the file may have left in the prefix.
    out.net = ntohl(ia.s_addr) & out.mask;
    return true;
}

// A field may hold one string or a list of them; both come back as a list. Entries that are not
// strings are dropped.
std::vector<std::string> strList(const json& v) {
    std::vector<std::string> out;
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_array())
        for (const auto& x : v)
            if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

// Route rules for the TUN path; a rule's node-bypass form (host addresses straight to
// "direct") also keeps those addresses out of the device, as the client's configuration intends.
void readRouteRule(const json& r, Config& c) {
    std::string action = str(r, "action");
    // A missing action counts as "route". Rules with another action, or without an outbound,
    // choose no way out and are not kept.
    if (!action.empty() && action != "route") return;
    RouteRule rule;
    rule.outbound = str(r, "outbound");
    if (rule.outbound.empty()) return;
    bool hostsOnly = true;
    for (const auto& [k, v] : r.items()) {
        if (k == "action" || k == "outbound") continue;
        if (k == "inbound") rule.inbound = strList(v);
        else if (k == "process_name") rule.processes = strList(v);
        else if (k == "ip_cidr") {
            rule.hasCidr = true;
            for (const auto& t : strList(v)) {
                Cidr4 x;
                if (parseCidr4(t, x)) rule.cidr4.push_back(x);
                // Judged by the text, so that IPv6 hosts count although parseCidr4 rejects them: a
                // "/128" entry leaves hostsOnly true, while one "/24" entry clears it for the
                // whole rule.
                bool host = t.find('/') == std::string::npos || t.ends_with("/32") || t.ends_with("/128");
                hostsOnly = hostsOnly && host;
            }
        } else if (k == "domain" || k == "domain_suffix" || k == "domain_keyword" || k == "domain_regex") {
            rule.hasDomain = true;
        } else {
            // The rule is kept but marked, and routeTunFlow passes over it. Dropping only the
            // unknown condition would make the rule match more flows than it was written for.
            rule.unknownCondition = true;
        }
    }
    // c.tun is set only after the inbounds were read, so readSingBox has to read them before the
    // route rules. hasCidr also guards r["ip_cidr"] below, because operator[] on a const json
    // needs the key to exist.
    if (c.tun && rule.hasCidr && hostsOnly && !rule.hasDomain && rule.processes.empty() && rule.inbound.empty() &&
        rule.outbound == "direct")
        for (const auto& t : strList(r["ip_cidr"])) c.tun->excluded.push_back(t);
    c.rules.push_back(std::move(rule));
}

// Route rules feed two tables, because the two paths choose differently: a connection from a
// listening port is routed by its inbound tag through byInbound, a TUN flow by the conditions kept
// in rules.
Config readSingBox(const json& doc) {
    Config c;
    if (!doc.contains("inbounds") || !doc["inbounds"].is_array() || doc["inbounds"].empty())
        fail("missing inbounds");
    for (const auto& in : doc["inbounds"]) {
        std::string type = str(in, "type");
        if (type == "tun") {
            tw::TunSpec t;
            t.name = str(in, "interface_name");
            if (t.name.empty()) t.name = "tun0";
            if (in.contains("address") && in["address"].is_array())
                for (const auto& a : in["address"])
                    if (a.is_string()) t.addrs.push_back(a.get<std::string>());
            if (t.addrs.empty()) fail("create inbound: tun: missing address");
            // num gives 0 for a missing value, so a missing mtu and an mtu of 0 both become 9000.
            t.mtu = num(in, "mtu") ? num(in, "mtu") : 9000;
            t.autoRoute = in.contains("auto_route") && in["auto_route"].is_boolean() && in["auto_route"].get<bool>();
            if (in.contains("route_exclude_address") && in["route_exclude_address"].is_array())
                for (const auto& a : in["route_exclude_address"])
                    if (a.is_string()) t.excluded.push_back(a.get<std::string>());
            // A later tun entry replaces an earlier one. The continue below keeps the device out
            // of c.inbounds, where main would try to open a port for it.
            c.tun = t;
            c.tunTag = str(in, "tag");
            continue;
        }
        Inbound ib;
        ib.tag = str(in, "tag");
        ib.kind = type;
        ib.listen = str(in, "listen");
        ib.port = num(in, "listen_port");
        if (type != "socks" && type != "http" && type != "mixed")
            fail("create inbound: unknown inbound type: " + type);
        if (ib.port <= 0 || ib.port > 65535) fail("create inbound: missing listen_port");
        // Only the first user is taken. Without users the name stays empty, which leaves the port
        // open without a login.
        const json& u = first(in, "users");
        ib.user = str(u, "username");
        ib.pass = str(u, "password");
        c.inbounds.push_back(ib);
    }
    if (!doc.contains("outbounds") || !doc["outbounds"].is_array() || doc["outbounds"].empty())
        fail("missing outbounds");
    for (const auto& out : doc["outbounds"]) {
        Outbound o;
        o.tag = str(out, "tag");
        std::string type = str(out, "type");
        o.addr = str(out, "server");
        o.port = num(out, "server_port");
        o.sni = str(sub(out, "tls"), "server_name");
        if (type == "direct") {
            o.kind = "direct";
        } else if (type == "block") {
            o.kind = "block";
        } else if (type == "vless") {
            o.kind = "server";
            o.proto = "vless";
            o.key = str(out, "uuid");
        } else if (type == "trojan" || type == "hysteria2") {
            o.kind = "server";
            o.proto = type;
            o.key = str(out, "password");
        } else if (type == "socks") {
            o.kind = "socks";
            o.user = str(out, "username");
            o.pass = str(out, "password");
        } else if (type == "selector" || type == "urltest") {
            // A group stands for its first member.
            o.kind = "alias";
            // addr is reused for the member's tag, which works because requireServer is not called
            // for aliases. An empty group leaves addr empty, and the lookups read that as the
            // first outbound.
            if (out.contains("outbounds") && out["outbounds"].is_array() && !out["outbounds"].empty() &&
                out["outbounds"][0].is_string())
                o.addr = out["outbounds"][0].get<std::string>();
        } else {
            fail("create outbound: unknown outbound type: " + type);
        }
        if (o.kind == "server" || o.kind == "socks") requireServer(o, o.tag.empty() ? type : o.tag);
        c.outbounds.push_back(o);
    }
    const json& route = sub(doc, "route");
    c.finalTag = str(route, "final");
    if (route.contains("rules") && route["rules"].is_array()) {
        for (const auto& r : route["rules"]) {
            if (r.is_object()) readRouteRule(r, c);
            // The same rule is noted once more by inbound tag, for connections that arrive on
            // listening ports.
            if (!r.is_object() || !r.contains("inbound")) continue;
            std::string to = str(r, "outbound");
            if (to.empty()) continue;
            const json& ins = r["inbound"];
            if (ins.is_string()) c.byInbound.emplace(ins.get<std::string>(), to);
            else if (ins.is_array())
                for (const auto& t : ins)
                    if (t.is_string()) c.byInbound.emplace(t.get<std::string>(), to);
        }
    }
    if (c.inbounds.empty() && !doc["inbounds"].empty()) {
        // A TUN-only configuration: nothing to listen on, but valid.
    }
    return c;
}

// A small YAML subset: nested maps by indentation, plain, single- and double-quoted scalars,
// comments. Enough for the Hysteria 2 client file.
std::string yamlScalar(const std::string& raw, int lineNo) {
    size_t lead = raw.find_first_not_of(" \t");
    std::string v = lead == std::string::npos ? std::string() : raw.substr(lead);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    // Blank text ends here, which also makes the v[0] tests below valid. A quoted empty string
    // gives "" as well, so readYaml looks at the raw text to tell the two apart.
    if (v.empty()) return v;
    if (v[0] == '"') {
        // JSON string rules are a subset of YAML double-quoted scalars.
        size_t end = 1;
        while (end < v.size() && v[end] != '"') end += v[end] == '\\' ? 2 : 1;
        if (end >= v.size()) fail("yaml: line " + std::to_string(lineNo) + ": unterminated quoted scalar");
        std::string rest = v.substr(end + 1);
        auto nonSpace = rest.find_first_not_of(" \t");
        if (nonSpace != std::string::npos && rest[nonSpace] != '#')
            fail("yaml: line " + std::to_string(lineNo) + ": text after quoted scalar");
        try {
            // The slice includes both quotes, so the JSON parser sees a whole string and decodes
            // its escapes. An escape that YAML knows and JSON does not, such as \x41, throws and
            // ends in fail.
            return json::parse(v.substr(0, end + 1)).get<std::string>();
        } catch (const std::exception&) {
            fail("yaml: line " + std::to_string(lineNo) + ": bad escape in quoted scalar");
        }
    }
    if (v[0] == '\'') {
        std::string out;
        size_t i = 1;
        for (; i < v.size(); ++i) {
            if (v[i] == '\'') {
                // Two single quotes in a row stand for one, so 'it''s' gives it's. A quote that is
                // followed by anything else closes the scalar.
                if (i + 1 < v.size() && v[i + 1] == '\'') {
                    out += '\'';
                    ++i;
                } else {
                    break;
                }
            } else {
                out += v[i];
            }
        }
        if (i >= v.size()) fail("yaml: line " + std::to_string(lineNo) + ": unterminated quoted scalar");
        return out;
    }
    // In a plain scalar # starts a comment only after a space: pa#ss # note gives pa#ss. The
    // spaces left in front of the comment are trimmed afterwards.
    auto c = v.find(" #");
    if (c != std::string::npos) v.resize(c);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

// Reads line by line and keeps a stack of the open maps with their indentation. The root sits at
// -1, below any real indentation, so it is never popped. Scalars stay strings, numbers and
// booleans too, and are read back with yamlStr.
json readYaml(const std::string& text) {
    json root = json::object();
    // The pointers stay valid while keys are added, since nlohmann's default object is a std::map,
    // whose inserts do not move other elements.
    std::vector<std::pair<int, json*>> stack{{-1, &root}};
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t ind = line.find_first_not_of(' ');
        if (ind == std::string::npos || line[ind] == '#') continue;
        if (line[ind] == '\t') fail("yaml: line " + std::to_string(lineNo) + ": found a tab character");
        if (line[ind] == '-') fail("yaml: line " + std::to_string(lineNo) + ": sequences are not supported");
        size_t colon = line.find(':', ind);
        // A colon ends the key only before a space or at the end of the line, so a:b: c has the
        // key a:b, and colons inside a value such as host:port are never reached.
        while (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] != ' ')
            colon = line.find(':', colon + 1);
        if (colon == std::string::npos)
            fail("yaml: line " + std::to_string(lineNo) + ": could not find expected ':'");
        std::string key = line.substr(ind, colon - ind);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key.empty() || key[0] == '"' || key[0] == '\'')
            fail("yaml: line " + std::to_string(lineNo) + ": unsupported key");
        while (stack.back().first >= static_cast<int>(ind)) stack.pop_back();
        // The loop above has closed each map indented as far as this line or further, so the top
        // is the enclosing one. After tls: at column 0 and sni at column 2, a key at column 0 pops
        // tls and lands in the root.
        json& parent = *stack.back().second;
        if (!parent.is_object()) fail("yaml: line " + std::to_string(lineNo) + ": mapping values are not allowed here");
        if (parent.contains(key)) fail("yaml: line " + std::to_string(lineNo) + ": duplicate key \"" + key + "\"");
        std::string value = yamlScalar(line.substr(colon + 1), lineNo);
        // A key with nothing behind it opens a nested map, while a quoted empty string is a real
        // value. Both come back as "" from yamlScalar, so the raw text is searched for a quote.
        if (value.empty() && line.substr(colon + 1).find_first_of("\"'") == std::string::npos) {
            parent[key] = json::object();
            stack.emplace_back(static_cast<int>(ind), &parent[key]);
        } else {
            parent[key] = value;
        }
    }
    return root;
}

// Follows the keys downwards and gives "" as soon as a step is missing or the end is not a string.
// Callers thus treat a missing field like an empty one.
std::string yamlStr(const json& j, std::initializer_list<const char*> path) {
    const json* cur = &j;
    for (const char* k : path) {
        if (!cur->is_object() || !cur->contains(k)) return "";
        cur = &(*cur)[k];
    }
    return cur->is_string() ? cur->get<std::string>() : std::string();
}

// Builds exactly one outbound and no routing. Inbounds stay without a tag and finalTag stays
// empty, so outboundFor picks that one outbound for each connection.
Config readHysteria(const json& doc) {
    Config c;
    Outbound o;
    o.tag = "proxy";
    o.kind = "server";
    o.proto = "hysteria2";
    std::string server = yamlStr(doc, {"server"});
    if (server.empty()) fail("server: empty");
    // Hysteria accepts "host" alone (port 443) and "host:port".
    if (!tw::splitHostPort(server, o.addr, o.port)) {
        // With a colon in the text a failed split means a broken address, not a bare host, so only
        // text without one gets the default port.
        if (server.find(':') != std::string::npos) fail("server: invalid address " + server);
        o.addr = server;
        o.port = 443;
    }
    o.key = yamlStr(doc, {"auth"});
    if (o.key.empty()) fail("auth: empty");
    o.sni = yamlStr(doc, {"tls", "sni"});
    c.outbounds.push_back(o);
    for (const char* kind : {"socks5", "http"}) {
        std::string listen = yamlStr(doc, {kind, "listen"});
        if (listen.empty()) continue;
        Inbound ib;
        // The file says "socks5", but serveClient compares kind with "socks".
        ib.kind = std::string(kind) == "socks5" ? "socks" : "http";
        if (!tw::splitHostPort(listen, ib.listen, ib.port)) fail(std::string(kind) + ".listen: invalid address");
        ib.user = yamlStr(doc, {kind, "username"});
        ib.pass = yamlStr(doc, {kind, "password"});
        c.inbounds.push_back(ib);
    }
    // Without a local port nothing could reach the outbound, so such a file ends the start.
    if (c.inbounds.empty()) fail("no mode specified");
    return c;
}

// ---- carrying a connection ----

const Outbound* outboundFor(const Inbound& ib) {
    // The inbound's own rule goes before the final tag, and an empty tag stands for the first
    // outbound. An inbound without a tag skips the rule lookup. A tag that no outbound bears also
    // falls back to the first; front() is valid because each reader refuses or never builds an
    // empty list.
    std::string tag = gCfg.finalTag;
    auto it = gCfg.byInbound.find(ib.tag);
    if (!ib.tag.empty() && it != gCfg.byInbound.end()) tag = it->second;
    const Outbound* o = nullptr;
    // A group may name another group, so aliases are followed step by step. The limit ends the
    // walk when groups name each other in a circle.
    for (int hops = 0; hops < 8; ++hops) {
        o = nullptr;
        if (tag.empty()) {
            o = &gCfg.outbounds.front();
        } else {
            // The loop does not stop at a match, so among outbounds that share a tag the last one
            // is used.
            for (const auto& c : gCfg.outbounds)
                if (c.tag == tag) o = &c;
        }
        if (!o) return &gCfg.outbounds.front();
        if (o->kind != "alias") return o;
        tag = o->addr;
    }
    return o;
}

// Result of an attempt to open a way out. fd is set only when the connection is ready for payload;
// otherwise socksCode and error tell why not. Callers test fd, not the code.
struct Upstream {
    tw::Fd fd;
    int socksCode = 0;  // SOCKS reply code for the client on failure
    std::string error;
};

// Acts as a SOCKS5 client: greeting, login if asked for, CONNECT, then the reply down to its last
// byte. The host goes out as a domain name whatever its form, so resolving it is left to the
// upstream. u.fd is filled only at the very end, so each early return reads as a failure.
Upstream viaSocks(const Outbound& o, const std::string& host, int port) {
    Upstream u;
    auto d = tw::dialTcp(o.addr, o.port, "", std::chrono::seconds(5));
    if (!d.fd) {
        // In SOCKS5 replies 5 means connection refused and 4 host unreachable.
        u.socksCode = d.refused ? 5 : 4;
        u.error = d.error;
        return u;
    }
    int fd = d.fd.get();
    bool auth = !o.user.empty();
    // Version 5, one method offered, then that method: 2 for user name and password, 0 for none.
    // Only three of the four bytes are sent.
    unsigned char greet[4] = {5, 1, static_cast<unsigned char>(auth ? 2 : 0), 0};
    unsigned char rep[2];
    if (!tw::writeAll(fd, greet, 3) || !tw::readExact(fd, rep, 2, 10000) || rep[0] != 5 || rep[1] == 0xFF) {
        u.socksCode = 1;
        u.error = "upstream socks greeting refused";
        return u;
    }
    // The upstream chooses the method, so the login is sent only when it answers 2.
    if (rep[1] == 2) {
        std::string a;
        // The login exchange has its own version number, 1, not the 5 of the messages around it.
        // One length byte goes before each field.
        a += '\x01';
        a += static_cast<char>(o.user.size());
        a += o.user;
        a += static_cast<char>(o.pass.size());
        a += o.pass;
        if (!tw::writeAll(fd, a.data(), a.size()) || !tw::readExact(fd, rep, 2, 10000) || rep[1] != 0) {
            u.socksCode = 2;
            u.error = "upstream socks authentication failed";
            return u;
        }
    }
    // The explicit length is needed because the text holds a zero byte; without it the string
    // would end after two bytes. The final 3 says that a domain name follows.
    std::string req("\x05\x01\x00\x03", 4);
    req += static_cast<char>(host.size());
    req += host;
    // The port goes out high byte first: 443 becomes 0x01 0xBB.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    unsigned char head[4];
    if (!tw::writeAll(fd, req.data(), req.size()) || !tw::readExact(fd, head, 4, 30000)) {
        u.socksCode = 1;
        u.error = "upstream socks gave no reply";
        return u;
    }
    if (head[1] != 0) {
        u.socksCode = head[1];
        u.error = "upstream socks refused the connection";
        return u;
    }
    // The bound address in the reply is not used but has to be read off in full, or its bytes
    // would reach the client as the first payload. It takes 4 bytes for IPv4 and 16 for IPv6; a
    // name carries its length in front. Two port bytes follow in each case.
    size_t skip = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    unsigned char tmp[256];
    if (head[3] == 3) {
        if (!tw::readExact(fd, tmp, 1, 10000)) {
            u.socksCode = 1;
            return u;
        }
        skip = tmp[0];
    }
    if ((skip && !tw::readExact(fd, tmp, skip, 10000)) || !tw::readExact(fd, tmp, 2, 10000)) {
        u.socksCode = 1;
        return u;
    }
    u.fd = std::move(d.fd);
    return u;
}

// Sends one JSON line with protocol, key, server name and target, and waits for one line back.
// After "OK" the same socket carries the plain stream; any other text is logged as the server's
// reason for refusing.
Upstream viaServer(const Outbound& o, const std::string& host, int port) {
    Upstream u;
    auto d = tw::dialTcp(o.addr, o.port, "", std::chrono::seconds(5));
    if (!d.fd) {
        u.socksCode = d.refused ? 5 : 4;
        u.error = d.error;
        return u;
    }
    // A host with a colon in it is an IPv6 address and is put in brackets, so that the colon
    // before the port stays clear.
    json hs = {{"proto", o.proto}, {"key", o.key}, {"sni", o.sni},
               {"target", (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)}};
    std::string line = hs.dump() + "\n";
    std::string reply;
    if (!tw::writeAll(d.fd.get(), line.data(), line.size()) || !tw::readLine(d.fd.get(), reply, 1024, 30000)) {
        u.socksCode = 1;
        u.error = "server gave no handshake reply";
        return u;
    }
    if (reply != "OK") {
        u.socksCode = 5;
        u.error = "server refused: " + reply;
        return u;
    }
    u.fd = std::move(d.fd);
    return u;
}

// Shared by the listening ports and the TUN path. A failure is logged here once for both, so
// callers only have to tell their client. Any kind other than direct, block and socks is taken as
// a server.
Upstream openOutbound(const Outbound& o, const std::string& host, int port) {
    Upstream u;
    if (o.kind == "direct") {
        auto d = tw::dialTcp(host, port, "", std::chrono::seconds(5));
        if (!d.fd) {
            u.socksCode = d.refused ? 5 : 4;
            u.error = d.error;
        }
        u.fd = std::move(d.fd);
    } else if (o.kind == "block") {
        // SOCKS5 reply 2 means that the rules do not allow the connection.
        u.socksCode = 2;
        u.error = "blocked";
    } else if (o.kind == "socks") {
        u = viaSocks(o, host, port);
    } else {
        u = viaServer(o, host, port);
    }
    if (!u.fd)
        logLine("[Warning] " + (o.tag.empty() ? o.kind : o.tag) + " failed to reach " + host + ":" +
                std::to_string(port) + ": " + u.error);
    return u;
}

Upstream openUpstream(const Inbound& ib, const std::string& host, int port) {
    return openOutbound(*outboundFor(ib), host, port);
}

// Makes the same walk as outboundFor but starts from a given tag, as routeTunFlow returns one. It
// never gives null: an unknown tag and a circle of groups both end at the first outbound.
const Outbound* outboundByTag(std::string tag) {
    for (int hops = 0; hops < 8; ++hops) {
        const Outbound* o = nullptr;
        if (tag.empty()) o = &gCfg.outbounds.front();
        else
            for (const auto& c : gCfg.outbounds)
                if (c.tag == tag) o = &c;
        if (!o) return &gCfg.outbounds.front();
        if (o->kind != "alias") return o;
        tag = o->addr;
    }
    return &gCfg.outbounds.front();
}

// Takes copies because both names are lowered in place. The lambda's unsigned char matters, since
// tolower is undefined for negative values, which a plain char can hold.
bool sameName(std::string a, std::string b) {
    auto low = [](std::string& x) { std::transform(x.begin(), x.end(), x.begin(), [](unsigned char ch) { return std::tolower(ch); }); };
    low(a);
    low(b);
    return a == b;
}

// The first rule whose conditions all hold; no domain is known on this path (nothing is sniffed).
std::string routeTunFlow(const tw::TunFlow& f) {
    in_addr ia{};
    ::inet_pton(AF_INET, f.dstHost.c_str(), &ia);
    uint32_t dst = ntohl(ia.s_addr);
    std::string owner;
    // The owner is looked up only when a rule asks for a process, and then once per flow. A
    // separate flag is needed because an empty owner is also a possible answer.
    bool ownerAsked = false;
    for (const RouteRule& r : gCfg.rules) {
        if (r.unknownCondition) continue;
        if (!r.inbound.empty() && std::find(r.inbound.begin(), r.inbound.end(), gCfg.tunTag) == r.inbound.end()) continue;
        // Addresses and domains are alternatives within one rule, so either of them demands a hit,
        // and only the address list can give one here. A rule with domains alone therefore never
        // matches on this path.
        if (r.hasCidr || r.hasDomain) {
            bool hit = false;
            for (const Cidr4& c : r.cidr4) hit = hit || (dst & c.mask) == c.net;
            if (!hit) continue;
        }
        if (!r.processes.empty()) {
            if (!ownerAsked) {
                owner = tw::tunFlowOwner(f);
                ownerAsked = true;
            }
            bool hit = false;
            for (const auto& p : r.processes) hit = hit || (!owner.empty() && sameName(p, owner));
            if (!hit) continue;
        }
        return r.outbound;
    }
    // May be empty, which outboundByTag reads as the first outbound.
    return gCfg.finalTag;
}

// Handed to tw::tunStart as the handler of a flow, and owns the client side c. When no upstream
// opens it just returns, as this path has no reply in which to name the reason.
void carryTun(tw::Fd c, const tw::TunFlow& f) {
    if (gStall) {
        char buf[4096];
        while (::recv(c.get(), buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    Upstream u = openOutbound(*outboundByTag(routeTunFlow(f)), f.dstHost, f.dstPort);
    if (!u.fd) return;
    tw::relay(c.get(), u.fd.get());
}

void serveSocks(tw::Fd c, const Inbound& ib, unsigned char firstByte) {
    int fd = c.get();
    // serveClient has already taken the version byte from the socket, so the first byte read here
    // is the number of methods.
    unsigned char n;
    if (!tw::readExact(fd, &n, 1, 10000)) return;
    (void)firstByte;
    unsigned char methods[255];
    if (!tw::readExact(fd, methods, n, 10000)) return;
    // Exactly one method is acceptable, depending on whether the inbound has a user. If a login is
    // needed and the client offers only method 0, it gets 0xFF and the connection ends; there is
    // no fallback to an open session.
    unsigned char want = ib.user.empty() ? 0 : 2;
    bool offered = std::find(methods, methods + n, want) != methods + n;
    unsigned char sel[2] = {5, offered ? want : static_cast<unsigned char>(0xFF)};
    if (!tw::writeAll(fd, sel, 2) || !offered) return;
    if (want == 2) {
        unsigned char ver, len;
        // Lengths are single bytes, 255 at most, so the buffer holds any field.
        char buf[256];
        std::string user, pass;
        if (!tw::readExact(fd, &ver, 1, 10000) || !tw::readExact(fd, &len, 1, 10000) ||
            !tw::readExact(fd, buf, len, 10000))
            return;
        user.assign(buf, len);
        if (!tw::readExact(fd, &len, 1, 10000) || !tw::readExact(fd, buf, len, 10000)) return;
        pass.assign(buf, len);
        bool ok = user == ib.user && pass == ib.pass;
        // In the login reply 0 means success and any other status failure. It is sent before the
        // return, so that the client learns of the refusal.
        unsigned char r[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
        tw::writeAll(fd, r, 2);
        if (!ok) {
            logLine("[Warning] socks: wrong user name or password from " + tw::peerAddress(fd));
            return;
        }
    }
    unsigned char head[4];
    if (!tw::readExact(fd, head, 4, 10000) || head[0] != 5) return;
    std::string host;
    if (head[3] == 1) {
        unsigned char a[4];
        if (!tw::readExact(fd, a, 4, 10000)) return;
        host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (head[3] == 3) {
        unsigned char len;
        char buf[256];
        if (!tw::readExact(fd, &len, 1, 10000) || !tw::readExact(fd, buf, len, 10000)) return;
        host.assign(buf, len);
    } else if (head[3] == 4) {
        unsigned char a[16];
        char txt[64];
        if (!tw::readExact(fd, a, 16, 10000)) return;
        // Written as eight full groups without "::", at most 39 characters. The colons are what
        // makes viaServer put the host in brackets.
        std::snprintf(txt, sizeof txt, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
                      a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
        host = txt;
    } else {
        // Reply 8 means that the address type is not supported. The rest is an all-zero IPv4
        // address and port, which clients expect in failures too.
        unsigned char r[10] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};
        tw::writeAll(fd, r, sizeof r);
        return;
    }
    unsigned char pb[2];
    if (!tw::readExact(fd, pb, 2, 10000)) return;
    int port = pb[0] << 8 | pb[1];
    // Checked only after address and port were read, so the whole request has left the socket
    // before the answer. Only CONNECT, command 1, is served; reply 7 means that the command is not
    // supported.
    if (head[1] != 1) {
        unsigned char r[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        tw::writeAll(fd, r, sizeof r);
        return;
    }
    Upstream u = openUpstream(ib, host, port);
    // 0 would tell the client that it is connected, so a failure without a code of its own goes
    // out as 1, general failure. The reply must precede the relay, or payload would be taken for
    // it.
    unsigned char r[10] = {5, static_cast<unsigned char>(u.fd ? 0 : (u.socksCode ? u.socksCode : 1)), 0, 1, 0, 0, 0, 0, 0, 0};
    if (!tw::writeAll(fd, r, sizeof r) || !u.fd) return;
    tw::relay(fd, u.fd.get());
}

// Collects six bits per character; bits counts how many there are beyond a full byte and so starts
// at -8. For "YTpi", Y and T (24 and 19) make 1555 with bits at 4, and 1555 >> 4 is 97, the letter
// a; the rest gives ":b". Decoding stops at the first character outside the table, which covers
// the "=" padding.
std::string base64Decode(const std::string& in) {
    static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char ch : in) {
        auto p = tbl.find(ch);
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The zero length tells the client not to wait for a body.
void httpReply(int fd, const char* status) {
    std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    tw::writeAll(fd, r.data(), r.size());
}

// Puts firstByte back in front, since serveClient took it off the socket. The login is checked
// before the target is even parsed, and then CONNECT becomes a tunnel while other methods are
// rewritten into a request for the origin server.
void serveHttp(tw::Fd c, const Inbound& ib, char firstByte) {
    int fd = c.get();
    std::string head(1, firstByte);
    char ch;
    // Reads one byte at a time so as to stop right behind the blank line. What follows is request
    // body or tunnel data and has to stay in the socket for tw::relay.
    while (head.size() < 65536 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (!tw::readExact(fd, &ch, 1, 10000)) return;
        head += ch;
    }
    if (head.size() >= 65536) return httpReply(fd, "431 Request Header Fields Too Large");
    std::istringstream hs(head);
    std::string reqLine;
    std::getline(hs, reqLine);
    if (!reqLine.empty() && reqLine.back() == '\r') reqLine.pop_back();
    std::istringstream rl(reqLine);
    std::string method, target, version;
    rl >> method >> target >> version;
    std::vector<std::string> headers;
    std::string h, auth;
    while (std::getline(hs, h)) {
        if (!h.empty() && h.back() == '\r') h.pop_back();
        if (h.empty()) break;
        std::string lower = h;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char x) { return std::tolower(x); });
        if (lower.rfind("proxy-authorization:", 0) == 0) {
            // 20 is the length of "proxy-authorization:". The value is cut from h, not from the
            // lowered copy, because base64 depends on case. The header is not kept for forwarding,
            // so the local login does not reach the origin server.
            auth = h.substr(20);
            auto s = auth.find_first_not_of(' ');
            auth = s == std::string::npos ? "" : auth.substr(s);
            continue;
        }
        // These headers concern only the hop between client and proxy; the forwarded request gets
        // a Connection line of its own.
        if (lower.rfind("proxy-", 0) == 0 || lower.rfind("connection:", 0) == 0 || lower.rfind("keep-alive:", 0) == 0)
            continue;
        headers.push_back(h);
    }
    if (!ib.user.empty()) {
        // The decoded text is compared with the joined "user:pass" in one go. The scheme name has
        // to be spelled exactly "Basic ".
        bool ok = auth.rfind("Basic ", 0) == 0 && base64Decode(auth.substr(6)) == ib.user + ":" + ib.pass;
        if (!ok) {
            std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n";
            tw::writeAll(fd, r.data(), r.size());
            return;
        }
    }
    std::string host;
    int port = 0;
    std::string forward;
    if (method == "CONNECT") {
        if (!tw::splitHostPort(target, host, port)) return httpReply(fd, "400 Bad Request");
    } else {
        // A plain proxy request names the whole URL, while the origin server expects just the
        // path: for authority example.test:8080 and path /a, a GET goes to that host and port as
        // "GET /a". A URL without a path gets "/", one without a port goes to 80.
        if (target.rfind("http://", 0) != 0) return httpReply(fd, "400 Bad Request");
        std::string rest = target.substr(7);
        auto slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (!tw::splitHostPort(authority, host, port)) {
            host = authority;
            port = 80;
        }
        // One request per connection keeps the stand-in from parsing message bodies.
        forward = method + " " + path + " " + version + "\r\n";
        for (const auto& x : headers) forward += x + "\r\n";
        forward += "Connection: close\r\n\r\n";
    }
    Upstream u = openUpstream(ib, host, port);
    if (!u.fd) return httpReply(fd, "502 Bad Gateway");
    if (method == "CONNECT") {
        static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The -1 leaves out the terminating zero, which would otherwise become the first byte of
        // the tunnel.
        if (!tw::writeAll(fd, ok, sizeof ok - 1)) return;
    } else if (!tw::writeAll(u.fd.get(), forward.data(), forward.size())) {
        return;
    }
    tw::relay(fd, u.fd.get());
}

// 5 is the SOCKS version byte and cannot start an HTTP method, so one byte decides on a "mixed"
// port. An http port passes whatever comes to serveHttp; a socks port drops a client that starts
// with anything else.
void serveClient(tw::Fd c, const Inbound& ib) {
    if (gStall) {
        // Accept and never answer, like a core whose event loop has hung.
        char buf[4096];
        while (::recv(c.get(), buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    char b;
    if (!tw::readExact(c.get(), &b, 1, 30000)) return;
    if (b == 5 && ib.kind != "http") return serveSocks(std::move(c), ib, static_cast<unsigned char>(b));
    if (ib.kind != "socks") return serveHttp(std::move(c), ib, b);
}

// Borrows lfd, which main keeps open in its listeners for the life of the process. Errors other
// than the ones retried below end the loop, and with it the service on this port.
void acceptLoop(int lfd, const Inbound* ib) {
    for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // When descriptors run out, the client stays in the queue and accept would fail
                // again at once. The pause keeps the loop from spinning until other connections
                // have closed.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        tw::setNoDelay(c);
        // std::thread copies its arguments, so std::cref is needed to pass the inbound itself. The
        // reference stays good because gCfg.inbounds lives as long as the process.
        std::thread(serveClient, tw::Fd(c), std::cref(*ib)).detach();
    }
}

// ---- faults set by the world's control script ----

struct Fault {
    std::string kind;  // "", "fail-start", "no-port", "die-after", "stall", "die-ipv6", "leak"
    // Used by "die-after" and "die-ipv6" only.
    int seconds = 0;
};

// Without TW_DIR or a fault file the result has an empty kind, which means a normal start.
Fault takeFault() {
    Fault f;
    const char* dir = std::getenv("TW_DIR");
    if (!dir || !*dir) return f;
    // A fault aimed at one core ("core-fault.xray", "core-fault.sing-box") before one for any.
    std::string path = std::string(dir) + "/core-fault." +
                       (gFlavor == Flavor::xray ? "xray" : gFlavor == Flavor::singbox ? "sing-box" : "hysteria");
    if (::access(path.c_str(), F_OK) != 0) path = std::string(dir) + "/core-fault";
    // The process id keeps the names apart when several cores start at once.
    std::string taken = path + ".taken." + std::to_string(::getpid());
    // The rename makes the fault belong to exactly one core start.
    if (::rename(path.c_str(), taken.c_str()) != 0) return f;
    std::ifstream in(taken);
    in >> f.kind >> f.seconds;
    ::unlink(taken.c_str());
    // "ok" uses up the file and changes nothing. In a file for one core it also shields this start
    // from the general fault, which is then left in place for another.
    if (f.kind == "ok") f.kind.clear();
    return f;
}

// Every start notes the mode and owner of the file it was given, so that the
// tests can check each configuration the client wrote, short-lived ones too.
void recordConfig(const std::string& file) {
    // Writes path, permission bits in octal and owner id, separated by tabs, so a private file
    // shows as 600. Any failure just skips the note or prints a message; it never stops the start.
    const char* dir = std::getenv("TW_DIR");
    struct stat st {};
    if (!dir || !*dir || ::stat(file.c_str(), &st) != 0) return;
    char line[4200];
    int n = std::snprintf(line, sizeof line, "%s\t%o\t%u\n", file.c_str(), static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<unsigned>(st.st_uid));
    // snprintf returns the length it would have needed, so a path that does not fit drops the
    // whole line instead of leaving a cut one without its newline.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
    int fd = ::open((std::string(dir) + "/core-configs").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: starts running side by side do not mix their lines.
    if (::write(fd, line, static_cast<size_t>(n)) != n) std::perror("tw-core: core-configs");
    ::close(fd);
}

// Warnings go to stderr in the flavour's own line shape, unlike those of logLine, which go to
// stdout.
void warnLine(const std::string& msg) {
    switch (gFlavor) {
    case Flavor::xray: std::fprintf(stderr, "2025/01/01 00:00:00 [Warning] %s\n", msg.c_str()); break;
    case Flavor::singbox: std::fprintf(stderr, "+0000 2025-01-01 00:00:00 WARN %s\n", msg.c_str()); break;
    case Flavor::hysteria: std::fprintf(stderr, "2025-01-01T00:00:00Z\tWARN\t%s\n", msg.c_str()); break;
    }
}

// Like a core that talks too much before it gives up: a visited site at info
// level, then the key, the local credentials and a share link in its warning
// and error lines.
[[noreturn]] void leakAndFail() {
    // Takes the first key found in an outbound and the first login, with outbounds before
    // inbounds. main calls this after the configuration was read and before any port opens, so the
    // values printed are those of the client's own file.
    std::string key, user, pass;
    for (const auto& o : gCfg.outbounds) {
        if (key.empty()) key = o.key;
        if (user.empty()) user = o.user, pass = o.pass;
    }
    for (const auto& ib : gCfg.inbounds)
        if (user.empty()) user = ib.user, pass = ib.pass;
    logLine("[Info] [1234] proxy/socks: accepted tcp:leak-destination.example:443 [proxy]");
    if (!user.empty()) warnLine("socks account " + user + ":" + pass + " in use");
    warnLine("share link vless://" + key + "@198.51.100.1:443?type=tcp#leak");
    fail("stand-in fault: invalid UUID: " + key);
}

int printVersion(Flavor fl) {
    switch (fl) {
    case Flavor::xray:
        std::printf("Xray 25.1.30 (Xray, Penetrates Everything.) Custom (go1.23.5 linux/amd64)\n"
                    "A unified platform for anti-censorship.\n");
        break;
    case Flavor::singbox:
        std::printf("sing-box version 1.11.4\n\nEnvironment: go1.23.6 linux/amd64\n"
                    "Tags: with_gvisor,with_quic,with_utls\nCGO: disabled\n");
        break;
    case Flavor::hysteria:
        std::printf("Version:\tv2.6.1\nBuildDate:\t2025-02-01T00:00:00Z\nBuildType:\trelease\n"
                    "Toolchain:\tgo1.23.5\nPlatform:\tlinux/amd64\n");
        break;
    }
    return 0;
}

// The return value serves as the exit status of main.
int usage(Flavor fl) {
    switch (fl) {
    case Flavor::xray: std::fprintf(stderr, "Usage: xray <command> [arguments]\n"); break;
    case Flavor::singbox: std::fprintf(stderr, "Usage:\n  sing-box [command]\n"); break;
    case Flavor::hysteria: std::fprintf(stderr, "Usage:\n  hysteria [command]\n"); break;
    }
    return 1;
}

}  // namespace

// The order counts: the flavour comes first because fail and the readers depend on it, then the
// file, the fault and the configuration, and threads start last. After a full start main never
// returns, since the detached threads use gCfg and its listeners.
int main(int argc, char** argv) {
    // A write to a socket that the peer has closed would otherwise kill the whole process. With
    // the signal ignored it only returns an error, which ends that one connection.
    std::signal(SIGPIPE, SIG_IGN);
    std::string self = argv[0];
    auto slash = self.rfind('/');
    if (slash != std::string::npos) self = self.substr(slash + 1);
    if (self.size() > 4 && self.compare(self.size() - 4, 4, ".exe") == 0) self.resize(self.size() - 4);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Under its own name the program takes the flavour as its first argument.
    if (self != "xray" && self != "sing-box" && self != "hysteria" && !args.empty()) {
        self = args[0];
        args.erase(args.begin());
    }
    if (self == "sing-box") gFlavor = Flavor::singbox;
    else if (self == "hysteria") gFlavor = Flavor::hysteria;
    else if (self == "xray") gFlavor = Flavor::xray;
    else {
        std::fprintf(stderr, "tw-core: run as xray, sing-box or hysteria\n");
        return 2;
    }
    if (args.empty()) return usage(gFlavor);
    if (args[0] == "version" || args[0] == "-version") return printVersion(gFlavor);
    std::string want = gFlavor == Flavor::hysteria ? "client" : "run";
    if (args[0] != want) return usage(gFlavor);
    std::string file;
    // The bound makes sure that a value follows the option, so a trailing -c is ignored. If the
    // option is given more than once, the last one wins.
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "-c" || args[i] == "--config" || args[i] == "-config") file = args[i + 1];
    if (file.empty()) fail("no configuration file given (-c)");

    std::ifstream in(file, std::ios::binary);
    if (!in) fail("open " + file + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    // Done before the fault and the parsing, so that a start which then fails still leaves its
    // note.
    recordConfig(file);
    // Taken before parsing, so a start with a bad configuration uses up the fault too.
    Fault fault = takeFault();
    if (fault.kind == "fail-start") fail("stand-in fault: refusing to start");

    if (gFlavor == Flavor::hysteria) {
        gCfg = readHysteria(readYaml(text));
    } else {
        json doc;
        try {
            doc = json::parse(text);
        } catch (const std::exception& e) {
            fail(std::string("failed to parse config: ") + e.what());
        }
        if (!doc.is_object()) fail("failed to parse config: not an object");
        gCfg = gFlavor == Flavor::xray ? readXray(doc) : readSingBox(doc);
    }

    if (fault.kind == "leak") leakAndFail();
    if (fault.kind == "no-port") {
        // The process stays alive after a good configuration but never listens, so only a check of
        // the port shows that something is wrong.
        logLine("[Info] stand-in fault: not opening any port");
        for (;;) ::pause();
    }
    gStall = fault.kind == "stall";

    // The device and its routes are in place before any port answers, as with the real core.
    if (gCfg.tun) {
        bool v6 = false;
        for (const auto& a : gCfg.tun->addrs) v6 = v6 || a.find(':') != std::string::npos;
        // Needs an IPv6 address on the device, recognised by its colon. With IPv4 addresses only,
        // the fault has no effect and the start goes on.
        if (fault.kind == "die-ipv6" && v6) {
            // Like a core that cannot bring up its IPv6 side: carries nothing, then ends.
            if (fault.seconds > 0) {
                gStall = true;
                std::this_thread::sleep_for(std::chrono::seconds(fault.seconds));
            }
            fail("stand-in fault: configure tun interface: ipv6 not usable");
        }
        // An empty string means success; any other text is the reason and ends the start.
        std::string err = tw::tunStart(*gCfg.tun, carryTun);
        if (!err.empty()) fail(err);
        logLine("[Info] tun inbound: " + gCfg.tun->name + (gCfg.tun->autoRoute ? " with auto_route" : ""));
    }

    // All ports are bound before the first accept thread starts, so one port that is taken ends
    // the start before any client is served.
    std::vector<tw::Fd> listeners;
    for (const auto& ib : gCfg.inbounds) {
        std::string err;
        tw::Fd l = tw::listenTcp(ib.listen.empty() ? "0.0.0.0" : ib.listen, ib.port, err);
        if (!l) fail(err);
        listeners.push_back(std::move(l));
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
        // The threads get a raw descriptor and a pointer into gCfg.inbounds. Both stay valid
        // because neither vector changes from here on.
        std::thread(acceptLoop, listeners[i].get(), &gCfg.inbounds[i]).detach();
        logLine("[Info] " + gCfg.inbounds[i].kind + " inbound listening on " +
                (gCfg.inbounds[i].listen.empty() ? "0.0.0.0" : gCfg.inbounds[i].listen) + ":" +
                std::to_string(gCfg.inbounds[i].port));
    }
    logLine(gFlavor == Flavor::xray ? "Xray 25.1.30 started" : "started");

    // The time counts from the moment all ports are open. _Exit ends the process without running
    // static destructors, which would pull gCfg away from threads still at work.
    if (fault.kind == "die-after") {
        std::this_thread::sleep_for(std::chrono::seconds(fault.seconds));
        std::fprintf(stderr, "panic: stand-in fault: dying after %d seconds\n", fault.seconds);
        std::_Exit(2);
    }
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}
