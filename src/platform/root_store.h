// The operating system's trusted root certificates, for TLS libraries that
// do not read them by themselves.
//
// Windows: OpenSSL (inside the MQTT client) knows nothing of the Windows
// certificate store, so the certificates of the ROOT system store are handed
// to it as PEM. Elsewhere OpenSSL's default paths are the system's roots and
// nothing is needed: the result is empty.
// Safe from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace kavro::platform {

// The PEM text of every certificate in the system's root store ("" where
// the TLS library finds the roots itself). An error when the store cannot be
// opened.
Result<std::string> systemRootCertificatesPem();

}  // namespace kavro::platform
