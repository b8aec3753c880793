#include "publish/tls_setup.h"

namespace kavro::publish {

std::optional<std::string> TlsSetup::init(const config::Config& cfg) {
  options_.verify = !cfg.TLSInsecureSkipVerify;
  if (!cfg.TLSCAFile.empty()) {
    options_.caFile = cfg.TLSCAFile;
  } else if (options_.verify) {
    // OpenSSL's default paths are the system's roots on Linux and an empty
    // set on Windows, whose roots live in its certificate store and are
    // handed over as a file.
    auto file = roots_.path();
    if (!file) return "tls: system root certificates: " + file.error().message();
    options_.caFile = *file;
  }
  options_.certFile = cfg.TLSCertFile;
  options_.keyFile = cfg.TLSKeyFile;
  return std::nullopt;
}

}  // namespace kavro::publish
