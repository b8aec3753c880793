#include "wire/topic.h"

#include "wire/utf8.h"

namespace kavro::wire {

namespace {

size_t spaceAtStart(std::string_view s) { return s.empty() ? 0 : spaceAt(s, 0); }

// Byte length of the Unicode white-space character that ends s, or 0.
size_t spaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    size_t k = spaceAtStart(s.substr(s.size() - n));
    if (k == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  for (size_t n; (n = spaceAtStart(s)) != 0;) s.remove_prefix(n);
  for (size_t n; (n = spaceAtEnd(s)) != 0;) s.remove_suffix(n);
  return s;
}

void appendSanitized(std::string& out, std::string_view s) {
  for (char c : trimSpace(s)) {
    out.push_back((c == '/' || c == ' ' || c == '+' || c == '#') ? '_' : c);
  }
}

template <class Range>
std::string buildTopic(const Range& parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!first) out.push_back('/');
    first = false;
    appendSanitized(out, p);
  }
  return out;
}

}  // namespace

std::string SanitizeTopicPart(std::string_view s) {
  std::string out;
  appendSanitized(out, s);
  return out;
}

std::string BuildTopic(std::initializer_list<std::string_view> parts) { return buildTopic(parts); }
std::string BuildTopic(const std::vector<std::string>& parts) { return buildTopic(parts); }

void appendRenderedTopic(std::string& out, std::string_view tmpl, std::string_view host,
                         std::string_view device, std::string_view metric) {
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t d = tmpl.find('$', i);
    if (d == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, d - i));
    std::string_view rest = tmpl.substr(d);
    if (rest.starts_with("$host")) {
      appendSanitized(out, host);
      i = d + 5;
    } else if (rest.starts_with("$device")) {
      appendSanitized(out, device);
      i = d + 7;
    } else if (rest.starts_with("$metric")) {
      appendSanitized(out, metric);
      i = d + 7;
    } else {
      out.push_back('$');
      i = d + 1;
    }
  }
}

std::string renderTopic(std::string_view tmpl, std::string_view host, std::string_view device,
                        std::string_view metric) {
  std::string out;
  out.reserve(tmpl.size() + host.size() + device.size() + metric.size());
  appendRenderedTopic(out, tmpl, host, device, metric);
  return out;
}

std::string topicProblem(std::string_view topic) {
  // The length first: a topic that long is not worth scanning or quoting.
  if (topic.size() > kMaxTopicBytes) {
    return "mqtt: topic of " + std::to_string(topic.size()) +
           " bytes is longer than MQTT allows (" + std::to_string(kMaxTopicBytes) + ")";
  }
  for (size_t i = 0; i < topic.size();) {
    char32_t cp;
    const size_t n = decodeUtf8(topic, i, cp);
    if (n == 0) return "mqtt: topic is not valid UTF-8";
    i += n;
  }
  if (topic.empty() || topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return "mqtt: invalid topic \"" + std::string(topic) + "\"";
  }
  return {};
}

}  // namespace kavro::wire
