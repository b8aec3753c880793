#include "config/exposure.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/redact.h"
#include "platform/file_access.h"

namespace kavro::config {

bool brokerHasCredentials(const std::string& brokers) { return hasUserInfo(brokers); }

bool holdsSecret(const Config& cfg) {
  return !cfg.Password.empty() || !cfg.LoggingAPIKey.empty() || brokerHasCredentials(cfg.BrokerURL);
}

std::optional<std::string> readableConfigWarning(const std::string& path, bool evenWithoutSecrets) {
  if (path.empty()) return std::nullopt;
  auto others = platform::othersCanRead(path);
  if (!others || !*others) return std::nullopt;
  // The file's own values: a secret given by option or environment is not
  // in the file.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Config fileLayer;
  bool secret = decodeYAML(text.str(), fileLayer) && holdsSecret(fileLayer);
  if (!secret && !evenWithoutSecrets) return std::nullopt;
  std::u8string folder = p.parent_path().u8string();
  return "config: other users can read " + path +
         (secret ? ", which holds a password or key" : "") +
         "; allow only the administrators (and the service's account) to read the folder " +
         std::string(folder.begin(), folder.end());
}

}  // namespace kavro::config
