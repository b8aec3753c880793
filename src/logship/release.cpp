// Download, verification and unpacking of the Vector release.
//
// The archive is held in memory from the first byte to the last: it is
// hashed whole before libarchive ever parses it, so a tampered or truncated
// download can never reach the disk.
#include "logship/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "platform/lazy_libs.h"

namespace kavro::logship {

namespace fs = std::filesystem;

Release pinnedRelease(Platform p) {
  // Both archives and their digests come from the project's release
  // listing; the versions differ because the Windows Event Log source first
  // shipped in 0.55 while only the 0.40 Linux digest is published.
  constexpr std::string_view kServer = "https://packages.timber.io";
  if (p == Platform::Windows) {
    const std::string v = "0.57.0";
    return {v,
            fmt::format("{}/vector/{}/vector-{}-{}-pc-windows-msvc.zip", kServer, v, v, "x86_64"),
            "9aaf4dbc970a4579ca2868bcc98034b53a53da070c092753bb317b38ada13cf5", ArchiveKind::Zip};
  }
  const std::string v = "0.40.0";
  return {
      v, fmt::format("{}/vector/{}/vector-{}-{}-unknown-linux-gnu.tar.gz", kServer, v, v, "x86_64"),
      "112b047df17df46feb22fc69234e8fc2ad5a411cd2e7d369f3b70c00617a4e90", ArchiveKind::TarGz};
}

// ---------------------------------------------------------------- download

namespace {

struct Transfer {
  std::string body;
  size_t maxBytes = 0;
  bool tooLarge = false;
  std::string statusLine;  // of the last response, redirects included
  const Context* ctx = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    while (!h.empty() && (h.back() == '\r' || h.back() == '\n')) h.remove_suffix(1);
    size_t sp = h.find(' ');
    t->statusLine = sp == std::string_view::npos ? "" : std::string(h.substr(sp + 1));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx != nullptr && t->ctx->done() ? 1 : 0;
}

// HTTP/2 answers carry no reason phrase; name the common ones ourselves.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusText(long code, std::string_view line) {
  // The line's own words, unless it lacks a reason phrase.
  if (line.find(' ') != std::string_view::npos) return std::string(line);
  std::string_view reason = reasonPhrase(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> httpsGet(const std::string& url, const DownloadOptions& opts,
                             const Context* ctx) {
  platform::CurlLease lease;  // outlives the handle below
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("download: cannot create HTTP client");
  Transfer t;
  t.maxBytes = opts.maxBytes;
  t.ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.caFile.c_str());
  // A stalled server must not hold up the agent's start-up for long.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kavro-metrics");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (t.tooLarge) return fail(fmt::format("download too large: more than {} bytes", opts.maxBytes));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return fail(fmt::format("get {}: {}", url, detail));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return fail("download failed: " + statusText(code, t.statusLine));
  return std::move(t.body);
}

Result<std::string> sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    const std::string why = platform::opensslProblem();
    return fail(why.empty() ? "sha256: digest failed" : "sha256: " + why);
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// ---------------------------------------------------------------- unpack

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// libarchive leaves the message unset for some failures (a damaged
// compressed stream, for one); formatting a null text would throw.
std::string_view archiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return msg != nullptr ? msg : "damaged archive";
}

Result<ArchivePtr> openArchive(std::string_view bytes, ArchiveKind kind) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("archive: out of memory");
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("open archive: {}", archiveError(a.get())));
  }
  return a;
}

struct Entry {
  std::vector<std::string> parts;  // normalised components
  bool dir = false;
  bool regular = false;
};

bool driveQualified(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// Splits an entry name into components, refusing every form that could
// point outside the destination on either platform.
Result<Entry> normalise(std::string name, bool dirType) {
  const std::string original = name;  // as the archive spells it
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with("./")) name.erase(0, 2);
  Entry e;
  e.dir = dirType || name.ends_with('/');
  if (name.starts_with('/'))
    return fail(fmt::format("archive entry {:?} has an absolute path", original));
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    if (part == "..") {
      return fail(fmt::format("archive entry {:?} leads outside the data directory", original));
    }
    if (driveQualified(part) ||
        (hostPlatform() == Platform::Windows && part.find(':') != std::string::npos)) {
      return fail(fmt::format("archive entry {:?} names a drive", original));
    }
    if (!part.empty() && part != ".") e.parts.push_back(std::move(part));
    i = j + 1;
  }
  return e;
}

Result<std::vector<Entry>> listEntries(std::string_view bytes, ArchiveKind kind) {
  auto a = openArchive(bytes, kind);
  if (!a) return fail(a.error());
  std::vector<Entry> entries;
  archive_entry* ae = nullptr;
  while (true) {
    int r = archive_read_next_header(a->get(), &ae);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("read archive: {}", archiveError(a->get())));
    const char* name = archive_entry_pathname_utf8(ae);
    if (name == nullptr) name = archive_entry_pathname(ae);
    if (name == nullptr) return fail("read archive: entry without a name");
    auto e = normalise(name, archive_entry_filetype(ae) == AE_IFDIR);
    if (!e) return fail(e.error());
    e->regular = archive_entry_filetype(ae) == AE_IFREG && archive_entry_hardlink(ae) == nullptr;
    entries.push_back(std::move(*e));
  }
  return entries;
}

// True when every entry lies under one and the same top directory, which
// the release then loses: top/bin/vector lands at bin/vector.
bool sharedTopDirectory(const std::vector<Entry>& entries) {
  const std::string* top = nullptr;
  bool any = false;
  for (const Entry& e : entries) {
    if (e.parts.empty()) continue;
    if (e.parts.size() == 1 && !e.dir) return false;  // a file at the top
    if (top == nullptr) top = &e.parts[0];
    if (e.parts[0] != *top) return false;
    any = true;
  }
  return any;
}

