#include "wire/encode.h"

#include "wire/json_writer.h"
#include "wire/topic.h"

namespace kavro::wire {

int64_t unixMillis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Status metricPayload(std::string& out, double value, int64_t tsMillis, std::string_view unit,
                     std::string_view source) {
  // Fixed member names are written as literals: this runs once per metric
  // per cycle and is the hot path of publishing.
  const size_t start = out.size();
  out.append(R"({"value":)");
  if (auto st = appendJsonNumber(out, value); !st) {
    out.resize(start);
    return st;
  }
  out.append(R"(,"ts":)");
  appendJsonInt(out, tsMillis);
  out.append(R"(,"unit":)");
  appendJsonString(out, unit);
  out.append(R"(,"source":)");
  appendJsonString(out, source);
  out.push_back('}');
  return {};
}

Status statusPayload(std::string& out, std::string_view status, int64_t tsMillis) {
  JsonWriter w(out);
  w.beginObject();
  w.string("status", status);
  w.integer("ts", tsMillis);
  w.endObject();
  return {};
}

Status encodeMetric(Encoded& out, const Metric& m, std::string_view topicTemplate,
                    std::string_view host, SystemTime now) {
  out.payload.clear();
  out.topic.clear();
  const SystemTime ts = m.Timestamp.value_or(now);
  if (m.Payload) {
    JsonWriter w(out.payload);
    if (auto st = m.Payload->writeJson(w); !st) {
      out.payload.clear();
      return st;
    }
  } else if (auto st = metricPayload(out.payload, m.Value, unixMillis(ts), m.Unit, m.Source); !st) {
    out.payload.clear();
    return st;
  }
  if (!m.Topic.empty()) {
    out.topic.assign(m.Topic);
  } else {
    appendRenderedTopic(out.topic, topicTemplate, host, m.Device, m.Name);
  }
  return {};
}

std::string renderStatusTopic(std::string_view statusTemplate, std::string_view host) {
  return renderTopic(statusTemplate, host, "", "");
}

}  // namespace kavro::wire
