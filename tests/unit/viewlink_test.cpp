// The link between the window process and its view process: frames survive
// any split of the byte stream, and a broken stream is refused, not guessed at.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "os/linux/viewlink.h"

namespace orb {
namespace {

TEST(ViewLink, FramesSurviveEverySplitOfTheStream) {
  std::string stream = linkFrame('P', std::string("{}\0<html>", 9)) + linkFrame('Q') +
                       linkFrame('J', std::string(70000, 'x'));
  for (size_t step : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
    std::string buf;
    std::vector<LinkFrame> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      buf.append(stream, at, step);
      ASSERT_TRUE(linkTakeFrames(buf, got));
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0].kind, 'P');
    EXPECT_EQ(got[0].body, std::string("{}\0<html>", 9));
    EXPECT_EQ(got[1].kind, 'Q');
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[2].body.size(), 70000u);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(ViewLink, BrokenStreamsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty frame", std::string("\0\0\0\0", 4)},
      {"over the limit", std::string("\x01\x00\x00\x08", 4) + "J"},
      {"good frame then garbage", linkFrame('L') + std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : cases) {
    std::string buf = c.bytes;
    std::vector<LinkFrame> got;
    EXPECT_FALSE(linkTakeFrames(buf, got)) << c.name;
  }
}

TEST(ViewLink, SendWaitsForAReaderAndReceiveSeesTheEnd) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Larger than any socket buffer: the sender must wait while the other side reads.
  std::string big = linkFrame('P', std::string(8u << 20, 'p'));
  std::thread writer([&] {
    EXPECT_TRUE(linkSend(pair[0], big));
    ::close(pair[0]);
  });
  std::string buf;
  std::vector<LinkFrame> got;
  bool open = true;
  while (open) {
    open = linkReceive(pair[1], buf);
    ASSERT_TRUE(linkTakeFrames(buf, got));
    if (open) usleep(1000);
  }
  writer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.size(), 8u << 20);
  // The peer is gone: sending fails instead of raising SIGPIPE.
  EXPECT_FALSE(linkSend(pair[1], linkFrame('J', "x")));
  ::close(pair[1]);
}

}  // namespace
}  // namespace orb
