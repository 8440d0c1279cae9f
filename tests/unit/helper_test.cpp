#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/request.h"
#include "helper/server.h"

namespace orb {
namespace {

using nlohmann::json;

TEST(HelperRequest, GoodRequests) {
  ParsedRequest p = parseHelperRequest(
      R"({"req":"ks-apply","allowed":["203.0.113.10","192.168.1.0/24","fe80::/10","2001:db8::1"],"iface":"Orbelline","mark":8228})");
  ASSERT_TRUE(p.req) << p.err;
  EXPECT_EQ(p.req->op, HelperOp::ksApply);
  EXPECT_EQ(p.req->block.allowed, (std::vector<std::string>{"203.0.113.10", "192.168.1.0/24", "fe80::/10", "2001:db8::1"}));
  EXPECT_EQ(p.req->block.tunnelIface, "Orbelline");
  EXPECT_EQ(p.req->block.coreMark, 8228u);

  // Without a tunnel: no interface, no mark (as the client sends it, empty).
  p = parseHelperRequest(R"({"req":"ks-apply","allowed":[],"iface":"","mark":0})");
  ASSERT_TRUE(p.req) << p.err;
  EXPECT_TRUE(p.req->block.tunnelIface.empty());

  for (const char* line : {R"({"req":"hello"})", R"({"req":"ks-clear"})", R"(  {"req" : "hello"}  )"})
    EXPECT_TRUE(parseHelperRequest(line).req) << line;

  p = parseHelperRequest(R"({"req":"hosts-unblock","domains":["roblox.com","rbxcdn.com"]})");
  ASSERT_TRUE(p.req) << p.err;
  EXPECT_EQ(p.req->op, HelperOp::hostsUnblock);
  EXPECT_EQ(p.req->domains, (std::vector<std::string>{"roblox.com", "rbxcdn.com"}));
}

TEST(HelperRequest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::string huge = R"({"req":"ks-apply","allowed":[)" + std::string(70000, ' ') + "]}";
  for (const Case& c : std::vector<Case>{
           {"not JSON", "garbage"},
           {"truncated", R"({"req":"ks-apply","allowed":["203.0.113.10")"},
           {"not an object", R"(["hello"])"},
           {"no kind", R"({"allowed":[]})"},
           {"kind not a text", R"({"req":1})"},
           {"unknown kind", R"({"req":"shell","cmd":"id"})"},
           // Configurations naming files are not a request of this helper.
           {"a configuration naming files", R"({"req":"tun-start","config":"/etc/shadow"})"},
           {"unknown member", R"({"req":"hello","as":"root"})"},
           {"unknown member of ks-clear", R"({"req":"ks-clear","table":"inet filter"})"},
           {"allowed not a list", R"({"req":"ks-apply","allowed":"203.0.113.10"})"},
           {"allowed missing", R"({"req":"ks-apply"})"},
           {"allowed not texts", R"({"req":"ks-apply","allowed":[1]})"},
           {"prefix of length 0", R"({"req":"ks-apply","allowed":["0.0.0.0/0"]})"},
           {"IPv6 everything", R"({"req":"ks-apply","allowed":["::/0"]})"},
           {"prefix too long", R"({"req":"ks-apply","allowed":["10.0.0.0/33"]})"},
           {"prefix with a sign", R"({"req":"ks-apply","allowed":["10.0.0.0/+8"]})"},
           {"host name", R"({"req":"ks-apply","allowed":["example.com"]})"},
           {"rule text after an address", R"({"req":"ks-apply","allowed":["10.0.0.1 accept; flush ruleset"]})"},
           {"brace in an address", R"({"req":"ks-apply","allowed":["10.0.0.1}"]})"},
           {"newline in an address", R"({"req":"ks-apply","allowed":["10.0.0.1\n"]})"},
           {"empty address", R"({"req":"ks-apply","allowed":[""]})"},
           {"interface with shell characters", R"({"req":"ks-apply","allowed":[],"iface":"tun0\"; flush ruleset"})"},
           {"interface with a space", R"({"req":"ks-apply","allowed":[],"iface":"tun 0"})"},
           {"interface too long", R"({"req":"ks-apply","allowed":[],"iface":"abcdefghijklmnop"})"},
           {"interface not a text", R"({"req":"ks-apply","allowed":[],"iface":5})"},
           {"negative mark", R"({"req":"ks-apply","allowed":[],"mark":-1})"},
           {"fractional mark", R"({"req":"ks-apply","allowed":[],"mark":1.5})"},
           {"mark past 32 bits", R"({"req":"ks-apply","allowed":[],"mark":4294967296})"},
           {"mark as text", R"({"req":"ks-apply","allowed":[],"mark":"0x2024"})"},
           {"hosts edit with a newline", R"({"req":"hosts-block","domains":["roblox.com\n127.0.0.1 evil.example"]})"},
           {"hosts edit with a carriage return", R"({"req":"hosts-block","domains":["roblox.com\r"]})"},
           {"hosts edit with a marker", R"({"req":"hosts-unblock","domains":["# ORBELLINE-ROBLOX-BLOCK-END"]})"},
           {"hosts edit with an address", R"({"req":"hosts-block","domains":["127.0.0.1 roblox.com"]})"},
           {"hosts edit without names", R"({"req":"hosts-block","domains":[]})"},
           {"hosts edit with an empty name", R"({"req":"hosts-block","domains":[""]})"},
           {"hosts edit naming a file", R"({"req":"hosts-block","domains":["roblox.com"],"path":"/etc/passwd"})"},
           {"too many names", R"({"req":"hosts-block","domains":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})"},
           {"nested too deep", R"({"req":"hello","x":[[[[1]]]]})"},
           {"huge request", huge},
       }) {
    ParsedRequest p = parseHelperRequest(c.line);
    EXPECT_FALSE(p.req) << c.name;
    EXPECT_FALSE(p.err.empty()) << c.name;
  }
}

TEST(HelperRequest, ZapretAndInstallTakeOnlyCheckedArguments) {
  ParsedRequest p = parseHelperRequest(R"({"req":"zapret-exclude","addrs":["203.0.113.10","10.0.0.1"]})");
  ASSERT_TRUE(p.req) << p.err;
  EXPECT_EQ(p.req->op, HelperOp::zapretExclude);
  EXPECT_EQ(p.req->addrs, (std::vector<std::string>{"203.0.113.10", "10.0.0.1"}));
  p = parseHelperRequest(R"({"req":"install","package":"/home/u/.local/share/Orbelline/update-1/orbelline.deb"})");
  ASSERT_TRUE(p.req) << p.err;
  EXPECT_EQ(p.req->op, HelperOp::install);
  EXPECT_EQ(p.req->package, "/home/u/.local/share/Orbelline/update-1/orbelline.deb");
  EXPECT_EQ(parseHelperRequest(R"({"req":"zapret-pause"})").req->op, HelperOp::zapretPause);
  EXPECT_EQ(parseHelperRequest(R"({"req":"zapret-resume"})").req->op, HelperOp::zapretResume);

  std::string many = R"({"req":"zapret-exclude","addrs":[)";
  for (int i = 0; i < 1025; ++i) many += std::string(i ? "," : "") + "\"10.0.0.1\"";
  many += "]}";
  for (const char* line : {
           // The peer cannot name the engines, their command lines or folders.
           R"({"req":"zapret-pause","exe":"/bin/sh"})",
           R"({"req":"zapret-resume","cmd":"/bin/sh -c id","dir":"/"})",
           R"({"req":"zapret-exclude","addrs":["10.0.0.1"],"file":"/etc/passwd"})",
           R"({"req":"zapret-exclude","addrs":[]})",
           R"({"req":"zapret-exclude","addrs":"10.0.0.1"})",
           R"({"req":"zapret-exclude","addrs":["10.0.0.1\nroot::0:0::/:/bin/sh"]})",
           R"({"req":"zapret-exclude","addrs":["256.1.1.1"]})",
           R"({"req":"zapret-exclude","addrs":["10.0.0"]})",
           R"({"req":"zapret-exclude","addrs":["10.0.0.0/8"]})",
           R"({"req":"zapret-exclude","addrs":["example.com"]})",
           R"({"req":"zapret-exclude","addrs":["2001:db8::1"]})",
           R"({"req":"zapret-exclude","addrs":[1]})",
           // Only the file: its size, hash and version come from the manifest.
           R"({"req":"install","package":"/tmp/p.deb","sha256":"00"})",
           R"({"req":"install","package":"relative/p.deb"})",
           R"({"req":"install","package":"/tmp/a/../../etc/shadow"})",
           R"({"req":"install","package":"/tmp//p.deb"})",
           R"({"req":"install","package":"/tmp/p.deb\n"})",
           R"({"req":"install","package":"/tmp/"})",
           R"({"req":"install","package":""})",
           R"({"req":"install","package":["/tmp/p.deb"]})",
           R"({"req":"install"})",
       })
    EXPECT_FALSE(parseHelperRequest(line).req) << line;
  EXPECT_FALSE(parseHelperRequest(many).req) << "1025 addresses";
  EXPECT_FALSE(parseHelperRequest(R"({"req":"install","package":"/)" + std::string(4100, 'a') + R"("})").req);
}

TEST(HelperRequest, ReaderCutsLinesAndRefusesOverlong) {
  RequestReader r;
  std::string line;
  r.pending = R"({"req":"hel)";
  EXPECT_EQ(takeRequest(r, line), ReadStep::more);
  r.pending += "lo\"}\n{\"req\":\"ks-clear\"}\n{\"re";
  ASSERT_EQ(takeRequest(r, line), ReadStep::line);
  EXPECT_EQ(line, R"({"req":"hello"})");
  ASSERT_EQ(takeRequest(r, line), ReadStep::line);
  EXPECT_EQ(line, R"({"req":"ks-clear"})");
  EXPECT_EQ(takeRequest(r, line), ReadStep::more);
  EXPECT_EQ(r.pending, R"({"re)");

