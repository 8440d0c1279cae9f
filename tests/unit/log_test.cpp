/*
 * Checks the log from the formatting of a message to its delivery. A line passed to logln gets a
 * time stamp and goes to a memory buffer, to a file and to the page's hook, while autoSend ships
 * the buffer through a replaceable sender. The buffer is cut in the middle when it grows too
 * large; the file keeps everything. The log state is global, so the fixture resets it around each
 * test. The remaining tests cover the pure helpers that filter, shorten and cap text, mainly the
 * output of a core.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "os/fs.h"
#include "testutil.h"
#include "util/format.h"
#include "util/textutil.h"

namespace orb {
namespace {

TEST(Format, VerbsUsedByTheLog) {
  struct Case {
    std::string got, want;
  };
  // Halves round to the even neighbour, so 12.5 gives 12 and 13.5 gives 14. Zero padding counts
  // the sign in the width: -3 in %05d is -0003. A missing, mistyped or extra argument leaves a
  // mark in the text instead of failing, so a wrong call still logs something.
  std::vector<Case> cases = {
      {format("%s=%d", "a", 42), "a=42"},
      {format("%v|%v|%v|%v", "x", -7, true, 2.5), "x|-7|true|2.5"},
      {format("%q", "say \"hi\"\n\\"), "\"say \\\"hi\\\"\\n\\\\\""},
      {format("%q", "Привет"), "\"Привет\""},
      {format("%t %t", true, false), "true false"},
      {format("%.0f мс", 12.5), "12 мс"},
      {format("%.0f", 13.5), "14"},
      {format("100%%"), "100%"},
      {format("%5d|%-4s|%05d", 42, "ab", -3), "   42|ab  |-0003"},
      {format("%x", 255), "ff"},
      {format("%d"), "%!d(MISSING)"},
      {format("%d", "str"), "%!d(string=str)"},
      {format("a", 1), "a%!(EXTRA int=1)"},
      {format("%v", static_cast<unsigned long long>(18446744073709551615ULL)), "18446744073709551615"},
      {format("%v", 0.1 + 0.2), "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The hooks set by the tests capture local variables that are gone when TearDown runs, so they are
// removed before anything else can log.
class LogTest : public ::testing::Test {
 protected:
  test::TempAppDir app;
  void SetUp() override { resetLogForTest(); }
  void TearDown() override {
    setLogPushHook(nullptr);
    setLogSender(nullptr);
    resetLogForTest();
  }
};

TEST_F(LogTest, LineReachesMemoryFileAndPage) {
  std::vector<std::string> pushed;
  setLogPushHook([&](const std::string& line) { pushed.push_back(line); });
  logln("VPN: %s \"</script>\" %d", "x\\y", 5);
  std::string mem = logBufferSnapshot();
  // The 9 is the eight-character time HH:MM:SS and a space; the 1 is the closing line feed.
  ASSERT_EQ(mem.size(), 9 + std::string("VPN: x\\y \"</script>\" 5").size() + 1);
  EXPECT_EQ(mem.substr(2, 1), ":");
  EXPECT_EQ(mem.substr(5, 1), ":");
  EXPECT_EQ(mem.substr(8), " VPN: x\\y \"</script>\" 5\n");
  auto file = readFile(app.path("Orbelline.log"));
  ASSERT_TRUE(file);
  // The three targets differ only in the line end: CR LF in the file, LF in memory, none for the
  // page.
  EXPECT_EQ(*file, mem.substr(0, mem.size() - 1) + "\r\n");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0] + "\n", mem);
  EXPECT_EQ(fileMode(app.path("Orbelline.log")).value_or(0), 0644u);
}

// A text from outside (a service note, a core's words) cannot forge a line.
TEST_F(LogTest, LineBreaksInAMessageAreEscaped) {
  std::vector<std::string> pushed;
  setLogPushHook([&](const std::string& line) { pushed.push_back(line); });
  logln("Выбрана подписка: %s", "Pro\n12:00:00 VPN ON (tun) forged\r\nend");
  // The breaks become the visible characters \n and \r, so the forged time stamp stays in the
  // middle of a genuine line.
  const std::string want = " Выбрана подписка: Pro\\n12:00:00 VPN ON (tun) forged\\r\\nend";
  std::string mem = logBufferSnapshot();
  EXPECT_EQ(mem.substr(8), want + "\n");
  EXPECT_EQ(readFile(app.path("Orbelline.log")).value_or("").substr(8), want + "\r\n");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].substr(8), want);
}

TEST(CoreFailureLines, OnlyFailuresWithSecretsAndLinksMasked) {
  const std::string key = "0b5b2a4e-8f6c-4f7e-9a43-0123456789ab";
  const std::string user = "0123456789abcdef", pass = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string output, want;
  };
  // Lines at warning level or above are kept, as are "Failed to start" and "panic:" lines without
  // a level. Info lines are dropped; they name the hosts the user visits. In a share link the
  // scheme stays as written and the rest becomes ***, while https addresses are left alone. The
  // result has no colour codes, no CR and no final line break.
  const Case cases[] = {
      {"xray's start failure and levels",
       "Xray 25.1.30 started\n2025/01/01 12:00:00 [Info] proxy: accepted tcp:discord.com:443\n"
       "2025/01/01 [Warning] core: deprecated\nFailed to start: main: invalid UUID " + key + "\n",
       "2025/01/01 [Warning] core: deprecated\nFailed to start: main: invalid UUID ***"},
      {"sing-box's upper-case levels, colours dropped",
       "+0000 2025-01-01 INFO [1 0ms] outbound/vless[proxy]: outbound connection to youtube.com:443\n"
       "\x1b[31mERROR\x1b[0m [2 5ms] connection: open connection: EOF\nFATAL[0000] start service: bad\n",
       "ERROR [2 5ms] connection: open connection: EOF\nFATAL[0000] start service: bad"},
      {"hysteria's tab-separated levels and logfmt",
       "2025-01-01T00:00:00Z\tINFO\tclient mode\t{\"addr\": \"example.org:443\"}\r\n"
       "2025-01-01T00:00:00Z\tWARN\tslow\r\nFATAL\tfailed to load client config\r\nts=1 level=error msg=x\n",
       "2025-01-01T00:00:00Z\tWARN\tslow\nFATAL\tfailed to load client config\nts=1 level=error msg=x"},
      {"a level word inside another word is none",
       "INFO WARNINGS.example.net and ERRORS-host.org\nINFO terror.org\n", ""},
      {"share links of every kind, the key and the credentials",
       "ERROR bad link vless://" + key + "@1.2.3.4:443?sni=x#DE and VMESS://eyJ2IjoyfQ== "
       "\"trojan://pw@h:1\" ss://YWVzOnB3@h:8388 hysteria2://k@h:443/ hy2://k@h\n"
       "panic: socks user " + user + " pass " + pass + "\n",
       "ERROR bad link vless://*** and VMESS://*** \"trojan://***\" ss://*** hysteria2://*** hy2://***\n"
       "panic: socks user *** pass ***"},
      {"other addresses stay", "ERROR dial https://cdn.example.com/x failed\n",
       "ERROR dial https://cdn.example.com/x failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreFailureLines(c.output, {key, user, pass, ""}), c.want);
  }
}

TEST_F(LogTest, BufferIsTrimmedButFileKeepsEverything) {
  for (int i = 0; i < 4000; ++i) logln("line %d %s", i, std::string(90, 'x'));
  std::string mem = logBufferSnapshot();
  // The extra 200 bytes are slack over the limit, as the marker line also takes room.
  EXPECT_LE(mem.size(), kLogLimit + 200);
  EXPECT_NE(mem.find(" line 0 "), std::string::npos);
  EXPECT_NE(mem.find(" line 5 "), std::string::npos);
  EXPECT_EQ(mem.find(" line 6 "), std::string::npos);
  EXPECT_NE(mem.find("… часть журнала пропущена (полный журнал — в файле Orbelline.log) …\n"), std::string::npos);
  EXPECT_NE(mem.rfind(" line 3999 "), std::string::npos);
  EXPECT_EQ(mem.back(), '\n');
  auto file = readFile(app.path("Orbelline.log"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(" line 6 "), std::string::npos);
  EXPECT_NE(file->find(" line 3999 "), std::string::npos);
}

TEST(TrimLogBuffer, HeadMarkerTail) {
  std::string buf;
  for (int i = 0; i < 100; ++i) buf += "line-" + std::to_string(i) + std::string(50, '.') + "\n";
  // Below the minimum limit or above the size: unchanged.
  EXPECT_EQ(trimLogBuffer(buf, 2047), buf);
  EXPECT_EQ(trimLogBuffer(buf, buf.size()), buf);
  std::string t = trimLogBuffer(buf, 4096);
  // Head: at most limit/8 = 512 bytes, so only the lines that end within it.
  EXPECT_TRUE(t.rfind("line-0", 0) == 0);
  size_t marker = t.find("… часть журнала пропущена");
  ASSERT_NE(marker, std::string::npos);
  std::string headPart = t.substr(0, marker);
  EXPECT_LE(headPart.size(), 512u);
  EXPECT_EQ(std::count(headPart.begin(), headPart.end(), '\n'), 6);  // eight would fit
  // Tail starts at a line start and ends with the last line.
  std::string tailPart = t.substr(t.find('\n', marker) + 1);
  EXPECT_TRUE(tailPart.rfind("line-", 0) == 0);
  EXPECT_LE(tailPart.size(), 2048u);
  // Lines from 10 on are 58 bytes. The tail holds 35 of them, 2030 bytes, and one more would pass
  // 2048, half of the limit.
  EXPECT_TRUE(tailPart.size() + 57 > 2048);
  EXPECT_EQ(tailPart.substr(tailPart.size() - 57), buf.substr(buf.size() - 57));
  // One giant line: the newest 2048 bytes survive instead of nothing.
  std::string one = std::string(10000, 'z') + "END\n";
  std::string cut = trimLogBuffer(one, 4096);
  // 2044 letters and the four bytes of "END\n" make 2048. The head is empty because no line ends
  // within its 512 bytes.
  EXPECT_TRUE(endsWith(cut, std::string(2044, 'z') + "END\n"));
  EXPECT_TRUE(startsWith(cut, "… часть журнала пропущена"));
}

TEST_F(LogTest, ShippingSendsOnlyChangesAndAgainAfterATrim) {
  std::vector<std::pair<std::string, size_t>> sent;
  setLogSender([&](const std::string& base, const std::string& body) { sent.emplace_back(base, body.size()); });
  autoSend();  // empty log: nothing
  EXPECT_TRUE(sent.empty());
  logln("one");
  autoSend();
  ASSERT_EQ(sent.size(), 2u);  // both bases
  EXPECT_NE(sent[0].first, sent[1].first);
  autoSend();
  EXPECT_EQ(sent.size(), 2u);  // unchanged: nothing more
  // Change is judged by length, so a trim has to reset the shipped length; a buffer cut back to an
  // equal size would otherwise look already sent.
  EXPECT_EQ(logSentLength(), logBufferSnapshot().size());
  // A trim resets the shipped length, so the next shipment goes out.
  for (int i = 0; i < 5000; ++i) logln("%s", std::string(100, 'y'));
  EXPECT_LT(logSentLength(), logBufferSnapshot().size());
  autoSend();
  EXPECT_EQ(sent.size(), 4u);
}

TEST(TailHead, CutBytesAndTurnLineEndsIntoSpaces) {
  EXPECT_EQ(tail("a\r\nb", 10), "a  b");
  EXPECT_EQ(head("a\r\nb", 10), "a  b");
  // The cut comes before the trimming: the last 7 raw bytes are "world" and two spaces. Trimming
  // first would give "o world".
  EXPECT_EQ(tail("  hello world  ", 7), "world");
  EXPECT_EQ(head("  hello world  ", 7), "hello");
  EXPECT_EQ(tail("x\n\ny", 3), "y");
  EXPECT_EQ(head("abc", 0), "");
  // A cut may split a multi-byte character; that is accepted.
  EXPECT_EQ(tail("ж", 1).size(), 1u);
}

TEST(CapBuf, KeepsHeadAndTailWithMarker) {
  capBuf small;
  std::string twenty(20000, 'a');
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<char>('a' + i % 26);
  // 20000 bytes are more than the 16384-byte head but fit into head and tail together, so nothing
  // is lost and no marker appears.
  EXPECT_EQ(small.Write(twenty), twenty.size());
  EXPECT_EQ(small.String(), twenty);

  capBuf big;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    char num[8];
    std::snprintf(num, sizeof num, "%04d", i);
    // Each chunk is 4 + 95 + 1 = 100 bytes and carries its number, so a shifted or repeated piece
    // would show in the comparison.
    std::string chunk = num + std::string(95, static_cast<char>('a' + i % 26)) + "\n";
    all += chunk;
    big.Write(chunk);
  }
  ASSERT_EQ(all.size(), 100000u);
  EXPECT_EQ(big.total, 100000);
  EXPECT_EQ(big.String(), all.substr(0, 16384) + "\n…[середина журнала ядра не сохранена]…\n" + all.substr(100000 - 16384));
  // The tail may hold up to twice the 16384 bytes that String returns, but it must not grow with
  // the output.
  EXPECT_LE(big.tail.size(), 32768u);

  // One write larger than the head and the tail window.
  capBuf one;
  std::string huge(70000, 'q');
  // Index 16384 is the first byte after the head. The returned tail begins at 70000 - 16384 =
  // 53616, so the 'S' falls into the dropped middle.
  huge[16384] = 'S';
  huge.back() = 'E';
  one.Write(huge);
  std::string s = one.String();
  EXPECT_EQ(s.substr(0, 16384), huge.substr(0, 16384));
  EXPECT_EQ(s.back(), 'E');
  EXPECT_EQ(s.size(), 16384 + std::string("\n…[середина журнала ядра не сохранена]…\n").size() + 16384);

  one.Reset();
  EXPECT_EQ(one.String(), "");
  EXPECT_EQ(one.total, 0);
}

}  // namespace
}  // namespace orb
