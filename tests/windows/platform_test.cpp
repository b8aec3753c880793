// Host name, console events, child processes and owner-only files on Windows.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>
// clang-format on
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "platform/child_process.h"
#include "platform/console_events.h"
#include "platform/hostname.h"
#include "platform/owner_acl.h"
#include "platform/owner_file.h"
#include "platform/signals.h"
#include "platform/win32_util.h"

namespace kavro::platform {
namespace {

using win::narrow;
using win::widen;

std::string exeDir() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return narrow(buf.substr(0, buf.find_last_of(L'\\') + 1));
}

std::string helperPath() { return exeDir() + KAVRO_CHILD_HELPER; }

// A fresh directory under the temp directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path_ = narrow(base) + "kavro-win-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64());
    CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  ~TempDir() {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(widen(path_ + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW(widen(path_ + "\\" + narrow(fd.cFileName)).c_str());
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(widen(path_).c_str());
  }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WindowsHostName, ReportsTheDnsHostName) {
  auto name = dnsHostName();
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(WindowsConsoleEvents, InterruptAndTerminateEventsCancelTheWatchedContext) {
  struct Case {
    unsigned long event;
    bool taken;
  };
  const Case cases[] = {{win::kCtrlC, true},
                        {win::kCtrlBreak, true},
                        {win::kCtrlClose, true},
                        {win::kCtrlLogoff, true},
                        {win::kCtrlShutdown, true},
                        {3, false},
                        {4, false}};
  for (const Case& c : cases) {
    auto ctx = Context::withCancel(Context::background());
    SignalWatch watch(ctx);
    EXPECT_EQ(win::deliverConsoleEvent(c.event), c.taken) << c.event;
    EXPECT_EQ(ctx->done(), c.taken) << c.event;
    // A second request inside the window changes nothing.
    EXPECT_EQ(win::deliverConsoleEvent(c.event), c.taken) << c.event;
  }
}

TEST(WindowsConsoleEvents, OutsideTheWindowTheDefaultHandlingApplies) {
  auto before = Context::withCancel(Context::background());
  EXPECT_FALSE(win::deliverConsoleEvent(win::kCtrlC));

  auto ctx = Context::withCancel(Context::background());
  {
    SignalWatch watch(ctx);
    watch.release();
    EXPECT_FALSE(win::deliverConsoleEvent(win::kCtrlC));
  }
  EXPECT_FALSE(ctx->done());

  // Two watches: both see the request; releasing one leaves the other.
  auto a = Context::withCancel(Context::background());
  auto b = Context::withCancel(Context::background());
  SignalWatch wa(a);
  { SignalWatch wb(b); }
  EXPECT_TRUE(win::deliverConsoleEvent(win::kCtrlBreak));
  EXPECT_TRUE(a->done());
  EXPECT_FALSE(b->done());
}

TEST(WindowsChild, ArgumentsStdinAndStdoutReachTheChild) {
  TempDir dir;
  const std::string report = dir.file("report.bin");
  const std::string outFile = dir.file("stdout.txt");
  const std::vector<std::string> tricky = {
      "--config", "C:\\data dir\\vector.yaml", "", "say \"hi\"", "trailing\\", "a\\\\\"b", "ü €"};
  std::vector<std::string> args = {"report", report};
  args.insert(args.end(), tricky.begin(), tricky.end());

  // The child inherits our stdout: point it at a file for the test's span.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE out = CreateFileW(widen(outFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  auto child = ChildProcess::start(helperPath(), args);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);

  auto status = (*child)->waitFor(std::chrono::seconds(30));
  CloseHandle(out);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "exit status 3");

  std::string want;
  for (const std::string& a : tricky) want += a + '\0';
  want += "stdin:eof";
  EXPECT_EQ(readFile(report), want);
  EXPECT_EQ(readFile(outFile), "child stdout\n");
}

// The agent's settings stay behind, matched without regard to case as
// Windows matches variable names; everything else is inherited.
TEST(WindowsChild, TheAgentsOwnVariablesStayBehind) {
  TempDir dir;
  const std::string report = dir.file("env.txt");
  const std::vector<std::pair<std::wstring, bool>> vars = {
      {L"KAVRO_PASSWORD", false}, {L"Kavro_Logging_Api_Key", false},
      {L"kavro_lower", false},    {L"KAVROX", true},
      {L"NOT_KAVRO_X", true},
  };
  for (const auto& [name, kept] : vars) {
    ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), L"s3cret"));
  }
  auto child = ChildProcess::start(helperPath(), {"env", report});
  for (const auto& [name, kept] : vars) SetEnvironmentVariableW(name.c_str(), nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = (*child)->waitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  std::set<std::string> names;
  std::istringstream in(readFile(report));
  for (std::string line; std::getline(in, line);) names.insert(line);
  for (const auto& [name, kept] : vars) {
    const std::string n(name.begin(), name.end());
    EXPECT_EQ(names.count(n), kept ? 1u : 0u) << n;
  }
  EXPECT_EQ(names.count("PATH") + names.count("Path"), 1u) << "the rest is inherited";
}

