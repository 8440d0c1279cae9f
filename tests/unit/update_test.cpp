// The update subsystem: version order and the release choice, the manifest
// reader and its limits, the manifest signature, the redirect policy, the
// verified copy and the clean-up of earlier update folders.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account_standin.h"
#include "base/appdir.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "fakerunner.h"
#include "testutil.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/update.h"
#include "util/textutil.h"

namespace orb {
namespace {

using nlohmann::json;

// Beta stays null and the size, hash and URL keep their defaults, so this stands for a manifest
// that offers a stable release only.
verInfo rel(const std::string& v, bool rescue = false) {
  verInfo r;
  r.Version = v;
  r.Rescue = rescue;
  return r;
}

// The rescue flag lands on the beta record, not on the stable one, because that is where the
// reader and the release choice are tested to look for it.
verInfo withBeta(const std::string& stable, const std::string& beta, bool rescue) {
  verInfo m = rel(stable);
  m.Beta = std::make_shared<verInfo>(rel(beta, rescue));
  return m;
}

TEST(UpdateVersions, IsNewerComparesComponentsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.11.40", "1.11.39.55", true},   {"1.11.39.55", "1.11.39.55.0", false}, {"1.11.39.55.0", "1.11.39.55", false},
      {"1.11.39.55", "1.11.39.55", false}, {"1.12", "1.11.99", true},           {"1.10", "1.9", true},
      {" 1.2 ", "1.1", true},           {"1.7b", "1.6", false},               {"1.7b", "1.0", false},
      {"1.2", "1.7b", true},            {"2", "1.99.99", true},               {"", "0.0.1", false},
      {"0.0.1", "", true},              {"1.-1", "1.0", false},               {"1.+1", "1.0", false},
      {"1.00000000000000000000000000002", "1.1", true},  // no overflow, leading zeros ignored
      {"1.99999999999999999999999", "1.99999999999999999999998", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateVersions, PickUpdateTable) {
  struct Case {
    const char* what;
    std::string current, choice;
    verInfo manifest;
    std::string want;
  } cases[] = {
      {"joined beta", "1.11.39.55", "1", withBeta("1.11.40", "1.12.0.1", false), "1.12.0.1"},
      {"joined beta, choice with spaces", "1.11.39.55", " 1\n", withBeta("1.11.40", "1.12.0.1", false), "1.12.0.1"},
      {"declined beta", "1.11.39.55", "0", withBeta("1.11.40", "1.12.0.1", true), "1.11.40"},
      {"never chose", "1.11.39.55", "", withBeta("1.11.40", "1.12.0.1", false), "1.11.40"},
      {"never chose, rescue, build behind stable", "1.11.39.55", "", withBeta("1.11.40", "1.12.0.1", true), "1.11.40"},
      {"never chose, rescue, build at stable", "1.11.40", "", withBeta("1.11.40", "1.12.0.1", true), "1.11.40"},
      {"never chose, rescue, build above stable", "1.11.41", "", withBeta("1.11.40", "1.12.0.1", true), "1.12.0.1"},
      {"rescue does not apply to a declined beta", "1.11.41", "0", withBeta("1.11.40", "1.12.0.1", true), "1.11.40"},
      {"beta not above stable", "1.11.39.55", "1", withBeta("1.11.40", "1.11.40", true), "1.11.40"},
      {"beta below stable", "1.11.41", "", withBeta("1.11.40", "1.11.3", true), "1.11.40"},
      {"beta without version", "1.11.39.55", "1", withBeta("1.11.40", "", true), "1.11.40"},
      {"no beta", "1.11.39.55", "1", rel("1.11.40"), "1.11.40"},
  };
  for (const Case& c : cases) {
    verInfo r = pickUpdate(c.current, c.choice, c.manifest);
    EXPECT_EQ(r.Version, c.want) << c.what;
    EXPECT_FALSE(r.Beta) << c.what << ": the result carries no beta record";
    // The picked record no longer says where it came from, so betaTag needs the manifest as well.
    // When beta and stable are both 1.11.40, the tag must stay empty.
    EXPECT_EQ(betaTag(r, c.manifest), c.want == "1.12.0.1" ? " (бета)" : "") << c.what;
  }
}

TEST(UpdateManifest, ReaderTakesKnownMembersAndRefusesWrongTypes) {
  auto v = parseVerInfo(
      R"({"version":"1.12","sha256":"ab","size":9007199254740993,"url":"https://x/p.deb","notes":"n","extra":[1],)"
      R"("beta":{"version":"1.13","rescue":true,"beta":{"version":"9"}}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, "1.12");
  // This number is 2^53 + 1, which a double cannot hold; reading the size through floating point
  // would give 9007199254740992 and fail here.
  EXPECT_EQ(v->Size, 9007199254740993LL);
  EXPECT_EQ(v->URL, "https://x/p.deb");
  ASSERT_TRUE(v->Beta);
  EXPECT_EQ(v->Beta->Version, "1.13");
  EXPECT_TRUE(v->Beta->Rescue);
  EXPECT_FALSE(v->Beta->Beta) << "only the top record's beta counts";
  EXPECT_FALSE(v->Rescue);

  // A null member counts as absent and leaves the default in place. That holds for members only: a
  // document that is just null is refused below.
  auto nulls = parseVerInfo(R"({"version":"1","size":null,"beta":null,"rescue":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->Beta);
  EXPECT_EQ(nulls->Size, 0);

  // One wrong type refuses the whole record, even when it sits inside the beta. The size must be
  // an integer that fits int64_t, so 1.5 fails, and so does 18446744073709551615, which is 2^64 -
  // 1.
  for (const char* bad : {R"({"version":1})", R"({"version":"1","size":"12"})", R"({"version":"1","size":1.5})",
                          R"({"version":"1","size":18446744073709551615})", R"({"version":"1","rescue":"yes"})",
                          R"({"version":"1","beta":"1.2"})", R"({"version":"1","beta":{"version":2}})", R"(["1"])",
                          R"({"version":"1")", "", "null"})
    EXPECT_FALSE(parseVerInfo(bad)) << bad;
  // The reader lets a missing version through as an empty string. Turning such a manifest down is
  // left to the fetch, which moves on to the next base.
  auto noVersion = parseVerInfo(R"({"notes":"x"})");
  ASSERT_TRUE(noVersion);
  EXPECT_TRUE(noVersion->Version.empty());
}

// A signing key made for the test.
struct TestKey {
  // Owned by this object: the constructor fills it and the destructor frees it, so a TestKey must
  // not be copied. It has to start as null, since keygen allocates a new key only then.
  EVP_PKEY* key = nullptr;
  TestKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  // Gives the bare 32 key bytes without any encoding around them, the same form in which
  // verifyManifestSignature takes its keys.
  std::string pub() const {
    std::string raw(32, '\0');
    // Goes in as the room available and comes back as the length written.
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return raw;
  }
  std::string sign(const std::string& msg) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument must be null for Ed25519, which does its own hashing. For the same
    // reason the message is signed in one call instead of being fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

TEST(UpdateSignature, VerifiesExactBytesWithListedKeys) {
  TestKey k, other;
  const std::string body = R"({"version":"1.12"})";
  std::string sig = k.sign(body);
  EXPECT_TRUE(verifyManifestSignature(body, sig, {k.pub()}));
  EXPECT_TRUE(verifyManifestSignature(body, sig, {other.pub(), k.pub()})) << "any listed key";
  EXPECT_FALSE(verifyManifestSignature(body, sig, {other.pub()})) << "wrong key";
  // An empty list verifies nothing at this level. fetchVerWith treats an empty list differently:
  // it skips the signature step and accepts the manifest unsigned.
  EXPECT_FALSE(verifyManifestSignature(body, sig, {})) << "no keys: nothing verifies";
  // The signature covers the body byte for byte, so a single added newline breaks it. Verification
  // therefore has to see the body as received, before any trimming or re-encoding.
  EXPECT_FALSE(verifyManifestSignature(body + "\n", sig, {k.pub()})) << "other bytes";
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(verifyManifestSignature(body, flipped, {k.pub()}));
  EXPECT_FALSE(verifyManifestSignature(body, sig.substr(0, 63), {k.pub()}));
  EXPECT_FALSE(verifyManifestSignature(body, sig, {k.pub().substr(0, 31)})) << "a short key is no key";
}

TEST(UpdateSignature, SignatureTextIsBase64OfSixtyFourBytes) {
  std::string sig(64, '\x7f');
  // Picked so that the URL-safe case below has something to replace: the bytes fb 7f 7f encode to
  // "+39/", which holds both characters that differ between the two alphabets.
  sig[0] = '\xfb';
  std::string b64 = base64Encode(sig);
  EXPECT_EQ(parseSignatureText(b64), sig);
  EXPECT_EQ(parseSignatureText("  " + b64 + "\r\n"), sig);
  // 64 bytes leave one over after the groups of three, so the text ends in "==". Cutting at the
  // first '=' gives the unpadded form.
  std::string url = replaceAll(replaceAll(b64, "+", "-"), "/", "_");
  EXPECT_EQ(parseSignatureText(url.substr(0, url.find('='))), sig) << "URL-safe, unpadded";
  // Being valid base64 is not enough, the decoded length must be exactly 64. The hex text uses
  // only base64 letters but decodes to 96 bytes, and the 2000 letters decode to 1500.
  for (const std::string& bad : {std::string(), std::string("   "), base64Encode(sig.substr(0, 63)),
                                 base64Encode(sig + "x"), std::string(hexLower(sig)), b64 + "!", b64 + b64,
                                 std::string(2000, 'A')})
    EXPECT_FALSE(parseSignatureText(bad)) << bad;
}

// Unlike the signature reader, decodeUpdateKey reports failure as an empty string. A key is 32
// bytes: 44 base64 characters with one '=' at the end, which the 43-character case drops, or 64
// hex digits.
TEST(UpdateSignature, ProfileKeysAsBase64OrHex) {
  TestKey k;
  std::string raw = k.pub();
  std::string b64 = base64Encode(raw);
  EXPECT_EQ(decodeUpdateKey(b64), raw);
  EXPECT_EQ(decodeUpdateKey(b64.substr(0, 43)), raw);
  EXPECT_EQ(decodeUpdateKey(hexLower(raw)), raw);
  EXPECT_EQ(decodeUpdateKey(" " + hexLower(raw) + " "), raw);
  // The refused texts cover 30 and 34 bytes in base64, 62 hex digits, and 64 characters of which
  // two are not hex.
  for (const std::string& bad : {std::string(), b64.substr(0, 40), hexLower(raw).substr(2), "zz" + hexLower(raw).substr(2),
                                 base64Encode(raw + "12")})
    EXPECT_EQ(decodeUpdateKey(bad), "") << bad;
  // The built-in profile lists readable keys or none.
  for (const std::string& key : deploy().updateKeys) EXPECT_EQ(key.size(), 32u);
}

// Two checks with separate messages: scheme and request count come under "unsafe", the origin
// under "untrusted". The count is of requests already made, so 4 still lets a redirect through and
// 5 does not.
TEST(UpdateRedirects, OnlyToABaseOverHttpsWhileFewerThanFiveRequests) {
  const std::vector<std::string> bases{"https://dl.example", "https://www.example:8443"};
  struct Case {
    const char* next;
    int sofar;
    const char* want;
  } cases[] = {
      {"https://dl.example/dl/linux/x.deb", 1, ""},
      {"https://www.example:8443/a?b", 4, ""},
      {"https://dl.example/a", 5, "unsafe update redirect"},
      {"https://dl.example/a", 6, "unsafe update redirect"},
      {"http://dl.example/a", 1, "unsafe update redirect"},
      {"ftp://dl.example/a", 1, "unsafe update redirect"},
      {"https://files.foreign.example/a", 1, "untrusted update redirect host"},
      {"https://www.example/a", 1, "untrusted update redirect host"},  // port is part of the origin
      {"https://dl.example:443/a", 1, "untrusted update redirect host"},
      {"https://DL.example/a", 1, "untrusted update redirect host"},   // compared as written
      {"https://dl.example.evil/a", 1, "untrusted update redirect host"},
      {"https://dl.example@evil.example/a", 1, "untrusted update redirect host"},
  };
  for (const Case& c : cases) EXPECT_EQ(updateRedirectRefusal(c.next, c.sofar, bases), c.want) << c.next << " " << c.sofar;
}

// The manifest fetch against two local stand-ins; plain HTTP is fine here, as
// no redirect is involved.
struct TwoBases {
  std::function<test::StandInReply(int base, const test::StandInRequest&)> answer;
  // Both handlers hold a pointer to this object, so it has to stay where it was built and must not
  // be copied or moved.
  test::StandIn first{[this](const test::StandInRequest& r) { return answer(0, r); }};
  test::StandIn second{[this](const test::StandInRequest& r) { return answer(1, r); }};
  std::vector<std::string> bases() const { return {first.base, second.base}; }
};

// Builds a manifest of exactly n bytes. The notes start out empty and 'n' needs no escaping, so
// each added letter adds one byte: with version "3.0" the bare text is 28 bytes, and 65,536 takes
// 65,508 letters. n must not be below the bare size, or the subtraction wraps around.
std::string manifestOfSize(size_t n, const std::string& version) {
  json m = {{"version", version}, {"notes", ""}};
  size_t bare = m.dump().size();
  m["notes"] = std::string(n - bare, 'n');
  return m.dump();
}

// Whatever makes the first base's answer unusable sends the fetch on to the second, and that is no
// error as long as one base delivers. The size limit is inclusive: 65,536 bytes pass, one more
// does not.
TEST(UpdateFetch, BasesInOrderLimitsAndVersion) {
  TwoBases w;
  const std::string good = R"({"version":"2.0","notes":"second"})";
  struct Case {
    const char* what;
    int status0;
    std::string body0;
    std::string wantBase;  // "first", "second" or "" for none
  } cases[] = {
      {"404 on the first", 404, good, "second"},
      {"exactly 65,536 bytes", 200, manifestOfSize(65536, "3.0"), "first"},
      {"65,537 bytes", 200, manifestOfSize(65537, "3.0"), "second"},
      {"empty version", 200, R"({"version":""})", "second"},
      {"no version", 200, R"({"notes":"x"})", "second"},
      {"malformed", 200, R"({"version":"3.)", "second"},
      {"good", 200, R"({"version":"3.0"})", "first"},
  };
  for (const Case& c : cases) {
    w.answer = [&](int base, const test::StandInRequest& r) {
      EXPECT_EQ(r.path, "/dl/linux/version.json");
      // In the 404 case the body is a perfectly good manifest, so only the status can be the
      // ground for passing it over.
      if (base == 0) return test::StandInReply{c.status0, c.body0, {}};
      return test::StandInReply{200, good, {}};
    };
    fetchedVer f = fetchVerWith(w.bases(), "/dl/linux/version.json", {});
    ASSERT_TRUE(f.err.empty()) << c.what;
    // Compares the base and not the version, since in the 404 case both bases send the same body.
    EXPECT_EQ(f.base, c.wantBase == "first" ? w.first.base : w.second.base) << c.what;
  }
  // A server that answers 503 and one that cannot be reached at all end in the same message.
  w.answer = [](int, const test::StandInRequest&) { return test::StandInReply{503, "", {}}; };
  fetchedVer none = fetchVerWith(w.bases(), "/dl/linux/version.json", {});
  EXPECT_EQ(none.err, "нет связи");
  EXPECT_EQ(fetchVerWith({test::deadBase(), test::deadBase()}, "/v.json", {}).err, "нет связи");
}

TEST(UpdateFetch, SignedManifestNeedsItsSignatureFromTheSameBase) {
  TestKey k, other;
  TwoBases w;
  // The versions differ so that the version taken shows which base won.
  const std::string m0 = R"({"version":"3.0"})", m1 = R"({"version":"2.0"})";
  struct Case {
    const char* what;
    std::string sig0;  // "" answers 404
    std::vector<std::string> keys;
    std::string want;  // version taken, "" for none
  } cases[] = {
      {"good signature", base64Encode(k.sign(m0)) + "\n", {k.pub()}, "3.0"},
      {"no keys listed: unsigned is fine", "", {}, "3.0"},
      {"missing signature", "", {k.pub()}, "2.0"},
      {"wrong signature", base64Encode(k.sign(m1)), {k.pub()}, "2.0"},
      {"signed by another key", base64Encode(other.sign(m0)), {k.pub()}, "2.0"},
      {"garbage", "not a signature", {k.pub()}, "2.0"},
  };
  auto sigAsked = [&] {
    size_t n = 0;
    for (const auto& r : w.first.requests()) n += endsWith(r.path, ".sig");
    return n;
  };
  for (const Case& c : cases) {
    size_t asked = sigAsked();
    w.answer = [&](int base, const test::StandInRequest& r) {
      bool sig = endsWith(r.path, ".sig");
      if (base == 0) {
        if (!sig) return test::StandInReply{200, m0, {}};
        return c.sig0.empty() ? test::StandInReply{404, "", {}} : test::StandInReply{200, c.sig0, {}};
      }
      // The second base signs its own manifest, so falling back to it works with keys listed too.
      // In the "wrong signature" case the first base sends this same signature, which is genuine
      // but belongs to other bytes.
      return test::StandInReply{200, sig ? base64Encode(k.sign(m1)) : m1, {}};
    };
    fetchedVer f = fetchVerWith(w.bases(), "/m.json", c.keys);
    EXPECT_EQ(f.ver.Version, c.want) << c.what;
    // With no keys the signature is not even asked for. With keys it is asked for once, and a 404
    // is not tried again at the same base.
    EXPECT_EQ(sigAsked() - asked, c.keys.empty() ? 0u : 1u) << c.what;
  }
  // The signature is asked of the base that served the manifest.
  for (const auto& r : w.first.requests()) {
    if (endsWith(r.path, ".sig")) {
      EXPECT_EQ(r.path, "/m.json.sig");
    }
  }
}

TEST(UpdateDownload, InstallerPathAndManifestCheck) {
  struct PathCase {
    const char* url;
    std::string want;
  } paths[] = {
      {"https://files.foreign.example/dl/x.deb?y=1#z", "/dl/x.deb"},
      {"", deploy().updatePackagePath},
      {"https://download.example", deploy().updatePackagePath},
      {"https://download.example?x=/a", deploy().updatePackagePath},
      {"/dl/other.deb?x", "/dl/other.deb"},
      {"not a url", deploy().updatePackagePath},
  };
  for (const PathCase& c : paths) {
    verInfo r;
    r.URL = c.url;
    EXPECT_EQ(installerPath(r), c.want) << c.url;
  }
  // The shortest valid hash text: 64 hex digits, in either letter case. Sizes are valid from 1 up
  // to and including 2^30 bytes.
  const std::string h(64, 'a');
  struct Case {
    int64_t size;
    std::string sha;
    bool ok;
  } cases[] = {{1, h, true},
               {int64_t(1) << 30, "ABCDEF" + h.substr(6), true},
               {0, h, false},
               {(int64_t(1) << 30) + 1, h, false},
               {-5, h, false},
               {10, h.substr(1), false},
               {10, h + "a", false},
               {10, "g" + h.substr(1), false}};
  for (const Case& c : cases)
    EXPECT_EQ(validateInstallerManifest(c.size, c.sha), c.ok ? "" : "missing or invalid installer size/sha256")
        << c.size << " " << c.sha;
}

// A transfer that gives this head and these pieces, as the copy sees it.
installerTransfer fakeTransfer(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::vector<std::string> pieces, std::string err = "", size_t* piecesTaken = nullptr) {
  // Captures by value, so the transfer can sit in a table after the arguments are gone. Only the
  // piecesTaken counter is shared, and it must outlive the call.
  return [=](const std::function<bool(const HttpResponse&)>& onHead,
             const std::function<bool(std::string_view)>& onBody) -> std::string {
    HttpResponse h;
    h.status = status;
    h.headers = headers;
    // A refusal by either callback returns an empty error, because the reason is known to the copy
    // and not to the transfer. The copy has to report its own error in that case.
    if (!onHead(h)) return "";
    for (const std::string& p : pieces) {
      // Counted before the piece is handed over, so a piece that is then refused is included.
      if (piecesTaken) ++*piecesTaken;
      if (!onBody(p)) return "";
    }
    return err;
  };
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The order shows in the written column. A bad manifest, status or declared length stops the copy
// before anything is written, while size and hash are judged after the bytes have gone out. The
// writer's output therefore counts for nothing until the error comes back empty. A short body also
// has the wrong hash, but the size is what gets reported.
TEST(UpdateDownload, VerifiedCopyChecksInOrder) {
  const std::string data = "package bytes, 30 of them....";
  const int64_t size = static_cast<int64_t>(data.size());
  const std::string sha = sha256Hex(data);
  const std::string len = std::to_string(size);
  struct Case {
    const char* what;
    installerTransfer t;
    std::string sha;
    std::string err;
    std::string written;
  } cases[] = {
      {"right", fakeTransfer(200, {{"content-length", len}}, {data.substr(0, 7), data.substr(7)}), sha, "", data},
      {"upper-case hash", fakeTransfer(200, {}, {data}), upper(sha), "", data},
      {"no Content-Length", fakeTransfer(200, {}, {data}), sha, "", data},
      {"status", fakeTransfer(503, {{"content-length", len}}, {data}), sha, "installer HTTP status 503", ""},
      {"declared length", fakeTransfer(200, {{"content-length", std::to_string(size + 1)}}, {data}), sha,
       "installer Content-Length mismatch", ""},
      {"declared nonsense", fakeTransfer(200, {{"content-length", "12x"}}, {data}), sha,
       "installer Content-Length mismatch", ""},
      {"short", fakeTransfer(200, {}, {data.substr(1)}), sha, "installer size mismatch", data.substr(1)},
      {"one byte long", fakeTransfer(200, {}, {data + "X"}), sha, "installer size mismatch", data + "X"},
      {"hash", fakeTransfer(200, {}, {"X" + data.substr(1)}), sha, "installer SHA-256 mismatch", "X" + data.substr(1)},
      {"cut by the network", fakeTransfer(200, {}, {data.substr(0, 5)}, "Transferred a partial file"), sha,
       "Transferred a partial file", data.substr(0, 5)},
      {"invalid manifest", fakeTransfer(200, {}, {data}), "abc", "missing or invalid installer size/sha256", ""},
  };
  for (Case& c : cases) {
    std::string written;
    std::vector<int64_t> progress;
    copyResult r = copyVerifiedInstaller(
        [&](std::string_view p) {
          written.append(p);
          return Error();
        },
        c.t, size, c.sha, [&](int64_t done, int64_t total) {
          EXPECT_EQ(total, size);
          progress.push_back(done);
        });
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(r.bytes, static_cast<int64_t>(written.size())) << c.what;
    // A copy refused at the head may report no progress at all. If it did report, the last figure
    // must agree with the bytes written.
    if (!progress.empty()) {
      EXPECT_EQ(progress.back(), r.bytes) << c.what;
    }
  }
}

TEST(UpdateDownload, ReadsAtMostOneByteMoreThanTheSizeAndStopsOnWriteErrors) {
  const std::string data(10, 'd');
  size_t taken = 0;
  std::string written;
  copyResult r = copyVerifiedInstaller(
      [&](std::string_view p) {
        written.append(p);
        return Error();
      },
      fakeTransfer(200, {}, {std::string(8, 'd'), std::string(8, 'd'), std::string(8, 'd')}, "", &taken), 10,
      sha256Hex(data), nullptr);
  EXPECT_EQ(r.err, "installer size mismatch");
  // 8 bytes of the first piece and 3 of the second: size + 1 in all. The one extra byte is enough
  // to tell a body that is too long from one that is just right, without storing the rest.
  EXPECT_EQ(written.size(), 11u);
  EXPECT_EQ(taken, 2u) << "the body is not read on past size + 1";

  taken = 0;
  // A failed write ends the copy at once. Its own text becomes the error, and the 2 bytes of the
  // failed piece are not counted.
  r = copyVerifiedInstaller([](std::string_view) { return Error("write: No space left on device"); },
                            fakeTransfer(200, {}, {"ab", "cd"}, "", &taken), 4, sha256Hex("abcd"), nullptr);
  EXPECT_EQ(r.err, "write: No space left on device");
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(taken, 1u);
}

TEST(UpdateDownload, DownloadFromStandInsLeavesOnlyTheTarget) {
  test::TempAppDir app;
  const std::string data = "the package " + std::string(5000, 'p');
  verInfo rec;
  rec.Version = "9.9";
  rec.Size = static_cast<int64_t>(data.size());
  rec.SHA256 = sha256Hex(data);
  rec.URL = "https://files.foreign.example/pkg/o.deb";
  TwoBases w;
  int firstStatus = 503;
  w.answer = [&](int base, const test::StandInRequest& r) {
    EXPECT_EQ(r.path, "/pkg/o.deb");
    if (base == 0) return test::StandInReply{firstStatus, firstStatus == 200 ? data + "x" : "", {}};
    return test::StandInReply{200, data, {}};
  };
  std::string folder;
  ASSERT_EQ(makeUpdateFolder(app.dir, folder), "");
  EXPECT_TRUE(startsWith(baseName(folder), "update-"));
  std::string target = joinPath(folder, "o.deb");
  downloadResult d = downloadInstallerFrom(w.bases(), target, w.first.base, nullptr, rec);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, rec.Size);
  // One entry for each base tried, in order, with an empty string for the one that succeeded.
  EXPECT_EQ(d.errors, (std::vector<std::string>{"installer HTTP status 503", ""}));
  EXPECT_EQ(readFile(target), data);
  // The folder holds nothing but the target, so whatever the failed first attempt used has been
  // cleared away.
  EXPECT_EQ(listDir(folder), std::vector<std::string>{"o.deb"});

  // Every base wrong: nothing at the target, no temporary file left.
  removeFile(target);
  firstStatus = 200;
  w.answer = [&](int, const test::StandInRequest&) { return test::StandInReply{200, data + "x", {}}; };
  // The third argument names a base that is not in the list. There are still just two errors, one
  // for each listed base, so the foreign one was not asked.
  d = downloadInstallerFrom(w.bases(), target, "https://not.a.base", nullptr, rec);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.errors, (std::vector<std::string>{"installer Content-Length mismatch", "installer Content-Length mismatch"}));
  EXPECT_TRUE(listDir(folder).empty());

  // A manifest without a usable hash asks nothing of anyone.
  size_t before = w.first.count() + w.second.count();
  rec.SHA256 = "abc";
  d = downloadInstallerFrom(w.bases(), target, w.first.base, nullptr, rec);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(w.first.count() + w.second.count(), before);
}

TEST(UpdateDownload, BodyOfSeveralMegabytesArrivesWholeOrNotAtAll) {
  // Larger than the pieces the body is handed over in, and not a multiple of them.
  test::TempAppDir app;
  std::string data(3 * (1 << 20) + 12345, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with pieces whose size is
  // a power of two. A piece lost, doubled or swapped would change the content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  verInfo rec;
  rec.Version = "9.9";
  rec.Size = static_cast<int64_t>(data.size());
  rec.SHA256 = sha256Hex(data);
  rec.URL = "/pkg/o.deb";
  TwoBases w;
  std::string firstBody = data;
  // The length stays right, so status and size checks pass and only the hash can catch it, after
  // the whole body has arrived. The second base must then start over with a clean file.
  firstBody[data.size() - 1] ^= 1;  // one bit wrong at the very end
  w.answer = [&](int base, const test::StandInRequest&) {
    return test::StandInReply{200, base == 0 ? firstBody : data, {}};
  };
  std::string folder;
  ASSERT_EQ(makeUpdateFolder(app.dir, folder), "");
  std::string target = joinPath(folder, "o.deb");
  std::vector<int64_t> seen;
  downloadResult d = downloadInstallerFrom(w.bases(), target, w.first.base,
                                           [&](int64_t done, int64_t) { seen.push_back(done); }, rec);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.errors, (std::vector<std::string>{"installer SHA-256 mismatch", ""}));
  EXPECT_EQ(readFile(target), data);
  EXPECT_EQ(listDir(folder), std::vector<std::string>{"o.deb"});
  ASSERT_FALSE(seen.empty());
  // Progress ends at the full size and not at twice that, although two whole bodies were received.
  EXPECT_EQ(seen.back(), rec.Size);
}

// A folder goes only if it is a real directory, has something after "update-" in its name, and
// holds no directory of its own. The kept entries each break one of these rules.
TEST(UpdateFolders, EarlierAttemptsGoAndNothingElse) {
  test::TempAppDir app;
  // A failed ASSERT leaves only this lambda and not the test, which would carry on with the
  // directory missing.
  auto mk = [&](const std::string& rel) { ASSERT_EQ(makeDirs(app.path(rel), 0700), ""); };
  mk("update-a1B2c3");
  writeFileWhole(app.path("update-a1B2c3/orbelline_amd64.deb"), "pkg", 0600);
  writeFileWhole(app.path("update-a1B2c3/ob-update-x.deb"), "part", 0600);
  mk("update-empty1");
  mk("update-nested");
  mk("update-nested/inner");
  mk("updates");
  mk("update-");
  mk("keep-update-1");
  mk("outside");
  writeFileWhole(app.path("outside/precious"), "p", 0600);
  // Following this link would empty a directory that merely shares the name pattern, so the link
  // itself and the file behind it must both survive.
  ASSERT_EQ(::symlink(app.path("outside").c_str(), app.path("update-link").c_str()), 0);
  writeFileWhole(app.path("update-file"), "f", 0600);

  EXPECT_EQ(removeOldUpdateFolders(app.dir), 2);
  EXPECT_FALSE(fileExistsNoLinks(app.path("update-a1B2c3")));
  EXPECT_FALSE(fileExistsNoLinks(app.path("update-empty1")));
  for (const char* kept : {"update-nested/inner", "updates", "update-", "keep-update-1", "outside/precious",
                           "update-link", "update-file"})
    EXPECT_TRUE(fileExistsNoLinks(app.path(kept))) << kept;
}

TEST(UpdateCoreVersions, FirstLineTrimmedAndCutAndOnlyAnsweringCores) {
  EXPECT_EQ(coreVersionLine("  Xray 1.8.4 (Xray, Penetrates Everything.)  \nA unified platform\n"),
            "Xray 1.8.4 (Xray, Penetrates Everything.)");
  EXPECT_EQ(coreVersionLine(std::string(100, 'v') + "\nx"), std::string(80, 'v'));
  // An empty first line gives an empty result; the search does not go on to the second line.
  EXPECT_EQ(coreVersionLine("\nsecond"), "");

  std::vector<std::string> pushed;
  // The sink is shared by the whole program and this one refers to a local vector, so it has to be
  // taken out again before the test ends.
  setPushSink([&](const std::string& s) { pushed.push_back(s); });
  {
    test::FakeRunner runner([](const std::vector<std::string>& argv) {
      EXPECT_EQ(argv.size(), 2u);
      EXPECT_EQ(argv[1], "version");
      if (argv[0] == "/c/xray") return RunResult{0, "Xray 1.8.4\nmore", ""};
      // Prints a plausible version but ends with -1, and is treated as no answer. The core below
      // exits with 1 and its line still counts, so it is not a matter of any non-zero code.
      if (argv[0] == "/c/sing-box") return RunResult{-1, "sing-box version 1.9", "timeout"};
      return RunResult{1, "hysteria v2.5.0 \n", ""};
    });
    initCoreVersions({{"xray", "/c/xray"}, {"sing-box", "/c/sing-box"}, {"hysteria", "/c/hysteria"}});
    EXPECT_EQ(runner.count(), 3u);
  }
  // One push for all the cores together, not one for each.
  ASSERT_EQ(pushed.size(), 1u);
  // The core that did not answer stays in the message with an empty string, and "sing-box" is sent
  // under the key "singbox".
  EXPECT_EQ(pushed[0], std::string("obVersions(") + R"({"app":")" + kAppVersion +
                           R"(","hysteria":"hysteria v2.5.0","singbox":"","xray":"Xray 1.8.4"}))");
  {
    test::FakeRunner silent([](const std::vector<std::string>&) { return RunResult{-1, "", "timeout"}; });
    initCoreVersions({{"xray", "/c/xray"}});
  }
  EXPECT_EQ(pushed.size(), 1u) << "nothing answered: nothing pushed";
  setPushSink(nullptr);
}

}  // namespace
}  // namespace orb
