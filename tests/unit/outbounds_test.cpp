// Outbounds of the three dialects: the exact texts, fragmentation, and that
// no key can reshape a configuration.
#include <gtest/gtest.h>

#include "cc_fixtures.h"
#include "coreconfig/outbounds.h"
#include "data/deploy.h"

namespace orb {
namespace {

using namespace cctest;

// The expected texts are compared byte for byte, so the order of members matters as much as their
// values. The placeholders are filled from left to right, and the port is passed as a string like
// the rest.
const char* kXrayReality =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"%s","port":%d,"users":[{"id":"%s","flow":"xtls-rprx-vision","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"%s","fingerprint":"chrome","publicKey":"%s","shortId":"%s","spiderX":"/"}}})";
// The server name is needed twice here, once for Reality and once as the xhttp host, so this
// template takes seven values where the plain Reality one takes six.
const char* kXrayXhttpReality =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"%s","port":%d,"users":[{"id":"%s","encryption":"none"}]}]},"streamSettings":{"network":"xhttp","security":"reality","realitySettings":{"serverName":"%s","fingerprint":"chrome","publicKey":"%s","shortId":"%s","spiderX":"/"},"xhttpSettings":{"path":"/","mode":"stream-up","host":"%s"}}})";
// Over TLS the xhttp host comes from the deployment data and not from the variant's SNI, unlike in
// the Reality form above.
const char* kXrayXhttp =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"%s","port":%d,"users":[{"id":"%s","encryption":"none"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"%s","allowInsecure":false,"fingerprint":"chrome"},"xhttpSettings":{"path":"/","mode":"stream-up","host":"%s"}}})";
const char* kXrayGrpc =
    R"({"protocol":"vless","settings":{"vnext":[{"address":"%s","port":%d,"users":[{"id":"%s","encryption":"none"}]}]},"streamSettings":{"network":"grpc","security":"tls","tlsSettings":{"serverName":"%s","allowInsecure":false,"fingerprint":"chrome"},"grpcSettings":{"serviceName":"grpc","multiMode":false}}})";
const char* kXrayTrojan =
    R"({"protocol":"trojan","settings":{"servers":[{"address":"%s","port":%d,"password":"%s"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"%s","allowInsecure":false}}})";
// The sing-box texts carry the proxy tag themselves. The Xray texts have none, and withTag adds it
// where a configuration needs one.
const char* kSbReality =
    R"({"type":"vless","tag":"proxy","server":"%s","server_port":%d,"uuid":"%s","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"%s","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"%s","short_id":"%s"}}})";
const char* kSbGrpc =
    R"({"type":"vless","tag":"proxy","server":"%s","server_port":%d,"uuid":"%s","tls":{"enabled":true,"server_name":"%s","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"grpc","service_name":"grpc","idle_timeout":"30s","ping_timeout":"20s","permit_without_stream":true}})";
const char* kSbTrojan =
    R"({"type":"trojan","tag":"proxy","server":"%s","server_port":%d,"password":"%s","tls":{"enabled":true,"server_name":"%s","utls":{"enabled":true,"fingerprint":"chrome"}}})";
const char* kSbHysteria =
    R"({"type":"hysteria2","tag":"proxy","server":"%s","server_port":%d,"password":"%s","obfs":{"type":"salamander","password":"%s"},"tls":{"enabled":true,"server_name":"%s"}})";
// Replaces the opening of streamSettings, brace included. It ends in a comma because the members
// that were already there follow it.
const char* kFragment = R"("streamSettings":{"fragment":{"packets":"tlshello","length":"50-100","interval":"10-20"},)";

// Works on its own copy, so the address, port and keys stay those of the given variant and just
// the protocol differs. That allows combinations the server table need not contain.
Variant withProto(Variant v, const std::string& proto) {
  v.Proto = proto;
  return v;
}

TEST(Outbounds, XrayTextsPerProtocol) {
  const Variant de = deReality();
  const Variant grpc = tableRow(2);
  const Variant trojan = tableRow(1);
  const std::string port = std::to_string(de.Port);
  EXPECT_EQ(xrayOutbound(kKey, de), fill(kXrayReality, {de.Addr, port, kKey, de.SNI, de.PBK, de.SID}));
  Variant xr = withProto(de, "xhttp_reality");
  EXPECT_EQ(xrayOutbound(kKey, xr), fill(kXrayXhttpReality, {de.Addr, port, kKey, de.SNI, de.PBK, de.SID, de.SNI}));
  Variant xh = withProto(grpc, "xhttp");
  EXPECT_EQ(xrayOutbound(kKey, xh),
            fill(kXrayXhttp, {grpc.Addr, std::to_string(grpc.Port), kKey, grpc.SNI, deploy().xhttpHost}));
  EXPECT_EQ(xrayOutbound(kKey, grpc), fill(kXrayGrpc, {grpc.Addr, std::to_string(grpc.Port), kKey, grpc.SNI}));
  EXPECT_EQ(xrayOutbound(kKey, trojan),
            fill(kXrayTrojan, {trojan.Addr, std::to_string(trojan.Port), kKey, trojan.SNI}));
  // Xray has no text for Hysteria or for an unknown protocol, and the builder reports that with an
  // empty object instead of an empty string.
  EXPECT_EQ(xrayOutbound(kKey, deHysteria()), "{}");
  EXPECT_EQ(xrayOutbound(kKey, withProto(de, "wireguard")), "{}");
}

