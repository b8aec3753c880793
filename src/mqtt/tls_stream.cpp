#include "mqtt/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/lazy_libs.h"
#include "publish/mqtt_tls.h"

namespace kavro::mqtt {

namespace {

// The agent runs unattended: a passphrase prompt on the console would hang
// it, so an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

int clampLength(size_t len) { return static_cast<int>(std::min<size_t>(len, INT_MAX)); }

// What OpenSSL queued, one error a line, and whether the peer simply went.
struct Queued {
  std::string text;
  std::string firstReason;
  bool endOfFile = false;
};

Queued drainQueue() {
  Queued q;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    q.text.append(buf).append("\n");
    if (q.firstReason.empty()) {
      const char* reason = ERR_reason_error_string(e);
      if (reason != nullptr) q.firstReason = reason;
    }
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      q.endOfFile = true;
    }
  }
  return q;
}

// TLS reads and writes through the stream below it rather than the socket,
// so the TCP stream's non-blocking I/O, its error words and its sends that
// never raise SIGPIPE serve TLS as well.
struct Link {
  Stream* inner = nullptr;
  std::string error;  // the stream's own failure, when it had one
};

int linkWrite(BIO* bio, const char* data, int len) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  IoResult r = link->inner->write(std::string_view(data, static_cast<size_t>(len)));
  if (r.status == IoStatus::kOk) return static_cast<int>(r.bytes);
  if (r.status == IoStatus::kWouldBlock) {
    BIO_set_retry_write(bio);
  } else {
    link->error = r.error.empty() ? "the connection was closed" : r.error;
  }
  return -1;
}

int linkRead(BIO* bio, char* buf, int len) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  IoResult r = link->inner->read(buf, static_cast<size_t>(len));
  switch (r.status) {
    case IoStatus::kOk:
      return static_cast<int>(r.bytes);
    case IoStatus::kWouldBlock:
      BIO_set_retry_read(bio);
      return -1;
    case IoStatus::kClosed:
      return 0;
    case IoStatus::kError:
      link->error = r.error;
      return -1;
  }
  return -1;
}

long linkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* linkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavro stream");
    if (m != nullptr) {
      BIO_meth_set_write(m, linkWrite);
      BIO_meth_set_read(m, linkRead);
      BIO_meth_set_ctrl(m, linkCtrl);
    }
    return m;
  }();
  return method;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::string host, bool verify, SSL_CTX* ctx,
            SteadyClock::time_point deadline)
      : inner_(std::move(inner)),
        host_(std::move(host)),
        verify_(verify),
        ctx_(ctx),
        deadline_(deadline) {
    link_.inner = inner_.get();
  }
  ~TlsStream() override {
    SSL_free(ssl_);  // and the BIO with it
    SSL_CTX_free(ctx_);
  }

  IoResult step(SteadyClock::time_point now) override {
    if (state_ == State::kOpen) return {IoStatus::kOk, 0, {}};
    if (state_ == State::kFailed) return {IoStatus::kError, 0, error_};
    if (state_ == State::kInner) {
      IoResult r = inner_->step(now);
      if (r.status == IoStatus::kError) return failWith(r.error);
      if (r.status != IoStatus::kOk) return r;
      if (std::string why = startSession(); !why.empty()) return failWith("tls: " + why);
      state_ = State::kHandshake;
    }
    ERR_clear_error();
    link_.error.clear();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) {
      state_ = State::kOpen;
      return {IoStatus::kOk, 0, {}};
    }
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (now >= deadline_) return failWith("tls handshake failed: timed out");
      return {IoStatus::kWouldBlock, 0, {}};
    }
    return failWith("tls handshake failed: " + handshakeProblem(e));
  }

  IoResult read(char* buf, size_t len) override {
    if (state_ != State::kOpen) return notOpen();
    if (len == 0) return {IoStatus::kOk, 0, {}};
    ERR_clear_error();
    link_.error.clear();
    const int n = SSL_read(ssl_, buf, clampLength(len));
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
    return failure(SSL_get_error(ssl_, n));
  }

  IoResult write(std::string_view data) override {
    if (state_ != State::kOpen) return notOpen();
    if (data.empty()) return {IoStatus::kOk, 0, {}};
    ERR_clear_error();
    link_.error.clear();
    const int n = SSL_write(ssl_, data.data(), clampLength(data.size()));
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), {}};
    IoResult r = failure(SSL_get_error(ssl_, n));
    if (r.status == IoStatus::kError && !link_.error.empty()) {
      if (std::string refusal = refusalWaiting(); !refusal.empty()) r.error = refusal;
    }
    return r;
  }

  // The bytes TLS waits for are the stream's below: what blocked there is
  // what this stream needs, whichever way TLS itself was going.
  Interest interest() const override {
    return state_ == State::kFailed ? Interest{} : inner_->interest();
  }

  size_t pending() const override {
    return state_ == State::kOpen ? static_cast<size_t>(std::max(SSL_pending(ssl_), 0)) : 0;
  }

  SocketHandle socket() const override { return inner_->socket(); }

  void close() override {
    if (state_ == State::kOpen) {
      SSL_shutdown(ssl_);  // sends close_notify when the socket takes it; no wait for the reply
      ERR_clear_error();
    }
    inner_->close();
    if (state_ != State::kFailed) {
      state_ = State::kFailed;
      error_ = "tls: the connection was closed";
    }
  }

 private:
  enum class State { kInner, kHandshake, kOpen, kFailed };

  // The session over the open stream: the BIO, SNI and the name the
  // certificate must carry. An empty result on success.
  std::string startSession() {
    ERR_clear_error();
    ssl_ = SSL_new(ctx_);
    BIO* bio = linkMethod() != nullptr ? BIO_new(linkMethod()) : nullptr;
    if (ssl_ == nullptr || bio == nullptr) {
      BIO_free(bio);
      const Queued q = drainQueue();
      return q.firstReason.empty() ? "out of memory" : q.firstReason;
    }
    BIO_set_data(bio, &link_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // An address is checked against the certificate's IP entries and gets
    // no SNI, which carries host names only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1) {
      ERR_clear_error();
      if (X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0) != 1 ||
          SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1) {
        const Queued q = drainQueue();
        return "the host name " + host_ + " cannot be used: " + q.firstReason;
      }
    }
    return {};
  }

  std::string handshakeProblem(int sslError) {
    const long verdict = SSL_get_verify_result(ssl_);
    if (verify_ && verdict != X509_V_OK) {
      ERR_clear_error();
      const char* text = X509_verify_cert_error_string(verdict);
      const std::string words = publish::certificateProblem(text);
      return words.empty() ? std::string(text) : words;
    }
    const Queued q = drainQueue();
    if (std::string words = publish::certificateProblem(q.text); !words.empty()) return words;
    if (!link_.error.empty()) return link_.error;
    if (q.endOfFile || sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
      return "the broker closed the connection";
    }
    return q.firstReason.empty() ? "error " + std::to_string(sslError) : q.firstReason;
  }

  // A broker that refuses the client's certificate after the handshake
  // (TLS 1.3) sends its alert and closes, so the first write after the
  // handshake can fail on the closed socket while the alert that says why
  // is still waiting to be read. Peeking leaves any data for read().
  std::string refusalWaiting() {
    ERR_clear_error();
    link_.error.clear();
    char byte;
    if (SSL_peek(ssl_, &byte, 1) > 0) return {};
    const std::string words = publish::certificateProblem(drainQueue().text);
    return words.empty() ? std::string() : "tls handshake failed: " + words;
  }

  IoResult failure(int sslError) {
    switch (sslError) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return {IoStatus::kWouldBlock, 0, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::kClosed, 0, {}};
      default:
        break;
    }
    const Queued q = drainQueue();
    if (!link_.error.empty()) return {IoStatus::kError, 0, link_.error};
    // With TLS 1.3 the broker judges the client's certificate after the
    // client has finished its handshake: a refusal arrives with the first
    // read, and it is still the handshake that failed.
    if (std::string words = publish::certificateProblem(q.text); !words.empty()) {
      return {IoStatus::kError, 0, "tls handshake failed: " + words};
    }
    if (q.endOfFile || sslError == SSL_ERROR_SYSCALL) {
      return {IoStatus::kClosed, 0, "the broker closed the connection without a tls close_notify"};
    }
    return {
        IoStatus::kError, 0,
        "tls: " + (q.firstReason.empty() ? "error " + std::to_string(sslError) : q.firstReason)};
  }

  IoResult failWith(std::string error) {
    state_ = State::kFailed;
    error_ = std::move(error);
    return {IoStatus::kError, 0, error_};
  }

  IoResult notOpen() const {
    return {IoStatus::kError, 0, error_.empty() ? "tls: the connection is not open" : error_};
  }

  std::unique_ptr<Stream> inner_;
  const std::string host_;  // without brackets
  const bool verify_;
  SSL_CTX* const ctx_;
  const SteadyClock::time_point deadline_;
  SSL* ssl_ = nullptr;
  Link link_;
  State state_ = State::kInner;
  std::string error_;
};

// The settings every session of the stream shares. An empty result on
// success.
std::string configure(SSL_CTX* ctx, const TlsOptions& tls) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // write() may take part of the data, and what it could not send is offered
  // again from wherever the owner keeps it by then.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  SSL_CTX_set_verify(ctx, tls.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (tls.verify) {
    if (tls.caFile.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return "the system's trusted certificates: " + drainQueue().firstReason;
      }
    } else if (SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) != 1) {
      return tls.caFile + ": " + drainQueue().firstReason;
    }
  }
  if (!tls.certFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1) {
    return tls.certFile + ": " + drainQueue().firstReason;
  }
  if (!tls.keyFile.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tls.keyFile + ": " + drainQueue().firstReason;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Stream>> openTlsStream(std::unique_ptr<Stream> inner,
                                              const std::string& host, const TlsOptions& tls,
                                              SteadyClock::time_point deadline) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    // On Linux OpenSSL is loaded on first use; say so when it cannot be.
    std::string why = platform::opensslProblem();
    if (why.empty()) why = drainQueue().firstReason;
    return fail("tls: " + (why.empty() ? std::string("OpenSSL cannot be used") : why));
  }
  if (std::string why = configure(ctx, tls); !why.empty()) {
    SSL_CTX_free(ctx);
    return fail("tls: " + why);
  }
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  return std::make_unique<TlsStream>(std::move(inner),
                                     bracketed ? host.substr(1, host.size() - 2) : host, tls.verify,
                                     ctx, deadline);
}

}  // namespace kavro::mqtt
