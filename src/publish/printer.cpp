#include "publish/printer.h"

#include "core/log.h"

namespace kavro::publish {

Printer::Printer(const config::Config& cfg)
    : topicTemplate_(cfg.TopicTemplate),
      statusTopic_(wire::renderStatusTopic(cfg.StatusTopic, cfg.Host)),
      host_(cfg.Host) {
  logStatus("offline", true);
  logStatus("online", false);
}

void Printer::logStatus(std::string_view status, bool will) {
  std::string payload;
  auto now = wire::unixMillis(std::chrono::system_clock::now());
  if (auto st = wire::statusPayload(payload, status, now); !st) {
    log::line("mqtt dry-run: status payload failed: " + st.error().message());
    return;
  }
  std::string line = "mqtt dry-run: ";
  line += will ? "will" : "publish";
  line += " topic=" + statusTopic_ + " payload=" + payload;
  log::line(line);
}

Status Printer::PublishMetric(const wire::Metric& m) {
  auto st =
      wire::encodeMetric(scratch_, m, topicTemplate_, host_, std::chrono::system_clock::now());
  if (!st) return st;
  std::string line;
  line.reserve(48 + scratch_.topic.size() + scratch_.payload.size());
  line += "mqtt dry-run: publish topic=";
  line += scratch_.topic;
  line += " payload=";
  line += scratch_.payload;
  log::line(line);
  return {};
}

void Printer::PublishDiscovery(std::span<const wire::RetainedMessage> msgs) {
  for (const auto& msg : msgs) {
    log::line("mqtt dry-run: publish topic=" + msg.topic + " payload=" + msg.payload);
  }
}

}  // namespace kavro::publish
