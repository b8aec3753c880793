// CreateProcessW with exactly three inheritable handles (NUL as stdin, the
// agent's stdout and stderr), listed explicitly so that no other handle the
// agent holds leaks into the child, whatever other threads open meanwhile.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/win32_util.h"
#include "platform/win_command_line.h"

namespace kavro::platform {

std::string ExitStatus::text() const {
  // Windows exit codes are unsigned 32-bit (0xC0000005 reads 3221225477).
  return "exit status " + std::to_string(static_cast<uint32_t>(code));
}

namespace {

// Shared by the child object and its reaper thread, which may outlive it.
struct ChildState {
  win::UniqueHandle process;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> status;
};

class WindowsChild : public ChildProcess {
 public:
  WindowsChild(win::UniqueHandle process, DWORD pid)
      : pid_(pid), state_(std::make_shared<ChildState>()) {
    state_->process = std::move(process);
    std::thread([st = state_] {
      ExitStatus s;
      DWORD code = 0;
      if (WaitForSingleObject(st->process.get(), INFINITE) != WAIT_OBJECT_0 ||
          !GetExitCodeProcess(st->process.get(), &code)) {
        code = static_cast<DWORD>(-1);
      }
      s.code = static_cast<int>(code);
      std::lock_guard lk(st->mu);
      st->status = s;
      st->cv.notify_all();
    }).detach();
  }

  int pid() const override { return static_cast<int>(pid_); }

  Status interrupt() override {
    // No interrupt can be sent to another process's console group that only
    // it receives; the caller falls back to kill() after its grace period.
    return fail(win::winError(ERROR_NOT_SUPPORTED));
  }

  Status kill() override {
    if (!TerminateProcess(state_->process.get(), 1)) return fail(win::lastError());
    return {};
  }

  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_for(lk, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
  }

 private:
  DWORD pid_;
  std::shared_ptr<ChildState> state_;
};

// An inheritable duplicate of a standard handle; empty when there is none.
win::UniqueHandle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return win::UniqueHandle(dup);
}

// A program named without any directory is looked up on PATH only. Left to
// CreateProcessW, a bare name would be tried in the agent's own and the
// current directory first, where a planted file of that name would win.
bool isBareName(const std::string& program) {
  return program.find_first_of("\\/:") == std::string::npos;
}

Result<std::wstring> searchPath(const std::string& program) {
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::wstring found(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD got = path.empty() ? 0
                             : SearchPathW(path.c_str(), win::widen(program).c_str(), L".exe",
                                           static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (got == 0) break;
    if (got < found.size()) {
      found.resize(got);
      return found;
    }
    found.resize(got);
  }
  return fail(Error("exec: \"" + program + "\": executable file not found in %PATH%",
                    ERROR_FILE_NOT_FOUND));
}

bool hasAgentPrefix(const wchar_t* entry) {
  static constexpr wchar_t kPrefix[] = L"KAVRO_";
  for (size_t i = 0; kPrefix[i] != L'\0'; ++i) {
    wchar_t c = entry[i];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// The agent's environment block without its own settings (KAVRO_PASSWORD,
// KAVRO_LOGGING_API_KEY and the rest are none of the child's business).
// Windows compares variable names without regard to case, so the prefix is
// matched that way too. The block keeps the agent's order, which is sorted.
Result<std::vector<wchar_t>> childEnvironment() {
  struct Strings {
    wchar_t* p;
    ~Strings() {
      if (p != nullptr) FreeEnvironmentStringsW(p);
    }
  } strings{GetEnvironmentStringsW()};
  if (strings.p == nullptr) return fail(win::lastError());
  std::vector<wchar_t> block;
  for (const wchar_t* e = strings.p; *e != L'\0'; e += wcslen(e) + 1) {
    if (hasAgentPrefix(e)) continue;
    block.insert(block.end(), e, e + wcslen(e) + 1);
  }
  if (block.empty()) block.push_back(L'\0');  // an empty block still ends in two
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args) {
  auto line = windowsCommandLine(program, args);
  if (!line) return fail(line.error());
  std::wstring cmd = win::widen(*line);
  std::wstring app;
  if (isBareName(program)) {
    auto found = searchPath(program);
    if (!found) return fail(found.error());
    app = std::move(*found);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueHandle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
  if (!in) return fail(win::lastError());
  win::UniqueHandle out = inheritableStd(STD_OUTPUT_HANDLE);
  win::UniqueHandle err = inheritableStd(STD_ERROR_HANDLE);

  std::vector<HANDLE> handles{in.get()};
  if (out) handles.push_back(out.get());
  if (err) handles.push_back(err.get());

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(win::lastError());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(win::lastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  auto env = childEnvironment();
  if (!env) return fail(env.error());

  PROCESS_INFORMATION pi{};
  // With a directory part the name goes as given, and the system adds ".exe"
  // when it has no extension; a bare name was resolved on PATH above.
  if (!CreateProcessW(
          app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          env->data(), nullptr, &si.StartupInfo, &pi)) {
    return fail(win::lastError());
  }
  CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(
      std::make_unique<WindowsChild>(win::UniqueHandle(pi.hProcess), pi.dwProcessId));
}

}  // namespace kavro::platform
