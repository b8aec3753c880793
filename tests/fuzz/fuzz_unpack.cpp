// Release archives come from the network. Archives built here from entries
// the fuzzer picks (absolute names, "..", mixed "/" and "\", repeats, links,
// entries that collide with each other or with files already there) must
// never write outside the target directory, and one that is refused must
// leave the target directory exactly as it was.
//
// Layout of every run: <base>/a/target is the target; <base>/a must hold
// nothing else afterwards. Each run makes its own <base> and removes it.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "logship/release.h"

namespace {

namespace fs = std::filesystem;
using kavro::logship::ArchiveKind;

fs::path gBase;  // this run's own directory
const fs::path& base() { return gBase; }

// Memory-backed when the system has it: every run makes and removes a small
// tree, and a disk's journal would dominate the run time.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
               ? fs::path("/dev/shm")
               : fs::temp_directory_path();
  }();
  return dir;
}

// Every path under `dir` with its kind and, for files, its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = e.symlink_status();
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    if (fs::is_symlink(st)) {
      out[rel] = "link";
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

[[noreturn]] void failed(const char* what, const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after,
                         const std::string& error) {
  std::fprintf(stderr, "fuzz_unpack: %s (unpack said: %s)\n", what,
               error.empty() ? "success" : error.c_str());
  for (const auto& [path, what] : before)
    std::fprintf(stderr, "  before %s %s\n", path.c_str(), what.c_str());
  for (const auto& [path, what] : after)
    std::fprintf(stderr, "  after  %s %s\n", path.c_str(), what.c_str());
  std::abort();
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string pickComponent(FuzzedDataProvider& in) {
  static const std::vector<std::string> kParts = {
      "top", "bin",  "vector", "a",  "..", ".",  "",     "C:", "c:x", "keep",
      "old", "data", "..\\..", "./", "/",  "\\", "a\\b", "~",  "...", "target"};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeRandomLengthString(12);
    case 1:
      // Absolute names that point into the run's own tree, so an escape would
      // land where it can be seen.
      return base().relative_path().string() + "/a/" + in.PickValueInArray({"x", "target/../y"});
    default:
      return kParts[in.ConsumeIntegralInRange<size_t>(0, kParts.size() - 1)];
  }
}

std::string pickName(FuzzedDataProvider& in) {
  std::string name = in.PickValueInArray({"", "", "/", "./", "\\", "//"});
  const int parts = in.ConsumeIntegralInRange<int>(1, 5);
  for (int i = 0; i < parts; ++i) {
    if (i > 0) name += in.PickValueInArray({"/", "/", "\\", "//", "/./"});
    name += pickComponent(in);
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) name += in.PickValueInArray({"/", "\\"});
  return name;
}

// An archive of fuzzer-chosen entries, written by libarchive into memory.
std::string buildArchive(FuzzedDataProvider& in, bool zip) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
    if (in.ConsumeBool()) archive_write_set_options(a.get(), "zip:compression=store");
  } else {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        archive_write_set_format_ustar(a.get());
        break;
      case 1:
        archive_write_set_format_gnutar(a.get());
        break;
      default:
        archive_write_set_format_pax_restricted(a.get());
        break;
    }
    if (in.ConsumeBool()) archive_write_add_filter_gzip(a.get());
  }
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  if (archive_write_open_memory(a.get(), buf.data(), buf.size(), &used) != ARCHIVE_OK) return "";
  std::vector<std::string> names;
  const int count = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    std::string name = !names.empty() && in.ConsumeIntegralInRange<int>(0, 5) == 0
                           ? names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]
                           : pickName(in);
    names.push_back(name);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_perm(e.get(), in.ConsumeIntegralInRange<unsigned>(0, 07777));
    std::string content;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case 1:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), in.ConsumeBool() ? base().c_str() : "../../..");
        break;
      case 2:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), names.front().c_str());
        break;
      default:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        content = in.ConsumeRandomLengthString(64);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) continue;
    if (!content.empty()) archive_write_data(a.get(), content.data(), content.size());
  }
  archive_write_close(a.get());
  std::string out(buf.data(), used);
  // Damage after the headers reaches the paths that fail half-way through.
  if (!out.empty() && in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, out.size() - 1);
    if (in.ConsumeBool()) {
      out.resize(at);
    } else {
      out[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string tmpl = (scratch() / "kavro-fuzz-unpack-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  gBase = tmpl;
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 4);
  std::string bytes;
  ArchiveKind kind;
  if (mode == 0) {
    // Raw bytes: libarchive's own readers face the input.
    kind = in.ConsumeBool() ? ArchiveKind::Zip : ArchiveKind::TarGz;
    bytes = in.ConsumeRemainingBytesAsString();
  } else {
    const bool zip = mode <= 2;
    bytes = buildArchive(in, zip);
    kind = zip ? ArchiveKind::Zip : ArchiveKind::TarGz;
  }

  const fs::path outer = base() / "a";
  const fs::path target = outer / "target";
  fs::create_directories(target / "data");
  writeFile(target / "keep", "old");
  writeFile(target / "data" / "v.yaml", "old");
  const auto before = snapshot(target);

  const auto st = kavro::logship::unpackArchive(bytes, kind, target.string());

  const auto after = snapshot(target);
  const std::string error = st ? "" : st.error().message();
  // Nothing beside the target, nothing beside the run's directory.
  for (auto& e : fs::directory_iterator(base())) {
    if (e.path() != outer)
      failed(("written outside: " + e.path().string()).c_str(), before, after, error);
  }
  for (auto& e : fs::directory_iterator(outer)) {
    if (e.path() != target)
      failed(("written outside: " + e.path().string()).c_str(), before, after, error);
  }
  for (const auto& [path, what] : after) {
    // Links could lead anywhere.
    if (what == "link" || what == "other") failed("a link or device", before, after, error);
  }
  if (!st && after != before) failed("refused, yet the target changed", before, after, error);

  std::error_code ec;
  fs::remove_all(base(), ec);
  if (ec) std::abort();
  return 0;
}
