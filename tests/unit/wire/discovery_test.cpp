#include "wire/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "providers/process_provider.h"
#include "support/log_capture.h"
#include "wire/announcer.h"
#include "wire/json_writer.h"

namespace kavro::wire {
namespace {

using nlohmann::json;

// A record instead of a value, as "$info" carries.
struct ProcessInfoStub final : Payload {
  Status writeJson(JsonWriter& w) const override {
    w.beginObject();
    w.endObject();
    return {};
  }
};

DiscoverySettings settings() {
  DiscoverySettings s;
  s.host = "web01";
  s.statusTopic = "status/web01";
  s.expireAfterSeconds = 30;
  s.processExpireAfterSeconds = 90;
  s.agentVersion = "1.2.3";
  s.model = "Windows 11 Pro 23H2 (build 22631)";
  return s;
}

Metric metric(std::string device, std::string name, std::string unit,
              std::string source = "hoststats") {
  Metric m;
  m.Device = std::move(device);
  m.Name = std::move(name);
  m.Unit = std::move(unit);
  m.Source = std::move(source);
  return m;
}

json document(const Metric& m, const std::string& state, RetainedMessage* msg = nullptr) {
  auto doc = discoveryConfig(settings(), m, state);
  EXPECT_TRUE(doc);
  if (msg != nullptr) *msg = *doc;
  return json::parse(doc->payload);
}

TEST(DiscoveryUnits, Mapping) {
  struct Case {
    const char* unit;
    bool counter;
    SensorClass want;
  } cases[] = {
      {"pct", false, {"%", "", "measurement"}},
      {"bytes", false, {"B", "data_size", "measurement"}},
      {"bytes", true, {"B", "data_size", "total_increasing"}},
      {"ms", true, {"ms", "duration", "total_increasing"}},
      {"seconds", false, {"s", "duration", "measurement"}},
      {"unix_seconds", false, {"", "timestamp", ""}},
      {"C", false, {"°C", "temperature", "measurement"}},
      {"MHz", false, {"MHz", "frequency", "measurement"}},
      {"W", false, {"W", "power", "measurement"}},
      {"V", false, {"V", "voltage", "measurement"}},
      {"bytes/s", false, {"B/s", "data_rate", "measurement"}},
      {"ops", true, {"ops", "", "total_increasing"}},
      {"packets", true, {"packets", "", "total_increasing"}},
      {"count", true, {"", "", "total_increasing"}},
      {"count", false, {"", "", "measurement"}},
      {"load", false, {"", "", "measurement"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensorClassFor(c.unit, c.counter), c.want) << c.unit << " " << c.counter;
  }
}

TEST(DiscoveryUnits, CountersAreTheCumulativeFigures) {
  struct Case {
    Metric m;
    bool want;
  } cases[] = {
      {metric("diskio", "read_time_ms", "ms"), true},
      {metric("net", "drops_in", "count"), true},
      {metric("net", "packets_out", "packets"), true},
      {metric("mem", "used", "bytes"), false},
      {metric("system", "processes", "count"), false},
      {metric("gpu0", "vram_used", "bytes", "lhm"), false},
      {metric("nginx/12", "io_read_count", "count", "process"), true},
      {metric("nginx/12", "threads", "count", "process"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCounter(c.m), c.want) << c.m.Device << "/" << c.m.Name;
}

TEST(DiscoveryDocument, HostMetricCarriesEverythingHomeAssistantNeeds) {
  RetainedMessage msg;
  auto doc = document(metric("net", "bytes_in", "bytes"), "metrics/web01/net/bytes_in", &msg);
  EXPECT_EQ(msg.topic, "homeassistant/sensor/web01/net_bytes_in/config");
  EXPECT_EQ(doc["name"], "Network bytes in");
  EXPECT_EQ(doc["unique_id"], "kavro-metrics_web01_net_bytes_in");
  EXPECT_EQ(doc["state_topic"], "metrics/web01/net/bytes_in");
  EXPECT_EQ(doc["value_template"], "{{ value_json.value }}");
  EXPECT_EQ(doc["unit_of_measurement"], "B");
  EXPECT_EQ(doc["device_class"], "data_size");
  EXPECT_EQ(doc["state_class"], "total_increasing");
  EXPECT_EQ(doc["expire_after"], 30);
  EXPECT_EQ(doc["availability"], json::parse(R"([{"topic":"status/web01",
      "value_template":"{{ value_json.status }}","payload_available":"online",
      "payload_not_available":"offline"}])"));
  EXPECT_EQ(doc["device"], json::parse(R"j({"identifiers":["kavro-metrics_web01"],"name":"web01",
      "model":"Windows 11 Pro 23H2 (build 22631)","manufacturer":"kavro-metrics",
      "sw_version":"1.2.3"
})j"));
  EXPECT_EQ(doc["origin"], json::parse(R"({"name":"kavro-metrics","sw_version":"1.2.3"})"));
}

TEST(DiscoveryDocument, BootTimeIsATimestampAndProcessesShareTheHostDevice) {
  auto boot = document(metric("system", "boot_time", "unix_seconds"), "metrics/web01/system/bt");
  EXPECT_EQ(boot["device_class"], "timestamp");
  EXPECT_FALSE(boot.contains("state_class"));
  EXPECT_FALSE(boot.contains("unit_of_measurement"));
  EXPECT_NE(boot["value_template"].get<std::string>().find("timestamp_custom('%Y-%m-%dT%H:%M:%S"),
            std::string::npos);

  auto proc = document(metric("nginx/1234", "cpu_percent", "pct", "process"),
                       "metrics/process/web01/nginx_1234/cpu_percent");
  EXPECT_EQ(proc["name"], "nginx (1234) CPU");
  EXPECT_EQ(proc["unique_id"], "kavro-metrics_web01_process_nginx_1234_cpu_percent");
  EXPECT_EQ(proc["expire_after"], 90);
  EXPECT_EQ(proc["device"]["identifiers"], json::parse(R"(["kavro-metrics_web01"])"));

  EXPECT_FALSE(discoveryConfig(
      settings(),
      [] {
        auto m = metric("nginx/1", "$info", "", "process");
        m.Payload = std::make_shared<const ProcessInfoStub>();
        return m;
      }(),
      "t"));
}

// Home Assistant's MQTT integration sets an entity's attributes from the
// JSON dictionary that the json_attributes_template makes of each message on
// json_attributes_topic; keys that name the entity's own properties are
// dropped (its documented list of reserved attribute names).
const std::set<std::string> kReservedAttributes = {"assumed_state",
                                                   "available",
                                                   "device_class",
                                                   "device_info",
                                                   "entity_category",
                                                   "entity_picture",
                                                   "entity_registry_enabled_default",
                                                   "extra_state_attributes",
                                                   "force_update",
                                                   "icon",
                                                   "name",
                                                   "should_poll",
                                                   "state",
                                                   "supported_features",
                                                   "unique_id",
                                                   "unit_of_measurement",
                                                   "friendly_name"};

// What Home Assistant makes of a message with our template: the template is
// a dictionary literal of value_json members, piped through tojson.
json renderAttributes(const std::string& tmpl, const json& message) {
  static const std::regex whole(R"(^\{\{ \{(.*)\} \| tojson \}\}$)");
  static const std::regex member(R"re("([a-z_]+)": value_json\.([a-z_]+))re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(tmpl, m, whole)) << tmpl;
  json out = json::object();
  const std::string body = m[1];
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1].str()] = message.at((*it)[2].str());
  }
  return out;
}

TEST(DiscoveryDocument, ProcessSensorsShowTheInfoRecordAsAttributes) {
  auto s = settings();
  s.processAttributes = true;
  const std::string state = "metrics/process/web01/nginx_1234/cpu_percent";
  auto doc = discoveryConfig(s, metric("nginx/1234", "cpu_percent", "pct", "process"), state);
  ASSERT_TRUE(doc);
  const json cfg = json::parse(doc->payload);
  EXPECT_EQ(cfg["json_attributes_topic"], "metrics/process/web01/nginx_1234/$info");

  // A real record, as the process provider publishes it.
  providers::ProcessInfo info;
  info.PID = 1234;
  info.Name = "nginx";
  info.Exe = "/usr/sbin/nginx";
  info.Cmdline = "nginx -g daemon off;";
  info.Created = "2024-03-01T08:15:30Z";
  std::string payload;
  JsonWriter w(payload);
  ASSERT_TRUE(info.writeJson(w));
  const json attrs =
      renderAttributes(cfg["json_attributes_template"].get<std::string>(), json::parse(payload));
  ASSERT_TRUE(attrs.is_object());
  for (const auto& [key, value] : attrs.items()) {
    EXPECT_FALSE(kReservedAttributes.contains(key)) << key << " would be dropped";
  }
  EXPECT_EQ(attrs["process"], "nginx");
  EXPECT_EQ(attrs["pid"], 1234);
  EXPECT_EQ(attrs["exe"], "/usr/sbin/nginx");
  EXPECT_EQ(attrs["cmdline"], "nginx -g daemon off;");
  EXPECT_EQ(attrs["created"], "2024-03-01T08:15:30Z");

  // Host sensors have no record, and without "$info" records none do.
  auto host = json::parse(discoveryConfig(s, metric("cpu", "usage", "pct"), "m/cpu")->payload);
  EXPECT_FALSE(host.contains("json_attributes_topic"));
  s.processAttributes = false;
  auto off = json::parse(
      discoveryConfig(s, metric("nginx/1234", "cpu_percent", "pct", "process"), state)->payload);
  EXPECT_FALSE(off.contains("json_attributes_topic"));
}

TEST(DiscoveryDocument, OutsideNamesNeverChangeTopicOrDocumentStructure) {
  const std::regex id(R"([a-zA-Z0-9_-]+)");
  auto s = settings();
  s.host = "we\"b 01/+#";
  std::set<std::string> ids;
  for (const char* name : {"a\"},{\"x\":1", "ev/il+#", "ev_il__", "日本語", "日本人", ""}) {
    Metric m = metric(std::string(name) + "/77", "mem_rss_bytes", "bytes", "process");
    auto doc = discoveryConfig(s, m, "metrics/process/x/y/mem_rss_bytes");
    ASSERT_TRUE(doc);
    std::vector<std::string> parts;
    for (size_t b = 0, e; b <= doc->topic.size(); b = e + 1) {
      e = doc->topic.find('/', b);
      if (e == std::string::npos) e = doc->topic.size();
      parts.push_back(doc->topic.substr(b, e - b));
    }
    ASSERT_EQ(parts.size(), 5u) << doc->topic;
    EXPECT_EQ(parts[1], "sensor");
    EXPECT_TRUE(std::regex_match(parts[2], id)) << parts[2];
    EXPECT_TRUE(std::regex_match(parts[3], id)) << parts[3];
    ids.insert(parts[3]);
    auto parsed = json::parse(doc->payload);
    EXPECT_EQ(parsed["device"]["name"], s.host);
    EXPECT_EQ(parsed.size(), 11u) << doc->payload;
  }
  EXPECT_EQ(ids.size(), 6u) << "names differing only in other bytes keep distinct ids";
  EXPECT_EQ(discoveryId("nginx-1_a"), "nginx-1_a");
  EXPECT_EQ(discoveryId("a.b"), discoveryId("a.b"));
  EXPECT_NE(discoveryId("a.b"), discoveryId("a_b"));
}

TEST(DiscoveryAnnouncer, HostAtOnceOthersWhenFirstSeenRemovedWhenRetired) {
  DiscoveryAnnouncer a(settings(), "metrics/$host/$device/$metric");
  auto host = a.hostConfigs();
  std::set<std::string> topics;
  for (const auto& m : host) topics.insert(m.topic);
  EXPECT_EQ(topics.size(), 31u);
  EXPECT_TRUE(topics.contains("homeassistant/sensor/web01/cpu_usage/config"));

  Metric cpu = metric("cpu", "usage", "pct");
  Metric gpu = metric("gpu0", "temp", "C", "lhm");
  Metric proc = metric("nginx/5", "threads", "count", "process");
  proc.Topic = "metrics/process/web01/nginx_5/threads";
  Metric info = metric("nginx/5", "$info", "", "process");
  info.Topic = "metrics/process/web01/nginx_5/$info";
  info.Payload = std::make_shared<const ProcessInfoStub>();
  std::vector<Metric> cycle{cpu, gpu, info, proc};

  auto first = a.forCycle(cycle, {});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(json::parse(first[0].payload)["state_topic"], "metrics/web01/gpu0/temp");
  EXPECT_EQ(first[1].topic, "homeassistant/sensor/web01/process_nginx_5_threads/config");
  EXPECT_TRUE(a.forCycle(cycle, {}).empty());

  std::vector<std::string> retired{proc.Topic, "metrics/process/web01/never/seen"};
  auto gone = a.forCycle({}, retired);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (RetainedMessage{first[1].topic, ""}));
  EXPECT_EQ(a.forCycle(cycle, {}).size(), 1u) << "a topic seen again is announced again";
}

TEST(DiscoveryAnnouncer, ProcessRecordsKeptRetainedForAttributesAndClearedWhenRetired) {
  auto s = settings();
  s.processAttributes = true;
  DiscoveryAnnouncer a(s, "metrics/$host/$device/$metric");
  Metric proc = metric("nginx/5", "threads", "count", "process");
  proc.Topic = "metrics/process/web01/nginx_5/threads";
  Metric info = metric("nginx/5", "$info", "", "process");
  info.Topic = "metrics/process/web01/nginx_5/$info";
  info.Payload = std::make_shared<const ProcessInfoStub>();

  auto first = a.forCycle(std::vector<Metric>{proc, info}, {});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(json::parse(first[0].payload)["json_attributes_topic"], info.Topic);
  EXPECT_EQ(first[1], (RetainedMessage{info.Topic, "{}"}));
  // A changed record replaces the copy; the sensors' documents stay as they were.
  EXPECT_EQ(a.forCycle(std::vector<Metric>{proc, info}, {}),
            (std::vector<RetainedMessage>{{info.Topic, "{}"}}));

  auto gone = a.forCycle({}, std::vector<std::string>{proc.Topic, info.Topic});
  EXPECT_EQ(gone, (std::vector<RetainedMessage>{
                      {"homeassistant/sensor/web01/process_nginx_5_threads/config", ""},
                      {info.Topic, ""}}));
}

TEST(JsonWriterNesting, ObjectsAndArrays) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.string("a", "x");
  w.beginArray("l");
  w.string("1");
  w.beginObject();
  w.integer("n", 2);
  w.endObject();
  w.endArray();
  w.beginObject("o");
  w.endObject();
  w.integer("z", 3);
  w.endObject();
  EXPECT_EQ(out, R"({"a":"x","l":["1",{"n":2}],"o":{},"z":3})");
}

