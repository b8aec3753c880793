// Brokers as deployed, against real mosquitto brokers on loopback: a broker
// certificate from the user's own CA, mutual TLS, the insecure mode, the
// start-up checks of the TLS files, and lists of brokers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "publish/mqtt_publisher.h"
#include "publish/mqtt_timing.h"
#include "support/mosquitto_fixture.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "wire/metric.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using publish::MqttTiming;

config::Config clusterConfig(const std::string& url) {
  static std::atomic<int> n{0};
  config::Config c;
  c.BrokerURL = url;
  c.ClientID = "kavro-tls-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  c.Host = "box2";
  return c;
}

MqttTiming quick() {
  MqttTiming t;
  t.initialWait = 2s;
  t.firstRetry = 300ms;
  t.reconnectMin = 200ms;
  t.reconnectMax = 1s;
  t.publishWait = 700ms;
  t.onlineWait = 2s;
  return t;
}

wire::Metric gauge(std::string name, double value) {
  wire::Metric m;
  m.Device = "cpu";
  m.Name = std::move(name);
  m.Value = value;
  m.Unit = "pct";
  m.Source = "local";
  return m;
}

size_t countLines(const LogCapture& logs, const std::string& needle) {
  auto lines = logs.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Whether one metric reaches the broker, and what the publisher logged.
struct Outcome {
  bool published = false;
  std::string log;
  size_t tlsLines = 0;
};

// `expect`, when given, is a line the publisher is to log before it is
// closed: the handshake that finds a reason takes its time on a loaded
// machine, so it is waited for rather than given a fixed share of the run.
// A connection that is to succeed gets all the time a loaded machine needs;
// one that is to fail only the short wait.
Outcome tryPublish(const config::Config& cfg, const std::string& expect = "",
                   bool connects = false) {
  LogCapture logs;
  MqttTiming timing = quick();
  if (connects) {
    timing.initialWait = 30s;
    timing.publishWait = 10s;
  }
  auto pub = publish::newMqttPublisher(cfg, timing);
  EXPECT_TRUE(pub.has_value()) << (pub ? "" : pub.error().message());
  if (!pub) return {};
  Outcome out;
  out.published = (*pub)->PublishMetric(gauge("usage", 1)).has_value();
  if (!expect.empty()) logs.waitFor(expect, 30s);
  (*pub)->Close();
  out.log = logs.joined();
  out.tlsLines = countLines(logs, "mqtt: tls handshake failed: ");
  return out;
}

class SystemRootsOnly : public ::testing::Test {
 protected:
  // OpenSSL's default store honours SSL_CERT_FILE; the test CA must come
  // only from the agent's own setting.
  void SetUp() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(SystemRootsOnly, OwnCaHostNameAndInsecureMode) {
  Mosquitto broker({.tls = true, .tlsHostName = "localhost"});
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string port = std::to_string(broker.tlsPort());
  struct Case {
    std::string url;
    bool ownCA, insecure, published;
    std::string logged;
  } cases[] = {
      {"ssl://localhost:" + port, false, false, false, "mqtt: tls handshake failed: unknown CA"},
      {"mqtts://localhost:" + port, true, false, true, ""},
      {"ssl://127.0.0.1:" + port, true, false, false,
       "mqtt: tls handshake failed: host name mismatch"},
      {"ssl://127.0.0.1:" + port, false, true, true,
       "mqtt: warning: tls_insecure_skip_verify is set: any broker certificate and host name are "
       "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.ownCA ? " +CA" : "") + (c.insecure ? " insecure" : ""));
    auto cfg = clusterConfig(c.url);
    if (c.ownCA) cfg.TLSCAFile = broker.caFile();
    cfg.TLSInsecureSkipVerify = c.insecure;
    Outcome o = tryPublish(cfg, c.logged, c.published);
    EXPECT_EQ(o.published, c.published) << o.log;
    if (!c.logged.empty()) EXPECT_NE(o.log.find(c.logged), std::string::npos) << o.log;
    // Several attempts fail within the wait; the reason is told once.
    EXPECT_LE(o.tlsLines, 1u) << o.log;
  }
}

TEST_F(SystemRootsOnly, BrokerThatRequiresClientCertificates) {
  TempDir dir;
  TestCA clients(dir.path(), "clients");
  TestCA strangers(dir.path(), "strangers");
  Mosquitto broker({.tls = true,
                    .tlsHostName = "localhost",
                    .requireCertificate = true,
                    .clientCAFile = clients.caFile()});
  ASSERT_TRUE(broker.start()) << broker.error();
  const auto member = clients.client("agent");
  const auto outsider = strangers.client("agent");
  struct Case {
    CertPair cert;
    bool published;
    std::string logged;
  } cases[] = {
      {{}, false, "mqtt: tls handshake failed: the broker requires a client certificate"},
      {member, true, ""},
      {outsider, false,
       "mqtt: tls handshake failed: the broker does not know the client certificate's CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert.cert.empty() ? "no client certificate" : c.cert.cert);
    auto cfg = clusterConfig("ssl://localhost:" + std::to_string(broker.tlsPort()));
    cfg.TLSCAFile = broker.caFile();
    cfg.TLSCertFile = c.cert.cert;
    cfg.TLSKeyFile = c.cert.key;
    Outcome o = tryPublish(cfg, c.logged, c.published);
    EXPECT_EQ(o.published, c.published) << o.log;
    if (!c.logged.empty()) EXPECT_NE(o.log.find(c.logged), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(MqttTlsAgent, BadTlsFilesStopTheStartWithoutSecrets) {
  TempDir dir;
  TestCA ca(dir.path(), "main");
  const auto client = ca.client("agent");
  const auto other = TestCA(dir.path(), "other").client("agent");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-tls-cert-file", client.cert},
       "mqtt init failed: tls: " + client.cert + ": a client certificate needs tls_key_file"},
      {{"-tls-cert-file", client.cert, "-tls-key-file", other.key},
       "mqtt init failed: tls: " + other.key + ": the key does not match the certificate in " +
           client.cert},
      {{"-tls-ca-file", client.key},
       "mqtt init failed: tls: " + client.key + ": no PEM certificate in the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {
        KAVRO_BINARY, "-config",  "", "-broker", "tls://sec%72et-user:hunter2@localhost:1",
        "-password",  "s3cret-pw"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, 20s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(logMessages(r.err), std::vector<std::string>{c.message}) << r.err;
    for (const char* secret : {"hunter2", "s3cret-pw", "secret-user", "PRIVATE KEY"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
  }
  // A plain address keeps working; the settings are only reported unused.
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  auto cfg = clusterConfig(broker.url());
  cfg.TLSCAFile = dir.path() + "/missing.pem";
  Outcome o = tryPublish(cfg, "", true);
  EXPECT_TRUE(o.published) << o.log;
  EXPECT_NE(o.log.find("mqtt: tls settings ignored: the broker address is not a TLS address"),
            std::string::npos)
      << o.log;
}

TEST(MqttBrokerList, FirstThatAcceptsAndMovingOnWhenItGoes) {
  Mosquitto first, second;
  ASSERT_TRUE(first.start()) << first.error();
  ASSERT_TRUE(second.start()) << second.error();
  const std::string closed = "tcp://127.0.0.1:" + std::to_string(freePort());

  {  // The first address does not listen: the second is used at once.
    Subscriber sub(second, "metrics/#");
    ASSERT_TRUE(sub.connected());
    LogCapture logs;
    auto pub = publish::newMqttPublisher(clusterConfig(closed + "," + second.url()), quick());
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE((*pub)->PublishMetric(gauge("first", 1)));
    EXPECT_TRUE(sub.nextOn("metrics/box2/cpu/first", 5s).has_value());
    (*pub)->Close();
    EXPECT_FALSE(logs.contains("initial connect timeout")) << logs.joined();
  }

  // Both listen; the first goes away while the agent runs. Metrics of the
  // gap are kept and arrive at the second.
  Subscriber atFirst(first, "metrics/#");
  Subscriber atSecond(second, "metrics/#");
  ASSERT_TRUE(atFirst.connected() && atSecond.connected());
  auto pub = publish::newMqttPublisher(clusterConfig(first.url() + ", " + second.url()), quick());
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE((*pub)->PublishMetric(gauge("before", 1)));
  ASSERT_TRUE(atFirst.nextOn("metrics/box2/cpu/before", 5s).has_value());
  first.kill();
  for (int i = 0; i < 3; ++i) (void)(*pub)->PublishMetric(gauge("gap" + std::to_string(i), i));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(atSecond.nextOn("metrics/box2/cpu/gap" + std::to_string(i), 10s).has_value()) << i;
  }
  EXPECT_TRUE((*pub)->PublishMetric(gauge("after", 1)));
  EXPECT_TRUE(atSecond.nextOn("metrics/box2/cpu/after", 5s).has_value());
  (*pub)->Close();
}

}  // namespace
}  // namespace kavro::testing
