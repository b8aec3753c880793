#include "publish/tls_setup.h"

#include <fmt/format.h>

#include <filesystem>
#include <random>

#include "core/log.h"
#include "platform/owner_file.h"
#include "platform/root_store.h"

namespace kavro::publish {

namespace {

Result<std::string> writeRootsFile(const std::string& pem) {
  // A fresh, unguessable name that only this account can write: the file
  // decides whom the agent trusts.
  std::random_device rd;
  const auto name = fmt::format("kavro-metrics-roots-{:08x}{:08x}.pem", rd(), rd());
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(Error(ec.message()));
  const std::string path = (dir / name).string();
  if (auto st = platform::writeOwnerOnlyFile(path, pem); !st) return std::unexpected(st.error());
  return path;
}

}  // namespace

TlsSetup::~TlsSetup() {
  if (rootsFile_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(rootsFile_, ec);
}

std::optional<std::string> TlsSetup::init(const config::Config& cfg) {
  client_.verify = probe_.verify = !cfg.TLSInsecureSkipVerify;
  if (!cfg.TLSCAFile.empty()) {
    client_.trustStore = probe_.caFile = cfg.TLSCAFile;
  } else if (client_.verify) {
    // Paho loads OpenSSL's default paths when no trust store is given: the
    // system's roots on Linux, an empty set on Windows, whose roots live in
    // its certificate store and are handed over as a file.
    auto roots = platform::systemRootCertificatesPem();
    if (!roots) return "tls: system root certificates: " + roots.error().message();
    if (!roots->empty()) {
      auto file = writeRootsFile(*roots);
      if (!file) return "tls: system root certificates: " + file.error().message();
      rootsFile_ = *file;
      client_.trustStore = probe_.caFile = rootsFile_;
    }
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
