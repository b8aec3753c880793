// The byte streams under an MQTT connection: TCP, TLS over TCP, and
// WebSocket (subprotocol "mqtt") over either. All are non-blocking and are
// driven by one I/O thread that polls their socket: nothing here waits,
// sleeps or starts a thread, except the name lookup in open().
//
// Contract of a Stream:
//  - Opening is a sequence of steps (connect over every address the name
//    resolves to, in order; the TLS handshake; the WebSocket upgrade). The
//    owner calls step() once at first and again whenever the socket is ready
//    for what interest() names, or at the latest at the deadline it was
//    created with. step() returns kOk once the stream is open, kWouldBlock
//    while a step is under way, kError (with `error` in words) when it failed
//    or the deadline passed. A failed step never needs a time-out to be
//    noticed: a connect refused by the peer fails at the next step(), also on
//    Windows where WSAPoll flags it with POLLERR alone.
//    socket() can change while opening (one socket per address tried): poll
//    the one it names now.
//  - Once open: read() and write() move bytes and never block. read() gives
//    kWouldBlock when nothing is there, kClosed when the peer closed the
//    stream cleanly (a TCP FIN, a TLS close_notify, a WebSocket close frame),
//    kError otherwise. write() may take only part of the data; the rest is
//    offered again later, at the start of what is offered next (a WebSocket
//    frame already begun is finished from it). After either reports
//    kWouldBlock the owner polls for interest() (TLS may need the socket
//    writable to read, and the reverse).
//  - A stream can owe the peer bytes of its own (a WebSocket pong or close
//    reply): interest().write then stays set, and once the socket is
//    writable an owner with nothing to send calls write({}).
//  - pending(): bytes already read from the socket and decrypted or unframed
//    that read() can hand out without the socket becoming readable again; the
//    owner reads again before it polls. Also non-zero when the end of the
//    stream is known and waits for read() to report it.
//  - The socket is closed with the stream. close() ends it politely where
//    the protocol has a way (TLS close_notify, WebSocket close frame),
//    without waiting for an answer.
//
// Errors are words an operator can act on: "connect to 127.0.0.1:1883:
// Connection refused", "tls handshake failed: unknown CA" (the certificate
// words of publish/mqtt_tls.h), "websocket upgrade refused: HTTP 404".
//
// Not thread-safe: one owner thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::mqtt {

using SteadyClock = std::chrono::steady_clock;

// A socket as the platform names it (int on POSIX, SOCKET on Windows).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

enum class IoStatus { kOk, kWouldBlock, kClosed, kError };

struct IoResult {
  IoStatus status = IoStatus::kOk;
  size_t bytes = 0;   // read() and write(): how many were moved
  std::string error;  // kError (and kClosed, when there is something to say)
};

// What the stream needs before its next step or read/write can progress.
struct Interest {
  bool read = false;
  bool write = false;
};

// TLS towards the broker; trust anchors and the client certificate are
// files (on Windows the system's roots are first written to one).
struct TlsOptions {
  std::string caFile;             // empty: OpenSSL's default paths
  std::string certFile, keyFile;  // client certificate and key, both or neither
  bool verify = true;             // false: any certificate and host name are accepted
};

struct Endpoint {
  enum class Kind { kTcp, kTls, kWs, kWss };
  Kind kind = Kind::kTcp;
  std::string host;        // a name, a dotted IPv4 address or a bracketed IPv6 one
  uint16_t port = 0;
  std::string path = "/";  // WebSocket only: path and query of the request
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual IoResult step(SteadyClock::time_point now) = 0;
  virtual IoResult read(char* buf, size_t len) = 0;
  virtual IoResult write(std::string_view data) = 0;
  virtual Interest interest() const = 0;
  virtual size_t pending() const = 0;
  virtual SocketHandle socket() const = 0;
  virtual void close() = 0;
};

// A stream to `ep`, not yet open: call step(). `tls` is used for kTls and
// kWss and must outlive the stream. Fails only when nothing can be tried at
// all (the name does not resolve, the TLS settings cannot be used, the
// address cannot be written into a WebSocket request); such a failure reads
// like a failed step.
Result<std::unique_ptr<Stream>> openStream(const Endpoint& ep, const TlsOptions* tls,
                                           SteadyClock::time_point deadline);

// Wakes the I/O thread's poll from any thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return readSide_ != kNoSocket; }
  // Any thread.
  void wake();
  // The I/O thread, after its poll saw the read side readable.
  void drain();
  SocketHandle socket() const { return readSide_; }

 private:
  SocketHandle readSide_ = kNoSocket;
  SocketHandle writeSide_ = kNoSocket;
};

// One poll over the waker and, when given, a stream's socket. Returns
// which became ready; waits at most until `until`. Interrupted waits just
// return early.
struct Readiness {
  bool woken = false;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // error or hang-up on the stream's socket
};
Readiness pollOnce(const Waker& waker, SocketHandle stream, Interest interest,
                   SteadyClock::time_point until);

// Process-wide socket set-up (WSAStartup on Windows); safe to call often.
Status socketsReady();

}  // namespace kavro::mqtt
