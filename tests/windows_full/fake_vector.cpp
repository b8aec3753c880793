// Stands in for vector.exe in the Windows program's tests. Started as
// `fake_vector --config <dir>\vector.yaml`, it records its arguments in
// <dir>\fake-vector.log, then the names of its environment variables on a
// line "env: NAME NAME ...", and then appends a beat there every 100 ms until
// it is ended, so the test sees how it was started and when it stopped.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config") config = argv[i + 1];
  }
  if (config.empty()) return 3;
  const auto slash = config.find_last_of("\\/");
  const std::string log =
      (slash == std::string::npos ? std::string(".") : config.substr(0, slash)) +
      "\\fake-vector.log";
  FILE* f = std::fopen(log.c_str(), "w");
  if (!f) return 4;
  std::fprintf(f, "args:");
  for (int i = 1; i < argc; ++i) std::fprintf(f, " %s", argv[i]);
  std::fprintf(f, "\nenv:");
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* e = block; *e != '\0'; e += std::strlen(e) + 1) {
      // "=C:=C:\dir" entries name a drive's directory, not a variable.
      const char* eq = std::strchr(e + 1, '=');
      std::fprintf(f, " %.*s", static_cast<int>(eq == nullptr ? std::strlen(e) : eq - e), e);
    }
    FreeEnvironmentStringsA(block);
  }
  std::fprintf(f, "\n");
  std::fflush(f);
  // Bounded: a fake left behind by a broken stop path ends by itself.
  for (int beat = 0; beat < 600; ++beat) {
    std::fprintf(f, "beat %d\n", beat);
    std::fflush(f);
    Sleep(100);
  }
  std::fclose(f);
  return 0;
}
