#include "platform/service.h"

namespace kavro::platform::service {

namespace {
constexpr const char* kUnavailable = "windows services are not available on this system";
}

Status install(const InstallRequest&) { return fail(kUnavailable); }
Result<bool> installOrReplace(const InstallRequest&, std::chrono::milliseconds) {
  return fail(kUnavailable);
}
Status start(std::string_view) { return fail(kUnavailable); }
Result<std::string> remembered(std::string_view, std::string_view) { return fail(kUnavailable); }
Status remember(std::string_view, std::string_view, std::string_view) { return fail(kUnavailable); }
Status waitUntilRemoved(std::string_view, std::chrono::milliseconds) { return fail(kUnavailable); }
Status uninstall(std::string_view, std::chrono::milliseconds) { return fail(kUnavailable); }
Result<int> run(std::string_view, std::function<int(Host&)>) { return fail(kUnavailable); }
Result<std::string> executablePath() { return fail(kUnavailable); }
Result<std::string> programDataDir() { return fail(kUnavailable); }
std::string describeError(std::string_view, unsigned long) { return kUnavailable; }

}  // namespace kavro::platform::service
