// Test helper for the Windows program: puts a CA into (and takes it out of)
// the machine's ROOT certificate store, and checks that the agent's root
// store loader returns certificates that parse as X.509.
//
//   root_store_tool add <ca.pem>      exit 0 when added
//   root_store_tool remove <ca.pem>   exit 0 when gone
//   root_store_tool check [<ca.pem>]  prints "roots N parsed M"; exit 0 when
//                                     N > 0, all parse, and the CA (if
//                                     given) is among them
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/root_store.h"

namespace {

std::vector<unsigned char> derOf(const char* pemFile) {
  std::vector<unsigned char> der;
  FILE* f = std::fopen(pemFile, "rb");
  if (f == nullptr) return der;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return der;
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  return der;
}

HCERTSTORE machineRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
}

int addCa(const char* pem) {
  auto der = derOf(pem);
  HCERTSTORE store = machineRoot();
  if (der.empty() || store == nullptr) return 1;
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return ok ? 0 : 1;
}

int removeCa(const char* pem) {
  auto der = derOf(pem);
  HCERTSTORE store = machineRoot();
  if (der.empty() || store == nullptr) return 1;
  PCCERT_CONTEXT wanted =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  PCCERT_CONTEXT found = wanted == nullptr
                             ? nullptr
                             : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, wanted, nullptr);
  if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees `found`
  if (wanted != nullptr) CertFreeCertificateContext(wanted);
  CertCloseStore(store, 0);
  return 0;
}

int checkRoots(const char* pem) {
  auto roots = kavro::platform::systemRootCertificatesPem();
  if (!roots) {
    std::printf("error %s\n", roots.error().message().c_str());
    return 1;
  }
  const std::vector<unsigned char> want =
      pem != nullptr ? derOf(pem) : std::vector<unsigned char>{};
  int count = 0, parsed = 0;
  bool seen = want.empty();
  for (size_t at = roots->find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = roots->find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  BIO* bio = BIO_new_mem_buf(roots->data(), static_cast<int>(roots->size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0 && static_cast<size_t>(n) == want.size() &&
        std::equal(want.begin(), want.end(), der)) {
      seen = true;
    }
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  std::printf("roots %d parsed %d%s\n", count, parsed, seen ? "" : " (CA missing)");
  return count > 0 && count == parsed && seen ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if (verb == "add" && argc == 3) return addCa(argv[2]);
  if (verb == "remove" && argc == 3) return removeCa(argv[2]);
  if (verb == "check") return checkRoots(argc == 3 ? argv[2] : nullptr);
  return 2;
}