  // The longest line that fits, its newline the last byte allowed.
  r.pending = std::string(kHelperRequestMax - 1, ' ') + "\n";
  EXPECT_EQ(takeRequest(r, line), ReadStep::line);
  r.pending = std::string(kHelperRequestMax, ' ') + "\n";
  EXPECT_EQ(takeRequest(r, line), ReadStep::tooLong);
  r.pending = std::string(kHelperRequestMax, ' ');
  EXPECT_EQ(takeRequest(r, line), ReadStep::tooLong);
}

// The trust rules, against stand-in actions that record what ran.
struct Machine {
  std::vector<std::string> ran;
  HelperActions act;
  HelperState st;
  Machine() {
    act.block = [this](const FirewallBlock& b) {
      ran.push_back("block " + std::to_string(b.allowed.size()));
      return FirewallResult{};
    };
    act.lift = [this] {
      ran.push_back("lift");
      return FirewallResult{};
    };
    act.hosts = [this](bool enable, const std::vector<std::string>&, std::string&) {
      ran.push_back(enable ? "hosts on" : "hosts off");
      return FileEditResult{EditStage::done, "", true, false};
    };
    act.hostsDomains = {"roblox.com", "rbxcdn.com"};
    act.tunStart = [this](const std::string&, uint64_t& pid) {
      ran.push_back("tun start");
      pid = 77;
      return std::string();
    };
    act.tunStop = [this] { ran.push_back("tun stop"); };
    act.tunState = [] { return TunStatus{true, -1, 77, ""}; };
    act.vpnStop = [this](const std::vector<std::string>& programs, const std::vector<std::string>& units,
                         const HelperPeer& asker, const std::string& spare) {
      ran.push_back("stop " + std::to_string(programs.size()) + " programs " + std::to_string(units.size()) + " units" +
                    " for pid " + std::to_string(asker.pid) + (spare.empty() ? "" : " sparing " + spare));
      return programs;
    };
    act.vpnPrograms = {"openvpn", "wireguard"};
    act.vpnUnits = {"openvpn.service"};
    act.zapretPause = [this] {
      ran.push_back("zapret pause");
      return 2;
    };
    act.zapretResume = [this] {
      ran.push_back("zapret resume");
      return 2;
    };
    act.zapretExclude = [this](const std::vector<std::string>& addrs) {
      ran.push_back("zapret exclude " + std::to_string(addrs.size()));
      return HelperExclusion{"/opt/zapret/ipset/zapret-ip-user-exclude.txt", static_cast<int>(addrs.size()), "", ""};
    };
    act.install = [this](const std::string& package, uint32_t uid, std::string&) {
      ran.push_back("install " + package + " of " + std::to_string(uid));
      return std::string();
    };
    act.version = "9.9";
  }
  json ask(const HelperPeer& p, const std::string& line) { return json::parse(helperAnswer(st, p, line, act)); }
};

