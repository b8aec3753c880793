// Per-process queries over Win32. Each query opens the process afresh with
// the least rights it needs, so one refused right costs only its own figures.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_windows.h"
#include "host/win_arith.h"
#include "platform/win32_util.h"

namespace kavro::host::win {

using platform::win::lastError;
using platform::win::narrow;
using platform::win::UniqueHandle;
using platform::win::winError;

namespace {

// Counted in UTF-16 units, not bytes; large enough for the longest extended-length path.
constexpr DWORD kImagePathUnits = 32'768;
// NtQueryInformationProcess class of the 32-bit PEB address of a WOW64 process.
constexpr int kProcessWow64Information = 26;

uint64_t asUint64(const FILETIME& ft) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

Result<UniqueHandle> open(int32_t pid, DWORD rights) {
  UniqueHandle h(OpenProcess(rights, FALSE, static_cast<DWORD>(pid)));
  if (!h) return fail(lastError());
  return h;
}

// The creation time is a point on the Unix clock, while the two CPU figures are totals over the
// life of the process.
struct Times {
  int64_t createUnixMs;
  double userSeconds;
  double kernelSeconds;
};

Result<Times> processTimes(int32_t pid) {
  auto h = open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!h) return fail(h.error());
  // GetProcessTimes fills all four, so the exit time needs a place even though nothing here uses
  // it.
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h->get(), &created, &exited, &kernel, &user)) return fail(lastError());
  return Times{winarith::filetimeToUnixMs(asUint64(created)),
               winarith::filetimeSeconds(user.dwHighDateTime, user.dwLowDateTime),
               winarith::filetimeSeconds(kernel.dwHighDateTime, kernel.dwLowDateTime)};
}

// Existence per the rules of the process list: pid 0 always exists; pids
// that are not multiples of 4 cannot be opened reliably, so the list decides.
Result<bool> exists(int32_t pid) {
  if (pid == 0) return true;
  if (pid < 0) return fail("invalid pid " + std::to_string(pid));
  // OpenProcess ignores the low two bits of a pid, so asking for 5 could open process 4 and report
  // a process that is not there. The binary search relies on enumProcessIds() returning the pids
  // in ascending order.
  if (pid % 4 != 0) {
    auto pids = enumProcessIds();
    if (!pids) return fail(pids.error());
    return std::binary_search(pids->begin(), pids->end(), pid);
  }
  // SYNCHRONIZE is the one right the wait below needs.
  UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) {
    const DWORD code = GetLastError();
    // A refusal proves there is a process to refuse access to, whereas an invalid parameter is how
    // OpenProcess reports an unused pid.
    if (code == ERROR_ACCESS_DENIED) return true;
    if (code == ERROR_INVALID_PARAMETER) return false;
    return fail(winError(code));
  }
  // A process object can outlive its process while handles to it remain open. It becomes signalled
  // on exit, so a zero-length wait that times out means the process is still running.
  const DWORD w = WaitForSingleObject(h.get(), 0);
  if (w == WAIT_FAILED) return fail(lastError());
  return w == WAIT_TIMEOUT;
}

Status readMemory(HANDLE h, uint64_t address, void* out, size_t size) {
  SIZE_T got = 0;
  if (!ReadProcessMemory(h, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), out, size,
                         &got)) {
    return fail(lastError());
  }
  // A short read counts as a failure, so callers never work with a half-filled pointer or string.
  if (got != size) return fail(winError(ERROR_PARTIAL_COPY));
  return {};
}

// Native calls return their status instead of setting the last error, so the message is built from
// the status and the code is kept in the Error.
Error ntError(const char* call, NTSTATUS st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s: NTSTATUS 0x%08lX", call, static_cast<unsigned long>(st));
  return Error(buf, static_cast<int>(st));
}

// The length is in bytes, as in a UNICODE_STRING: 10 bytes make 5 units, and an odd last byte is
// dropped. An empty string skips the read, so its buffer address is not used.
Result<std::string> readUtf16(HANDLE h, uint64_t address, uint16_t bytes) {
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!text.empty()) {
    if (auto s = readMemory(h, address, text.data(), text.size() * sizeof(wchar_t)); !s) {
      return fail(s.error());
    }
  }
  return narrow(text);
}

