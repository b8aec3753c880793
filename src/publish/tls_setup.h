// The TLS side of a run's connections: what the client trusts and presents,
// and, after a failed pass over the brokers, the reason a certificate was
// refused, logged once per change of reason rather than at every retry.
//
// `init` runs once before the worker starts; `diagnose` and `connected` run
// on the worker only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_client.h"
#include "publish/mqtt_tls.h"

namespace kavro::publish {

class TlsSetup {
 public:
  TlsSetup() = default;
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  // The trust anchors, the client certificate and the host-name check. On
  // Windows the system's roots are written to a file only this account can
  // read, removed again with this object. Fails only when the roots cannot
  // be had.
  std::optional<std::string> init(const config::Config& cfg);
  const MqttClient::Tls& clientSettings() const { return client_; }

  // A whole pass failed: one handshake of our own per TLS address finds out
  // whether a certificate was the reason. The client library reports only
  // that verification failed; against a broker that is down the handshake
  // fails as fast as the attempt did.
  void diagnose(const BrokerList& brokers, std::chrono::milliseconds wait);
  // A connection was established: the next refusal is news again.
  void connected() { lastProblem_.clear(); }

 private:
  MqttClient::Tls client_;
  TlsProbeSettings probe_;
  SystemRootsFile roots_;
  std::string lastProblem_;
};

}  // namespace kavro::publish
