/*
 * Tests the Discord presence code from the bottom up: framing JSON messages, judging replies,
 * splitting a server name and choosing texts for a phase, building the payloads, and finding and
 * opening the local socket. Encoder and decoder are first checked against hand-built bytes and
 * then against each other, so a mistake shared by both would still show. The last test is the one
 * that touches the system, with real Unix sockets in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "data/deploy.h"
#include "os/fs.h"
#include "os/localsocket.h"
#include "system/discord.h"
#include "testutil.h"

namespace orb {
namespace {

// Builds the eight header bytes without using dcEncodeFrame, lowest byte first: header(1, 258)
// gives 01 00 00 00 02 01 00 00. The length is whatever the caller claims, so a test can announce
// more bytes than follow.
std::string header(uint32_t op, uint32_t len) {
  std::string h;
  for (uint32_t v : {op, len})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return h;
}

TEST(Discord, FramesAreLittleEndianOpcodeLengthThenPayload) {
  struct Case {
    uint32_t op;
    std::string payload;
    std::string bytes;
  };
  // The literals contain NUL bytes, so each needs its explicit length; otherwise the string would
  // end at the first zero. The last opcode has four different bytes, which would expose a swapped
  // order, and "é" has length 2 because bytes are counted, not characters.
  for (const Case& c : std::vector<Case>{
           {0, "{}", std::string("\0\0\0\0\2\0\0\0{}", 10)},
           {1, "", std::string("\1\0\0\0\0\0\0\0", 8)},
           {2, std::string(0x0102, 'x'), std::string("\2\0\0\0\2\1\0\0", 8) + std::string(0x0102, 'x')},
           {0x01020304, "é", std::string("\4\3\2\1\2\0\0\0", 8) + "é"},
       }) {
    EXPECT_EQ(dcEncodeFrame(c.op, c.payload), c.bytes) << c.op;
  }
}

TEST(Discord, DecodingAFrameFromThePeer) {
  struct Case {
    const char* name;
    std::string bytes;
    DcFrameStatus status;
    // Filled in as soon as all eight header bytes are there, even if the frame is then rejected;
    // with seven bytes it stays 0.
    uint32_t op;
    // Bytes to drop from the buffer: 0 while the frame is incomplete or too long, otherwise 8 plus
    // the payload length. Bad JSON of length 5 gives 13, so a broken payload is still skipped and
    // the next header is found where it should be.
    size_t used;
    const char* body;  // dumped, when ok
  };
  // Two quotes around kDcMaxPayload - 2 letters make a valid JSON string of exactly the largest
  // accepted size; one byte more is the tooLong case.
  std::string big = "\"" + std::string(kDcMaxPayload - 2, 'a') + "\"";
  for (const Case& c : std::vector<Case>{
           {"nothing", "", DcFrameStatus::shortRead, 0, 0, nullptr},
           {"seven header bytes", header(1, 2).substr(0, 7), DcFrameStatus::shortRead, 0, 0, nullptr},
           {"payload cut short", header(1, 5) + "{}", DcFrameStatus::shortRead, 1, 0, nullptr},
           {"length just over the bound", header(1, kDcMaxPayload + 1), DcFrameStatus::tooLong, 1, 0, nullptr},
           {"absurd length", header(1, 0xFFFFFFFF) + "{}", DcFrameStatus::tooLong, 1, 0, nullptr},
           {"empty payload", header(3, 0) + "rest", DcFrameStatus::empty, 3, 8, nullptr},
           {"bad JSON", header(1, 5) + "{\"a\":", DcFrameStatus::badJson, 1, 13, nullptr},
           {"JSON followed by junk", header(1, 4) + "{} x", DcFrameStatus::badJson, 1, 12, nullptr},
           {"not UTF-8", header(1, 3) + "\"\xff\"", DcFrameStatus::badJson, 1, 11, nullptr},
           {"a frame, the next one's bytes left", header(1, 11) + "{\"evt\":\"X\"}" + header(1, 2), DcFrameStatus::ok, 1,
            19, "{\"evt\":\"X\"}"},
           {"largest payload", header(1, kDcMaxPayload) + big, DcFrameStatus::ok, 1, 8 + kDcMaxPayload, nullptr},
       }) {
    DcFrame f = dcDecodeFrame(c.bytes);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.op, c.op) << c.name;
    EXPECT_EQ(f.used, c.used) << c.name;
    if (c.body) {
      EXPECT_EQ(f.body.dump(), c.body) << c.name;
    }
    // A frame that is not ok has to leave the body null, so no half-parsed data can be mistaken
    // for a reply.
    if (c.status != DcFrameStatus::ok) {
      EXPECT_TRUE(f.body.is_null()) << c.name;
    }
  }
  // What we send reads back the same.
  std::string payload = dcSetActivityPayload(nullptr, 42, 7);
  // Comparing the dump with the original text works because the payload is compact and has sorted
  // keys, the form dump() gives for a default nlohmann object.
  DcFrame back = dcDecodeFrame(dcEncodeFrame(kDcOpFrame, payload));
  EXPECT_EQ(back.status, DcFrameStatus::ok);
  EXPECT_EQ(back.body.dump(), payload);
}

TEST(Discord, OnlyAnErrorEventCountsAsRefusal) {
  // A refusal needs an object whose evt is exactly the string ERROR. Lower case, an array holding
  // the word and a top-level array do not count. The last text lacks its closing brace, so it
  // decodes to a null body and is no refusal either.
  for (const auto& [bytes, refused] : std::vector<std::pair<std::string, bool>>{
           {R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"bad image"},"evt":"ERROR","nonce":"1"})", true},
           {R"({"cmd":"SET_ACTIVITY","data":{"state":"x"},"evt":null,"nonce":"1"})", false},
           // The word inside a text is no error event.
           {R"({"cmd":"SET_ACTIVITY","data":{"state":"\"ERROR\""},"evt":null})", false},
           {R"({"evt":"error"})", false},
           {R"({"evt":["ERROR"]})", false},
           {R"(["ERROR"])", false},
           {R"({"evt":"ERROR")", false},
       }) {
    EXPECT_EQ(dcReplyIsError(dcDecodeFrame(dcEncodeFrame(kDcOpFrame, bytes))), refused) << bytes;
  }
}

TEST(Discord, ServerNameSplitsAtTheSpacedDash) {
  struct Case {
    const char* in;
    const char* name;
    const char* place;
  };
  // The first dash with a space on both sides splits, so "A — B — C" gives "A" and "B — C"; a
  // hyphen or a dash with one space leaves the whole text as the name. Outer blanks do not count
  // as those spaces: "Россия — " trims to "Россия —", which has nothing left to split at.
  for (const Case& c : std::vector<Case>{
           {"Германия — Франкфурт", "Германия", "Франкфурт"},
           {"  Швеция   —   Стокгольм \t", "Швеция", "Стокгольм"},
           {"A — B — C", "A", "B — C"},
           {"Нидерланды", "Нидерланды", ""},
           {"Польша-Варшава", "Польша-Варшава", ""},
           {"Литва —Вильнюс", "Литва —Вильнюс", ""},
           // The dash must have something before it.
           {" — Москва", "— Москва", ""},
           {"Россия — ", "Россия —", ""},
           {"", "", ""},
       }) {
    auto [name, place] = dcSplitName(c.in);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(place, c.place) << c.in;
  }
}

TEST(Discord, TextsForEachPhase) {
  struct Case {
    const char* phase;
    const char* server;
    const char* details;
    const char* state;
  };
  // The server name matters only while connecting, where just the part before the dash is shown,
  // and when connected, where both parts are joined by a middle dot. A blank name falls back to a
  // fixed text, and an unknown phase reads like idle.
  for (const Case& c : std::vector<Case>{
           {"auto", "Германия — Франкфурт", "Подбирает лучший сервер…", "Автоподбор"},
           {"connecting", "Германия — Франкфурт", "Подключается…", "Германия"},
           {"connecting", "", "Подключается…", "Устанавливает защиту"},
           {"connected", "Германия — Франкфурт", "🔒 Защищён", "Германия · Франкфурт"},
           {"connected", "Нидерланды", "🔒 Защищён", "Нидерланды"},
           {"connected", "  ", "🔒 Защищён", "Подключено"},
           {"idle", "Германия — Франкфурт", "Не подключён", "Готов к защите"},
           {"anything", "", "Не подключён", "Готов к защите"},
       }) {
    auto [details, state] = dcTexts(c.phase, c.server);
    EXPECT_EQ(details, c.details) << c.phase << " " << c.server;
    EXPECT_EQ(state, c.state) << c.phase << " " << c.server;
  }
}

TEST(Discord, PayloadsHaveSortedKeys) {
  const Deploy& d = deploy();
  EXPECT_EQ(dcHandshakePayload("123"), R"({"client_id":"123","v":1})");
  // Both fragments take their addresses from the deploy data, so the expected text follows it. The
  // comma at the end of assets is there because buttons comes next in key order.
  std::string button = R"("buttons":[{"label":"Скачать Orbelline","url":")" + d.downloadLink + R"("}])";
  std::string assets = R"("assets":{"large_image":")" + d.discordIconUrl + R"(","large_text":"Orbelline VPN"},)";
  struct Case {
    const char* name;
    DcActivity a;
    std::string activity;
  };
  // A start time of 0 or below leaves out timestamps, and a false image flag leaves out assets,
  // while the button is in all three. The byte ff is not valid UTF-8 and has to come out as the
  // replacement character; nlohmann's dump throws on it by default.
  for (const Case& c : std::vector<Case>{
           {"connected with images", {"🔒 Защищён", "Германия", 1700000000, true},
            "{" + assets + button + R"(,"details":"🔒 Защищён","state":"Германия","timestamps":{"start":1700000000}})"},
           {"idle without images", {"Не подключён", "Готов к защите", 0, false},
            "{" + button + R"(,"details":"Не подключён","state":"Готов к защите"})"},
           {"broken UTF-8 in a name", {"d", "\xff", -5, false}, "{" + button + R"(,"details":"d","state":"�"})"},
       }) {
    // The nonce is the largest unsigned 64-bit value. It is sent as a string, so it cannot be
    // rounded or turn negative on the way.
    EXPECT_EQ(dcSetActivityPayload(&c.a, 4242, 18446744073709551615ULL),
              R"({"args":{"activity":)" + c.activity + R"(,"pid":4242},"cmd":"SET_ACTIVITY","nonce":"18446744073709551615"})")
        << c.name;
  }
  // A missing activity is written as an explicit null; the key itself is not left out.
  EXPECT_EQ(dcSetActivityPayload(nullptr, 1, 3), R"({"args":{"activity":null,"pid":1},"cmd":"SET_ACTIVITY","nonce":"3"})");
}

TEST(Discord, SocketCandidatesRuntimeFolderFirst) {
  auto paths = dcSocketPaths("/run/user/1000", "/var/tmp");
  // Ten socket numbers in three folders make 30: the runtime folder, then the given temporary
  // folder, then /tmp, which is why index 29 is the last one in /tmp.
  ASSERT_EQ(paths.size(), 30u);
  EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(paths[9], "/run/user/1000/discord-ipc-9");
  EXPECT_EQ(paths[10], "/var/tmp/discord-ipc-0");
  EXPECT_EQ(paths[29], "/tmp/discord-ipc-9");
  // No runtime folder, and the temporary folder is /tmp: each folder once.
  paths = dcSocketPaths("", "/tmp");
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[0], "/tmp/discord-ipc-0");
}

// Returns a listening Unix socket, or -1 after closing the descriptor. Since the address is zeroed
// and at most size - 1 bytes are copied, sun_path stays terminated even if a long path is cut.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Discord, OnlyOurOwnSocketIsOpened) {
  std::string dir = test::makeTempDir();
  std::string sock = joinPath(dir, "discord-ipc-0");
  int l = listenAt(sock);
  ASSERT_GE(l, 0);
  ASSERT_TRUE(writeFileWhole(joinPath(dir, "plain"), "x", 0600).empty());
  ASSERT_EQ(::symlink(sock.c_str(), joinPath(dir, "link").c_str()), 0);
  // Closing the listener does not unlink its file, so the path still exists as a socket but a
  // connection to it is refused.
  int dead = listenAt(joinPath(dir, "dead"));
  ::close(dead);
  struct Case {
    std::string path;
    bool opens;
  };
  // The last path has 201 characters, more than sun_path holds, and must be refused instead of
  // being cut to some other name.
  for (const Case& c : std::vector<Case>{
           {sock, true},
           {joinPath(dir, "plain"), false},
           {joinPath(dir, "link"), false},  // a link is not followed
           {joinPath(dir, "missing"), false},
           {joinPath(dir, "dead"), false},  // nobody listens
           {"/" + std::string(200, 'a'), false},
       }) {
    SocketOpen o = localSocketConnect(c.path);
    EXPECT_EQ(o.sock != kNoSocket, c.opens) << c.path << ": " << o.err;
    // The error text and the socket go together: an opened socket comes with an empty text, a
    // failure with a reason.
    EXPECT_EQ(o.err.empty(), c.opens) << c.path;
    if (o.sock != kNoSocket) socketClose(o.sock);
  }
  ::close(l);
}

}  // namespace
}  // namespace orb