const std::string kApply = R"({"req":"ks-apply","allowed":["203.0.113.10"],"iface":"","mark":0})";
const std::string kClear = R"({"req":"ks-clear"})";
const std::string kHello = R"({"req":"hello"})";

TEST(HelperTrust, OwnerBlockOutlivesItsConnectionAndOnlyItsUserLiftsIt) {
  Machine m;
  HelperPeer a{1, 1000, 10}, b{2, 1001, 20}, a2{3, 1000, 30}, b2{4, 1001, 40};
  json hello = m.ask(a, kHello);
  EXPECT_EQ(hello["owner"], true);
  EXPECT_EQ(hello["version"], "9.9");
  EXPECT_EQ(m.ask(a, kApply)["ok"], true);
  EXPECT_EQ(m.ask(b, kHello)["owner"], false);
  for (const std::string& req : {kClear, kApply, std::string(R"({"req":"hosts-block","domains":["roblox.com"]})")}) {
    json r = m.ask(b, req);
    EXPECT_EQ(r["ok"], false) << req;
    EXPECT_EQ(r["fault"], "refused") << req;
  }
  // The same user's second connection acts for it: the state is the user's.
  EXPECT_EQ(m.ask(a2, kApply)["ok"], true);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"block 1", "block 1"}));

  // The owner crashes: the block stays, and still only its user may lift it.
  helperPeerGone(m.st, a, m.act);
  helperPeerGone(m.st, a2, m.act);
  EXPECT_EQ(m.ask(b2, kHello)["owner"], false);
  EXPECT_EQ(m.ask(b2, kClear)["ok"], false);
  EXPECT_EQ(m.ran.size(), 2u);
  HelperPeer again{5, 1000, 50};
  EXPECT_EQ(m.ask(again, kHello)["owner"], true);
  EXPECT_EQ(m.ask(again, kClear)["ok"], true);
  EXPECT_EQ(m.ran.back(), "lift");

  // Nothing of ours left and the owner gone: the next user may take it.
  helperPeerGone(m.st, again, m.act);
  EXPECT_EQ(m.ask(b2, kHello)["owner"], true);
}

