// The MQTT publisher in-process against a real mosquitto on loopback: status
// topic, metric topics and payloads, credentials, TLS, address forms and
// outages. Waits are shortened through MqttTiming where an outage is shown.
#include "publish/mqtt_publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "publish/mqtt_timing.h"
#include "support/mosquitto_fixture.h"
#include "wire/metric.h"

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;
using publish::MqttTiming;

config::Config configFor(const std::string& url, const std::string& host = "box1") {
  static std::atomic<int> n{0};
  config::Config c;
  c.BrokerURL = url;
  c.ClientID = "kavro-it-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  c.Host = host;
  return c;
}

MqttTiming fast() {
  MqttTiming t;
  t.initialWait = 1500ms;
  t.firstRetry = 300ms;
  t.reconnectMin = 200ms;
  t.reconnectMax = 1s;
  t.publishWait = 500ms;
  t.onlineWait = 2s;
  return t;
}

wire::Metric metric(std::string device, std::string name, double value) {
  wire::Metric m;
  m.Device = std::move(device);
  m.Name = std::move(name);
  m.Value = value;
  m.Unit = "pct";
  m.Source = "local";
  return m;
}

std::unique_ptr<publish::MetricPublisher> mustCreate(const config::Config& cfg,
                                                     const MqttTiming& t) {
  auto pub = publish::newMqttPublisher(cfg, t);
  EXPECT_TRUE(pub.has_value());
  return pub ? std::move(*pub) : nullptr;
}

TEST(MqttPublisher, OnlineRetainedMetricsOnTheWireAndCleanClose) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  LogCapture logs;
  const int64_t before = nowMs();
  auto pub = mustCreate(configFor(broker.url()), fast());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(logs.lines().empty()) << logs.joined();

  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());
  auto online = sub.nextOn("status/box1", 5s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->topic, "status/box1");
  EXPECT_TRUE(online->retained);
  const int64_t ts = statusTs(online->payload, "online");
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, nowMs());

  auto cpu = metric("cpu", "usage", 12.5);
  cpu.Timestamp = wire::SystemTime(std::chrono::nanoseconds(1'234'567'800));
  auto own = metric("ignored", "ignored", 3);
  own.Topic = "custom/t o p";
  own.Unit = "a<b";
  ASSERT_TRUE(pub->PublishMetric(cpu));
  {
    auto st = pub->PublishMetric(own);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Wildcards would make the broker drop the connection: refused at once.
  auto wild = metric("x", "y", 1);
  wild.Topic = "custom/+/#";
  auto refused = pub->PublishMetric(wild);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(mqtt: invalid topic "custom/+/#")");
  auto nan = pub->PublishMetric(metric("cpu", "usage", std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");

  auto m1 = sub.next(5s);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->topic, "metrics/box1/cpu/usage");
  EXPECT_EQ(m1->payload, R"({"value":12.5,"ts":1234,"unit":"pct","source":"local"})");
  EXPECT_EQ(m1->qos, 1);
  EXPECT_FALSE(m1->retained);
  auto m2 = sub.next(5s);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->topic, "custom/t o p");
  EXPECT_TRUE(std::regex_match(
      m2->payload, std::regex(R"(\{"value":3,"ts":\d{13},"unit":"a\\u003cb","source":"local"\})")))
      << m2->payload;

  // A clean close: "offline" stamped with the time of the close, no will,
  // and later metrics are dropped without an error.
  const int64_t closing = nowMs();
  pub->Close();
  EXPECT_TRUE(pub->PublishMetric(metric("cpu", "usage", 1)));
  pub->Close();
  auto offline = sub.next(5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->topic, "status/box1");
  const int64_t offlineTs = statusTs(offline->payload, "offline");
  EXPECT_GE(offlineTs, closing) << offline->payload;
  EXPECT_LE(offlineTs, nowMs());
  ASSERT_TRUE(publishOnce(broker, "sentinel/after-close", "x"));
  auto next = sub.next(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, "sentinel/after-close") << "no will: " << next->payload;

  Subscriber late(broker, "status/#");
  auto retained = late.next(5s);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->retained);
  EXPECT_EQ(statusTs(retained->payload, "offline"), offlineTs);
  EXPECT_TRUE(logs.lines().empty()) << logs.joined();
}

TEST(MqttPublisher, BatchKeepsListOrderOnTheWireWithOneStatusPerMetric) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  auto pub = mustCreate(configFor(broker.url(), "order"), fast());
  ASSERT_TRUE(pub);
  Subscriber sub(broker, "metrics/#");
  ASSERT_TRUE(sub.connected());

  // Refused entries between good ones: each gets its own error, and the
  // others still go out, in list order.
  std::vector<wire::Metric> batch;
  std::vector<std::string> errors;
  std::vector<std::string> wire;
  for (int i = 0; i < 40; ++i) {
    auto m = metric("seq", "m" + std::to_string(i), i);
    std::string err;
    if (i % 13 == 5) {
      m.Topic = "custom/#";
      err = R"(mqtt: invalid topic "custom/#")";
    } else if (i % 13 == 9) {
      m.Value = std::nan("");
      err = "json: unsupported value: NaN";
    } else {
      wire.push_back("metrics/order/seq/m" + std::to_string(i));
    }
    batch.push_back(std::move(m));
    errors.push_back(err);
  }
  auto statuses = pub->PublishBatch(batch);
  ASSERT_EQ(statuses.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(statuses[i] ? std::string() : statuses[i].error().message(), errors[i]) << i;
  }
  std::vector<std::string> got;
  for (size_t i = 0; i < wire.size(); ++i) {
    auto m = sub.next(5s);
    if (!m) break;
    got.push_back(m->topic);
  }
  EXPECT_EQ(got, wire);
  EXPECT_TRUE(pub->PublishBatch({}).empty());
  pub->Close();
}

