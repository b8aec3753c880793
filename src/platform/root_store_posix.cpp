#include "platform/root_store.h"

namespace kavro::platform {

// OpenSSL's default verify paths are the distribution's trust store here.
Result<std::string> systemRootCertificatesPem() { return std::string(); }

}  // namespace kavro::platform
