// Certificates for TLS tests, made with the openssl command at test time:
// a CA of the test's own that signs server and client certificates (EC keys,
// valid for two days). Files live in the given directory.
#pragma once

#include <string>

namespace kavro::testing {

struct CertPair {
  std::string cert;  // PEM certificate file
  std::string key;   // PEM unencrypted private key file
};

class TestCA {
 public:
  // Makes <dir>/<name>-ca.crt and its key. Throws when openssl fails.
  TestCA(std::string dir, std::string name);

  const std::string& caFile() const { return ca_.cert; }
  const std::string& caKeyFile() const { return ca_.key; }

  // A server certificate for one DNS name (also its CN).
  CertPair server(const std::string& dnsName) const;
  // A client certificate with this CN.
  CertPair client(const std::string& commonName) const;

 private:
  CertPair sign(const std::string& cn, const std::string& extensions) const;

  std::string dir_, name_;
  CertPair ca_;
};

}  // namespace kavro::testing