TEST(MqttPublisher, BatchToABrokerThatNeverAcknowledgesWaitsOnceAndKeepsTheMessages) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "#");
  ASSERT_TRUE(sub.connected());
  LogCapture logs;
  MqttTiming t = fast();
  t.publishWait = 5s;  // the product's wait
  auto pub = mustCreate(configFor(broker.url(), "silent"), t);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(sub.nextOn("status/silent", 5s));
  // Let the acknowledgement of "online" arrive before the broker freezes.
  std::this_thread::sleep_for(200ms);

  std::vector<wire::Metric> batch;
  for (int i = 0; i < 31; ++i) batch.push_back(metric("n", "m" + std::to_string(i), i));
  broker.signal(SIGSTOP);  // takes the messages, answers nothing
  const auto start = std::chrono::steady_clock::now();
  auto statuses = pub->PublishBatch(batch);
  const auto took = std::chrono::steady_clock::now() - start;
  broker.signal(SIGCONT);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s) << "one wait for the whole batch, not one per metric";
  ASSERT_EQ(statuses.size(), batch.size());
  for (const auto& st : statuses) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
  }

  // Not withdrawn: once the broker answers again, all arrive, in order.
  for (int i = 0; i < 31; ++i) {
    auto m = sub.next(10s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->topic, "metrics/silent/n/m" + std::to_string(i));
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.joined();
  pub->Close();
}

TEST(MqttPublisher, Credentials) {
  Mosquitto broker({.users = {{"alice", "wonder land"}, {"bob", "b0b"}}});
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string hostPort = "127.0.0.1:" + std::to_string(broker.port());
  struct Case {
    std::string name, url, user, password;
    bool accepted;
  } cases[] = {
      {"configured pair", "tcp://" + hostPort, "alice", "wonder land", true},
      {"wrong password", "tcp://" + hostPort, "alice", "not-it", false},
      {"no credentials", "tcp://" + hostPort, "", "", false},
      {"password without user", "tcp://" + hostPort, "", "b0b", false},
      {"address wins", "tcp://bob:b0b@" + hostPort, "alice", "not-it", true},
      {"address wins when wrong", "tcp://bob:wrong-too@" + hostPort, "alice", "wonder land", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto cfg = configFor(c.url);
    cfg.Username = c.user;
    cfg.Password = c.password;
    auto pub = mustCreate(cfg, fast());
    ASSERT_TRUE(pub);
    auto st = pub->PublishMetric(metric("cpu", "usage", 1));
    if (c.accepted) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(logs.lines().empty()) << logs.joined();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"mqtt: initial connect timeout"});
    }
    pub->Close();
    for (const char* secret : {"wonder land", "not-it", "b0b", "wrong-too"}) {
      EXPECT_EQ(logs.joined().find(secret), std::string::npos);
    }
  }
}

