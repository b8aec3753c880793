// Forwarding definitions of the OpenSSL functions the agent calls: the TLS
// file checks, the SHA-256 of a downloaded release, and the TLS streams of
// the MQTT transport. The executable does not link OpenSSL, so a host whose
// brokers are plain maps neither libcrypto nor libssl; the first TLS
// connection or check loads them.
//
// Unlike libcurl and libarchive (lazy_libs_linux.cpp), OpenSSL is loaded on
// first use and never unloaded: it registers atexit handlers and keeps
// thread-local state. Both libraries are opened by soname, so a library
// loaded later that needs them shares the one copy; RTLD_LOCAL keeps their
// symbols out of the global scope, where they would bind the references of
// libraries loaded later.
//
// Every function is resolved through the handle of the library that
// defines it. A test executable also links OpenSSL (its HTTPS servers), and
// there the definitions below interpose OpenSSL's own for every caller in
// the process, libssl and libcrypto themselves included. That is harmless
// because each one is an exact pass-through, and dlsym on a library handle
// searches that library and its dependencies, never the executable, so a
// forwarder cannot find itself. Resolving through the handle in both cases
// is also right when the process linked OpenSSL: dlopen of a mapped soname
// returns that mapping.
//
// Each function is looked up once, in a function-local static: the first
// call on any thread resolves it, later calls cost one load. The statics
// hold plain pointers, so nothing is destroyed at exit, when OpenSSL's own
// cleanup may still call through here. When a library cannot be loaded,
// every function returns the failure value its manual documents (nullptr,
// 0 or -1), which the callers already turn into error values.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "platform/lazy_libs.h"

namespace kavro::platform {

namespace {

struct Library {
  void* handle;
  char failure[256];  // dlerror()'s words when the load failed
};

Library load(const char* soname) {
  Library lib{::dlopen(soname, RTLD_NOW | RTLD_LOCAL), {}};
  if (lib.handle == nullptr) {
    const char* why = ::dlerror();
    std::strncpy(lib.failure, why != nullptr ? why : soname, sizeof lib.failure - 1);
  }
  return lib;
}

const Library& libcrypto() {
  static const Library lib = load("libcrypto.so.3");
  return lib;
}

const Library& libssl() {
  static const Library lib = load("libssl.so.3");
  return lib;
}

template <class Fn>
Fn resolveIn(const Library& lib, const char* name) {
  return lib.handle != nullptr ? reinterpret_cast<Fn>(::dlsym(lib.handle, name)) : nullptr;
}

}  // namespace

std::string opensslProblem() {
  if (libcrypto().handle == nullptr) return libcrypto().failure;
  if (libssl().handle == nullptr) return libssl().failure;
  return {};
}

}  // namespace kavro::platform

using kavro::platform::libcrypto;
using kavro::platform::libssl;
using kavro::platform::resolveIn;

