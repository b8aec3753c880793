#include "publish/mqtt_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/lazy_libs.h"
#include "platform/owner_file.h"
#include "platform/root_store.h"

namespace kavro::publish {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Error tlsError(const std::string& file, const std::string& reason) {
  return Error("tls: " + file + ": " + reason);
}

// Never asks for a passphrase: the agent runs unattended, and a prompt on
// the console would hang it.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<Bio> openFile(const std::string& path) {
  // Read through stdio first so that a missing or unreadable file gives the
  // system's words rather than OpenSSL's.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(tlsError(path, std::strerror(errno)));
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::unexpected(tlsError(path, "read error"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    // On Linux OpenSSL is loaded on first use; say so when it cannot be.
    const std::string why = platform::opensslProblem();
    return std::unexpected(tlsError(path, why.empty() ? "out of memory" : why));
  }
  if (BIO_write(bio.get(), data.data(), static_cast<int>(data.size())) !=
      static_cast<int>(data.size())) {
    return std::unexpected(tlsError(path, "out of memory"));
  }
  return bio;
}

// The certificates of a PEM file, in order; an error when there is none or
// one does not parse.
Result<std::vector<Cert>> readCertificates(const std::string& path) {
  auto bio = openFile(path);
  if (!bio) return std::unexpected(bio.error());
  std::vector<Cert> certs;
  while (true) {
    ERR_clear_error();
    Cert c(PEM_read_bio_X509(bio->get(), nullptr, noPassphrase, nullptr));
    if (!c) break;
    certs.push_back(std::move(c));
  }
  const unsigned long err = ERR_peek_last_error();
  const bool endOfFile =
      ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!endOfFile && err != 0) return std::unexpected(tlsError(path, "not a valid PEM certificate"));
  if (certs.empty()) return std::unexpected(tlsError(path, "no PEM certificate in the file"));
  return certs;
}

Result<Key> readKey(const std::string& path) {
  auto bio = openFile(path);
  if (!bio) return std::unexpected(bio.error());
  ERR_clear_error();
  Key k(PEM_read_bio_PrivateKey(bio->get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!k) {
    return std::unexpected(
        tlsError(path, "no usable PEM private key (encrypted keys are not supported)"));
  }
  return k;
}

}  // namespace

Status checkTlsFiles(const config::Config& cfg) {
  if (!cfg.TLSCAFile.empty()) {
    if (auto certs = readCertificates(cfg.TLSCAFile); !certs) return std::unexpected(certs.error());
  }
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty()) {
    return cfg.TLSCertFile.empty()
               ? std::unexpected(tlsError(cfg.TLSKeyFile, "a private key needs tls_cert_file"))
               : std::unexpected(
                     tlsError(cfg.TLSCertFile, "a client certificate needs tls_key_file"));
  }
  if (cfg.TLSCertFile.empty()) return {};
  auto certs = readCertificates(cfg.TLSCertFile);
  if (!certs) return std::unexpected(certs.error());
  auto key = readKey(cfg.TLSKeyFile);
  if (!key) return std::unexpected(key.error());
  if (X509_check_private_key(certs->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(
        tlsError(cfg.TLSKeyFile, "the key does not match the certificate in " + cfg.TLSCertFile));
  }
  return {};
}

std::string certificateProblem(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"unable to get local issuer certificate", "unknown CA"},
      {"unable to get issuer certificate", "unknown CA"},
      {"self-signed certificate in certificate chain", "unknown CA"},
      {"self signed certificate in certificate chain", "unknown CA"},
      {"self-signed certificate", "self-signed certificate"},
      {"self signed certificate", "self-signed certificate"},
      {"certificate has expired", "expired certificate"},
      {"certificate is not yet valid", "certificate not yet valid"},
      {"hostname mismatch", "host name mismatch"},
      {"ip address mismatch", "host name mismatch"},
      {"certificate revoked", "revoked certificate"},
      {"unsupported certificate purpose", "certificate not for a server"},
      {"tlsv1 alert unknown ca", "the broker does not know the client certificate's CA"},
      {"sslv3 alert bad certificate", "the broker refused the client certificate"},
      {"tlsv13 alert certificate required", "the broker requires a client certificate"},
      {"certificate verify failed", "certificate verification failed"},
  };
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [needle, words] : kReasons) {
    if (lower.find(needle) != std::string::npos) return std::string(words);
  }
  return {};
}

SystemRootsFile::~SystemRootsFile() {
  if (!made_ || !*made_ || (*made_)->empty()) return;
  std::error_code ec;
  std::filesystem::remove(**made_, ec);
}

Result<std::string> SystemRootsFile::path() {
  if (made_) return *made_;
  made_ = [&]() -> Result<std::string> {
    auto pem = platform::systemRootCertificatesPem();
    if (!pem) return std::unexpected(pem.error());
    if (pem->empty()) return std::string();
    std::random_device rd;
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(Error(ec.message()));
    const auto file =
        (dir / fmt::format("kavro-metrics-roots-{:08x}{:08x}.pem", rd(), rd())).string();
    if (auto st = platform::writeOwnerOnlyFile(file, *pem); !st) return std::unexpected(st.error());
    return file;
  }();
  return *made_;
}

}  // namespace kavro::publish
