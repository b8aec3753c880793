// Per-process queries against this test's own process and a child.
#include <gtest/gtest.h>
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <thread>
#include <vector>

#include "core/context.h"
#include "host/host_stats.h"
#include "host/host_windows.h"
#include "platform/child_process.h"
#include "platform/win32_util.h"

namespace kavro::host {
namespace {

using platform::win::narrow;

std::wstring modulePath() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string helperPath() {
  std::wstring self = modulePath();
  return narrow(self.substr(0, self.find_last_of(L'\\') + 1)) + KAVRO_CHILD_HELPER;
}

std::unique_ptr<Process> openSelf() {
  auto p = systemHostStats().openProcess(static_cast<int32_t>(GetCurrentProcessId()));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(WindowsProcess, OwnProcessThroughEveryQuery) {
  auto self = openSelf();
  ASSERT_NE(self, nullptr);
  const std::string path = narrow(modulePath());

  auto exe = self->exe();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_EQ(lower(*exe), lower(path));
  auto name = self->name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(lower(*name), "win_process_test.exe");

  auto cmd = self->cmdline();
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  EXPECT_EQ(*cmd, narrow(GetCommandLineW()));

  auto created = self->createTimeMs();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const int64_t now = win::unixNowMs();
  EXPECT_LE(*created, now);
  EXPECT_GT(*created, now - 10 * 60 * 1000);

  volatile uint64_t x = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
       std::chrono::steady_clock::now() < end;) {
    x = x + 1;
  }
  auto ctx = Context::background();
  auto cpu = self->cpuPercent(*ctx);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_GT(*cpu, 0.0);

  auto mem = self->memoryInfo();
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_GT(mem->rss, 0u);
  EXPECT_GT(mem->vms, 0u);
  auto share = self->memoryPercent();
  ASSERT_TRUE(share.has_value()) << share.error().message();
  EXPECT_GT(*share, 0.0f);
  EXPECT_LT(*share, 100.0f);

  auto io = self->ioCounters();
  ASSERT_TRUE(io.has_value()) << io.error().message();

  auto threads = self->numThreads();
  ASSERT_TRUE(threads.has_value()) << threads.error().message();
  EXPECT_GE(*threads, 1);

  EXPECT_FALSE(self->numFDs().has_value());
}

TEST(WindowsProcess, OneThreadSnapshotPerScan) {
  HostStats& hs = systemHostStats();
  std::atomic<bool> stop{false};
  auto spawn = [&](std::vector<std::thread>& ts, int n) {
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&] {
        while (!stop) Sleep(5);
      });
  };
  std::vector<std::thread> ts;

  hs.beginProcessScan();
  auto a = openSelf();
  auto first = a->numThreads();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  spawn(ts, 3);
  auto b = openSelf();  // same scan: same snapshot, the new threads unseen
  EXPECT_EQ(b->numThreads().value_or(-1), *first);

  hs.beginProcessScan();
  auto c = openSelf();
  EXPECT_EQ(c->numThreads().value_or(-1), *first + 3);
  stop = true;
  for (auto& t : ts) t.join();
}

TEST(WindowsProcess, ExistenceRules) {
  HostStats& hs = systemHostStats();
  auto idle = hs.openProcess(0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ((*idle)->name().value_or(""), "System Idle Process");
  EXPECT_FALSE((*idle)->createTimeMs().has_value());  // pid 0 cannot be opened

  auto negative = hs.openProcess(-8);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "invalid pid -8");

  // Not a multiple of 4 and not in the list.
  auto odd = hs.openProcess(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "process does not exist");

  // A child that has ended, its process object still held open by us.
  auto child = platform::ChildProcess::start(helperPath(), {"sleep", "0"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE((*child)->waitFor(std::chrono::seconds(20)).has_value());
  auto gone = hs.openProcess((*child)->pid());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "process does not exist");
}

TEST(WindowsProcess, ChildNamedAndItsCommandLineRead) {
  auto child = platform::ChildProcess::start(helperPath(), {"sleep", "20000"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  systemHostStats().beginProcessScan();  // a scan that sees the child
  auto p = systemHostStats().openProcess((*child)->pid());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(lower((*p)->name().value_or("")), "win_child_helper.exe");
  auto cmd = (*p)->cmdline();
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  EXPECT_EQ(*cmd, "\"" + helperPath() + "\" sleep 20000");
  EXPECT_GE((*p)->numThreads().value_or(0), 1);
  ASSERT_TRUE((*child)->kill().has_value());
  ASSERT_TRUE((*child)->waitFor(std::chrono::seconds(20)).has_value());
}

}  // namespace
}  // namespace kavro::host
