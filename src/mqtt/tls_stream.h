// TLS over another stream (TCP), with OpenSSL (transport.h).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "mqtt/transport.h"

namespace kavro::mqtt {

// Wraps `inner`, not yet open: step() opens it, then makes the handshake
// (TLS 1.2 or newer). `host` is the broker's host as written (an IPv6
// address in brackets): its name goes out as SNI, and the certificate must
// name it (a DNS name, or an IP address for an address), unless
// `tls.verify` is off. `tls` must outlive the stream.
//
// A refused certificate fails the step with "tls handshake failed: <words>"
// in the words of publish/mqtt_tls.h ("unknown CA", "host name mismatch",
// "the broker requires a client certificate"...). Fails at once only when
// the TLS settings cannot be used (OpenSSL cannot be loaded, a file cannot
// be read): "tls: <why>". The handshake's deadline: "tls handshake failed:
// timed out".
//
// A broker that ends the TCP connection without a close_notify (common, and
// harmless for MQTT, whose packets carry their own length) reads as kClosed
// with words saying so, like a clean end.
Result<std::unique_ptr<Stream>> openTlsStream(std::unique_ptr<Stream> inner,
                                              const std::string& host, const TlsOptions& tls,
                                              SteadyClock::time_point deadline);

}  // namespace kavro::mqtt
