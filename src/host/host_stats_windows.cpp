// HostStats over the Win32 calls. The arithmetic lives in win_arith.cpp so
// that both lanes test it; this file only gathers the raw figures.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>  // before netioapi.h: the MIB_IF_ROW2 declarations need it
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_stats.h"
#include "host/host_windows.h"
#include "host/load_sampler.h"
#include "host/win_arith.h"
#include "platform/win32_util.h"

namespace kavro::host {

using platform::win::lastError;
using platform::win::systemMessage;
using platform::win::UniqueHandle;
using platform::win::winError;

namespace win {

namespace {
uint16_t gNativeArch = PROCESSOR_ARCHITECTURE_UNKNOWN;

double seconds(const FILETIME& ft) {
  return winarith::filetimeSeconds(ft.dwHighDateTime, ft.dwLowDateTime);
}
}  // namespace

Result<CpuSample> readSystemTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return fail(lastError());
  return winarith::cpuSampleFromSystemTimes(seconds(idle), seconds(kernel), seconds(user));
}

void enableDiskPerformanceCounters() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\PartMgr", 0,
                    KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  const DWORD one = 1;
  RegSetValueExW(key, L"EnableCounterForIoctl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                 sizeof one);
  RegCloseKey(key);
}

void enableDebugPrivilege() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid)) return;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Without the privilege in the token this reports ERROR_NOT_ALL_ASSIGNED; nothing to do then.
  AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

void recordNativeArchitecture() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  gNativeArch = si.wProcessorArchitecture;
}

uint16_t nativeArchitecture() { return gNativeArch; }

Result<std::vector<int32_t>> enumProcessIds() {
  std::vector<DWORD> ids(1024);
  for (;;) {
    DWORD bytes = 0;
    const DWORD room = static_cast<DWORD>(ids.size() * sizeof(DWORD));
    if (!EnumProcesses(ids.data(), room, &bytes)) return fail(lastError());
    // A full buffer may have cut the list short: grow and ask again.
    if (bytes < room) {
      ids.resize(bytes / sizeof(DWORD));
      break;
    }
    ids.resize(ids.size() + 1024);
  }
  std::vector<int32_t> pids(ids.begin(), ids.end());
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<uint64_t> totalPhysicalMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return fail(lastError());
  return ms.ullTotalPhys;
}

int64_t unixNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace win

namespace {

// One fixed volume's disk-performance answer; nullopt when the volume object
// does not exist.
Result<std::optional<DiskIOCounters>> readVolume(wchar_t letter) {
  const wchar_t path[] = {L'\\', L'\\', L'.', L'\\', letter, L':', L'\0'};
  // No access rights: the performance query needs none, and none means no
  // administrator rights are needed either.
  UniqueHandle vol(
      CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!vol) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::optional<DiskIOCounters>();
    return fail(winError(code));
  }
  DISK_PERFORMANCE perf{};
  static_assert(sizeof perf == 88);
  DWORD got = 0;
  if (!DeviceIoControl(vol.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &got,
                       nullptr)) {
    return fail(lastError());
  }
  winarith::VolumePerformance p{.bytesRead = perf.BytesRead.QuadPart,
                                .bytesWritten = perf.BytesWritten.QuadPart,
                                .readTime = perf.ReadTime.QuadPart,
                                .writeTime = perf.WriteTime.QuadPart,
                                .readCount = perf.ReadCount,
                                .writeCount = perf.WriteCount};
  const char name[] = {static_cast<char>(letter), ':', '\0'};
  return std::optional<DiskIOCounters>(winarith::volumeCounters(name, p));
}

class WindowsHostStats : public HostStats {
 public:
  WindowsHostStats() : load_([] { return win::makePdhQueueLengthSource(); }) {
    // The start-up work, before anything else of the agent: failures are silent.
    if (auto s = win::readSystemTimes()) (void)cpu_.swap(*s);
    (void)perCpuPercent();  // the per-CPU baseline
    win::enableDiskPerformanceCounters();
    win::enableDebugPrivilege();
    win::recordNativeArchitecture();
  }

  Result<std::vector<double>> cpuPercent() override {
    auto s = win::readSystemTimes();
    if (!s) return fail(s.error());
    auto share = cpu_.swap(*s);
    if (!share) return fail(share.error());
    return std::vector<double>{*share};
  }

