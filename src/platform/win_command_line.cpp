#include "platform/win_command_line.h"

namespace kavro::platform {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes would otherwise escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> windowsCommandLine(std::string_view program,
                                       const std::vector<std::string>& args) {
  if (program.empty()) return fail("empty program path");
  if (program.find('"') != std::string_view::npos) {
    return fail("program path contains a double quote: " + std::string(program));
  }
  if (program.find('\0') != std::string_view::npos) return fail("program path contains NUL");
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return fail("argument contains NUL");
    line.push_back(' ');
    line += quoteWindowsArg(a);
  }
  return line;
}

}  // namespace kavro::platform
