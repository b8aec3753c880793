// The rotating log file on real files: lines land whole, rotation happens
// at the size keeping the given number of old files, and open errors carry
// the system's reason.
#include "core/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "support/subprocess.h"

namespace kavro::log {
namespace {

namespace fs = std::filesystem;
using kavro::testing::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFile, LinesLandWholeAndAppendToAnExistingFile) {
  TempDir dir;
  std::string path = dir.path() + "/sub/dir/agent.log";  // missing folders are created
  {
    auto f = RotatingFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE((*f)->write("first"));
  }
  auto f = RotatingFile::open(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->write("second"));
  EXPECT_EQ(readAll(path), "first\nsecond\n");
}

TEST(LogFile, RotatesAtTheSizeKeepingThreeOldFiles) {
  // The real limits: 10 MiB, three old files. 1000-byte lines, enough for
  // four rotations, so the oldest has been dropped once.
  TempDir dir;
  std::string path = dir.path() + "/agent.log";
  auto f = RotatingFile::open(path);
  ASSERT_TRUE(f);
  const std::string line(999, 'x');  // 1000 bytes with the line break
  const uint64_t perFile = kRotateBytes / 1000;
  const uint64_t total = perFile * 4 + 10;
  for (uint64_t i = 0; i < total; ++i) {
    std::string l = line;
    std::string n = std::to_string(i);
    l.replace(0, n.size(), n);
    ASSERT_TRUE((*f)->write(l));
  }
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
    EXPECT_LE(fs::file_size(path + suffix), kRotateBytes) << suffix;
  }
  EXPECT_FALSE(fs::exists(path + ".4"));
  EXPECT_EQ(fs::file_size(path), 10u * 1000);
  EXPECT_EQ(fs::file_size(path + ".1"), perFile * 1000);
  // Order: .3 holds the oldest kept lines, the current file the newest.
  EXPECT_TRUE(readAll(path + ".3").starts_with(std::to_string(perFile) + "x"));
  EXPECT_TRUE(readAll(path).starts_with(std::to_string(perFile * 4) + "x"));
}

TEST(LogFile, SmallLimitsAndALineLongerThanTheLimit) {
  TempDir dir;
  std::string path = dir.path() + "/a.log";
  auto f = RotatingFile::open(path, 10, 2);
  ASSERT_TRUE(f);
  for (const char* l : {"aaaa", "bbbb", "cccccccccccccccc", "dddd", "eeee"}) (*f)->write(l);
  EXPECT_EQ(readAll(path), "dddd\neeee\n");
  EXPECT_EQ(readAll(path + ".1"), "cccccccccccccccc\n");  // a long line still lands whole
  EXPECT_EQ(readAll(path + ".2"), "aaaa\nbbbb\n");        // exactly the limit still fits
  EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST(LogFile, OpenErrorsGiveTheReason) {
  TempDir dir;
  std::string file = dir.file("plain", "x");
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.path(), "Is a directory"},
      {file + "/a.log", "Not a directory"},
      {"", "empty path"},
  };
  for (const auto& c : cases) {
    auto f = RotatingFile::open(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_NE(f.error().message().find(c.reason), std::string::npos)
        << c.path << ": " << f.error().message();
  }
}

TEST(LogFile, TheLoggerWritesItsLinesThere) {
  TempDir dir;
  std::string path = dir.path() + "/agent.log";
  ASSERT_TRUE(toFile(path));
  line("hello from the test");
  std::string text = readAll(path);
  EXPECT_TRUE(text.ends_with(" kavro-metrics: hello from the test\n")) << text;
  EXPECT_EQ(text.size(), prefix().size() + std::string("hello from the test\n").size());
}

}  // namespace
}  // namespace kavro::log