TEST(MqttPublisher, TlsTrustAndHostName) {
  Mosquitto broker({.tls = true, .tlsHostName = "localhost"});
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string port = std::to_string(broker.tlsPort());
  struct Case {
    std::string url;
    bool trustCA;
    bool accepted;
  } cases[] = {
      {"ssl://localhost:" + port, true, true},
      {"tls://localhost:" + port, true, true},
      {"mqtts://localhost:" + port, true, true},
      {"tcps://localhost:" + port, true, true},
      {"mqtt+ssl://localhost:" + port, true, true},
      {"ssl://localhost:" + port, false, false},  // CA not among the trusted roots
      {"ssl://127.0.0.1:" + port, true, false},   // certificate names another host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.trustCA ? " trusted" : " untrusted"));
    // OpenSSL's default trust store honours SSL_CERT_FILE; the system store
    // does not know this CA.
    if (c.trustCA) {
      ::setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    LogCapture logs;
    auto pub = mustCreate(configFor(c.url), fast());
    ASSERT_TRUE(pub);
    auto st = pub->PublishMetric(metric("cpu", "usage", 1));
    EXPECT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().message());
    EXPECT_EQ(logs.contains("mqtt: initial connect timeout"), !c.accepted) << logs.joined();
    pub->Close();
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(MqttPublisher, AddressForms) {
  Mosquitto broker;
  ASSERT_TRUE(broker.start()) << broker.error();
  const std::string port = std::to_string(broker.port());
  MqttTiming t = fast();
  t.initialWait = 700ms;
  t.publishWait = 300ms;
  enum Outcome { kConnects, kNeverConnects, kGivenUp };
  struct Case {
    std::string url;
    Outcome outcome;
  } cases[] = {
      {"127.0.0.1:" + port, kConnects},
      {":" + port, kConnects},
      {"mqtt://127.0.0.1:" + port, kConnects},
      {"http://127.0.0.1:" + port, kNeverConnects},
      {"unix:///tmp/kavro-no-such.sock", kNeverConnects},
      {"tcp://127.0.0.1", kNeverConnects},
      {"tcp://bad host:" + port, kGivenUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    auto pub = mustCreate(configFor(c.url), t);
    ASSERT_TRUE(pub);
    auto st = pub->PublishMetric(metric("cpu", "usage", 1));
    switch (c.outcome) {
      case kConnects:
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_TRUE(logs.lines().empty()) << logs.joined();
        break;
      case kNeverConnects:
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"mqtt: initial connect timeout"});
        break;
      case kGivenUp:
        EXPECT_TRUE(st) << "dropped silently";
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{
                      "mqtt: initial connect failed: no servers defined to connect to"});
        break;
    }
    pub->Close();
  }
}

