#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "os/fs.h"
#include "testutil.h"

namespace orb {
namespace {

TEST(WriteWhole, ReplacesAtomicallyAndLeavesNoTemporaryFiles) {
  std::string dir = test::makeTempDir();
  std::string f = dir + "/value.txt";
  ASSERT_EQ(writeFileWhole(f, "old-old-old", 0644), "");
  // A reader racing the writer sees the old or the new value, never a mix.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto v = readFile(f);
      if (!v || (*v != "old-old-old" && *v != "NEW")) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(writeFileWhole(f, i % 2 ? "old-old-old" : "NEW", 0644, false), "");
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"value.txt"});
  EXPECT_EQ(fileMode(f).value_or(0), 0644u);
}

TEST(WriteWhole, FailureLeavesTargetAndNothingElse) {
  std::string dir = test::makeTempDir();
  EXPECT_NE(writeFileWhole(dir + "/missing/x.txt", "v", 0644), "");
  // Renaming over a directory fails; the directory and its content survive.
  ASSERT_EQ(makeDirs(dir + "/target", 0755), "");
  EXPECT_NE(writeFileWhole(dir + "/target", "v", 0644), "");
  EXPECT_TRUE(isDirectory(dir + "/target"));
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"target"});
}

// Files the client does not own: whatever sits at the path, a read or an
// append ends at once and only a regular file within the limit is read.
TEST(OthersFiles, ReadersRefuseWhatIsNotAPlainFile) {
  std::string dir = test::makeTempDir();
  std::string plain = joinPath(dir, "plain"), fifo = joinPath(dir, "fifo"), huge = joinPath(dir, "huge");
  std::string link = joinPath(dir, "link"), sub = joinPath(dir, "sub"), subLink = joinPath(dir, "via");
  ASSERT_EQ(writeFileWhole(plain, "0123456789", 0644), "");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 GiB that take no disk: refused by its size, not read through.
  int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
  ::close(fd);
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  ASSERT_EQ(makeDirs(sub, 0755), "");
  ASSERT_EQ(writeFileWhole(joinPath(sub, "f"), "in sub", 0644), "");
  ASSERT_EQ(::symlink(sub.c_str(), subLink.c_str()), 0);

  test::Deadline guard(std::chrono::seconds(20), "a reader on a FIFO or a huge file");
  struct Case {
    const char* name;
    std::function<LimitedRead()> read;
    std::optional<std::string> want;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{
           {"within the limit", [&] { return readFileLimited(plain, 10, false); }, "0123456789", false},
           {"one byte over", [&] { return readFileLimited(plain, 9, false); }, std::nullopt, false},
           {"a FIFO", [&] { return readFileLimited(fifo, 1 << 20, true); }, std::nullopt, false},
           {"2 GiB sparse", [&] { return readFileLimited(huge, 4 << 20, true); }, std::nullopt, false},
           {"a link, followed", [&] { return readFileLimited(link, 1 << 20, true); }, "0123456789", false},
           {"a link, refused", [&] { return readFileLimited(link, 1 << 20, false); }, std::nullopt, false},
           {"missing", [&] { return readFileLimited(joinPath(dir, "none"), 10, true); }, std::nullopt, true},
           {"no links: plain", [&] { return readFileNoLinks(joinPath(sub, "f"), 100); }, "in sub", false},
           {"no links: a linked folder", [&] { return readFileNoLinks(joinPath(subLink, "f"), 100); }, std::nullopt, false},
           {"no links: a linked file", [&] { return readFileNoLinks(link, 100); }, std::nullopt, false},
           {"no links: a FIFO", [&] { return readFileNoLinks(fifo, 100); }, std::nullopt, false},
           {"no links: climbing", [&] { return readFileNoLinks(sub + "/../plain", 100); }, std::nullopt, false},
       }) {
    LimitedRead r = c.read();
    EXPECT_EQ(r.content, c.want) << c.name;
    EXPECT_EQ(r.missing, c.missing) << c.name;
    EXPECT_EQ(r.err.empty(), c.want.has_value()) << c.name << ": " << r.err;
  }

  // Appending: not through a linked folder, not to a FIFO (with or without a
  // reader), not to a file with a second name.
  std::string hard = joinPath(dir, "hard");
  ASSERT_EQ(::link(plain.c_str(), hard.c_str()), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& p : {joinPath(subLink, "new"), fifo, hard, link}) EXPECT_NE(appendFileNoLinks(p, "x\n", 0644), "") << p;
  ::close(reader);
  EXPECT_NE(appendFileNoLinks(fifo, "x\n", 0644), "");
  EXPECT_EQ(readFile(plain).value_or(""), "0123456789");
  EXPECT_FALSE(fileExists(joinPath(sub, "new")));
  EXPECT_EQ(appendFileNoLinks(joinPath(sub, "new"), "a\n", 0640), "");
  EXPECT_EQ(appendFileNoLinks(joinPath(sub, "new"), "b\n", 0640), "");
  EXPECT_EQ(readFile(joinPath(sub, "new")).value_or(""), "a\nb\n");
  EXPECT_TRUE(isDirectoryNoLinks(sub));
  EXPECT_FALSE(isDirectoryNoLinks(subLink));
  EXPECT_FALSE(fileExistsNoLinks(joinPath(subLink, "f")));
}

TEST(OthersFiles, SharedEditRefusesAFifoAtOnce) {
  std::string dir = test::makeTempDir();
  std::string fifo = joinPath(dir, "hosts");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::Deadline guard(std::chrono::seconds(20), "the shared edit on a FIFO");
  bool edited = false;
  FileEditResult r = editSharedFile(fifo, 1 << 20, [&](const std::string& c) -> std::optional<std::string> {
    edited = true;
    return c + "x";
  });
  EXPECT_EQ(r.stage, EditStage::open);
  EXPECT_FALSE(edited);
  EXPECT_FALSE(r.changed);
}

}  // namespace
}  // namespace orb
