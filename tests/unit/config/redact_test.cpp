#include "config/redact.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace kavro::config {
namespace {

struct RedactCase {
  std::string in;
  std::vector<std::string> want;
};

// Every secret below holds "s3cret" or "SECRET", every user name "agent":
// neither may survive in what is shown.
const RedactCase kCases[] = {
    {"tcp://broker:1883", {"tcp://broker:1883"}},
    {"mqtts://agent:s3cret@broker.example.net:8883", {"mqtts://broker.example.net:8883"}},
    {"tcp://agent@broker.example.net:1883", {"tcp://broker.example.net:1883"}},
    // Passwords that keep the address from parsing.
    {"tcp://agent:pa/s3cret@host:1883", {"tcp://host:1883"}},
    {"tcp://agent:s3c@ret@host:1883", {"tcp://host:1883"}},
    {"tcp://agent:s3:cr:et@host:1883", {"tcp://host:1883"}},
    {"tcp://agent:s3cret%zz@host:1883", {"tcp://host:1883"}},
    {"tcp://agent:s3cret%40x@host:1883", {"tcp://host:1883"}},
    {"tcp://agent:/s3cret/@host:1883/", {"tcp://host:1883/"}},
    {"tcp://agent:s3://cret@host:1883", {"tcp://host:1883"}},
    // IPv6 hosts keep their brackets and colons.
    {"ssl://agent:s3cret@[fd00::5]:8883", {"ssl://[fd00::5]:8883"}},
    {"tcp://[fd00::5]:1883", {"tcp://[fd00::5]:1883"}},
    // No scheme.
    {"agent:s3cret@broker:1883", {"broker:1883"}},
    {":1883", {":1883"}},
    // WebSocket paths: user info before the host, and an "@" in a path,
    // which cannot be told apart from one in a password.
    {"ws://agent:s3cret@broker:9001/mqtt", {"ws://broker:9001/mqtt"}},
    {"ws://broker:9001/mqtt@x", {"ws://x"}},
    // Not addresses at all.
    {"no address at all", {"no address at all"}},
    {"tcp://agent:s3cret@", {"tcp://"}},
    {"@", {""}},
    {"", {}},
    // Lists, cut and trimmed as the configuration cuts them.
    {"ssl://agent:s3cret@n1:8883, ssl://agent:SECRET@n2:8883", {"ssl://n1:8883", "ssl://n2:8883"}},
    {"tcp://n1:1883,tcp://agent:s3cret@n2:1883", {"tcp://n1:1883", "tcp://n2:1883"}},
    {"tcp://n1:1883,tcp://agent:s3://cret@n2:1883", {"tcp://n1:1883", "tcp://n2:1883"}},
    {" , tcp://agent:s3cret@h:1883 ,, ", {"tcp://h:1883"}},
    // A comma in a password: the list is cut there, and neither piece shows
    // a part of the password.
    {"tcp://agent:s3,cret@h:1883", {"tcp://", "h:1883"}},
    {"agent:s3,cret@h:1883", {"", "h:1883"}},
    {"tcp://n1:1883,tcp://agent:s3,cret@n2:1883", {"tcp://", "", "n2:1883"}},
    // ... which costs an address without a scheme before one with user info.
    {"n1:1883,agent:s3cret@n2:1883", {"", "n2:1883"}},
};

TEST(Redact, UserInfoNeverShows) {
  for (const RedactCase& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::vector<std::string> shown = shownAddresses(c.in);
    EXPECT_EQ(shown, c.want);
    // One shown address per configured one, in the configuration's order.
    EXPECT_EQ(shown.size(), splitCSV(c.in).size());
    for (const std::string& s : shown) {
      for (const char* secret : {"s3", "cret", "SECRET", "agent"}) {
        EXPECT_EQ(s.find(secret), std::string::npos) << s;
      }
    }
    EXPECT_EQ(hasUserInfo(c.in), c.in.find('@') != std::string::npos);
  }
}

TEST(Redact, OneAddressKeepsItsCommas) {
  EXPECT_EQ(shownAddress("https://agent:s3,cret@logs.example.net/in?a,b"),
            "https://logs.example.net/in?a,b");
  EXPECT_EQ(shownAddress("https://logs.example.net/in"), "https://logs.example.net/in");
  EXPECT_EQ(shownAddress("agent:pa/ss@host:1883"), "host:1883");
}

}  // namespace
}  // namespace kavro::config
