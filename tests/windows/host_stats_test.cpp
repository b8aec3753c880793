// The Windows HostStats against the real Win32 calls (run under Wine, whose
// known gaps the tests assert: no disk-performance ioctl, no processor
// queue counter, no PartMgr key).
#include "host/host_stats.h"

#include <gtest/gtest.h>
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <thread>

#include "host/cpu_busy.h"
#include "host/host_windows.h"
#include "host/load_sampler.h"
#include "platform/win32_util.h"

namespace kavro::host {
namespace {

constexpr wchar_t kPartMgr[] = L"SYSTEM\\CurrentControlSet\\Services\\PartMgr";

void burnCpu(std::chrono::milliseconds d) {
  volatile uint64_t x = 0;
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) x = x + 1;
}

TEST(WindowsCpu, StartUpBaselineMakesTheFirstCallSucceed) {
  HostStats& hs = systemHostStats();
  for (int i = 0; i < 2; ++i) {
    burnCpu(std::chrono::milliseconds(50));
    auto share = hs.cpuPercent();
    ASSERT_TRUE(share.has_value()) << share.error().message();
    ASSERT_EQ(share->size(), 1u);
    EXPECT_GE((*share)[0], 0.0);
    EXPECT_LE((*share)[0], 100.0);
  }
}

TEST(WindowsCpu, WithoutBaselineTheSecondCallSucceeds) {
  CpuBaseline base;
  auto s1 = win::readSystemTimes();
  ASSERT_TRUE(s1.has_value()) << s1.error().message();
  auto first = base.swap(*s1);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "error getting times for cpu percent. lastTimes was nil");
  burnCpu(std::chrono::milliseconds(100));
  auto s2 = win::readSystemTimes();
  ASSERT_TRUE(s2.has_value());
  EXPECT_GT(s2->all, s1->all);
  auto second = base.swap(*s2);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_GE(*second, 0.0);
  EXPECT_LE(*second, 100.0);
}

TEST(WindowsMemory, PhysicalAndCommitFiguresAreConsistent) {
  HostStats& hs = systemHostStats();
  auto vm = hs.virtualMemory();
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_GT(vm->total, 0u);
  EXPECT_GT(vm->available, 0u);
  EXPECT_LE(vm->available, vm->total);
  EXPECT_EQ(vm->used, vm->total - vm->available);
  EXPECT_GE(vm->usedPercent, 0.0);
  EXPECT_LE(vm->usedPercent, 100.0);
  EXPECT_EQ(vm->usedPercent, static_cast<double>(static_cast<int>(vm->usedPercent)));  // whole

  auto sw = hs.swapMemory();
  ASSERT_TRUE(sw.has_value()) << sw.error().message();
  EXPECT_GT(sw->total, 0u);
  EXPECT_GT(sw->used, 0u);
  EXPECT_LE(sw->used, sw->total);
  EXPECT_DOUBLE_EQ(sw->usedPercent,
                   static_cast<double>(sw->used) / static_cast<double>(sw->total) * 100);
}

