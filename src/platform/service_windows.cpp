// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/service.h"
#include "platform/win32_util.h"

namespace kavro::platform::service {

using win::narrow;
using win::widen;

namespace {

// Closes a service or manager handle.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

Error serviceError(std::string_view name, DWORD code) {
  return Error(describeError(name, code), static_cast<int>(code));
}

Result<std::string> moduleFolder() {
  auto exe = executablePath();
  if (!exe) return exe;
  return exe->substr(0, exe->find_last_of('\\'));
}

// --- the running service -------------------------------------------------

class RunningService final : public Host {
 public:
  explicit RunningService(std::wstring name) : name_(std::move(name)) {}

  bool connect() {
    handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &RunningService::onControl, this);
    return handle_ != nullptr;
  }

  ContextPtr stopContext() override { return stop_; }

  void reportRunning() override {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    report(SERVICE_RUNNING, NO_ERROR, 0, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  }

  void reportStartPending() {
    std::lock_guard lk(mu_);
    report(SERVICE_START_PENDING, NO_ERROR, 0, 0, kStartWaitHint.count());
  }

  [[noreturn]] void abandon(int exitStatus) override {
    reportStopped(exitStatus);
    // Not ExitProcess: it would wait on the loader lock and run the
    // libraries' clean-up on threads that may hold it.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitStatus));
    for (;;) Sleep(INFINITE);
  }

  void reportStopped(int exitStatus) override {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // A non-zero status counts as a failure, so the failure actions restart it.
    if (exitStatus == 0) {
      report(SERVICE_STOPPED, NO_ERROR, 0, 0, 0);
    } else {
      report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exitStatus), 0, 0);
    }
  }

 private:
  static DWORD WINAPI onControl(DWORD control, DWORD, void*, void* self) {
    auto* s = static_cast<RunningService*>(self);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        std::lock_guard lk(s->mu_);
        if (!s->stopping_) {
          s->stopping_ = true;
          s->report(SERVICE_STOP_PENDING, NO_ERROR, 0, 0, kStopWaitHint.count());
        }
        s->stop_->cancel();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Called with mu_ held.
  void report(DWORD state, DWORD win32Exit, DWORD specificExit, DWORD accepted, DWORD waitHint) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = accepted;
    st.dwWin32ExitCode = win32Exit;
    st.dwServiceSpecificExitCode = specificExit;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    st.dwCheckPoint = pending ? ++checkPoint_ : 0;
    st.dwWaitHint = waitHint;
    SetServiceStatus(handle_, &st);
  }

  std::wstring name_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  ContextPtr stop_ = Context::withCancel(Context::background());
  std::mutex mu_;
  bool stopping_ = false;
  DWORD checkPoint_ = 0;
};

// The dispatcher calls ServiceMain without a context pointer of ours.
struct Dispatch {
  std::wstring name;
  std::function<int(Host&)> body;
  int exitStatus = 1;
  bool connected = false;
};
Dispatch* gDispatch = nullptr;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch& d = *gDispatch;
  RunningService svc(d.name);
  if (!svc.connect()) return;
  d.connected = true;
  svc.reportStartPending();
  // The relative default of vector_data_dir (and of any relative path in the
  // configuration) then lies beside the program, not in System32.
  if (auto dir = moduleFolder()) SetCurrentDirectoryW(widen(*dir).c_str());
  d.exitStatus = d.body(svc);
  svc.reportStopped(d.exitStatus);
}

// Asks the service to stop (again while it is still starting, when it
// accepts no stop yet; Wine then answers ERROR_INVALID_SERVICE_CONTROL) until it has stopped or `limit` has passed.
Status stopAndWait(SC_HANDLE svc, std::string_view name, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool sent = false;
  for (;;) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc, &st)) return fail(serviceError(name, GetLastError()));
    if (st.dwCurrentState == SERVICE_STOPPED) return {};
    if (!sent && st.dwCurrentState != SERVICE_STOP_PENDING) {
      if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
        sent = true;
      } else if (DWORD err = GetLastError();
                 err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && err != ERROR_SERVICE_NOT_ACTIVE &&
                 err != ERROR_INVALID_SERVICE_CONTROL) {
        return fail(serviceError(name, err));
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      return fail("the service " + std::string(name) + " did not stop within " +
                  std::to_string(limit.count() / 1000) + " s; it is left installed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Waits until no service `name` exists (a deleted service lingers while
// handles to it are open).
Status waitUntilGone(SC_HANDLE scm, std::string_view name, std::chrono::milliseconds limit) {
  std::wstring wname = widen(name);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SC_HANDLE svc = OpenServiceW(scm, wname.c_str(), SERVICE_QUERY_STATUS);
    if (!svc) {
      DWORD err = GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) return {};
      return fail(serviceError(name, err));
    }
    CloseServiceHandle(svc);
    if (std::chrono::steady_clock::now() >= end) {
      return fail(serviceError(name, ERROR_SERVICE_MARKED_FOR_DELETE));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A deleted service that still has open handles.
bool markedForDelete(SC_HANDLE svc) {
  return !ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

}  // namespace

std::string describeError(std::string_view name, unsigned long code) {
  std::string n(name);
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "access denied: run this as an administrator";
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "the service " + n + " is already installed";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "the service " + n + " is not installed";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "the service " + n + " is being removed; try again once it has stopped";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "not started by the service control manager (use sc start " + n + ")";
    default:
      return win::systemMessage(code);
  }
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError());
    if (n < buf.size()) {
      buf.resize(n);
      // Long paths come back as \\?\C:\...; the service command line wants C:\...
      if (buf.starts_with(L"\\\\?\\") && !buf.starts_with(L"\\\\?\\UNC\\")) buf.erase(0, 4);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
  return fail("executable path too long");
}

Result<std::string> programDataDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail("%ProgramData% is not set");
  return narrow(std::wstring_view(buf, n));
}

namespace {

// The description and the failure actions, on a new or a replaced service.
Status configure(SC_HANDLE svc, const InstallRequest& req) {
  std::wstring description = widen(req.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 30'000}, {SC_ACTION_RESTART, 60'000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;  // a day without failure starts the count again
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc) ||
      !ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return fail(serviceError(req.name, GetLastError()));
  }
  // Also restart after a stop with a non-zero exit status (a start-up error),
  // not only after a crash. Older systems lack the setting; the crash case
  // still holds there.
  SERVICE_FAILURE_ACTIONS_FLAG onExitCode{TRUE};
  ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCode);
  return {};
}

