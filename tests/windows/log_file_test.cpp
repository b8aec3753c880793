// The rotating log file on Windows: renames while rotating, CR LF line ends,
// and UTF-8 paths.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include "core/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/win32_util.h"

namespace kavro::log {
namespace {

using platform::win::narrow;
using platform::win::widen;

std::string readFile(const std::string& path) {
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsLogFile, RotatesWithCrLfLinesUnderAUtf8Path) {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  std::string dir = narrow(base) + "kavro-log-\xc3\xa4-" + std::to_string(GetCurrentProcessId());
  std::string path = dir + "\\sub\\agent.log";  // missing folders are created
  {
    auto f = RotatingFile::open(path, 12, 2);
    ASSERT_TRUE(f) << f.error().message();
    // 6 bytes a line with CR LF: two lines fill a file; the fifth rotates twice.
    for (const char* l : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) EXPECT_TRUE((*f)->write(l));
  }
  EXPECT_EQ(readFile(path), "eeee\r\n");
  EXPECT_EQ(readFile(path + ".1"), "cccc\r\ndddd\r\n");
  EXPECT_EQ(readFile(path + ".2"), "aaaa\r\nbbbb\r\n");
  EXPECT_FALSE(exists(path + ".3"));
  for (const char* suffix : {"", ".1", ".2"}) DeleteFileW(widen(path + suffix).c_str());
  RemoveDirectoryW(widen(dir + "\\sub").c_str());
  RemoveDirectoryW(widen(dir).c_str());
}

TEST(WindowsLogFile, AFolderIsNoFile) {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  auto f = RotatingFile::open(narrow(base));
  ASSERT_FALSE(f);
  EXPECT_FALSE(f.error().message().empty());
}

}  // namespace
}  // namespace kavro::log
