#include "agent/writable.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace kavro::agent {

namespace fs = std::filesystem;

namespace {

Status tryCreateIn(const fs::path& dir, const std::string& shownPath) {
  std::random_device rd;
  const fs::path probe = dir / fmt::format(".kavro-metrics-check-{:08x}{:08x}", rd(), rd());
  std::FILE* f = std::fopen(probe.string().c_str(), "w");
  if (f == nullptr) {
    const int e = errno;
    return fail(shownPath + ": " + std::strerror(e), e);
  }
  std::fclose(f);
  std::error_code ec;
  fs::remove(probe, ec);
  return {};
}

// The folder itself when it exists, else the nearest existing one above it,
// which must be a folder the agent can create entries in.
Status checkFolder(const fs::path& folder, const std::string& shownPath) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) return fail(shownPath + ": " + ec.message());
  for (;;) {
    const auto st = fs::status(p, ec);
    if (!ec && fs::exists(st)) {
      if (!fs::is_directory(st)) return fail(shownPath + ": " + p.string() + " is not a folder");
      return tryCreateIn(p, shownPath);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(shownPath + ": " + ec.message());
    }
    if (!p.has_relative_path() || p.parent_path() == p) return fail(shownPath + ": no such folder");
    p = p.parent_path();
  }
}

}  // namespace

std::vector<WritablePlace> writablePlaces(const config::Config& cfg) {
  std::vector<WritablePlace> out;
  if (!cfg.LogFile.empty()) out.push_back({"log_file", cfg.LogFile, WritablePlace::Kind::kFile});
  if (!cfg.EnableLogging.empty()) {
    out.push_back({"vector_data_dir", cfg.VectorDataDir.empty() ? "." : cfg.VectorDataDir,
                   WritablePlace::Kind::kFolder});
  }
  if (!cfg.OfflineStoreDir.empty()) {
    out.push_back({"offline_store_dir", cfg.OfflineStoreDir, WritablePlace::Kind::kFolder});
  }
  return out;
}

Status checkWritable(const WritablePlace& place) {
  if (place.kind == WritablePlace::Kind::kFolder) return checkFolder(place.path, place.path);
  std::error_code ec;
  const auto st = fs::status(place.path, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_directory(st)) return fail(place.path + ": is a folder");
    std::FILE* f = std::fopen(place.path.c_str(), "a");
    if (f == nullptr) {
      const int e = errno;
      return fail(place.path + ": " + std::strerror(e), e);
    }
    std::fclose(f);
    return {};
  }
  fs::path parent = fs::path(place.path).parent_path();
  return checkFolder(parent.empty() ? fs::path(".") : parent, place.path);
}

}  // namespace kavro::agent