TEST(HelperTrust, RootMayAlwaysAndHostileRequestsRunNothing) {
  Machine m;
  HelperPeer a{1, 1000, 10}, root{2, 0, 20};
  m.ask(a, kHello);
  m.ask(a, kApply);
  helperPeerGone(m.st, a, m.act);
  // sudo lifting a block left behind.
  EXPECT_EQ(m.ask(root, kClear)["ok"], true);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"block 1", "lift"}));

  Machine h;
  HelperPeer owner{1, 1000, 10};
  h.ask(owner, kHello);
  for (const char* line : {R"({"req":"ks-apply","allowed":["0.0.0.0/0"]})",
                           R"({"req":"ks-apply","allowed":[],"iface":"x\"; flush ruleset"})",
                           R"({"req":"hosts-block","domains":["security.debian.org"]})",
                           R"({"req":"hosts-block","domains":["roblox.com\n# ORBELLINE-ROBLOX-BLOCK-END"]})", "{"}) {
    json r = h.ask(owner, line);
    EXPECT_EQ(r["ok"], false) << line;
    EXPECT_FALSE(r["err"].get<std::string>().empty()) << line;
  }
  EXPECT_TRUE(h.ran.empty());
  // Refused for their arguments, a stranger's requests claim nothing either.
  Machine s;
  HelperPeer stranger{1, 1001, 10}, user{2, 1000, 20};
  s.ask(stranger, R"({"req":"hosts-block","domains":["security.debian.org"]})");
  s.ask(stranger, R"({"req":"ks-apply","allowed":["0.0.0.0/0"]})");
  EXPECT_EQ(s.ask(user, kHello)["owner"], true);
  EXPECT_EQ(h.ask(owner, R"({"req":"hosts-block","domains":["roblox.com"]})")["changed"], true);
  EXPECT_TRUE(h.st.hostsBlocked);
}


