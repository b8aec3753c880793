// What a run's TLS connections trust and present: the configured CA file or
// the system's roots (on Windows written to a file only this account can
// read, removed again with this object), and the client certificate.
//
// `init` runs once before the connections start; not thread-safe.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "mqtt/transport.h"
#include "publish/mqtt_tls.h"

namespace kavro::publish {

class TlsSetup {
 public:
  TlsSetup() = default;
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  // Fails only when the system's roots cannot be had.
  std::optional<std::string> init(const config::Config& cfg);
  const mqtt::TlsOptions& options() const { return options_; }

 private:
  mqtt::TlsOptions options_;
  SystemRootsFile roots_;
};

}  // namespace kavro::publish