TEST(Outbounds, SingBoxTextsPerProtocol) {
  const Variant de = deReality();
  const Variant hy = deHysteria();
  const Variant grpc = tableRow(2);
  const Variant trojan = tableRow(1);
  // The ports are written out here instead of being read from the variant, so a changed port in
  // the server table shows up as a failure.
  EXPECT_EQ(sbOutbound(kKey, de), fill(kSbReality, {de.Addr, "443", kKey, de.SNI, de.PBK, de.SID}));
  EXPECT_EQ(sbOutbound(kKey, grpc), fill(kSbGrpc, {grpc.Addr, "8446", kKey, grpc.SNI}));
  EXPECT_EQ(sbOutbound(kKey, trojan), fill(kSbTrojan, {trojan.Addr, "8444", kKey, trojan.SNI}));
  EXPECT_EQ(sbOutbound(kKey, hy), fill(kSbHysteria, {hy.Addr, "443", kKey, deploy().hy2Obfs, hy.SNI}));
  // For a protocol it cannot express, the sing-box builder returns an empty string where the Xray
  // builder returns {}. Code that handles both has to test for both forms.
  EXPECT_EQ(sbOutbound(kKey, withProto(de, "xhttp")), "");
  EXPECT_EQ(sbOutbound(kKey, withProto(de, "xhttp_reality")), "");
  EXPECT_EQ(sbOutbound(kKey, withProto(de, "unknown")), "");
}

TEST(Outbounds, FragmentOnlyOnRealityAndTrojan) {
  struct Case {
    Variant v;
    bool frag;
    bool expectFragment;
  };
  // Row 1 of the table is Trojan and row 2 is gRPC. Asking for fragmentation on gRPC, xhttp or
  // Hysteria must leave the text exactly as it was, and so must not asking for it.
  const Case cases[] = {
      {deReality(), true, true},     {tableRow(1), true, true},  {tableRow(2), true, false},
      {withProto(tableRow(2), "xhttp"), true, false},            {deHysteria(), true, false},
      {deReality(), false, false},   {tableRow(1), false, false},
  };
  for (const Case& c : cases) {
    std::string plain = xrayOutbound(kKey, c.v);
    std::string frag = xrayOutboundFrag(kKey, c.v, c.frag);
    EXPECT_EQ(plain.find("fragment"), std::string::npos);
    if (c.expectFragment) {
      std::string want = plain;
      // 18 is the length of "streamSettings":{ with its quotes, colon and brace, so the rest of
      // the object is kept untouched behind the inserted fragment member.
      want.replace(want.find("\"streamSettings\":{"), 18, kFragment);
      EXPECT_EQ(frag, want) << c.v.Proto;
      auto j = parsed(frag);
      EXPECT_EQ(keysOf(j["streamSettings"]).front(), "fragment");
    } else {
      EXPECT_EQ(frag, plain) << c.v.Proto << " frag=" << c.frag;
    }
  }
}

TEST(Outbounds, OnlyTcpRealityCarriesFlow) {
  for (const std::string p : {"reality", "xhttp_reality", "xhttp", "grpc", "trojan"}) {
    Variant v = withProto(deReality(), p);
    auto j = parsed(xrayOutbound(kKey, v));
    // Trojan keeps its credentials directly in settings.servers, while VLESS nests them in the
    // users list of the first vnext entry. Either way element 0 is the object that might hold a
    // flow.
    const auto& users = p == "trojan" ? j["settings"]["servers"] : j["settings"]["vnext"][0]["users"];
    EXPECT_EQ(users[0].contains("flow"), p == "reality") << p;
    std::string sb = sbOutbound(kKey, v);
    // sing-box gives no text for the two xhttp protocols, so there is nothing to parse for them.
    if (!sb.empty()) {
      EXPECT_EQ(parsed(sb).contains("flow"), p == "reality") << p;
    }
  }
}

