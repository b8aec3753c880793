// TLS towards the broker: the start-up check of the configured PEM files,
// the wording of certificate-verification failures, and the system's roots
// as a file where OpenSSL needs one.
//
// The functions are pure over files and strings; safe from any thread. No error text
// ever contains file contents, so a private key cannot reach a log line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace kavro::publish {

// Checks, before any connection, that every configured file can be read and
// holds what it should: CA certificates, a client certificate (chain) and an
// unencrypted private key that matches it, never one without the other.
// Errors read "tls: <file>: <reason>".
Status checkTlsFiles(const config::Config& cfg);

// What OpenSSL said about a refused handshake, in a few words a user can act
// on ("unknown CA", "expired certificate", "host name mismatch", ...), or
// empty when the text says nothing about the certificate.
std::string certificateProblem(std::string_view opensslErrors);

// The system's trusted roots where OpenSSL needs them as a file: Windows,
// whose roots live in its certificate store. Written on first use under a
// fresh, unguessable name in the temporary folder that only this account can
// write (the file decides whom the agent trusts), and removed with this
// object. Not thread-safe: one owner uses it.
class SystemRootsFile {
 public:
  SystemRootsFile() = default;
  ~SystemRootsFile();
  SystemRootsFile(const SystemRootsFile&) = delete;
  SystemRootsFile& operator=(const SystemRootsFile&) = delete;
  // The file's path; "" where OpenSSL finds the system's roots itself.
  Result<std::string> path();

 private:
  std::optional<Result<std::string>> made_;
};

}  // namespace kavro::publish
