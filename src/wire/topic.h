// Topic rules shared by every output and by providers that build full topics.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::wire {

// Trims Unicode white space from both ends (UTF-8), then replaces
// "/", " ", "+" and "#" with "_".
std::string SanitizeTopicPart(std::string_view s);

// Drops empty parts (before sanitising), sanitises the rest, joins with "/".
std::string BuildTopic(std::initializer_list<std::string_view> parts);
std::string BuildTopic(const std::vector<std::string>& parts);

// One left-to-right scan replacing "$host", "$device", "$metric" with the
// sanitised values; inserted text is never rescanned.
std::string renderTopic(std::string_view tmpl, std::string_view host, std::string_view device,
                        std::string_view metric);
// Same, appending into `out` (the hot path of publishing).
void appendRenderedTopic(std::string& out, std::string_view tmpl, std::string_view host,
                         std::string_view device, std::string_view metric);

// The longest topic MQTT carries: its length is a 16-bit field.
inline constexpr size_t kMaxTopicBytes = 65'535;

// Why a broker would drop the connection of a client that publishes to
// `topic`, as an error text for the log, or "" when it may be published:
// empty, a wildcard or NUL, longer than kMaxTopicBytes, not valid UTF-8.
// Such a message would be sent again after every reconnection, so the
// outputs refuse it before it reaches a backlog.
std::string topicProblem(std::string_view topic);

}  // namespace kavro::wire