const wchar_t* kLocalSystem = L"LocalSystem";

}  // namespace

Status install(const InstallRequest& req) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return fail(serviceError(req.name, GetLastError()));
  std::wstring name = widen(req.name), display = widen(req.displayName);
  std::wstring line = widen(req.commandLine);
  ScHandle svc(CreateServiceW(
      scm.h, name.c_str(), display.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | DELETE,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr,
      nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
  if (!svc.h) return fail(serviceError(req.name, GetLastError()));
  if (auto st = configure(svc.h, req); !st) {
    // Nothing half-registered stays behind.
    DeleteService(svc.h);
    return st;
  }
  return {};
}

Result<bool> installOrReplace(const InstallRequest& req, std::chrono::milliseconds stopWait) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return fail(serviceError(req.name, GetLastError()));
  std::wstring name = widen(req.name), display = widen(req.displayName);
  ScHandle svc(OpenServiceW(scm.h, name.c_str(),
                            SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!svc.h) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return fail(serviceError(req.name, GetLastError()));
    }
    if (auto st = install(req); !st) return fail(st.error());
    return false;
  }
  if (markedForDelete(svc.h)) {
    CloseServiceHandle(std::exchange(svc.h, nullptr));
    if (auto st = waitUntilGone(scm.h, req.name, stopWait); !st) return fail(st.error());
    if (auto st = install(req); !st) return fail(st.error());
    return false;
  }
  // The old program may be about to be replaced on disk: it stops first.
  if (auto st = stopAndWait(svc.h, req.name, stopWait); !st) return fail(st.error());
  std::wstring line = widen(req.commandLine);
  if (!ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                            SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                            kLocalSystem, L"", display.c_str())) {
    return fail(serviceError(req.name, GetLastError()));
  }
  if (auto st = configure(svc.h, req); !st) return fail(st.error());
  return true;
}

Status start(std::string_view name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return fail(serviceError(name, GetLastError()));
  std::wstring wname = widen(name);
  ScHandle svc(OpenServiceW(scm.h, wname.c_str(), SERVICE_START));
  if (!svc.h) return fail(serviceError(name, GetLastError()));
  if (!StartServiceW(svc.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return fail(serviceError(name, GetLastError()));
  }
  return {};
}

Result<std::string> remembered(std::string_view product, std::string_view name) {
  std::wstring key = L"SOFTWARE\\" + widen(product), value = widen(name);
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ,
                            nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::string();
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr,
                    buf.data(), &size);
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return narrow(buf);
}

Status remember(std::string_view product, std::string_view name, std::string_view value) {
  std::wstring key = L"SOFTWARE\\" + widen(product), wname = widen(name), wvalue = widen(value);
  LSTATUS rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), wname.c_str(), REG_SZ,
                               wvalue.c_str(),
                               static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(win::winError(static_cast<unsigned long>(rc)));
  return {};
}

Status uninstall(std::string_view name, std::chrono::milliseconds stopWait) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return fail(serviceError(name, GetLastError()));
  std::wstring wname = widen(name);
  ScHandle svc(OpenServiceW(scm.h, wname.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc.h) return fail(serviceError(name, GetLastError()));
  if (auto st = stopAndWait(svc.h, name, stopWait); !st) return st;
  if (!DeleteService(svc.h)) return fail(serviceError(name, GetLastError()));
  return {};
}

Status waitUntilRemoved(std::string_view name, std::chrono::milliseconds limit) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return fail(serviceError(name, GetLastError()));
  return waitUntilGone(scm.h, name, limit);
}

Result<int> run(std::string_view name, std::function<int(Host&)> body) {
  Dispatch d{widen(name), std::move(body)};
  gDispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), &serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = ok ? 0 : GetLastError();
  gDispatch = nullptr;
  if (!ok) return fail(serviceError(name, err));
  if (!d.connected) return fail("cannot register the service control handler");
  return d.exitStatus;
}

}  // namespace kavro::platform::service
