#include "support/test_pki.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/subprocess.h"

namespace kavro::testing {

namespace {

using namespace std::chrono_literals;

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto r = run(args, 30s);
  if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
}

const char* kCurve = "ec_paramgen_curve:prime256v1";

}  // namespace

TestCA::TestCA(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
  ca_ = {dir_ + "/" + name_ + "-ca.crt", dir_ + "/" + name_ + "-ca.key"};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-days", "2", "-subj",
           "/CN=" + name_ + " test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_.key, "-out", ca_.cert});
}

CertPair TestCA::server(const std::string& dnsName) const {
  return sign(dnsName, "subjectAltName=DNS:" + dnsName + "\nextendedKeyUsage=serverAuth\n");
}

CertPair TestCA::client(const std::string& commonName) const {
  return sign(commonName, "extendedKeyUsage=clientAuth\n");
}

CertPair TestCA::sign(const std::string& cn, const std::string& extensions) const {
  const std::string base = dir_ + "/" + name_ + "-" + cn;
  CertPair out{base + ".crt", base + ".key"};
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-subj", "/CN=" + cn,
           "-keyout", out.key, "-out", base + ".csr"});
  std::ofstream(base + ".ext") << extensions;
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_.cert, "-CAkey", ca_.key,
           "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", out.cert});
  return out;
}

}  // namespace kavro::testing