  Result<VirtualMemory> virtualMemory() override {
    MEMORYSTATUSEX ms{};
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return fail(lastError());
    VirtualMemory v;
    v.total = ms.ullTotalPhys;
    v.available = ms.ullAvailPhys;
    v.used = v.total - v.available;
    v.usedPercent = ms.dwMemoryLoad;
    return v;
  }

  Result<SwapMemory> swapMemory() override {
    PERFORMANCE_INFORMATION pi{};
    static_assert(sizeof pi == 104);
    if (!GetPerformanceInfo(&pi, sizeof pi)) return fail(lastError());
    return winarith::commitCharge(pi.CommitTotal, pi.CommitLimit, pi.PageSize);
  }

  Result<DiskUsage> diskUsage(const std::string& path) override {
    // A path with a NUL would be cut short silently by the wide-string call.
    if (path.find('\0') != std::string::npos) return fail(winError(ERROR_INVALID_NAME));
    ULARGE_INTEGER avail, total, free;
    if (!GetDiskFreeSpaceExW(platform::win::widen(path).c_str(), &avail, &total, &free)) {
      return fail(lastError());
    }
    DiskUsage u;
    u.total = total.QuadPart;
    u.free = free.QuadPart;
    u.used = u.total - u.free;
    return u;
  }

  Result<std::vector<DiskIOCounters>> diskIOCounters() override {
    wchar_t drives[254] = {};
    DWORD n = GetLogicalDriveStringsW(254, drives);
    if (n == 0) return fail(lastError());
    std::vector<DiskIOCounters> out;
    for (DWORD i = 0; i < n && i < 254; ++i) {
      const wchar_t c = drives[i];
      if (c < L'A' || c > L'Z') continue;
      const wchar_t root[] = {c, L':', L'\0'};
      const UINT type = GetDriveTypeW(root);
      if (type == DRIVE_UNKNOWN) {
        const DWORD code = GetLastError();
        if (code != ERROR_SUCCESS) return fail(winError(code));
        return fail(std::string("the drive type of ") + static_cast<char>(c) +
                    ": cannot be determined");
      }
      if (type != DRIVE_FIXED) continue;
      auto vol = readVolume(c);
      if (!vol) return fail(vol.error());
      if (*vol) out.push_back(std::move(**vol));
    }
    return out;
  }

  Result<NetIOCounters> netIOCounters() override {
    auto rows = adapterRows();
    if (!rows) return fail(rows.error());
    NetIOCounters sum;
    for (const auto& r : *rows) {
      sum.bytesRecv += r.counters.bytesRecv;
      sum.bytesSent += r.counters.bytesSent;
      sum.packetsRecv += r.counters.packetsRecv;
      sum.packetsSent += r.counters.packetsSent;
      sum.errIn += r.counters.errIn;
      sum.errOut += r.counters.errOut;
      sum.dropIn += r.counters.dropIn;
      sum.dropOut += r.counters.dropOut;
    }
    return sum;
  }

  Result<std::vector<NetInterfaceCounters>> netIOCountersPerInterface() override {
    return adapterRows();
  }

  // The fixed drives' roots, as the disk counters choose them.
  Result<std::vector<std::string>> fixedVolumes() override {
    wchar_t drives[254] = {};
    DWORD n = GetLogicalDriveStringsW(254, drives);
    if (n == 0) return fail(lastError());
    std::vector<std::string> out;
    for (DWORD i = 0; i < n && i < 254; ++i) {
      const wchar_t c = drives[i];
      if (c < L'A' || c > L'Z') continue;
      const wchar_t root[] = {c, L':', L'\\', L'\0'};
      if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
      out.push_back(std::string{static_cast<char>(c), ':', '\\'});
    }
    return out;
  }

