#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace kavro::log {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
std::function<void(Notice, std::string_view)>& noticeSink() {
  static std::function<void(Notice, std::string_view)> s;
  return s;
}
std::mutex& noticeMu() {
  static std::mutex m;
  return m;
}
std::function<void()>& fatalHook() {
  static std::function<void()> h;
  return h;
}
std::unique_ptr<RotatingFile>& file() {
  static std::unique_ptr<RotatingFile> f;
  return f;
}
}  // namespace

std::string prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S kavro-metrics: ", &tm);
  return buf;
}

void line(std::string_view message) {
  std::string out = prefix();
  out.append(message);
  out.push_back('\n');
  std::lock_guard lk(mu());
  if (sink()) {
    sink()(std::string_view(out).substr(0, out.size() - 1));
    return;
  }
  if (file() && file()->write(std::string_view(out).substr(0, out.size() - 1))) return;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void notice(Notice kind, std::string_view message) {
  line(message);
  std::lock_guard lk(noticeMu());
  if (noticeSink()) noticeSink()(kind, message);
}

void setNoticeSink(std::function<void(Notice, std::string_view)> s) {
  std::lock_guard lk(noticeMu());
  noticeSink() = std::move(s);
}

void setFatalHook(std::function<void()> hook) {
  std::lock_guard lk(noticeMu());
  fatalHook() = std::move(hook);
}

void fatal(std::string_view message) {
  notice(Notice::kError, message);
  std::function<void()> hook;
  {
    std::lock_guard lk(noticeMu());
    hook = fatalHook();
  }
  if (hook) hook();
  std::exit(1);
}

Status toFile(const std::string& path, uint64_t maxBytes, int keep) {
  auto f = RotatingFile::open(path, maxBytes, keep);
  if (!f) return fail(f.error());
  std::lock_guard lk(mu());
  file() = std::move(*f);
  return {};
}

void setSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(mu());
  sink() = std::move(s);
}

}  // namespace kavro::log
