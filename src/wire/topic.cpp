#include "wire/topic.h"

namespace kavro::wire {

namespace {

// Byte length of the Unicode white-space character at the start of s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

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

}  // namespace kavro::wire
