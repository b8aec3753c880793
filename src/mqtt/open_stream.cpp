// The kinds of stream are layers: TCP at the bottom, TLS over it for the
// secure schemes, WebSocket on top for ws and wss.
#include "mqtt/tcp_stream.h"
#include "mqtt/tls_stream.h"
#include "mqtt/transport.h"
#include "mqtt/websocket_stream.h"

namespace kavro::mqtt {

Result<std::unique_ptr<Stream>> openStream(const Endpoint& ep, const TlsOptions* tls,
                                           SteadyClock::time_point deadline) {
  const bool secure = ep.kind == Endpoint::Kind::kTls || ep.kind == Endpoint::Kind::kWss;
  const bool web = ep.kind == Endpoint::Kind::kWs || ep.kind == Endpoint::Kind::kWss;
  if (secure && tls == nullptr) return fail("tls: no TLS settings for a TLS address");
  if (auto ready = socketsReady(); !ready) return std::unexpected(ready.error());
  auto stream = openTcpStream(ep.host, ep.port, deadline);
  if (!stream) return stream;
  if (secure) {
    stream = openTlsStream(std::move(*stream), ep.host, *tls, deadline);
    if (!stream) return stream;
  }
  if (web) stream = openWebSocketStream(std::move(*stream), ep, deadline);
  return stream;
}

}  // namespace kavro::mqtt