// The console flags of another process's parameters block; bit 0 is set for
// a process created with CREATE_NEW_PROCESS_GROUP (Ctrl+C ignored in it).
std::optional<unsigned long> consoleFlags(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG len = 0;
  std::optional<unsigned long> out;
  uint64_t params = 0;
  unsigned long flags = 0;
  SIZE_T got = 0;
  if (NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, &len) >= 0 &&
      ReadProcessMemory(h, reinterpret_cast<char*>(pbi.PebBaseAddress) + 0x20, &params,
                        sizeof params, &got) &&
      ReadProcessMemory(h, reinterpret_cast<void*>(params + 0x18), &flags, sizeof flags, &got)) {
    out = flags;
  }
  CloseHandle(h);
  return out;
}

TEST(WindowsChild, StartedInANewProcessGroup) {
  auto child = ChildProcess::start(helperPath(), {"sleep", "60000"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto flags = consoleFlags((*child)->pid());
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags & 1, 1u);
  // This test process was started without the flag: the bit tells them apart.
  EXPECT_EQ(consoleFlags(static_cast<int>(GetCurrentProcessId())).value_or(1) & 1, 0u);
  ASSERT_TRUE((*child)->kill().has_value());
  ASSERT_TRUE((*child)->waitFor(std::chrono::seconds(30)).has_value());
}

TEST(WindowsChild, InterruptFailsAndKillEndsTheChild) {
  auto child = ChildProcess::start(helperPath(), {"sleep", "60000"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto& c = **child;

  auto intr = c.interrupt();
  ASSERT_FALSE(intr.has_value());
  EXPECT_EQ(intr.error().code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(intr.error().message(), win::systemMessage(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(c.waitFor(std::chrono::milliseconds(200)).has_value());

  // Two waiters see the same outcome.
  std::optional<ExitStatus> other;
  std::thread waiter([&] { other = c.waitFor(std::chrono::seconds(30)); });
  ASSERT_TRUE(c.kill().has_value());
  auto status = c.waitFor(std::chrono::seconds(30));
  waiter.join();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(other->code, 1);
  EXPECT_EQ(c.wait().code, 1);  // an ended child answers at once
  EXPECT_FALSE(c.interrupt().has_value());
}

TEST(WindowsChild, BareNamesAreLookedUpOnPathOnly) {
  std::wstring saved(32768, L'\0');
  saved.resize(GetEnvironmentVariableW(L"PATH", saved.data(), static_cast<DWORD>(saved.size())));
  SetCurrentDirectoryW(widen(exeDir()).c_str());  // the helper lies in the current directory

  SetEnvironmentVariableW(L"PATH", widen(exeDir()).c_str());
  for (const char* name : {KAVRO_CHILD_HELPER, "win_child_helper"}) {
    auto child = ChildProcess::start(name, {"sleep", "0"});
    ASSERT_TRUE(child.has_value()) << name << ": " << child.error().message();
    auto status = (*child)->waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
  }

  SetEnvironmentVariableW(L"PATH", L"C:\\windows\\system32");
  auto hidden = ChildProcess::start(KAVRO_CHILD_HELPER, {"sleep", "0"});
  SetEnvironmentVariableW(L"PATH", saved.c_str());
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hidden.error().message(), std::string("exec: \"") + KAVRO_CHILD_HELPER +
                                          "\": executable file not found in %PATH%");
}

TEST(WindowsChild, MissingProgramFailsToStart) {
  auto child = ChildProcess::start(exeDir() + "no-such-program.exe", {"--config", "x"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code(), ERROR_FILE_NOT_FOUND);
}

std::string sidText(void* sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string s = narrow(text);
  LocalFree(text);
  return s;
}

std::string tokenUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// Wine 8 keeps no DACL on files (it shows one made from the Unix mode bits),
// so the access list is checked as built, and the file by its content.
TEST(WindowsOwnerFile, AccessListAdmitsOnlyTheOwner) {
  auto access = win::OwnerOnlyAcl::forCurrentUser();
  ASSERT_TRUE(access.has_value()) << access.error().message();
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(access->securityDescriptor());
  ASSERT_TRUE(IsValidSecurityDescriptor(sd));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &rev));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Header.AceFlags & INHERITED_ACE, 0);
  EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(sidText(&allowed->SidStart), tokenUserSid());
  EXPECT_EQ(sidText(access->ownerSid()), tokenUserSid());
}

TEST(WindowsOwnerFile, WrittenReadBackAndReplacedWhole) {
  TempDir dir;
  const std::string path = dir.file("vector.yaml");
  {
    std::ofstream old(widen(path).c_str(), std::ios::binary);
    old << "old content that is longer than the new one\n";
  }
  const std::string content = "sinks:\n  ingest:\n    auth: {strategy: bearer, token: s3cret}\n";
  auto st = writeOwnerOnlyFile(path, content);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(readFile(path), content);
  ASSERT_TRUE(writeOwnerOnlyFile(path, "").has_value());
  EXPECT_EQ(readFile(path), "");
}

TEST(WindowsOwnerFile, UnwritablePathFailsWithTheSystemError) {
  auto st = writeOwnerOnlyFile("C:\\no\\such\\dir\\vector.yaml", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(st.error().message().rfind("open C:\\no\\such\\dir\\vector.yaml: ", 0), 0u);
}

}  // namespace
}  // namespace kavro::platform
