// The dry-run output: logs exactly the topics and payloads the MQTT
// publisher would send. Construction logs the will and online lines.
#pragma once

#include <string>

#include "config/config.h"
#include "publish/publisher.h"
#include "wire/encode.h"

namespace kavro::publish {

class Printer : public MetricPublisher {
 public:
  // NewPrinter.
  explicit Printer(const config::Config& cfg);

  Status PublishMetric(const wire::Metric& m) override;
  void PublishDiscovery(std::span<const wire::RetainedMessage> msgs) override;
  void Close() override {}

  void logStatus(std::string_view status, bool will);

 private:
  std::string topicTemplate_;
  std::string statusTopic_;
  std::string host_;
  wire::Encoded scratch_;
};

}  // namespace kavro::publish
