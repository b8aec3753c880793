// Reading whole files with a size limit, across the sizes where the reader
// changes its buffer: below, at and past one page, and past the limit.
#include "host/proc_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kavro::host {
namespace {

TEST(ReadProcFile, SizesAroundThePageAndTheLimit) {
  char dir[] = "/tmp/kavro-procfile.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  struct Case {
    size_t size;
    size_t limit;
  } cases[] = {
      {0, 100},        {1, 100},         {100, 100},       {101, 100},
      {4095, 1 << 20}, {4096, 1 << 20},  {4097, 1 << 20},  {20000, 1 << 20},
      {4096, 4095},    {4096, 4096},     {5000, 4096},     {300000, 1 << 20},
      {300000, 70000}, {8192, 8191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << content;
    }
    auto got = readProcFile(path, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->truncated, c.size > c.limit);
    EXPECT_EQ(got->text, content.substr(0, c.limit));
  }
  auto missing = readProcFile(std::string(dir) + "/none", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + std::string(dir) + "/none: ", 0), 0u)
      << missing.error().message();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(ReadProcFile, RealProcFiles) {
  for (const char* p : {"/proc/self/stat", "/proc/self/status", "/proc/uptime", "/proc/stat"}) {
    SCOPED_TRACE(p);
    auto got = readProcFile(p, 16 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->truncated);
    EXPECT_FALSE(got->text.empty());
    EXPECT_EQ(got->text.back(), '\n');
  }
}

}  // namespace
}  // namespace kavro::host
