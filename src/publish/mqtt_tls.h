// TLS towards the broker: the start-up check of the configured PEM files and
// the wording of certificate-verification failures.
//
// Pure functions over files and strings; safe from any thread. No error text
// ever contains file contents, so a private key cannot reach a log line.
#pragma once

#include <chrono>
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

// OpenSSL reports a refused broker certificate only as "certificate verify
// failed". This makes one handshake of its own with the same trust anchors
// (`caFile`, or OpenSSL's default paths when empty) and host-name check,
// without failing on the certificate, and returns what verification found in
// the words of certificateProblem; empty when the certificate passes or the
// broker cannot be reached within `timeout`.
std::string probeCertificateProblem(const std::string& host, const std::string& port,
                                    const std::string& caFile, std::chrono::milliseconds timeout);

}  // namespace kavro::publish
