// Naming a configuration key that the settings table does not know, with
// the nearest known key when one is close enough to be a slip of the hand.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro::config {

// Edits between two keys, ignoring letter case: insertions, deletions,
// substitutions and swaps of two neighbouring letters count one each.
size_t keyDistance(std::string_view a, std::string_view b);

// The closest of `known`, when it is at most two edits away and those edits
// change at most a third of the longer key; the first of equals wins.
std::optional<std::string> nearestKey(std::string_view key, std::span<const std::string> known);

// "unknown key <key>" plus " (did you mean <nearest>?)" when there is one.
// `known` holds the keys of the same mapping as `key`; inside a section
// ("process_metrics") both are named with the section in front
// ("process_metrics.cpu"), while only the last part is compared.
std::string unknownKeyMessage(std::string_view section, std::string_view key,
                              std::span<const std::string> known);

}  // namespace kavro::config
