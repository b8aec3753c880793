// The processor queue length read through PDH, for the load sampler.
#include <winsock2.h>
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include "host/host_windows.h"
#include "host/load_sampler.h"
#include "platform/win32_util.h"

namespace kavro::host::win {

namespace {

using platform::win::winError;

class PdhQueueLengthSource : public QueueLengthSource {
 public:
  ~PdhQueueLengthSource() override {
    if (query_ != nullptr) PdhCloseQuery(query_);
  }

  Status open() override {
    PDH_STATUS s = PdhOpenQueryW(nullptr, 0, &query_);
    if (s != ERROR_SUCCESS) {
      query_ = nullptr;
      return fail(winError(s));
    }
    // The English path works whatever the display language of the system.
    s = PdhAddEnglishCounterW(query_, L"\\System\\Processor Queue Length", 0, &counter_);
    if (s != ERROR_SUCCESS) return fail(winError(s));
    return {};
  }

  Result<double> sample() override {
    PDH_STATUS s = PdhCollectQueryData(query_);
    if (s != ERROR_SUCCESS) {
      Error e = winError(s);
      if (static_cast<DWORD>(s) == static_cast<DWORD>(PDH_NO_DATA)) {
        return fail(Error::withCause(e.message() + ": this counter has not data", e));
      }
      return fail(e);
    }
    PDH_FMT_COUNTERVALUE value{};
    s = PdhGetFormattedCounterValue(counter_, PDH_FMT_DOUBLE, nullptr, &value);
    // Invalid data (a counter that has no value yet) is a sample of 0, not an error.
    if (static_cast<DWORD>(s) == static_cast<DWORD>(PDH_INVALID_DATA)) return 0.0;
    if (s != ERROR_SUCCESS) return fail(winError(s));
    return value.doubleValue;
  }

 private:
  PDH_HQUERY query_ = nullptr;
  PDH_HCOUNTER counter_ = nullptr;
};

}  // namespace

std::unique_ptr<QueueLengthSource> makePdhQueueLengthSource() {
  return std::make_unique<PdhQueueLengthSource>();
}

}  // namespace kavro::host::win
