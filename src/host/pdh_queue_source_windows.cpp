// The processor queue length read through PDH, for the load sampler.
// <winsock2.h> before <windows.h>, and <windows.h> before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>
// clang-format on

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
    const PDH_STATUS collected = PdhCollectQueryData(query_);
    PDH_FMT_COUNTERVALUE value{};
    PDH_STATUS read = ERROR_SUCCESS;
    if (collected == ERROR_SUCCESS) {
      read = PdhGetFormattedCounterValue(counter_, PDH_FMT_DOUBLE, nullptr, &value);
    }
    return queueSampleFrom(static_cast<uint32_t>(collected), static_cast<uint32_t>(read),
                           value.doubleValue);
  }

 private:
  PDH_HQUERY query_ = nullptr;
  PDH_HCOUNTER counter_ = nullptr;
};

}  // namespace

Result<double> queueSampleFrom(uint32_t collectStatus, uint32_t readStatus, double value) {
  if (collectStatus != ERROR_SUCCESS) {
    Error e = winError(collectStatus);
    if (collectStatus == static_cast<uint32_t>(PDH_NO_DATA)) {
      return fail(Error::withCause(e.message() + ": this counter has not data", e));
    }
    return fail(e);
  }
  // Invalid data (a counter without a value yet) is a sample of 0, not an error.
  if (readStatus == static_cast<uint32_t>(PDH_INVALID_DATA)) return 0.0;
  if (readStatus != ERROR_SUCCESS) return fail(winError(readStatus));
  return value;
}

std::unique_ptr<QueueLengthSource> makePdhQueueLengthSource() {
  return std::make_unique<PdhQueueLengthSource>();
}

}  // namespace kavro::host::win