  // SystemProcessorPerformanceInformation through ntdll: the per-processor
  // twin of GetSystemTimes (kernel time includes idle time there too).
  Result<std::vector<std::pair<uint32_t, double>>> perCpuPercent() override {
    struct ProcessorTimes {
      LARGE_INTEGER idle, kernel, user, reserved1[2];
      ULONG reserved2;
    };
    using QueryFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return std::vector<std::pair<uint32_t, double>>{};
    std::vector<ProcessorTimes> times(256);
    ULONG got = 0;
    const LONG st = query(8, times.data(), static_cast<ULONG>(times.size() * sizeof times[0]), &got);
    if (st < 0) return fail("NtQuerySystemInformation: status " + std::to_string(st));
    times.resize(got / sizeof times[0]);
    std::vector<std::pair<uint32_t, double>> out;
    std::lock_guard lk(mu_);
    std::vector<CpuSample> next;
    for (size_t i = 0; i < times.size(); ++i) {
      const double idle = static_cast<double>(times[i].idle.QuadPart) / 1e7;
      const double kernel = static_cast<double>(times[i].kernel.QuadPart) / 1e7;
      const double user = static_cast<double>(times[i].user.QuadPart) / 1e7;
      const CpuSample cur = winarith::cpuSampleFromSystemTimes(idle, kernel, user);
      if (i < perCpuLast_.size()) out.emplace_back(static_cast<uint32_t>(i), busyShare(perCpuLast_[i], cur));
      next.push_back(cur);
    }
    perCpuLast_ = std::move(next);
    return out;
  }

  Result<LoadAvg> loadAvg() override { return load_.read(); }

  Result<uint64_t> uptimeSeconds() override { return GetTickCount64() / 1000; }

  Result<uint64_t> bootTimeSeconds() override {
    return winarith::bootTimeSeconds(win::unixNowMs(), GetTickCount64());
  }

  Result<std::vector<int32_t>> pids() override { return win::enumProcessIds(); }

  void beginProcessScan() override {
    std::lock_guard lk(mu_);
    // The snapshot itself is taken by the first thread-count query of the scan.
    scanSnapshot_ = std::make_shared<win::ThreadCountSnapshot>();
  }

  Result<std::unique_ptr<Process>> openProcess(int32_t pid) override {
    std::shared_ptr<win::ThreadCountSnapshot> snap;
    {
      std::lock_guard lk(mu_);
      snap = scanSnapshot_;
    }
    // Outside a scan every process gets a snapshot of its own.
    if (!snap) snap = std::make_shared<win::ThreadCountSnapshot>();
    return win::openProcess(pid, std::move(snap));
  }

 private:
  Result<std::vector<NetInterfaceCounters>> adapterRows() {
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf.resize(size);
      rc = GetAdaptersAddresses(
          AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
          nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    std::vector<NetInterfaceCounters> out;
    if (rc == ERROR_NO_DATA) return out;
    if (rc != ERROR_SUCCESS) return fail(winError(rc));
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      MIB_IF_ROW2 row{};
      // The LUID names the interface even when IPv4 is off and IfIndex is 0.
      row.InterfaceLuid = a->Luid;
      row.InterfaceIndex = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
      const DWORD r = GetIfEntry2(&row);
      if (r != NO_ERROR) return fail("GetIfEntry2: " + systemMessage(r), static_cast<int>(r));
      NetInterfaceCounters n;
      n.name = a->FriendlyName != nullptr && a->FriendlyName[0] != L'\0'
                   ? platform::win::narrow(a->FriendlyName)
                   : std::string(a->AdapterName != nullptr ? a->AdapterName : "");
      n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      n.counters.bytesRecv = row.InOctets;
      n.counters.bytesSent = row.OutOctets;
      n.counters.packetsRecv = row.InUcastPkts;
      n.counters.packetsSent = row.OutUcastPkts;
      n.counters.errIn = row.InErrors;
      n.counters.errOut = row.OutErrors;
      n.counters.dropIn = row.InDiscards;
      n.counters.dropOut = row.OutDiscards;
      out.push_back(std::move(n));
    }
    return out;
  }

  CpuBaseline cpu_;
  std::vector<CpuSample> perCpuLast_;  // under mu_
  LoadSampler load_;
  std::mutex mu_;
  std::shared_ptr<win::ThreadCountSnapshot> scanSnapshot_;  // null until the first scan
};

}  // namespace

HostStats& systemHostStats() {
  // Never destroyed: the load sampler's thread runs until the process exits.
  static WindowsHostStats* stats = new WindowsHostStats();
  return *stats;
}

}  // namespace kavro::host
