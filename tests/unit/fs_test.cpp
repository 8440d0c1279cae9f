#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orb
