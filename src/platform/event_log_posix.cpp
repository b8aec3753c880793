#include "platform/event_log.h"

namespace kavro::platform::eventlog {

namespace {
constexpr const char* kUnavailable = "the windows event log is not available on this system";
}

Status registerSource(std::string_view, const std::string&) { return fail(kUnavailable); }
Status unregisterSource(std::string_view) { return fail(kUnavailable); }
Result<std::string> messageFileOf(std::string_view) { return fail(kUnavailable); }
Status report(std::string_view, Kind, std::string_view) { return fail(kUnavailable); }
Result<std::string> render(const std::string&, Kind, std::string_view) {
  return fail(kUnavailable);
}

}  // namespace kavro::platform::eventlog