TEST(DiscoveryAnnouncer, EveryCatalogueFigureAndItsPerDeviceForm) {
  DiscoveryAnnouncer a(settings(), "metrics/$host/$device/$metric");
  auto host = a.hostConfigs();
  // The agent's own figures come only with self_metrics, with their values.
  ASSERT_EQ(host.size(), fig::kAgentRss);
  const std::regex id(R"([a-zA-Z0-9_-]+)");
  std::vector<Metric> perDevice;
  for (size_t i = 0; i < host.size(); ++i) {
    const Figure& f = catalogue()[i];
    EXPECT_FALSE(f.agent);
    auto doc = json::parse(host[i].payload);
    EXPECT_EQ(doc.value("unit_of_measurement", ""), std::string(f.ha.unit)) << f.name;
    EXPECT_EQ(doc.value("device_class", ""), std::string(f.ha.deviceClass)) << f.name;
    EXPECT_EQ(doc.value("state_class", ""), std::string(f.ha.stateClass)) << f.name;
    if (f.perDevice.empty()) continue;
    // Hostile device names, made topic-safe as the providers make them.
    for (const auto& part : devicePartsFor(std::vector<std::string>{"eth 0/+#", "bad\xff"})) {
      Metric m = metric(perDeviceDevice(f.perDevice, part), std::string(f.name),
                        std::string(f.unit));
      perDevice.push_back(m);
    }
  }
  auto docs = a.forCycle(perDevice, {});
  ASSERT_EQ(docs.size(), perDevice.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const Figure* f = findFigure(perDevice[i].Device, perDevice[i].Name);
    ASSERT_NE(f, nullptr) << perDevice[i].Device;
    auto doc = json::parse(docs[i].payload);  // valid JSON whatever the name
    EXPECT_EQ(doc.value("state_class", ""), std::string(f->ha.stateClass));
    EXPECT_EQ(doc.value("device_class", ""), std::string(f->ha.deviceClass));
    const std::string object = docs[i].topic.substr(std::string("homeassistant/sensor/web01/").size());
    EXPECT_TRUE(std::regex_match(object.substr(0, object.size() - 7), id)) << docs[i].topic;
  }
  // A device that disappears has its sensors removed, once.
  std::vector<Metric> gone(perDevice.begin(), perDevice.begin() + 2);
  auto removed = a.forCycle({}, {}, gone);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], (RetainedMessage{docs[0].topic, ""}));
  EXPECT_TRUE(a.forCycle({}, {}, gone).empty());
}

