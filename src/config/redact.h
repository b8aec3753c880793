// Addresses as the agent may show them: in log lines, the service manager's
// status line, -check-config's report and error texts. A user name and
// password written into an address ("tcp://agent:s3cret@broker:1883") are
// taken out, however the rest of the text reads.
//
// The rule is textual and never asks a URL parser, because the addresses
// that most need it are those that do not parse: a password holding "/",
// "@", ":" or "%" makes the address invalid and would otherwise be shown as
// it was written. Everything from the start of an address (after its "://",
// when it has one) up to its last "@" is user information. An "@" in a
// WebSocket path therefore hides the text before it too: a display may show
// less than the address holds, never a secret.
//
// In a comma-separated list, text cannot tell a comma between addresses
// from one in a password. User information begins after the "://" of the
// address the last comma before its "@" began; when no "://" follows that
// comma, after the first "://" since the previous "@" (or the list's
// start), or else right there. So a comma or "://" in a password shows no
// part of it, at the price of an address without "://" before one with
// user information: "n1:1883,u:p@n2:1883" shows as "" and "n2:1883".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::config {

// The addresses of a comma-separated list, as config::splitCSV cuts them
// (same number, same order, same trimming), each without user information.
std::vector<std::string> shownAddresses(std::string_view addresses);

// One address (an HTTP endpoint, say) without user information. Commas are
// no separators here.
std::string shownAddress(std::string_view address);

// Whether anything would be taken out of `addresses`: user information in
// any address of the list, or an "@" that cannot be told apart from it.
bool hasUserInfo(std::string_view addresses);

}  // namespace kavro::config
