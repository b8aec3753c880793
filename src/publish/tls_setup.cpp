#include "publish/tls_setup.h"

#include "core/log.h"

namespace kavro::publish {

std::optional<std::string> TlsSetup::init(const config::Config& cfg) {
  client_.verify = probe_.verify = !cfg.TLSInsecureSkipVerify;
  if (!cfg.TLSCAFile.empty()) {
    client_.trustStore = probe_.caFile = cfg.TLSCAFile;
  } else if (client_.verify) {
    // Paho loads OpenSSL's default paths when no trust store is given: the
    // system's roots on Linux, an empty set on Windows, whose roots live in
    // its certificate store and are handed over as a file.
    auto file = roots_.path();
    if (!file) return "tls: system root certificates: " + file.error().message();
    if (!file->empty()) client_.trustStore = probe_.caFile = *file;
  }
  if (!cfg.TLSCertFile.empty()) {
    client_.keyStore = probe_.certFile = cfg.TLSCertFile;
    client_.privateKey = probe_.keyFile = cfg.TLSKeyFile;
  }
  return std::nullopt;
}

void TlsSetup::diagnose(const BrokerList& brokers, std::chrono::milliseconds wait) {
  if (!brokers.anyTls) return;
  std::string problem;
  for (const std::string& uri : brokers.serverURIs) {
    if (!uri.starts_with("ssl://") && !uri.starts_with("wss://")) continue;
    std::string hostPort = uri.substr(6, uri.find('/', 6) - 6);
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) continue;
    problem = probeCertificateProblem(hostPort.substr(0, colon), hostPort.substr(colon + 1),
                                      probe_, wait);
    if (!problem.empty()) break;
  }
  if (problem.empty() || problem == lastProblem_) return;
  lastProblem_ = problem;
  log::line("mqtt: tls handshake failed: " + problem);
}

}  // namespace kavro::publish