TEST(DiscoveryAnnouncer, TopicWithSeveralValuesIsNotAnnounced) {
  testing::LogCapture log;
  DiscoveryAnnouncer a(settings(), "metrics/$host/$device/$metric");
  std::vector<Metric> cycle{metric("gpu0", "temp", "C", "lhm"), metric("gpu0", "temp", "C", "lhm"),
                            metric("gpu0", "usage", "pct", "lhm")};
  auto docs = a.forCycle(cycle, {});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(json::parse(docs[0].payload)["state_topic"], "metrics/web01/gpu0/usage");
  EXPECT_TRUE(a.forCycle(cycle, {}).empty());
  const std::string line =
      "discovery: metrics/web01/gpu0/temp carries 2 values per cycle, not announced; list more "
      "kinds than gpu in hardware to give each sensor its own topic";
  EXPECT_EQ(log.lines(), std::vector<std::string>{line}) << "one line, not one per cycle";
}

// The agent's own figures: diagnostic entities with their catalogue row's
// classes, announced with their first value; host figures are not diagnostic.
TEST(DiscoveryConfig, AgentFiguresAreDiagnostic) {
  DiscoveryAnnouncer a(settings(), "metrics/$host/$device/$metric");
  std::vector<Metric> agent;
  for (size_t i = fig::kAgentRss; i < fig::kCount; ++i) {
    const Figure& f = figure(i);
    ASSERT_TRUE(f.agent);
    agent.push_back(metric("agent", std::string(f.name), std::string(f.unit), "agent"));
  }
  auto docs = a.forCycle(agent, {});
  ASSERT_EQ(docs.size(), agent.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const Figure& f = figure(fig::kAgentRss + i);
    SCOPED_TRACE(std::string(f.name));
    auto doc = json::parse(docs[i].payload);
    EXPECT_EQ(doc.value("entity_category", ""), "diagnostic");
    EXPECT_EQ(doc.value("unit_of_measurement", ""), std::string(f.ha.unit));
    EXPECT_EQ(doc.value("device_class", ""), std::string(f.ha.deviceClass));
    EXPECT_EQ(doc.value("state_class", ""), std::string(f.ha.stateClass));
    EXPECT_EQ(doc.value("state_topic", ""), "metrics/web01/agent/" + std::string(f.name));
  }
  EXPECT_FALSE(document(metric("cpu", "usage", "pct"), "s").contains("entity_category"));
  // The same name from another source is no agent figure.
  EXPECT_FALSE(document(metric("agent", "rss", "bytes", "lhm"), "s").contains("entity_category"));
}

}  // namespace
}  // namespace kavro::wire
