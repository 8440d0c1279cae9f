#include "coreconfig/rudata.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "data/resources.h"
#include "util/textutil.h"

namespace orb {
namespace {

constexpr char kChecksum[] = "embedded RU routing data checksum mismatch";
constexpr char kCount[] = "embedded RU routing data count mismatch";

// The cast matters: toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the digest from the text itself, so the digest check passes and the later checks can be
// reached.
Error checkWithRightDigest(const std::string& text, size_t count,
                           std::vector<std::string>* out = nullptr) {
  return checkRUCIDRs(text, sha256Hex(text), count, out);
}

// The third line ends in CRLF, and the carriage return must not stay in the entry. Full-length
// prefixes, /32 and /128, are allowed.
TEST(CheckRUCIDRs, AcceptsCanonicalPrefixesInTheirOrder) {
  const std::string text = "5.8.0.0/16\n203.0.113.7/32\n2a00:1fa0::/29\r\n2001:db8::1/128\n";
  std::vector<std::string> out;
  EXPECT_EQ(checkWithRightDigest(text, 4, &out), "");
  EXPECT_EQ(out, (std::vector<std::string>{"5.8.0.0/16", "203.0.113.7/32", "2a00:1fa0::/29",
                                           "2001:db8::1/128"}));
}

TEST(CheckRUCIDRs, DigestMismatchWinsOverEverythingElse) {
  const std::string text = "5.8.0.0/16\n";
  EXPECT_EQ(checkRUCIDRs(text, sha256Hex("5.8.0.0/17\n"), 1, nullptr), kChecksum);
  EXPECT_EQ(checkRUCIDRs(text, "", 1, nullptr), kChecksum);
  // Uppercase hex is a different record, not the same digest.
  EXPECT_EQ(checkRUCIDRs(text, upper(sha256Hex(text)), 1, nullptr), kChecksum);
  // Digest, count and entry are all wrong here; the digest is the one reported.
  EXPECT_EQ(checkRUCIDRs("garbage\n", sha256Hex("5.8.0.0/16\n"), 7, nullptr), kChecksum);
}

TEST(CheckRUCIDRs, CountMismatch) {
  const std::string text = "5.8.0.0/16\n5.9.0.0/16\n";
  EXPECT_EQ(checkWithRightDigest(text, 1), kCount);
  EXPECT_EQ(checkWithRightDigest(text, 3), kCount);
  EXPECT_EQ(checkWithRightDigest("", 1), kCount);
  // Entries are counted after splitting, so blank lines do not count.
  EXPECT_EQ(checkWithRightDigest("\n\n5.8.0.0/16\n\n", 1), "");
}

// Every bad entry follows a good one, and the count of 2 is right, so the form check is what
// fails. The error quotes the entry as written.
TEST(CheckRUCIDRs, RejectsBadEntries) {
  const char* bad[] = {
      "10.0.0.1/8",        // host bits set
      "0.0.0.0/0",         // zero length
      "::/0",              // zero length
      "2001:db8::1/64",    // host bits set
      "garbage",           // no prefix at all
      "10.0.0.0",          // address without length
      "10.0.0.0/",         // empty length
      "/8",                // empty address
      "10.0.0.0/33",       // longer than the address
      "2001:db8::/129",    // longer than the address
      "10.0.0.0/08",       // leading zero in the length
      "10.0.0.0/+8",       // sign in the length
      "010.0.0.0/8",       // leading zero in the address
      "10.0.0/8",          // short address
      "256.0.0.0/8",       // octet out of range
      "10.0.0.0/8/8",      // two lengths
      "fe80::%eth0/64",    // zone
      "2001:db8:::/48",    // malformed IPv6
      "10.0.0.0/4294967304",  // length overflowing 32 bits
  };
  for (const char* entry : bad) {
    SCOPED_TRACE(entry);
    const std::string text = std::string("5.8.0.0/16\n") + entry + "\n";
    std::vector<std::string> out{"untouched"};
    EXPECT_EQ(checkWithRightDigest(text, 2, &out), std::string("invalid embedded RU CIDR: ") + entry);
    // The output is filled on full success alone. The good first entry must not leak into it.
    EXPECT_EQ(out, std::vector<std::string>{"untouched"});
  }
}

TEST(CheckRUCIDRs, ReportsTheFirstBadEntry) {
  EXPECT_EQ(checkWithRightDigest("5.8.0.0/16\n1.2.3.4/8\n0.0.0.0/0\n", 3),
            "invalid embedded RU CIDR: 1.2.3.4/8");
}

// The address bytes are in network order, so comparing the arrays from the left gives numeric
// order within one family. IPv4 fills the first 4 bytes and the rest stay zero.
struct Parsed {
  bool v6;
  std::array<unsigned char, 16> addr{};
  int len;
};

// A colon marks IPv6. inet_pton does the strict parsing, and a failure is reported with the prefix
// itself.
Parsed parsePrefix(const std::string& s) {
  Parsed p{};
  size_t slash = s.find('/');
  std::string a = s.substr(0, slash);
  p.v6 = a.find(':') != std::string::npos;
  EXPECT_EQ(inet_pton(p.v6 ? AF_INET6 : AF_INET, a.c_str(), p.addr.data()), 1) << s;
  p.len = std::stoi(s.substr(slash + 1));
  return p;
}

// The list may change family once, from IPv4 to IPv6. Within a family the start addresses must
// rise strictly, which rules out duplicates as well.
TEST(BuiltInRUCIDRs, PassesTheCheckWithIPv4FirstAndAscending) {
  std::vector<std::string> list = mustLoadRUCIDRs();
  // Fatal, so list[0] can be read below.
  ASSERT_GT(list.size(), 1000u);
  bool seenV6 = false;
  Parsed prev = parsePrefix(list[0]);
  EXPECT_FALSE(prev.v6);
  for (size_t i = 1; i < list.size(); ++i) {
    Parsed cur = parsePrefix(list[i]);
    // At the change of family there is nothing to compare: the bytes of an IPv4 and an IPv6
    // address have no common order.
    if (cur.v6 && !prev.v6) {
      seenV6 = true;
    } else {
      ASSERT_EQ(cur.v6, prev.v6) << "IPv4 after IPv6 at " << list[i];
      // Merged ranges never overlap, so the start addresses alone order them.
      ASSERT_LT(prev.addr, cur.addr) << list[i - 1] << " then " << list[i];
    }
    prev = cur;
  }
  EXPECT_TRUE(seenV6);
}

// The JSON is a bare element list without brackets. Prefixes contain no commas, so n entries give
// n - 1 of them.
TEST(BuiltInRUCIDRs, JsonListMatchesTheVerifiedList) {
  std::vector<std::string> list = mustLoadRUCIDRs();
  const std::string& json = ruCIDRsJSON();
  EXPECT_EQ(json.rfind("\"" + list.front() + "\",", 0), 0u);
  EXPECT_TRUE(endsWith(json, ",\"" + list.back() + "\""));
  EXPECT_EQ(size_t(std::count(json.begin(), json.end(), ',')), list.size() - 1);
}

TEST(RobloxFamily, ThirteenNamesInOrder) {
  EXPECT_EQ(robloxFamily(),
            (std::vector<std::string>{
                "RobloxPlayerBeta.exe", "RobloxPlayerLauncher.exe", "RobloxPlayerInstaller.exe",
                "RobloxPlayer.exe", "RobloxStudioBeta.exe", "RobloxStudioLauncherBeta.exe",
                "RobloxStudioInstaller.exe", "RobloxStudio.exe", "Roblox.exe", "Bloxstrap.exe",
                "Fishstrap.exe", "Voidstrap.exe", "RobloxCrashHandler.exe"}));
}

// Wants lower-case labels with a dot between them: a.ru passes, while localhost, .ru, a..ru and
// A.ru do not. An upper-case entry is refused so that the duplicate check can compare plain text.
bool isHostName(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find('.') == std::string::npos)
    return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return s.find("..") == std::string::npos;
}

TEST(DomainLists, AreCleanDistinctHostNames) {
  // The size bounds are loose: they let the lists be edited but catch one that was cut short or
  // filled twice.
  struct Case {
    const char* name;
    const std::vector<std::string>& list;
    size_t min, max;
  } cases[] = {{"ruDomains", ruDomains(), 150, 260}, {"tiktokDomains", tiktokDomains(), 20, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(c.list.size(), c.min);
    EXPECT_LE(c.list.size(), c.max);
    std::set<std::string> seen;
    for (const std::string& d : c.list) {
      EXPECT_TRUE(isHostName(d)) << d;
      // insert returns false in second when the name was already there.
      EXPECT_TRUE(seen.insert(d).second) << "duplicate " << d;
    }
  }
}

TEST(DomainLists, TikTokAndItsEditorAreNeverBypassed) {
  const auto& tt = tiktokDomains();
  EXPECT_NE(std::find(tt.begin(), tt.end(), "tiktok.com"), tt.end());
  EXPECT_NE(std::find(tt.begin(), tt.end(), "capcut.com"), tt.end());
  // A Russian suffix covering a TikTok name would send it direct.
  for (const std::string& t : tt)
    for (const std::string& r : ruDomains())
      EXPECT_FALSE(t == r || endsWith(t, "." + r)) << t << " under " << r;
}

}  // namespace
}  // namespace orb