TEST(Outbounds, HysteriaYAML) {
  const Variant hy = deHysteria();
  EXPECT_EQ(hysteriaYAML(kKey, hy, 23101),
            "server: " + hy.Addr + ":443\nauth: \"" + kKey +
                "\"\nobfs:\n  type: salamander\n  salamander:\n    password: " + deploy().hy2Obfs +
                "\ntls:\n  sni: " + hy.SNI + "\nsocks5:\n  listen: 127.0.0.1:23101\n");
}

// Keys that would break out of a careless template: quotes and backslashes, line breaks, control
// characters, the Unicode line separators, invalid UTF-8 and HTML characters. The entry with a NUL
// states its length, 8, because building a string from the bare literal would stop at the NUL.
const std::string kHostile[] = {
    "a\",\"x\":\"y",
    "\",\"x\":\"",
    "back\\slash\"quote",
    "line\nbreak: x\r\nauth: evil",
    std::string("nul\0byte", 8),
    "tab\tand\x01\x1f control",
    "\xc2\x85nel\xe2\x80\xa8ls\xe2\x80\xa9ps\x7f",
    "bad utf8 \xff\xfe end",
    "<script>&amp;",
};

TEST(Outbounds, HostileKeyStaysOneJsonString) {
  for (const std::string& key : kHostile) {
    for (const Variant& v : {deReality(), deHysteria(), tableRow(1), tableRow(2), withProto(deReality(), "xhttp")}) {
      for (const std::string& text : {xrayOutbound(key, v), xrayOutboundFrag(key, v, true), sbOutbound(key, v)}) {
        // Combinations a builder cannot express hold no key, so they are skipped: Hysteria gives
        // {} from Xray, and xhttp gives an empty string from sing-box.
        if (text.empty() || text == "{}") continue;
        auto j = parsed(text);
        ASSERT_FALSE(j.is_discarded()) << text;
        EXPECT_FALSE(j.contains("x"));
        // The key is exactly one value somewhere in the document.
        std::string dump = j.dump();
        // A key that merely contains this text is dumped with a backslash before the second quote,
        // so the search finds a real member named x and not the harmless characters inside a
        // value.
        EXPECT_EQ(dump.find("\"x\":"), std::string::npos) << text;
      }
    }
    auto j = parsed(xrayOutbound(key, deReality()));
    const auto& user = j["settings"]["vnext"][0]["users"][0];
    EXPECT_EQ(keysOf(user), (std::vector<std::string>{"id", "flow", "encryption"}));
    // Bytes that are not valid UTF-8 cannot pass through JSON unchanged, so the exact comparison
    // is left out for that key. The member list above is still checked.
    if (key.find('\xff') == std::string::npos) {
      EXPECT_EQ(user["id"].get<std::string>(), key);
    }
  }
}

TEST(Outbounds, HostileKeyStaysOneYamlLine) {
  for (const std::string& key : kHostile) {
    std::string y = hysteriaYAML(key, deHysteria(), 1080);
    size_t lines = 0;
    for (char c : y) lines += c == '\n';
    // Ten is the line count for an ordinary key: server, auth, three headings, and the type,
    // password, sni and listen lines, with salamander as a heading nested in obfs. One more means
    // that the key started a line of its own.
    EXPECT_EQ(lines, 10u) << y;
    EXPECT_EQ(y.find('\r'), std::string::npos);
    // YAML 1.1 also treats U+0085 and U+2028 as line breaks, so they must not appear raw, even
    // though the newline count would miss them.
    EXPECT_EQ(y.find("\xc2\x85"), std::string::npos);
    EXPECT_EQ(y.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(y.find('\x7f'), std::string::npos);
    // Skips the 8 characters of the match, so a points at the first character of the key and e at
    // the end of that line.
    size_t a = y.find("\nauth: \"") + 8;
    size_t e = y.find('\n', a);
    ASSERT_EQ(y[e - 1], '"');
    // No unescaped quote inside the scalar.
    std::string body = y.substr(a, e - 1 - a);
    // Steps over each backslash together with the character after it. An escaped quote passes,
    // while a quote behind an escaped backslash is seen as bare and fails.
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
        continue;
      }
      EXPECT_NE(body[i], '"') << body;
    }
  }
}

TEST(Outbounds, WithTagMakesTagTheFirstMember) {
  EXPECT_EQ(withTag("{\"a\":1}", "proxy"), "{\"tag\":\"proxy\",\"a\":1}");
  // With no members to follow, the tag must not leave a trailing comma.
  EXPECT_EQ(withTag("{}", "geo-1"), "{\"tag\":\"geo-1\"}");
}

}  // namespace
}  // namespace orb
