// Drives the release download of the Windows program against a loopback
// HTTPS server: prints the pinned Windows release, then fetches the same path
// from the given server, checks the digest and unpacks into a folder.
//
//   release_check <https://127.0.0.1:port> <ca.pem> <sha256> <dest dir>
//
// Exit 0 when the archive was fetched, verified and unpacked; 1 with the
// error on standard output otherwise; 2 on bad usage.
#include <cstdio>
#include <string>

#include "logship/release.h"

int main(int argc, char** argv) {
  using namespace kavro::logship;
  if (argc != 5) return 2;
  const Release pinned = pinnedRelease(Platform::Windows);
  std::printf("pinned %s %s %s\n", pinned.version.c_str(), pinned.url.c_str(),
              pinned.kind == ArchiveKind::Zip ? "zip" : "tar.gz");
  const auto scheme = pinned.url.find("://");
  const auto path = pinned.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return 1;

  Release local = pinned;
  local.url = std::string(argv[1]) + pinned.url.substr(path);
  local.sha256 = argv[3];
  DownloadOptions opts;
  opts.caFile = argv[2];
  auto st = fetchRelease(local, argv[4], opts);
  if (!st) {
    std::printf("error %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