TEST(MqttPublisher, CloseAbandonsAnAttemptUnderWay) {
  // A listener that never answers: the attempt waits for a CONNACK that
  // does not come, and Close must not wait for the 30-second connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  LogCapture logs;
  MqttTiming t = fast();
  t.initialWait = 500ms;
  auto pub = mustCreate(configFor(url), t);
  ASSERT_TRUE(pub);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"mqtt: initial connect timeout"});
  auto closed = std::async(std::launch::async, [&] { pub->Close(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  closed.wait();
  EXPECT_TRUE(pub->PublishMetric(metric("cpu", "usage", 1)));
  pub.reset();
  ::close(fd);
}

// A subscriber whose session lives in the broker across restarts, so nothing
// published while it is reconnecting is missed.
struct Watch {
  explicit Watch(Mosquitto& broker)
      : sub(broker, "#", "kavro-it-watch-" + std::to_string(::getpid())) {}
  Subscriber sub;
};

TEST(MqttPublisher, BrokerDownAtStartThenUp) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  auto watch = std::make_unique<Watch>(broker);
  ASSERT_TRUE(watch->sub.connected());
  broker.stop();

  LogCapture logs;
  auto pub = mustCreate(configFor(broker.url(), "down"), fast());
  ASSERT_TRUE(pub);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"mqtt: initial connect timeout"});
  auto lost = pub->PublishMetric(metric("cpu", "usage", 1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "mqtt: publish timeout");
  // A batch before the first connection waits once, like a single metric.
  const std::vector<wire::Metric> early(5, metric("cpu", "usage", 1));
  const auto start = std::chrono::steady_clock::now();
  for (const auto& st : pub->PublishBatch(early)) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * fast().publishWait);

  ASSERT_TRUE(broker.start()) << broker.error();
  auto online = watch->sub.nextOn("status/down", 10s);
  ASSERT_TRUE(online);
  EXPECT_GT(statusTs(online->payload, "online"), 0) << online->payload;
  ASSERT_TRUE(pub->PublishMetric(metric("cpu", "usage", 2)));
  // The metric of the outage is never delivered: the next one is the later.
  auto first = watch->sub.nextOn("metrics/down/", 5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->payload.starts_with(R"({"value":2,)")) << first->payload;
  pub->Close();
}

TEST(MqttPublisher, BrokerRestartedWhileRunning) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  auto watch = std::make_unique<Watch>(broker);
  ASSERT_TRUE(watch->sub.connected());
  LogCapture logs;
  auto pub = mustCreate(configFor(broker.url(), "restart"), fast());
  ASSERT_TRUE(pub);
  auto first = watch->sub.nextOn("status/restart", 5s);
  ASSERT_TRUE(first);
  const int64_t ts1 = statusTs(first->payload, "online");
  ASSERT_GT(ts1, 0);

  broker.stop();
  ASSERT_TRUE(logs.waitFor("mqtt: connection lost: ", 5s)) << logs.joined();
  for (int v : {1, 2}) {
    auto st = pub->PublishMetric(metric("gap", "n", v));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
  }
  std::this_thread::sleep_for(5ms);  // the next online stamp must differ
  ASSERT_TRUE(broker.start()) << broker.error();

  int64_t ts2 = -1;
  std::vector<std::string> gap;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((ts2 < 0 || gap.size() < 2) && std::chrono::steady_clock::now() < deadline) {
    auto m = watch->sub.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    if (m->topic == "status/restart") ts2 = statusTs(m->payload, "online");
    if (m->topic == "metrics/restart/gap/n") gap.push_back(m->payload.substr(0, 12));
  }
  EXPECT_GT(ts2, ts1);
  EXPECT_EQ(gap, (std::vector<std::string>{R"({"value":1,")", R"({"value":2,")"}));
  EXPECT_TRUE(pub->PublishMetric(metric("after", "n", 3)));
  pub->Close();
}

TEST(MqttPublisher, UnacknowledgedMetricIsSentAgainAfterReconnecting) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  auto watch = std::make_unique<Watch>(broker);
  ASSERT_TRUE(watch->sub.connected());
  LogCapture logs;
  // A killed mosquitto restores the watcher's session from its last save,
  // which sometimes lacks the subscription (then a message published before
  // the watcher is back is lost at the broker). The agent comes back only
  // after the watcher, which reconnects within a second.
  MqttTiming t = fast();
  t.reconnectMin = 3s;
  t.reconnectMax = 3s;
  auto pub = mustCreate(configFor(broker.url(), "inflight"), t);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(watch->sub.nextOn("status/inflight", 5s));
  std::this_thread::sleep_for(1500ms);  // the broker's autosave keeps the watcher's session

  // Frozen, the broker takes the metric but never acknowledges it; killed,
  // it resets the connection with the metric still unacknowledged.
  broker.signal(SIGSTOP);
  auto st = pub->PublishMetric(metric("inflight", "n", 7));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mqtt: publish timeout");
  broker.kill();
  ASSERT_TRUE(logs.waitFor("mqtt: connection lost: ", 5s)) << logs.joined();
  ASSERT_TRUE(broker.start()) << broker.error();

  auto m = watch->sub.nextOn("metrics/inflight/", 10s);
  ASSERT_TRUE(m) << logs.joined() << "\n" << broker.log();
  EXPECT_TRUE(m->payload.starts_with(R"({"value":7,)")) << m->payload;
  pub->Close();
}

