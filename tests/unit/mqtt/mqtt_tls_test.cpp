// The start-up check of the TLS files and the words for refused handshakes.
#include "publish/mqtt_tls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/subprocess.h"
#include "support/test_pki.h"

namespace kavro::publish {
namespace {

using testing::TempDir;
using testing::TestCA;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TlsFiles, StartUpChecksNameTheFileAndNeverItsContents) {
  TempDir dir;
  TestCA ca(dir.path(), "main");
  TestCA other(dir.path(), "other");
  const auto client = ca.client("agent");
  const auto stranger = other.client("stranger");
  const std::string garbage = dir.file("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  const std::string empty = dir.file("empty.pem", "");
  const std::string missing = dir.path() + "/missing.pem";
  // The same key, encrypted: the agent never prompts for a passphrase.
  const std::string locked = dir.path() + "/locked.key";
  testing::run({"/usr/bin/openssl", "pkey", "-in", client.key, "-aes256", "-passout",
                "pass:hunter2", "-out", locked},
               std::chrono::seconds(30));

  struct Case {
    std::string ca, cert, key;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "", "", ""},
      {ca.caFile(), "", "", ""},
      {ca.caFile(), client.cert, client.key, ""},
      {"", client.cert, client.key, ""},
      {missing, "", "", "tls: " + missing + ": No such file or directory"},
      {garbage, "", "", "tls: " + garbage + ": not a valid PEM certificate"},
      {empty, "", "", "tls: " + empty + ": no PEM certificate in the file"},
      {client.key, "", "", "tls: " + client.key + ": no PEM certificate in the file"},
      {"", client.cert, "", "tls: " + client.cert + ": a client certificate needs tls_key_file"},
      {"", "", client.key, "tls: " + client.key + ": a private key needs tls_cert_file"},
      {"", client.cert, stranger.key,
       "tls: " + stranger.key + ": the key does not match the certificate in " + client.cert},
      {"", client.cert, missing, "tls: " + missing + ": No such file or directory"},
      {"", client.cert, client.cert,
       "tls: " + client.cert + ": no usable PEM private key (encrypted keys are not supported)"},
      {"", client.cert, locked,
       "tls: " + locked + ": no usable PEM private key (encrypted keys are not supported)"},
  };
  const std::string keyBody = slurp(client.key).substr(30, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + " | " + c.cert + " | " + c.key);
    config::Config cfg;
    cfg.TLSCAFile = c.ca;
    cfg.TLSCertFile = c.cert;
    cfg.TLSKeyFile = c.key;
    auto st = checkTlsFiles(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(st.error().message().find(keyBody), std::string::npos);
    }
  }
}

TEST(TlsFiles, RefusalsInWords) {
  struct Case {
    std::string openssl, words;
  } cases[] = {
      {"unable to get local issuer certificate", "unknown CA"},
      {"self-signed certificate in certificate chain", "unknown CA"},
      {"self signed certificate", "self-signed certificate"},
      {"certificate has expired", "expired certificate"},
      {"certificate is not yet valid", "certificate not yet valid"},
      {"hostname mismatch", "host name mismatch"},
      {"IP address mismatch", "host name mismatch"},
      {"error:0A000418:SSL routines::tlsv1 alert unknown ca",
       "the broker does not know the client certificate's CA"},
      {"error:0A00045C:SSL routines::tlsv13 alert certificate required",
       "the broker requires a client certificate"},
      {"error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify failed",
       "certificate verification failed"},
      {"error:0A000126:SSL routines::unexpected eof while reading", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(certificateProblem(c.openssl), c.words) << c.openssl;
}

}  // namespace
}  // namespace kavro::publish
