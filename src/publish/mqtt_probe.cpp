// The check connects exactly as a run does (the same connection, session
// and TLS settings), so credentials, certificates and versions are judged as
// a run would judge them, and the failure's words are the transport's own.
#include "publish/mqtt_probe.h"

#include <algorithm>

#include "config/redact.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_connection.h"
#include "publish/tls_setup.h"

namespace kavro::publish {

namespace {

using Clock = std::chrono::steady_clock;
using mqtt::Version;

// The versions a run would try at an address it does not know yet.
std::vector<Version> versionsFor(const config::Config& cfg) {
  if (cfg.MqttVersion == "5") return {Version::k5, Version::k311, Version::k31};
  return {Version::k311, Version::k31};
}

struct Outcome {
  bool accepted = false;
  bool reached = false;  // the stream opened: MQTT itself said no
  std::optional<uint8_t> refusal;
  std::string why;
};

Outcome tryVersion(const mqtt::Endpoint& ep, const mqtt::TlsOptions* tls, mqtt::SessionOptions o,
                   std::chrono::milliseconds limit) {
  Outcome out;
  mqtt::Waker waker;
  const auto deadline = Clock::now() + limit;
  MqttConnection c(ep, tls, std::move(o), deadline);
  mqtt::Readiness ready;
  while (!c.ended()) {
    auto now = Clock::now();
    c.advance(ready, now);
    for (const auto& e : c.takeEvents()) {
      if (e.kind == mqtt::Event::Kind::kRefused) out.refusal = e.code;
    }
    if (c.phase() == MqttConnection::Phase::kUp) {
      out.accepted = true;
      c.session().disconnect(0, now);
      c.flush(now);
      c.close("checked");
      return out;
    }
    if (c.ended() || now >= deadline) break;
    auto until = deadline;
    if (auto t = c.nextDeadline()) until = std::min(until, *t);
    ready = mqtt::pollOnce(waker, c.socket(), c.interest(), until);
  }
  out.reached = c.streamOpened();
  out.why = c.ended() ? c.why()
                      : "no answer within " + std::to_string((limit.count() + 999) / 1000) + " s";
  c.close("checked");
  return out;
}

// One address; empty when the broker accepted the connection.
std::string tryOne(const config::Config& cfg, const BrokerAddress& addr, TlsSetup& tls,
                   std::chrono::milliseconds perAddress) {
  const mqtt::Endpoint ep = endpointOf(addr.serverURI);
  mqtt::SessionOptions o;
  o.clientId = cfg.ClientID + "-check";
  const Credentials creds = chooseCredentials(addr, cfg.Username, cfg.Password);
  if (!creds.user.empty()) {
    o.username = creds.user;
    o.password = creds.password;
  }
  std::string why;
  for (Version v : versionsFor(cfg)) {
    o.version = v;
    const Outcome r = tryVersion(ep, &tls.options(), o, perAddress);
    if (r.accepted) return {};
    why = r.why;
    if (!r.reached) break;  // not reached at all: another version would not be either
    const bool versionRefused = !r.refusal || *r.refusal == 0x84 || *r.refusal == 1;
    if (v == Version::k5 && !versionRefused) break;
  }
  // The address is on the line already.
  const std::string prefix = "connect to " + ep.host + ":" + std::to_string(ep.port) + ": ";
  if (why.starts_with(prefix)) why.erase(0, prefix.size());
  return why;
}

}  // namespace

std::vector<BrokerAnswer> tryBrokers(const config::Config& cfg,
                                     std::chrono::milliseconds perAddress) {
  std::vector<BrokerAnswer> out;
  if (auto st = mqtt::socketsReady(); !st) return out;
  TlsSetup tls;
  bool tlsReady = false;
  std::string tlsProblem;
  const std::vector<std::string> urls = cfg.BrokerURLs();
  const std::vector<std::string> shown = config::shownAddresses(cfg.BrokerURL);
  for (size_t i = 0; i < urls.size(); ++i) {
    BrokerAnswer a;
    a.address = shown[i];
    const BrokerAddress addr = parseBrokerAddress(urls[i]);
    if (addr.kind == BrokerAddress::Kind::kUnparsable) {
      a.reason = "not a broker address";
    } else if (addr.kind == BrokerAddress::Kind::kUnsupported) {
      a.reason = addr.failure;
    } else {
      if (addr.tls && !tlsReady) {
        tlsReady = true;
        if (auto err = tls.init(cfg)) tlsProblem = *err;
      }
      a.reason = addr.tls && !tlsProblem.empty() ? tlsProblem : tryOne(cfg, addr, tls, perAddress);
      a.answered = a.reason.empty();
    }
    out.push_back(std::move(a));
    if (out.back().answered) break;
  }
  return out;
}

}  // namespace kavro::publish
