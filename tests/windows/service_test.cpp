// The service module against Wine's Service Control Manager: a helper built
// from it is installed, started and stopped through the manager's API, and
// removed; plus the install and uninstall errors.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win32_util.h"
#include "platform/win_command_line.h"

namespace kavro::platform::service {
namespace {

using namespace std::chrono_literals;
using win::narrow;
using win::widen;

std::string exeDir() {
  auto exe = executablePath();
  return exe ? exe->substr(0, exe->find_last_of('\\')) : std::string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(widen(path).c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// A uniquely named service for one test; removed at the end whatever happened.
class TestService {
 public:
  TestService()
      : name_("kavro-test-" + std::to_string(GetCurrentProcessId())),
        marker_(exeDir() + "\\" + name_ + ".marker") {
    DeleteFileW(widen(marker_).c_str());
  }
  ~TestService() {
    (void)uninstall(name_, 20s);
    DeleteFileW(widen(marker_).c_str());
  }
  InstallRequest request() const {
    auto line = windowsCommandLine(exeDir() + "\\" + KAVRO_SERVICE_HELPER, {name_, marker_});
    return {name_, name_ + " (test)", "kavro-metrics service test", line.value_or("")};
  }
  const std::string& name() const { return name_; }
  const std::string& marker() const { return marker_; }

 private:
  std::string name_, marker_;
};

SERVICE_STATUS queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(svc, &st)) << win::lastError().message();
  return st;
}

// Polls until the service reaches `state`; returns how long it took, or
// nullopt when `limit` passed first.
std::optional<std::chrono::milliseconds> waitForState(SC_HANDLE svc, DWORD state,
                                                      std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (queryStatus(svc).dwCurrentState == state) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(WindowsService, InstallsStartsReportsRunningStopsAndUninstalls) {
  TestService ts;
  ASSERT_TRUE(install(ts.request()).has_value());

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(scm.h);
  ScHandle svc(
      OpenServiceW(scm.h, widen(ts.name()).c_str(),
                   SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
  ASSERT_TRUE(svc.h) << win::lastError().message();

  // Registration: automatic start, LocalSystem, the command line as given,
  // the description and three restarts.
  {
    std::vector<unsigned char> buf(8192);
    DWORD need = 0;
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(svc.h, qc, static_cast<DWORD>(buf.size()), &need));
    EXPECT_EQ(qc->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(qc->dwServiceType & SERVICE_WIN32_OWN_PROCESS,
              static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(narrow(qc->lpBinaryPathName), ts.request().commandLine);
    std::string account = qc->lpServiceStartName ? narrow(qc->lpServiceStartName) : "";
    EXPECT_TRUE(account == "LocalSystem" || account.empty()) << account;

    ASSERT_TRUE(QueryServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                     static_cast<DWORD>(buf.size()), &need));
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    EXPECT_EQ(narrow(desc->lpDescription), "kavro-metrics service test");

    // Wine's manager accepts failure actions but does not report them back
    // (the query fails with its "not implemented" errors); Windows does.
    if (QueryServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                             static_cast<DWORD>(buf.size()), &need)) {
      auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
      ASSERT_EQ(fa->cActions, 3u);
      const DWORD delays[] = {10'000, 30'000, 60'000};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
        EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]) << i;
      }
    } else {
      DWORD err = GetLastError();
      EXPECT_TRUE(err == ERROR_INVALID_LEVEL || err == ERROR_CALL_NOT_IMPLEMENTED) << err;
    }
  }

  // Start: pending (with the start hint) until the body reports running.
  ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << win::lastError().message();
  auto running = waitForState(svc.h, SERVICE_RUNNING, kStartWaitHint);
  ASSERT_TRUE(running) << "not running within the start wait hint";
  SERVICE_STATUS st = queryStatus(svc.h);
  EXPECT_EQ(st.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The working directory is the program's folder.
  EXPECT_EQ(readFile(ts.marker()), "started " + exeDir() + "\n");

  // Stop: stop pending with the stop hint, then stopped with exit status 0.
  ASSERT_TRUE(ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) << win::lastError().message();
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED)
      << st.dwCurrentState;
  if (st.dwCurrentState == SERVICE_STOP_PENDING) {
    EXPECT_EQ(st.dwWaitHint, static_cast<DWORD>(kStopWaitHint.count()));
  }
  auto stopped = waitForState(svc.h, SERVICE_STOPPED, kStopWaitHint);
  ASSERT_TRUE(stopped) << "not stopped within the stop wait hint";
  st = queryStatus(svc.h);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(readFile(ts.marker()), "started " + exeDir() + "\nstopped\n");

  ASSERT_TRUE(uninstall(ts.name(), 20s).has_value());
}

TEST(WindowsService, InstallAndUninstallErrors) {
  TestService ts;
  ASSERT_TRUE(install(ts.request()).has_value());
  auto twice = install(ts.request());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "the service " + ts.name() + " is already installed");

  // Uninstalling a running service stops it first.
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(
        OpenServiceW(scm.h, widen(ts.name()).c_str(), SERVICE_QUERY_STATUS | SERVICE_START));
    ASSERT_TRUE(svc.h);
    ASSERT_TRUE(StartServiceW(svc.h, 0, nullptr)) << win::lastError().message();
    ASSERT_TRUE(waitForState(svc.h, SERVICE_RUNNING, kStartWaitHint));
  }
  ASSERT_TRUE(uninstall(ts.name(), 20s).has_value());
  EXPECT_TRUE(readFile(ts.marker()).ends_with("stopped\n")) << readFile(ts.marker());
  auto again = uninstall(ts.name(), 20s);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "the service " + ts.name() + " is not installed");
}

TEST(WindowsService, ErrorTexts) {
  // Wine runs everything with full rights, so "no rights" is shown by its text.
  struct Case {
    DWORD code;
    std::string text;
  } cases[] = {
      {ERROR_ACCESS_DENIED, "access denied: run this as an administrator"},
      {ERROR_SERVICE_EXISTS, "the service svc is already installed"},
      {ERROR_SERVICE_DOES_NOT_EXIST, "the service svc is not installed"},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
       "not started by the service control manager (use sc start svc)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeError("svc", c.code), c.text) << c.code;
}

TEST(WindowsService, RunOutsideTheServiceControlManagerFails) {
  auto line = windowsCommandLine(exeDir() + "\\" + KAVRO_SERVICE_HELPER, {"kavro-test-x", "NUL"});
  ASSERT_TRUE(line);
  std::wstring cmd = widen(*line);
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 3u);
}

}  // namespace
}  // namespace kavro::platform::service
