#include "platform/lazy_libs.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kavro::platform {
namespace {

bool mapped(const std::string& name) {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(name) != std::string::npos;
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
