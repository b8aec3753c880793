// Building a Windows command line from a program and its arguments so that
// the child's C runtime (CommandLineToArgvW rules) splits it back into exactly
// those arguments. Pure text work, compiled and tested on both lanes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavro::platform {

// One argument, quoted only when it needs it (empty, blanks, tabs, newlines
// or double quotes), with backslashes doubled where the parser would read them
// as escapes.
std::string quoteWindowsArg(std::string_view arg);

// The whole line: the program in double quotes (it is taken literally up to
// the closing quote), then each argument quoted as above, separated by one
// blank. Fails for a program containing a double quote and for any text
// containing a NUL, which no Windows command line can carry.
Result<std::string> windowsCommandLine(std::string_view program,
                                       const std::vector<std::string>& args);

}  // namespace kavro::platform