// The command line in a 64-bit process's parameters block:
// PEB+0x20 -> RTL_USER_PROCESS_PARAMETERS, whose CommandLine is at +0x70.
Result<std::string> commandLine64(HANDLE h) {
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG len = 0;
  NTSTATUS st = NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof pbi, &len);
  // Negative NTSTATUS values are warnings and errors; success and informational codes are zero or
  // above.
  if (st < 0) return fail(ntError("NtQueryInformationProcess", st));
  uint64_t params = 0;
  const auto peb = reinterpret_cast<uintptr_t>(pbi.PebBaseAddress);
  if (auto s = readMemory(h, peb + 0x20, &params, sizeof params); !s) return fail(s.error());
  // Mirrors a 64-bit UNICODE_STRING as it lies in the target's memory. The explicit pad puts the
  // buffer pointer at offset 8, for 16 bytes in all.
  struct {
    uint16_t length, maximumLength;
    uint32_t pad;
    uint64_t buffer;
  } cmd{};
  if (auto s = readMemory(h, params + 0x70, &cmd, sizeof cmd); !s) return fail(s.error());
  return readUtf16(h, cmd.buffer, cmd.length);
}

// The same through the 32-bit PEB of a WOW64 process: PEB32+0x10 ->
// RTL_USER_PROCESS_PARAMETERS32, whose CommandLine is at +0x40.
Result<std::string> commandLine32(HANDLE h) {
  // This information class writes a pointer-sized value even though the address it holds is a
  // 32-bit one, so the variable must be ULONG_PTR.
  ULONG_PTR peb32 = 0;
  NTSTATUS st = NtQueryInformationProcess(
      h, static_cast<PROCESSINFOCLASS>(kProcessWow64Information), &peb32, sizeof peb32, nullptr);
  if (st < 0) return fail(ntError("NtQueryInformationProcess", st));
  // Pointers inside the target are 4 bytes wide here; reading 8 would pull the neighbouring field
  // into the address.
  uint32_t params = 0;
  if (auto s = readMemory(h, peb32 + 0x10, &params, sizeof params); !s) return fail(s.error());
  // The 32-bit UNICODE_STRING needs no padding: the pointer follows the two lengths at offset 4,
  // for 8 bytes in all.
  struct {
    uint16_t length, maximumLength;
    uint32_t buffer;
  } cmd{};
  if (auto s = readMemory(h, params + 0x40, &cmd, sizeof cmd); !s) return fail(s.error());
  return readUtf16(h, cmd.buffer, cmd.length);
}

// Keeps a pid rather than an open handle, so a query can fail once the process has exited even if
// earlier ones succeeded. Only the creation time is remembered here; thread counts come from the
// snapshot, whose ownership is shared.
class WindowsProcess : public Process {
 public:
  WindowsProcess(int32_t pid, std::shared_ptr<ThreadCountSnapshot> snapshot)
      : pid_(pid), snapshot_(std::move(snapshot)) {
    // A failure is not reported here: createMs_ stays empty, and createTimeMs() and cpuPercent()
    // then use the time they read themselves.
    if (auto t = processTimes(pid)) createMs_ = t->createUnixMs;
  }

  int32_t pid() const override { return pid_; }

  Result<std::string> name() override {
    // These two pids get fixed names before exe() is tried, so their names do not depend on
    // opening the process.
    if (pid_ == 0) return std::string("System Idle Process");
    if (pid_ == 4) return std::string("System");
    auto path = exe();
    if (!path) return fail(path.error());
    // Cuts after the last separator of either kind: "C:\Windows\explorer.exe" gives
    // "explorer.exe".
    const size_t cut = path->find_last_of("\\/");
    return cut == std::string::npos ? *path : path->substr(cut + 1);
  }

  Result<std::string> exe() override {
    auto h = open(pid_, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) return fail(h.error());
    std::wstring buf(kImagePathUnits, L'\0');
    // Goes in as the buffer's capacity and comes back as the path length without the terminator,
    // which is why the buffer is resized to it.
    DWORD size = kImagePathUnits;
    if (!QueryFullProcessImageNameW(h->get(), 0, buf.data(), &size)) return fail(lastError());
    buf.resize(size);
    return narrow(buf);
  }