#define KAVRO_FORWARD(lib, ret, name, params, args, failValue)    \
  ret name params {                                               \
    static const auto f = resolveIn<ret(*) params>(lib(), #name); \
    return f != nullptr ? f args : failValue;                     \
  }
#define KAVRO_FORWARD_VOID(lib, name, params, args)                \
  void name params {                                               \
    static const auto f = resolveIn<void(*) params>(lib(), #name); \
    if (f != nullptr) f args;                                      \
  }

extern "C" {

// ---------------------------------------------------------------- libcrypto
// BIO_do_connect, BIO_do_handshake, BIO_get_ssl, BIO_set_conn_hostname and
// BIO_set_nbio are macros over BIO_ctrl; BIO_should_retry over
// BIO_test_flags; BIO_set_retry_read and BIO_set_retry_write over
// BIO_set_flags; BIO_clear_retry_flags over BIO_clear_flags; ERR_GET_LIB
// and ERR_GET_REASON are inline.

KAVRO_FORWARD(libcrypto, long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg),
              (b, cmd, larg, parg), 0)
KAVRO_FORWARD(libcrypto, int, BIO_test_flags, (const BIO* b, int flags), (b, flags), 0)
KAVRO_FORWARD(libcrypto, const BIO_METHOD*, BIO_s_mem, (void), (), nullptr)
KAVRO_FORWARD(libcrypto, BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
KAVRO_FORWARD(libcrypto, BIO*, BIO_new_connect, (const char* hostPort), (hostPort), nullptr)
KAVRO_FORWARD(libcrypto, int, BIO_free, (BIO * b), (b), 0)
KAVRO_FORWARD_VOID(libcrypto, BIO_free_all, (BIO * b), (b))
KAVRO_FORWARD(libcrypto, int, BIO_read, (BIO * b, void* data, int len), (b, data, len), -1)
KAVRO_FORWARD(libcrypto, int, BIO_write, (BIO * b, const void* data, int len), (b, data, len), -1)
KAVRO_FORWARD(libcrypto, int, BIO_wait, (BIO * b, time_t maxTime, unsigned int napMilliseconds),
              (b, maxTime, napMilliseconds), -1)
KAVRO_FORWARD_VOID(libcrypto, BIO_set_flags, (BIO * b, int flags), (b, flags))
KAVRO_FORWARD_VOID(libcrypto, BIO_clear_flags, (BIO * b, int flags), (b, flags))
KAVRO_FORWARD_VOID(libcrypto, BIO_set_data, (BIO * b, void* ptr), (b, ptr))
KAVRO_FORWARD(libcrypto, void*, BIO_get_data, (BIO * b), (b), nullptr)
KAVRO_FORWARD_VOID(libcrypto, BIO_set_init, (BIO * b, int init), (b, init))
KAVRO_FORWARD(libcrypto, int, BIO_get_new_index, (void), (), -1)
KAVRO_FORWARD(libcrypto, BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name),
              nullptr)
KAVRO_FORWARD(libcrypto, int, BIO_meth_set_write,
              (BIO_METHOD * method, int (*write)(BIO*, const char*, int)), (method, write), 0)
KAVRO_FORWARD(libcrypto, int, BIO_meth_set_read,
              (BIO_METHOD * method, int (*read)(BIO*, char*, int)), (method, read), 0)
KAVRO_FORWARD(libcrypto, int, BIO_meth_set_ctrl,
              (BIO_METHOD * method, long (*ctrl)(BIO*, int, long, void*)), (method, ctrl), 0)

KAVRO_FORWARD_VOID(libcrypto, ERR_clear_error, (void), ())
KAVRO_FORWARD(libcrypto, unsigned long, ERR_get_error, (void), (), 0)
KAVRO_FORWARD(libcrypto, unsigned long, ERR_peek_last_error, (void), (), 0)
KAVRO_FORWARD(libcrypto, const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  static const auto f =
      resolveIn<void (*)(unsigned long, char*, size_t)>(libcrypto(), "ERR_error_string_n");
  if (f != nullptr) {
    f(e, buf, len);
  } else if (len > 0) {
    buf[0] = '\0';
  }
}

KAVRO_FORWARD(libcrypto, const EVP_MD*, EVP_sha256, (void), (), nullptr)
KAVRO_FORWARD(libcrypto, int, EVP_Digest,
              (const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl),
              (data, count, md, size, type, impl), 0)
KAVRO_FORWARD_VOID(libcrypto, EVP_PKEY_free, (EVP_PKEY * key), (key))

KAVRO_FORWARD(libcrypto, X509*, PEM_read_bio_X509,
              (BIO * b, X509** x, pem_password_cb* cb, void* u), (b, x, cb, u), nullptr)
KAVRO_FORWARD(libcrypto, EVP_PKEY*, PEM_read_bio_PrivateKey,
              (BIO * b, EVP_PKEY** x, pem_password_cb* cb, void* u), (b, x, cb, u), nullptr)

KAVRO_FORWARD_VOID(libcrypto, X509_free, (X509 * x), (x))
KAVRO_FORWARD(libcrypto, int, X509_check_private_key, (const X509* cert, const EVP_PKEY* key),
              (cert, key), 0)
KAVRO_FORWARD(libcrypto, int, X509_VERIFY_PARAM_set1_host,
              (X509_VERIFY_PARAM * param, const char* name, size_t nameLen), (param, name, nameLen),
              0)
KAVRO_FORWARD(libcrypto, int, X509_VERIFY_PARAM_set1_ip_asc,
              (X509_VERIFY_PARAM * param, const char* ip), (param, ip), 0)
KAVRO_FORWARD(libcrypto, const char*, X509_verify_cert_error_string, (long n), (n),
              "OpenSSL could not be loaded")

// ------------------------------------------------------------------- libssl
// SSL_set_tlsext_host_name is a macro over SSL_ctrl; SSL_CTX_set_mode and
// SSL_CTX_set_min_proto_version over SSL_CTX_ctrl.

KAVRO_FORWARD(libssl, const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
KAVRO_FORWARD(libssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)
KAVRO_FORWARD_VOID(libssl, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
KAVRO_FORWARD(libssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
KAVRO_FORWARD(libssl, int, SSL_CTX_load_verify_locations,
              (SSL_CTX * ctx, const char* caFile, const char* caPath), (ctx, caFile, caPath), 0)
KAVRO_FORWARD(libssl, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file),
              (ctx, file), 0)
KAVRO_FORWARD(libssl, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type),
              (ctx, file, type), 0)
KAVRO_FORWARD_VOID(libssl, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb),
                   (ctx, mode, cb))
KAVRO_FORWARD(libssl, BIO*, BIO_new_ssl_connect, (SSL_CTX * ctx), (ctx), nullptr)
KAVRO_FORWARD(libssl, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg),
              (ssl, cmd, larg, parg), 0)
KAVRO_FORWARD(libssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl), nullptr)
KAVRO_FORWARD(libssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
              (ctx, cmd, larg, parg), 0)
KAVRO_FORWARD_VOID(libssl, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb* cb),
                   (ctx, cb))
KAVRO_FORWARD(libssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
KAVRO_FORWARD_VOID(libssl, SSL_free, (SSL * ssl), (ssl))
KAVRO_FORWARD_VOID(libssl, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))
KAVRO_FORWARD(libssl, int, SSL_connect, (SSL * ssl), (ssl), -1)
KAVRO_FORWARD(libssl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
KAVRO_FORWARD(libssl, int, SSL_peek, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
KAVRO_FORWARD(libssl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
KAVRO_FORWARD(libssl, int, SSL_pending, (const SSL* ssl), (ssl), 0)
KAVRO_FORWARD(libssl, int, SSL_shutdown, (SSL * ssl), (ssl), -1)
// SSL_ERROR_SSL: a missing library is a failure, never a retry.
KAVRO_FORWARD(libssl, int, SSL_get_error, (const SSL* ssl, int ret), (ssl, ret), SSL_ERROR_SSL)
// X509_V_OK is 0, so a missing library must not answer 0 here.
KAVRO_FORWARD(libssl, long, SSL_get_verify_result, (const SSL* ssl), (ssl), X509_V_ERR_UNSPECIFIED)

}  // extern "C"
