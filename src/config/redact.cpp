#include "config/redact.h"

namespace kavro::config {

namespace {

// Where the user information ending at an "@" begins, given the text
// between the previous "@" (or the start) and this one: after the "://" of
// the last address a comma began there, or else after the first "://" (a
// password may hold "://" or a comma), or else at the text's start.
size_t userInfoStart(std::string_view before) {
  constexpr std::string_view kScheme = "://";
  if (const size_t comma = before.rfind(','); comma != std::string_view::npos) {
    if (const size_t s = before.find(kScheme, comma); s != std::string_view::npos) {
      return s + kScheme.size();
    }
  }
  const size_t s = before.find(kScheme);
  return s == std::string_view::npos ? 0 : s + kScheme.size();
}

// Marks every character that belongs to user information. Marking up to
// every "@" rather than the first makes the last one of an address the end
// of its user information.
std::vector<bool> userInfoMask(std::string_view text) {
  std::vector<bool> mask(text.size(), false);
  size_t from = 0;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    const size_t start = from + userInfoStart(text.substr(from, at - from));
    for (size_t i = start; i <= at; ++i) mask[i] = true;
    from = at + 1;
  }
  return mask;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string unmasked(std::string_view text, const std::vector<bool>& mask, size_t begin,
                     size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (!mask[i]) out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> shownAddresses(std::string_view addresses) {
  const std::vector<bool> mask = userInfoMask(addresses);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= addresses.size()) {
    size_t comma = addresses.find(',', start);
    if (comma == std::string_view::npos) comma = addresses.size();
    size_t b = start, e = comma;
    while (b < e && isSpace(addresses[b])) ++b;
    while (e > b && isSpace(addresses[e - 1])) --e;
    if (b < e) out.push_back(unmasked(addresses, mask, b, e));
    start = comma + 1;
  }
  return out;
}

std::string shownAddress(std::string_view address) {
  return unmasked(address, userInfoMask(address), 0, address.size());
}

bool hasUserInfo(std::string_view addresses) {
  return addresses.find('@') != std::string_view::npos;
}

}  // namespace kavro::config