// The TUN core lives no longer than the connection that started it; the stop
// list is the deployment's, not the peer's.
TEST(HelperTrust, TunCoreEndsWithItsConnectionAndOnlyListedVpnsStop) {
  Machine m;
  HelperPeer a{1, 1000, 10}, b{2, 1001, 20};
  const std::string start = R"({"req":"tun-start","config":{"inbounds":[{"type":"tun","tag":"tun-in"}]}})";
  m.ask(a, kHello);
  EXPECT_EQ(m.ask(b, start)["ok"], false);
  EXPECT_EQ(m.ask(b, R"({"req":"tun-state"})")["ok"], false);
  json r = m.ask(a, start);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["pid"], 77);
  EXPECT_EQ(m.ask(a, R"({"req":"tun-state"})")["running"], true);
  // A stranger's connection ending stops nothing.
  helperPeerGone(m.st, b, m.act);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"tun start"}));
  helperPeerGone(m.st, a, m.act);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"tun start", "tun stop"}));
  EXPECT_FALSE(m.st.tunConn);

  Machine v;
  v.ask(a, kHello);
  for (const char* line : {R"({"req":"vpn-stop","names":["openvpn","sshd"]})",
                           R"({"req":"vpn-stop","names":["ssh.service"]})",
                           R"({"req":"vpn-stop","names":["../../bin/sh"]})",
                           R"({"req":"vpn-stop","names":["openvpn"],"spare":"relative/dir"})",
                           R"({"req":"vpn-stop","names":["openvpn"],"spare":"/home/a/../b"})",
                           R"({"req":"vpn-stop","names":["openvpn"],"spare":["/home/a"]})"}) {
    json no = v.ask(a, line);
    EXPECT_EQ(no["ok"], false) << line;
  }
  EXPECT_TRUE(v.ran.empty());
  json yes = v.ask(a, R"({"req":"vpn-stop","names":["openvpn","openvpn.service","wireguard"]})");
  EXPECT_EQ(yes["ok"], true);
  // The asker is named to the stop, so that its own process and folder stay.
  json spared = v.ask(a, R"({"req":"vpn-stop","names":["openvpn"],"spare":"/home/a/.local/share/OrbellineTester"})");
  EXPECT_EQ(spared["ok"], true);
  EXPECT_EQ(v.ran, (std::vector<std::string>{"stop 2 programs 1 units for pid 10",
                                             "stop 1 programs 0 units for pid 10 sparing /home/a/.local/share/OrbellineTester"}));
}

// zapret and the install act only for the owner's user; the install step,
// a connection of its own once its client has ended, takes the helper as the
// client would, and not while another user's client owns it or holds a block.
TEST(HelperTrust, ZapretAndInstallOnlyForTheOwnersUser) {
  const std::string pause = R"({"req":"zapret-pause"})", resume = R"({"req":"zapret-resume"})";
  const std::string exclude = R"({"req":"zapret-exclude","addrs":["203.0.113.10"]})";
  const std::string install = R"({"req":"install","package":"/home/a/update-1/p.deb"})";
  Machine m;
  HelperPeer a{1, 1000, 10}, b{2, 1001, 20}, step{3, 1000, 30}, bStep{4, 1001, 40};
  m.ask(a, kHello);
  for (const std::string& req : {pause, resume, exclude, install}) EXPECT_EQ(m.ask(b, req)["ok"], false) << req;
  EXPECT_TRUE(m.ran.empty());
  EXPECT_EQ(m.ask(a, pause)["paused"], 2);
  json ex = m.ask(a, exclude);
  EXPECT_EQ(ex["added"], 1);
  EXPECT_EQ(ex["file"], "/opt/zapret/ipset/zapret-ip-user-exclude.txt");
  EXPECT_EQ(m.ask(a, resume)["started"], 2);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"zapret pause", "zapret exclude 1", "zapret resume"}));
  m.ran.clear();

  // The client ends; its install step comes: the package is checked as that user's.
  helperPeerGone(m.st, a, m.act);
  EXPECT_EQ(m.ask(step, kHello)["owner"], true);
  EXPECT_EQ(m.ask(bStep, install)["ok"], false);
  EXPECT_EQ(m.ask(step, install)["ok"], true);
  EXPECT_EQ(m.ran, (std::vector<std::string>{"install /home/a/update-1/p.deb of 1000"}));

  // A block another user left in place keeps this one out, install included.
  Machine h;
  h.ask(a, kHello);
  h.ask(a, kApply);
  helperPeerGone(h.st, a, h.act);
  EXPECT_EQ(h.ask(bStep, install)["ok"], false);
  EXPECT_EQ(h.ask(bStep, pause)["ok"], false);
  EXPECT_EQ(h.ran, (std::vector<std::string>{"block 1"}));
  // A failed install is refused with its reason.
  h.act.install = [](const std::string&, uint32_t, std::string& out) {
    out = "dpkg said no";
    return std::string("the package is no release of the manifest");
  };
  json r = h.ask(step, install);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "the package is no release of the manifest");
  EXPECT_EQ(r["out"], "dpkg said no");
}

}  // namespace
}  // namespace orb