TEST(WindowsDiskUsage, SystemVolumeAnswersAndBogusPathsFail) {
  HostStats& hs = systemHostStats();
  auto c = hs.diskUsage("C:\\");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_GT(c->total, 0u);
  EXPECT_LE(c->free, c->total);
  EXPECT_EQ(c->used, c->total - c->free);

  for (const std::string& bogus :
       {std::string("C:\\no\\such\\directory\\here"), std::string("C:\\\0x", 4)}) {
    auto r = hs.diskUsage(bogus);
    ASSERT_FALSE(r.has_value()) << bogus;
    EXPECT_NE(r.error().code(), 0);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(WindowsDiskIO, PerformanceQueryFailureFailsTheOperation) {
  // Wine answers IOCTL_DISK_PERFORMANCE with ERROR_NOT_SUPPORTED (50).
  auto r = systemHostStats().diskIOCounters();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(r.error().message().empty());
}

TEST(WindowsNetIO, SumsCoverLoopbackTraffic) {
  HostStats& hs = systemHostStats();
  auto before = hs.netIOCounters();
  ASSERT_TRUE(before.has_value()) << before.error().message();

  // Push 256 KiB through a loopback TCP connection.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET ls = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(ls, 1);
  SOCKET cs = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(cs, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SOCKET as = accept(ls, nullptr, nullptr);
  constexpr int kTotal = 256 * 1024;
  std::thread reader([as] {
    char buf[8192];
    int got = 0;
    while (got < kTotal) {
      int n = recv(as, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += n;
    }
  });
  std::string chunk(8192, 'x');
  for (int sent = 0; sent < kTotal; sent += static_cast<int>(chunk.size())) {
    ASSERT_EQ(send(cs, chunk.data(), static_cast<int>(chunk.size()), 0), 8192);
  }
  reader.join();
  closesocket(as);
  closesocket(cs);
  closesocket(ls);
  WSACleanup();

  auto after = hs.netIOCounters();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_GE(after->bytesSent, before->bytesSent + kTotal);
  EXPECT_GE(after->bytesRecv, before->bytesRecv + kTotal);
  EXPECT_GT(after->packetsSent, before->packetsSent);
  EXPECT_GT(after->packetsRecv, before->packetsRecv);
  EXPECT_GE(after->errIn, before->errIn);
  EXPECT_GE(after->dropOut, before->dropOut);
}

TEST(WindowsPerDevice, InterfacesDrivesAndProcessors) {
  HostStats& hs = systemHostStats();
  auto rows = hs.netIOCountersPerInterface();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto total = hs.netIOCounters();
  ASSERT_TRUE(total.has_value());
  bool loopback = false;
  uint64_t in = 0;
  for (const auto& r : *rows) {
    EXPECT_FALSE(r.name.empty());
    loopback = loopback || r.loopback;
    in += r.counters.bytesRecv;
  }
  EXPECT_TRUE(loopback) << "the software loopback adapter is marked";
  EXPECT_LE(in, total->bytesRecv);  // read a moment earlier than the total

  auto drives = hs.fixedVolumes();
  ASSERT_TRUE(drives.has_value()) << drives.error().message();
  ASSERT_FALSE(drives->empty());
  EXPECT_EQ(drives->front(), "C:\\");
  for (const auto& d : *drives) EXPECT_TRUE(hs.diskUsage(d).has_value()) << d;

  burnCpu(std::chrono::milliseconds(50));
  auto cpus = hs.perCpuPercent();
  ASSERT_TRUE(cpus.has_value()) << cpus.error().message();
  ASSERT_FALSE(cpus->empty()) << "the start-up baseline makes the first call answer";
  for (const auto& [index, share] : *cpus) {
    EXPECT_GE(share, 0);
    EXPECT_LE(share, 100);
  }
}

TEST(WindowsLoad, MissingQueueCounterEndsTheSamplerSilently) {
  // Wine's PDH has no "\System\Processor Queue Length".
  EXPECT_FALSE(win::makePdhQueueLengthSource()->open().has_value());

  LoadSampler sampler([] { return win::makePdhQueueLengthSource(); },
                      std::chrono::milliseconds(20));
  for (int i = 0; i < 2; ++i) {
    auto avg = sampler.read();
    ASSERT_TRUE(avg.has_value()) << avg.error().message();
    EXPECT_EQ(avg->load1, 0.0);
    EXPECT_EQ(avg->load5, 0.0);
    EXPECT_EQ(avg->load15, 0.0);
    // No sample is ever taken, however long we wait.
    EXPECT_FALSE(sampler.waitForSamples(1, std::chrono::milliseconds(100)));
  }
  auto sys = systemHostStats().loadAvg();
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->load1 + sys->load5 + sys->load15, 0.0);
}

TEST(WindowsLoad, QueueSampleStatuses) {
  constexpr uint32_t kNoData = 0x800007D5, kInvalidData = 0xC0000BC6, kNoCounter = 0xC0000BB9;
  auto ok = win::queueSampleFrom(ERROR_SUCCESS, ERROR_SUCCESS, 2.5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2.5);

  auto noData = win::queueSampleFrom(kNoData, ERROR_SUCCESS, 7);
  ASSERT_FALSE(noData.has_value());
  const std::string text = platform::win::systemMessage(kNoData);
  EXPECT_EQ(noData.error().message(), text + ": this counter has not data");
  ASSERT_NE(noData.error().cause(), nullptr);
  EXPECT_EQ(noData.error().cause()->message(), text);
  EXPECT_TRUE(noData.error().hasCode(static_cast<int>(kNoData)));

  auto collectFailed = win::queueSampleFrom(kNoCounter, ERROR_SUCCESS, 7);
  ASSERT_FALSE(collectFailed.has_value());
  EXPECT_EQ(collectFailed.error().message(), platform::win::systemMessage(kNoCounter));
  EXPECT_EQ(collectFailed.error().cause(), nullptr);

  auto invalid = win::queueSampleFrom(ERROR_SUCCESS, kInvalidData, 7);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(*invalid, 0.0);

  auto readFailed = win::queueSampleFrom(ERROR_SUCCESS, kNoCounter, 7);
  ASSERT_FALSE(readFailed.has_value());
  EXPECT_EQ(readFailed.error().code(), static_cast<int>(kNoCounter));
}

TEST(WindowsSystem, UptimeBootTimeAndProcessList) {
  HostStats& hs = systemHostStats();
  auto up = hs.uptimeSeconds();
  auto boot = hs.bootTimeSeconds();
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(*up, GetTickCount64() / 1000);
  const int64_t now = win::unixNowMs() / 1000;
  EXPECT_NEAR(static_cast<double>(*boot + *up), static_cast<double>(now), 2.0);

  auto pids = hs.pids();
  ASSERT_TRUE(pids.has_value()) << pids.error().message();
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  EXPECT_TRUE(
      std::binary_search(pids->begin(), pids->end(), static_cast<int32_t>(GetCurrentProcessId())));
}

TEST(WindowsStartUp, ArchitectureRecordedAndPartMgrValueWrittenOnlyWhenTheKeyOpens) {
  systemHostStats();
  EXPECT_EQ(win::nativeArchitecture(), PROCESSOR_ARCHITECTURE_AMD64);

  // Absent key: nothing is created.
  HKEY key = nullptr;
  ASSERT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPartMgr, 0, KEY_READ, &key), ERROR_SUCCESS);
  win::enableDiskPerformanceCounters();
  ASSERT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPartMgr, 0, KEY_READ, &key), ERROR_SUCCESS);

  // Present and writable: the value is set to 1.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPartMgr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  win::enableDiskPerformanceCounters();
  DWORD value = 0, size = sizeof value, type = 0;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kPartMgr, L"EnableCounterForIoctl", RRF_RT_ANY,
                            &type, &value, &size);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPartMgr);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
}

}  // namespace
}  // namespace kavro::host
