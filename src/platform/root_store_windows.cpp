// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>

#include "platform/root_store.h"
#include "platform/win32_util.h"

namespace kavro::platform {

namespace {

// DER to PEM: base64 in lines of 64, between the usual markers.
std::string toPem(const unsigned char* der, unsigned long size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((size + 2) / 3 * 4);
  for (unsigned long i = 0; i < size; i += 3) {
    const unsigned long n = size - i < 3 ? size - i : 3;
    unsigned long v = static_cast<unsigned long>(der[i]) << 16;
    if (n > 1) v |= static_cast<unsigned long>(der[i + 1]) << 8;
    if (n > 2) v |= der[i + 2];
    b64.push_back(kAlphabet[(v >> 18) & 63]);
    b64.push_back(kAlphabet[(v >> 12) & 63]);
    b64.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    b64.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace

Result<std::string> systemRootCertificatesPem() {
  // The ROOT system store as a service or a user sees it: the machine's
  // roots, the user's own where there is a user, and Windows' automatic
  // root updates as far as they have been fetched.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr)
    return std::unexpected(Error::wrap("open the ROOT store: ", win::lastError()));
  std::string pem;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      pem += toPem(cert->pbCertEncoded, cert->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return pem;
}

}  // namespace kavro::platform
