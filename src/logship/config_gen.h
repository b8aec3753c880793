// The Vector configuration document generated from the agent's logging
// settings, and the small text helpers it is made of.
//
// Generation is pure: it reads only the configuration record given and the
// target platform, touches no file, process or network, and returns the same
// text for the same input. Every configured value that lands in the document
// is written so that YAML, and the pinned Vector's "$VAR" interpolation, read
// back exactly the configured text: no setting can change the document's
// shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace kavro::logship {

enum class Platform { Linux, Windows };

// The platform this binary was built for.
Platform hostPlatform();

// What replaces the bearer key in the display form. Fixed, so the printed
// copy does not even reveal the key's length.
inline constexpr std::string_view kKeyMask = "********";

// The whole document, or "no valid logging sources enabled", or "<key> is
// not valid UTF-8" for a value that YAML text cannot hold. `display` masks
// the key; the file written for Vector always holds the real one.
Result<std::string> GenerateConfig(const config::Config& cfg, Platform target = hostPlatform(),
                                   bool display = false);

// Lexical path cleaning by the platform's rules (Go's filepath.Clean):
// Windows accepts both separators and writes backslashes, keeps a drive or
// UNC volume; "" becomes ".".
std::string cleanPath(Platform p, std::string_view path);
// Joins the non-empty pieces with the platform's separator, then cleans.
std::string joinPath(Platform p, std::string_view dir, std::string_view name);

// docker_socket as Vector's docker_host: "/..." and "./..." paths become
// unix:// addresses; everything else, empty included, is kept.
std::string dockerHostValue(std::string_view socket);
// logging_sink_url, or http://<broker host>/api/logs/ingest, the host taken
// after any user information of the first broker address.
std::string ingestAddress(const config::Config& cfg);

// A warning for the log, or nothing: the bearer key and the log lines would
// cross the network unencrypted because logging_api_key is set, no
// logging_sink_url is, and the address derived from the broker is plain HTTP
// to a host other than the loopback one.
std::optional<std::string> sinkWarning(const config::Config& cfg);

// Whether the Vector release pinned for the platform replaces "$VAR" in its
// configuration file with the environment's value (0.40 does; from 0.57 on
// Vector leaves the text alone unless told otherwise).
bool vectorInterpolates(Platform p);

// The text inside YAML double quotes (without the quotes) that reads back as
// `s`: backslash escapes for quotes, backslashes, control and non-printable
// characters; with `doubleDollar`, "$$" for "$" so that an interpolating
// Vector reads a plain "$".
std::string yamlQuotedBody(std::string_view s, bool doubleDollar);
// `s` as a block-context scalar: plain when YAML reads it back unchanged as a
// string, otherwise double-quoted.
std::string yamlScalar(std::string_view s, bool doubleDollar);

}  // namespace kavro::logship
