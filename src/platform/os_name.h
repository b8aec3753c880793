// The operating system's name and version for people to read
// ("Debian GNU/Linux 12 (bookworm)", "Windows 11 Pro 23H2 (build 22631)").
// Never fails: an OS that says nothing gives its family name alone.
#pragma once

#include <string>
#include <string_view>

namespace kavro::platform {

std::string osDisplayName();

// PRETTY_NAME of an os-release document, unquoted; "" when absent.
std::string osReleasePrettyName(std::string_view text);

}  // namespace kavro::platform