// Every transport over both versions: the figures arrive under their topics,
// in order, and the broker saw the version asked for. In 5 the second batch
// goes by topic alias, which the broker resolves for the subscriber.
TEST(MqttPublisher, EveryTransportAndVersionCarriesTheFigures) {
  Mosquitto broker({.tls = true,
                    .tlsHostName = "localhost",
                    .websockets = true,
                    .listenerConfig = "max_topic_alias 40\n"});
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker, "metrics/#");
  ASSERT_TRUE(sub.connected());
  const std::string urls[] = {
      broker.url(),
      "ssl://localhost:" + std::to_string(broker.tlsPort()),
      "ws://127.0.0.1:" + std::to_string(broker.wsPort()) + "/mqtt",
      "wss://localhost:" + std::to_string(broker.wssPort()) + "/mqtt",
  };
  int n = 0;
  for (const auto& url : urls) {
    for (const std::string version : {"3.1.1", "5"}) {
      SCOPED_TRACE(url + " over " + version);
      const std::string host = "t" + std::to_string(n++);
      config::Config cfg = configFor(url, host);
      cfg.MqttVersion = version;
      if (url.starts_with("ssl") || url.starts_with("wss")) cfg.TLSCAFile = broker.caFile();
      auto pub = mustCreate(cfg, fast());
      ASSERT_TRUE(pub);
      for (int round = 0; round < 2; ++round) {
        std::vector<wire::Metric> batch;
        for (int k = 0; k < 5; ++k) batch.push_back(metric("dev", "m" + std::to_string(k), round));
        for (const auto& st : pub->PublishBatch(batch)) EXPECT_TRUE(st);
      }
      for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 5; ++k) {
          auto m = sub.nextOn("metrics/" + host + "/", 5s);
          ASSERT_TRUE(m);
          EXPECT_EQ(m->topic, "metrics/" + host + "/dev/m" + std::to_string(k));
          EXPECT_TRUE(m->payload.starts_with("{\"value\":" + std::to_string(round) + ","))
              << m->payload;
        }
      }
      pub->Close();
      // mosquitto names 3.1.1 "p2" and 5 "p5".
      EXPECT_NE(broker.log().find("as " + cfg.ClientID + " (p" + (version == "5" ? "5" : "2")),
                std::string::npos)
          << broker.log();
    }
  }
}

// With a time to live, what waited longer than that in the store during an
// outage is not sent when the broker is back; it counts as dropped, and one
// line says how many.
TEST(MqttPublisher, FiguresPastTheirTimeToLiveAreNotSentAfterAnOutage) {
  Mosquitto broker({.persistence = true});
  ASSERT_TRUE(broker.start()) << broker.error();
  auto watch = std::make_unique<Watch>(broker);
  ASSERT_TRUE(watch->sub.connected());
  TempDir tmp;
  LogCapture logs;
  config::Config cfg = configFor(broker.url(), "ttl");
  cfg.OfflineStoreDir = tmp.path() + "/store";
  cfg.MessageExpirySeconds = 2;
  cfg.MqttVersion = "5";
  auto pub = mustCreate(cfg, fast());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(watch->sub.nextOn("status/ttl", 5s));
  broker.stop();
  ASSERT_TRUE(logs.waitFor("mqtt: connection lost: ", 5s)) << logs.joined();
  const std::vector<wire::Metric> old(3, metric("old", "n", 1));
  pub->PublishBatch(old);
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(broker.start()) << broker.error();
  pub->PublishBatch(std::vector<wire::Metric>{metric("fresh", "n", 2)});
  auto m = watch->sub.nextOn("metrics/ttl/", 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "metrics/ttl/fresh/n");
  EXPECT_TRUE(logs.waitFor("mqtt: 3 messages older than message_expiry_seconds (2 s) dropped", 5s))
      << logs.joined();
  EXPECT_EQ(pub->health().droppedMessages, 3u);
  pub->Close();
}

}  // namespace
}  // namespace kavro::testing
