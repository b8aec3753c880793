// A service body for the service tests, built from the service module:
//   service_helper <service name> <marker file>
// Started by the Service Control Manager it writes "started <working dir>"
// to the marker, reports running, waits for Stop (at most two minutes),
// spends a moment on its own shutdown, appends "stopped" and ends with 0.
// Started by hand it prints run()'s error and ends with 3.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service.h"
#include "platform/win32_util.h"

using namespace kavro::platform;

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::string name = win::narrow(argv[1]);
  std::wstring marker = argv[2];
  auto status = service::run(name, [&](service::Host& host) {
    wchar_t cwd[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    {
      std::ofstream out(marker.c_str(), std::ios::binary);
      out << "started " << win::narrow(std::wstring_view(cwd, n)) << "\n";
    }
    host.reportRunning();
    host.stopContext()->waitFor(std::chrono::minutes(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(marker.c_str(), std::ios::binary | std::ios::app) << "stopped\n";
    return 0;
  });
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 3;
  }
  return *status;
}
