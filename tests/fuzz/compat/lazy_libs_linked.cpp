// Fuzz builds link libcurl and libarchive directly: loading and unloading
// them around every input would only slow the runs down and hide leaks
// behind dlclose. The leases then have nothing to do, and OpenSSL (the
// release digest) is linked as well.
#include "platform/lazy_libs.h"

namespace kavro::platform {

CurlLease::CurlLease() : loaded_(true) {}
CurlLease::~CurlLease() = default;
ArchiveLease::ArchiveLease() : loaded_(true) {}
ArchiveLease::~ArchiveLease() = default;
bool curlLoaded() { return true; }
std::string opensslProblem() { return {}; }

}  // namespace kavro::platform
