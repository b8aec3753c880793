#include "platform/lazy_libs.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace kavro::platform {
namespace {

bool mapped(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(name) != std::string::npos;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

// This binary does not need OpenSSL itself, so it is not mapped until the
// agent's code first calls it (ahead of the curl tests: libcurl's TLS pins
// libcrypto for the rest of the process once it has used it). Concurrent
// first calls resolve safely, a digest maps libcrypto alone, and once loaded
// OpenSSL stays, even when a curl lease that also needs it comes and goes.
TEST(LazyLibs, OpenSslIsLoadedOnFirstUseAndStays) {
  // A sanitizer build keeps every library it was linked with, OpenSSL too:
  // there is then nothing to show about loading it.
  if (mapped("libcrypto.so")) GTEST_SKIP() << "the test binary maps OpenSSL itself";
  std::vector<std::thread> threads;
  std::vector<std::string> digests(8);
  for (size_t i = 0; i < digests.size(); ++i) {
    threads.emplace_back([&digests, i] { digests[i] = sha256("abc"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& d : digests) {
    EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_TRUE(mapped("libcrypto.so"));
  EXPECT_FALSE(mapped("libssl.so")) << "a digest needs libcrypto only";
  EXPECT_EQ(opensslProblem(), "");
  EXPECT_TRUE(mapped("libssl.so"));

  // OpenSSL's error queue, filled inside libcrypto, read back through the
  // forwarders.
  ERR_clear_error();
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  ASSERT_EQ(BIO_write(bio, "not a certificate", 17), 17);
  EXPECT_EQ(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), nullptr);
  const unsigned long err = ERR_peek_last_error();
  EXPECT_EQ(ERR_GET_LIB(err), ERR_LIB_PEM);
  EXPECT_EQ(ERR_GET_REASON(err), PEM_R_NO_START_LINE);
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  EXPECT_NE(std::string_view(text).find("no start line"), std::string_view::npos) << text;
  ERR_clear_error();
  EXPECT_EQ(ERR_get_error(), 0u);
  EXPECT_EQ(BIO_free(bio), 1);

  {
    CurlLease lease;
    ASSERT_TRUE(lease.loaded());
  }
  EXPECT_FALSE(curlLoaded());
  EXPECT_TRUE(mapped("libcrypto.so"));
  EXPECT_TRUE(mapped("libssl.so"));
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LazyLibs, CurlIsMappedOnlyWhileLeased) {
  ASSERT_FALSE(mapped("libcurl")) << "the test binary must not link libcurl";
  EXPECT_EQ(curl_easy_init(), nullptr) << "no lease: calls fail cleanly";
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "libcurl could not be loaded");
  {
    CurlLease outer;
    ASSERT_TRUE(outer.loaded());
    {
      CurlLease inner;
      CURL* h = curl_easy_init();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
      EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 50L), CURLE_OK);
      EXPECT_NE(curl_easy_perform(h), CURLE_OK);
      long code = -1;
      EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
      EXPECT_EQ(code, 0);
      curl_easy_cleanup(h);
    }
    EXPECT_TRUE(curlLoaded()) << "an outer lease keeps it loaded";
    EXPECT_TRUE(mapped("libcurl"));
  }
  EXPECT_FALSE(curlLoaded());
  EXPECT_FALSE(mapped("libcurl")) << "the last lease unloads it and its dependencies";
  EXPECT_FALSE(mapped("libldap"));
}

TEST(LazyLibs, LoadUnloadCyclesAreStable) {
  for (int i = 0; i < 20; ++i) {
    CurlLease l;
    CURLU* u = curl_url();
    ASSERT_NE(u, nullptr);
    char* host = nullptr;
    ASSERT_EQ(
        curl_url_set(u, CURLUPART_URL, "tcp://user@example.net:1883", CURLU_NON_SUPPORT_SCHEME),
        CURLUE_OK);
    ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
    EXPECT_STREQ(host, "example.net");
    curl_free(host);
    curl_url_cleanup(u);
  }
  EXPECT_FALSE(curlLoaded());
}

}  // namespace
}  // namespace kavro::platform
