// Home Assistant MQTT discovery documents for the agent's metrics. Pure
// functions: a metric and its rendered topic in, one retained message out.
// Outside text (host, process and sensor names) only ever reaches a topic
// as a sanitised [a-zA-Z0-9_-] id and a payload through the JSON writer, so
// it cannot change the structure of either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "wire/catalogue.h"
#include "wire/metric.h"

namespace kavro::wire {

// A retained message for the publisher. An empty payload removes the
// retained message at `topic` (and the sensor it announced).
struct RetainedMessage {
  std::string topic;
  std::string payload;
  bool operator==(const RetainedMessage&) const = default;
};

// What every document of one agent shares.
struct DiscoverySettings {
  std::string prefix = "homeassistant";
  std::string host;         // the configured host name, as in topics
  std::string statusTopic;  // rendered
  // Three scan periods: values older than that go stale in Home Assistant.
  // Process scans may be spaced more widely than the cycle.
  int64_t expireAfterSeconds = 30;
  int64_t processExpireAfterSeconds = 30;
  std::string agentVersion;
  std::string model;  // OS name and version
  // Processes publish a "$info" record beside their figures: their sensors
  // show it as attributes.
  bool processAttributes = false;
};

// The "$info" topic beside a process metric's state topic.
std::string processInfoTopic(std::string_view stateTopic);

// The attributes Home Assistant shows for a process, renamed from the
// "$info" record's keys where Home Assistant keeps a key for itself
// ("name" is the entity's own name and is dropped from JSON attributes).
struct AttributeName {
  std::string_view attribute;
  std::string_view recordKey;
};
std::span<const AttributeName> processAttributeNames();

// Whether a metric is a cumulative counter: the catalogue's counters (disk
// and network) and a process's I/O totals.
bool isCounter(const Metric& m);
// Home Assistant's view of a metric: its catalogue row's for a host figure,
// else by its unit.
SensorClass sensorClassOf(const Metric& m);

// Replaces every byte outside [a-zA-Z0-9_-] with "_". When that lost
// anything, a short stable hash of the original is appended, so two names
// that differ only in such bytes keep distinct ids.
std::string discoveryId(std::string_view s);

// <prefix>/sensor/<node>/<object>/config for a metric.
std::string discoveryTopic(const DiscoverySettings& s, const Metric& m);

// The config document for a metric published at `stateTopic`. Fails only for
// a metric that carries a record instead of a value ("$info").
Result<RetainedMessage> discoveryConfig(const DiscoverySettings& s, const Metric& m,
                                        std::string_view stateTopic);

}  // namespace kavro::wire
