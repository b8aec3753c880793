// Provisioning of a Vector release: the pinned archive per platform, the
// verified HTTPS download and the unpacking into the data directory.
//
// Nothing downloaded is unpacked before its SHA-256 digest matches the
// pinned one, and no archive entry is written outside the data directory.
// All functions are safe to call from any thread; each call is independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "logship/config_gen.h"

namespace kavro::logship {

enum class ArchiveKind { Zip, TarGz };

// One downloadable release: where it lies, what it must hash to, and how it
// is packed.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;  // lower-case hex
  ArchiveKind kind = ArchiveKind::Zip;
};

// The release pinned for the platform (x86-64).
Release pinnedRelease(Platform p = hostPlatform());

// The largest archive accepted; a body beyond it aborts the download.
inline constexpr size_t kMaxArchiveBytes = size_t{512} << 20;

struct DownloadOptions {
  // PEM file of trusted authorities instead of the system store (tests only).
  std::string caFile;
  size_t maxBytes = kMaxArchiveBytes;
};

// HTTPS GET of `url` into memory, following at most 10 redirects, none to
// plain http. A non-200 answer is "download failed: <code> <reason>".
// Cancelling `ctx` aborts the transfer.
Result<std::string> httpsGet(const std::string& url, const DownloadOptions& opts,
                             const Context* ctx = nullptr);

// Lower-case hex SHA-256 of `data`.
Result<std::string> sha256Hex(std::string_view data);

// Unpacks `archive` into `destDir` (which must exist). Backslashes in entry
// names count as separators, one leading "./" is dropped, and the first
// component is dropped only when every entry shares it. Any entry that would
// lead outside `destDir` fails the whole call before anything is written.
// The tree is staged in a hidden directory inside `destDir` and moved into
// place only when the whole archive has been read: a failed call (bad data,
// entries colliding with each other or with a file or link already there)
// leaves `destDir` as it was. Only a failing rename in that last step, which
// would take a broken file system, can leave part of the tree behind.
// Directories are made with mode 0777 (less umask), files with the entry's
// permission bits plus execute.
Status unpackArchive(std::string_view archive, ArchiveKind kind, const std::string& destDir);

// httpsGet, digest check, then unpackArchive.
Status fetchRelease(const Release& release, const std::string& destDir, const DownloadOptions& opts,
                    const Context* ctx = nullptr);

}  // namespace kavro::logship
