// The agent as a test program that can hang on purpose: linked into
// kavro-metrics-wedge (never into the product) beside the agent's own main.
// "<place>[:<n>]" makes the thread that reaches <place> for the n-th time
// (default 3) sleep for good: "cycle" hangs the cycle loop, "mqtt-worker"
// the MQTT worker. The order comes from KAVRO_TEST_WEDGE, or, for a Windows
// service (which does not see the test's environment), from the file
// kavro-test-wedge in the working directory, which the service sets to the
// program's folder. Both are read at the first place reached, after start-up.
// The product has no hook installed, so neither means anything to it.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/test_seam.h"

namespace {

std::once_flag gOnce;
std::string gPlace;
int gAfter = 3;

void readOrder() {
  std::string order;
  if (const char* v = std::getenv("KAVRO_TEST_WEDGE"); v != nullptr && *v != '\0') {
    order = v;
  } else if (std::ifstream in("kavro-test-wedge"); in) {
    std::getline(in, order);
  }
  while (!order.empty() && (order.back() == '\r' || order.back() == ' ')) order.pop_back();
  if (auto colon = order.find(':'); colon != std::string::npos) {
    gAfter = std::atoi(order.c_str() + colon + 1);
    order.resize(colon);
  }
  gPlace = order;
}

void hang(std::string_view place) {
  std::call_once(gOnce, readOrder);
  if (gPlace.empty() || place != gPlace) return;
  static thread_local int reached = 0;
  if (++reached < gAfter) return;
  kavro::log::line("test: " + gPlace + " hangs now");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

const bool gInstalled = (kavro::seam::install(&hang), true);

}  // namespace
