#include "core/test_seam.h"

#include <atomic>

namespace kavro::seam {

namespace {
std::atomic<Hook> gHook{nullptr};
}  // namespace

void install(Hook hook) { gHook.store(hook, std::memory_order_release); }

void reach(std::string_view place) {
  if (Hook h = gHook.load(std::memory_order_acquire)) h(place);
}

}  // namespace kavro::seam
