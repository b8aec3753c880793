// Places where a test build may hold a thread, to show what the agent does
// when that thread hangs (the watchdog starving, the Windows service stopping
// with a failure). The agent itself never installs a hook, and no option,
// variable or file reaches one: only a test program linked with a hook of its
// own does. Without a hook, reach() is one atomic load.
//
// Thread-safe.
#pragma once

#include <string_view>

namespace kavro::seam {

// Called with the place's name each time a thread passes it: "cycle" (the
// start of every collection cycle) and "mqtt-worker" (every turn of the MQTT
// worker's loop). A hook that wants the thread to hang simply does not return.
using Hook = void (*)(std::string_view place);

void install(Hook hook);
void reach(std::string_view place);

}  // namespace kavro::seam
