// One connection try to the configured broker list, for -check-config: the
// same addresses, credentials and TLS settings as a run, and nothing sent.
//
// Safe from any thread; blocks for at most about `perAddress` per address.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"

namespace kavro::publish {

struct BrokerAnswer {
  std::string address;  // as configured, without user information (config/redact.h)
  bool answered = false;
  std::string reason;  // why it did not answer; empty when it did
};

// Tries the addresses in order, as each connection attempt of a run does,
// and stops at the first that accepts (then disconnects cleanly). No will is
// set and nothing is published. The client identifier is the configured one
// with "-check" appended, so a running agent with the configured identifier
// is not pushed off the broker by the check.
std::vector<BrokerAnswer> tryBrokers(const config::Config& cfg,
                                     std::chrono::milliseconds perAddress);

}  // namespace kavro::publish
