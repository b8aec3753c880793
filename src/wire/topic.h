// Topic rules shared by every output and by providers that build full topics.
#pragma once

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

}  // namespace kavro::wire