Status writeEntry(struct archive* a, archive_entry* ae, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dest.parent_path().string(), ec.message()));
  // Replace rather than write through: an old read-only file or a link
  // left in the tree must not redirect the new content.
  auto st = fs::symlink_status(dest, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(dest, ec);
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("open {}: cannot create file", dest.string()));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("read {}: {}", dest.string(), archiveError(a)));
    out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
    if (!out) return fail(fmt::format("write {}: write failed", dest.string()));
  }
  out.close();
  // Executable for all, as the release needs; never group- or world-writable.
  const auto mode = static_cast<fs::perms>((archive_entry_perm(ae) | 0111) & 0755);
  fs::permissions(dest, mode, fs::perm_options::replace, ec);
  return {};
}

// Made inside the destination so that the final moves are renames on one
// file system; removed again whatever happens.
class StagingDir {
 public:
  static Result<StagingDir> create(const fs::path& root) {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path p = root / fmt::format(".kavro-unpack-{:08x}", rd());
      if (fs::create_directory(p, ec)) return StagingDir(std::move(p));
      if (ec) return fail(fmt::format("mkdir {}: {}", p.string(), ec.message()));
    }
    return fail(fmt::format("mkdir {}: no free staging name", root.string()));
  }
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Extracts every entry below `stage`.
Status extractAll(struct archive* a, const std::vector<Entry>& entries, const fs::path& stage) {
  const bool stripTop = sharedTopDirectory(entries);
  archive_entry* ae = nullptr;
  for (const Entry& e : entries) {
    if (archive_read_next_header(a, &ae) < ARCHIVE_WARN) {
      return fail(fmt::format("read archive: {}", archiveError(a)));
    }
    const size_t skip = stripTop ? 1 : 0;
    if (e.parts.size() <= skip) continue;
    fs::path dest = stage;
    for (size_t i = skip; i < e.parts.size(); ++i) dest /= e.parts[i];
    dest = dest.lexically_normal();
    auto rel = dest.lexically_relative(stage);
    if (rel.empty() || *rel.begin() == "..") {
      return fail(fmt::format("archive entry {:?} leads outside the data directory", rel.string()));
    }
    if (e.dir) {
      std::error_code ec;
      fs::create_directories(dest, ec);  // a failure here shows up with the files below
      continue;
    }
    if (!e.regular) continue;  // links and devices have no place in a release
    auto st = writeEntry(a, ae, dest);
    if (!st) return st;
  }
  return {};
}

struct Move {
  fs::path from, to;
};

// The renames that put the staged tree in place: a directory missing from
// the destination moves whole, files replace files. Anything already there
// that the tree cannot merge with (a directory where a file goes, a file or
// link where a directory goes) refuses the whole archive, so nothing is
// written through a link or half-merged.
Result<std::vector<Move>> planMoves(const fs::path& stage, const fs::path& root) {
  std::vector<Move> moves;
  std::error_code ec;
  fs::recursive_directory_iterator it(stage, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(stage);
    const fs::path to = root / rel;
    const bool dir = fs::is_directory(it->symlink_status());
    std::error_code sec;
    const auto there = fs::symlink_status(to, sec);
    const bool exists = !sec && fs::exists(there);
    if (exists && dir != fs::is_directory(there)) {
      return fail(fmt::format("archive entry {:?} collides with {} in the data directory",
                              rel.generic_string(), dir ? "a file" : "a directory"));
    }
    if (dir && exists) continue;  // merge into it
    if (dir) it.disable_recursion_pending();
    moves.push_back({it->path(), to});
  }
  if (ec) return fail(fmt::format("read {}: {}", stage.string(), ec.message()));
  return moves;
}

}  // namespace

Status unpackArchive(std::string_view bytes, ArchiveKind kind, const std::string& destDir) {
  platform::ArchiveLease lease;
  if (!lease.loaded()) return fail("archive: libarchive could not be loaded");
  // First pass: names only. Every entry is checked before the first byte is
  // written, so a hostile archive leaves nothing behind.
  auto entries = listEntries(bytes, kind);
  if (!entries) return fail(entries.error());
  const fs::path root = fs::path(destDir).lexically_normal();

  // The data is only known to be sound once it has all been read, so the
  // tree is staged first: an archive that fails half-way (corrupt data,
  // entries that collide, a full disk) leaves the data directory as it was.
  auto stage = StagingDir::create(root);
  if (!stage) return fail(stage.error());
  auto a = openArchive(bytes, kind);
  if (!a) return fail(a.error());
  if (auto st = extractAll(a->get(), *entries, stage->path()); !st) return st;
  auto moves = planMoves(stage->path(), root);
  if (!moves) return fail(moves.error());
  for (const Move& m : *moves) {
    std::error_code ec;
    fs::rename(m.from, m.to, ec);
    if (ec) return fail(fmt::format("move {}: {}", m.to.string(), ec.message()));
  }
  return {};
}

Status fetchRelease(const Release& release, const std::string& destDir, const DownloadOptions& opts,
                    const Context* ctx) {
  auto body = httpsGet(release.url, opts, ctx);
  if (!body) return fail(body.error());
  auto digest = sha256Hex(*body);
  if (!digest) return fail(digest.error());
  if (*digest != release.sha256) {
    return fail(fmt::format("checksum mismatch for {}: got sha256 {}, want {}", release.url,
                            *digest, release.sha256));
  }
  return unpackArchive(*body, release.kind, destDir);
}

}  // namespace kavro::logship
