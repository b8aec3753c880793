// libcurl and libarchive, with their long tails of dependencies (TLS, LDAP,
// Kerberos, XML, ICU, compressors), make up a third of the agent's resident
// memory, yet most hosts need them only for moments: parsing the broker
// address, one probe of the GPU sensor server, a rare release download.
// On Linux the agent therefore does not link them; a lease loads the library
// while it is held, and the last lease released unloads it again.
//
// Rules: hold a lease around every use of the library's API, including
// handles kept between calls. Without a lease the calls fail cleanly
// (curl_easy_init gives nullptr, archive_read_new gives nullptr) unless the
// process linked the library itself (tests do). Leases may be taken and
// released on any thread.
//
// OpenSSL is not linked either, but it needs no lease: its uses (TLS
// connections to the broker, TLS file checks, a release's SHA-256) load
// libcrypto and libssl on first use, and they stay loaded
// (lazy_openssl_linux.cpp).
#pragma once

#include <string>

namespace kavro::platform {

#ifdef __linux__
class CurlLease {
 public:
  CurlLease();
  ~CurlLease();
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  bool loaded() const { return loaded_; }

 private:
  bool loaded_;
};

class ArchiveLease {
 public:
  ArchiveLease();
  ~ArchiveLease();
  ArchiveLease(const ArchiveLease&) = delete;
  ArchiveLease& operator=(const ArchiveLease&) = delete;
  bool loaded() const { return loaded_; }

 private:
  bool loaded_;
};

// Whether libcurl is mapped into the process now (for tests).
bool curlLoaded();

// Why OpenSSL cannot be loaded (the loader's words), or "" when it can.
// Loads it when it is not loaded yet.
std::string opensslProblem();
#else
// Elsewhere the libraries are linked normally. The empty bodies make the
// leases non-trivial, so a lease held only for its scope is not an unused
// variable to the compiler there either.
struct CurlLease {
  CurlLease() {}
  ~CurlLease() {}
  bool loaded() const { return true; }
};
struct ArchiveLease {
  ArchiveLease() {}
  ~ArchiveLease() {}
  bool loaded() const { return true; }
};
inline std::string opensslProblem() { return {}; }
#endif

}  // namespace kavro::platform