  Result<std::string> cmdline() override {
    UniqueHandle h(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid_)));
    if (!h) {
      const DWORD code = GetLastError();
      // A refused or vanished process yields an empty command line rather than an error; other
      // failures are passed on.
      if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_PARAMETER) return std::string();
      return fail(winError(code));
    }
    BOOL wow64 = FALSE;
    const uint16_t arch = nativeArchitecture();
    const bool native64 =
        arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_ARM64;
    // A WOW64 process has a 32-bit PEB with its own offsets, so it needs the other reader. If
    // IsWow64Process fails, the 64-bit route is taken.
    if (native64 && IsWow64Process(h.get(), &wow64) && wow64) return commandLine32(h.get());
    return commandLine64(h.get());
  }

  Result<int64_t> createTimeMs() override {
    if (createMs_) return *createMs_;
    auto t = processTimes(pid_);
    if (!t) return fail(t.error());
    return t->createUnixMs;
  }

  Result<double> cpuPercent(Context&) override {
    auto t = processTimes(pid_);
    if (!t) return fail(t.error());
    // Prefers the creation time stored at construction and falls back to the one just read. The
    // share covers the whole life of the process, not the time since the last call.
    const int64_t created = createMs_.value_or(t->createUnixMs);
    return winarith::lifetimeCpuShare(t->userSeconds, t->kernelSeconds, created, unixNowMs());
  }

  Result<ProcessMemory> memoryInfo() override {
    auto h = open(pid_, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
    if (!h) return fail(h.error());
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(h->get(), &pmc, sizeof pmc)) return fail(lastError());
    // PagefileUsage is the memory committed by the process, so vms leaves out address space that
    // is merely reserved.
    return ProcessMemory{.rss = pmc.WorkingSetSize, .vms = pmc.PagefileUsage};
  }

  Result<float> memoryPercent() override {
    auto total = totalPhysicalMemory();
    if (!total) return fail(total.error());
    auto mem = memoryInfo();
    if (!mem) return fail(mem.error());
    return winarith::memoryShare(mem->rss, *total);
  }

  Result<ProcessIO> ioCounters() override {
    auto h = open(pid_, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!h) return fail(h.error());
    IO_COUNTERS io{};
    if (!GetProcessIoCounters(h->get(), &io)) return fail(lastError());
    return ProcessIO{.readBytes = io.ReadTransferCount,
                     .writeBytes = io.WriteTransferCount,
                     .readCount = io.ReadOperationCount,
                     .writeCount = io.WriteOperationCount};
  }

  // The count dates from the moment the snapshot was taken, not from this call.
  Result<int32_t> numThreads() override { return snapshot_->threads(pid_); }

  Result<int32_t> numFDs() override {
    return fail("the open-handle count is not available on Windows");
  }

 private:
  int32_t pid_;
  std::shared_ptr<ThreadCountSnapshot> snapshot_;
  std::optional<int64_t> createMs_;
};

}  // namespace

// The first caller takes the snapshot while holding the lock, and later callers reuse it. A failed
// snapshot is stored as well, so every later call on this object returns the same error without
// trying again.
Result<int32_t> ThreadCountSnapshot::threads(int32_t pid) {
  std::lock_guard lk(mu_);
  if (!counts_) {
    UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) {
      counts_ = fail(lastError());
    } else {
      std::map<int32_t, int32_t> m;
      PROCESSENTRY32W e{};
      // Process32FirstW fails unless the structure size is set beforehand.
      e.dwSize = sizeof e;
      for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        m[static_cast<int32_t>(e.th32ProcessID)] = static_cast<int32_t>(e.cntThreads);
      }
      counts_ = std::move(m);
    }
  }
  if (!*counts_) return fail(counts_->error());
  auto it = (*counts_)->find(pid);
  // A process started after the snapshot was taken ends up here.
  if (it == (*counts_)->end()) {
    return fail("process " + std::to_string(pid) + " not found in the process snapshot");
  }
  return it->second;
}

Result<std::unique_ptr<Process>> openProcess(int32_t pid,
                                             std::shared_ptr<ThreadCountSnapshot> snapshot) {
  // Checked first because the WindowsProcess constructor hides a failed lookup. The process may
  // still exit afterwards, in which case the individual queries report it.
  auto e = exists(pid);
  if (!e) return fail(e.error());
  if (!*e) return fail("process does not exist");
  return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(pid, std::move(snapshot)));
}

}  // namespace kavro::host::win
