// Release provisioning against a loopback HTTPS server: verified download,
// unpacking layouts, and archives that try to escape the data directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "logship/release.h"
#include "logship_fixtures.h"

namespace kavro::logship {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class ReleaseDownload : public WithHttpsServer<::testing::Test> {
 protected:
  DownloadOptions opts() const { return DownloadOptions{pki_->ca, kMaxArchiveBytes}; }

  Release publish(const std::string& path, const std::string& archive, ArchiveKind kind) {
    server_->serve(path, archive);
    return Release{"9.9.9", server_->url(path), sha256Of(archive), kind};
  }

  // Every regular file under the destination, relative, with its content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dest_.path())) {
      if (e.is_regular_file()) {
        out[fs::relative(e.path(), dest_.path()).generic_string()] = slurp(e.path().string());
      }
    }
    return out;
  }

  kavro::testing::TempDir dest_;
};

TEST_F(ReleaseDownload, LayoutsWithAndWithoutTopDirectory) {
  struct Case {
    std::string name;
    ArchiveKind kind;
    std::vector<ArchEntry> entries;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      // The Windows release: no top directory, backslash names.
      {"zip-flat",
       ArchiveKind::Zip,
       {{"bin\\vector.exe", "VEC"}, {"README.md.txt", "read"}, {"LICENSE.txt", "lic"}},
       {{"bin/vector.exe", "VEC"}, {"README.md.txt", "read"}, {"LICENSE.txt", "lic"}}},
      {"zip-top",
       ArchiveKind::Zip,
       {{"vector-x/", "", true}, {"vector-x/bin/vector.exe", "VEC"}, {"vector-x/LICENSE", "l"}},
       {{"bin/vector.exe", "VEC"}, {"LICENSE", "l"}}},
      // The Linux release: one "./" top directory.
      {"tgz-top",
       ArchiveKind::TarGz,
       {{"./vector-x86_64-unknown-linux-gnu/", "", true},
        {"./vector-x86_64-unknown-linux-gnu/bin/vector", "ELF", false, 0700},
        {"./vector-x86_64-unknown-linux-gnu/etc/systemd/vector.service", "unit"}},
       {{"bin/vector", "ELF"}, {"etc/systemd/vector.service", "unit"}}},
      {"tgz-flat",
       ArchiveKind::TarGz,
       {{"./bin/vector", "ELF"}, {"./config/vector.yaml", "cfg"}},
       {{"bin/vector", "ELF"}, {"config/vector.yaml", "cfg"}}},
      // A file beside the directory: nothing is shared, nothing stripped.
      {"tgz-top-and-file",
       ArchiveKind::TarGz,
       {{"top/bin/vector", "ELF"}, {"NOTICE", "n"}},
       {{"top/bin/vector", "ELF"}, {"NOTICE", "n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::testing::TempDir dest;
    auto rel = publish("/" + c.name, buildArchive(c.kind, c.entries), c.kind);
    auto st = fetchRelease(rel, dest.path(), opts());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::map<std::string, std::string> got;
    for (auto& e : fs::recursive_directory_iterator(dest.path())) {
      if (e.is_regular_file()) {
        got[fs::relative(e.path(), dest.path()).generic_string()] = slurp(e.path().string());
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ReleaseDownload, ModesAddExecuteButNeverGroupWrite) {
  auto rel = publish("/modes.tgz",
                     buildArchive(ArchiveKind::TarGz, {{"top/bin/vector", "x", false, 0600},
                                                       {"top/share/doc.txt", "d", false, 0666}}),
                     ArchiveKind::TarGz);
  ASSERT_TRUE(fetchRelease(rel, dest_.path(), opts()).has_value());
  struct stat st {};
  ASSERT_EQ(stat((dest_.path() + "/bin/vector").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(stat((dest_.path() + "/share/doc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ReleaseDownload, DigestMismatchUnpacksNothing) {
  auto rel = publish("/tampered.tgz", buildArchive(ArchiveKind::TarGz, {{"top/bin/vector", "x"}}),
                     ArchiveKind::TarGz);
  rel.sha256 = std::string(64, '0');
  auto st = fetchRelease(rel, dest_.path(), opts());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("checksum mismatch"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dest_.path()));
}

TEST_F(ReleaseDownload, NotFoundGivesTheStatusText) {
  Release rel{"9.9.9", server_->url("/missing.zip"), std::string(64, '0'), ArchiveKind::Zip};
  auto st = fetchRelease(rel, dest_.path(), opts());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "download failed: 404 Not Found");
  EXPECT_TRUE(fs::is_empty(dest_.path()));
}

TEST_F(ReleaseDownload, FollowsHttpsRedirectsWithinLimit) {
  auto rel = publish(
      "/final.zip", buildArchive(ArchiveKind::Zip, {{"bin/vector.exe", "V"}, {"LICENSE.txt", "L"}}),
      ArchiveKind::Zip);
  server_->redirect("/r1", server_->url("/r2"));
  server_->redirect("/r2", "/r3");  // relative Location
  server_->redirect("/r3", server_->url("/final.zip"));
  rel.url = server_->url("/r1");
  ASSERT_TRUE(fetchRelease(rel, dest_.path(), opts()).has_value());
  EXPECT_EQ(tree(),
            (std::map<std::string, std::string>{{"bin/vector.exe", "V"}, {"LICENSE.txt", "L"}}));

  server_->redirect("/loop", "/loop");
  auto looped = httpsGet(server_->url("/loop"), opts());
  ASSERT_FALSE(looped.has_value());
  EXPECT_NE(looped.error().message().find("redirect"), std::string::npos)
      << looped.error().message();

  // Never down to plain http, even to the same host.
  server_->redirect("/downgrade", "http://127.0.0.1:" + std::to_string(server_->port()) + "/x");
  EXPECT_FALSE(httpsGet(server_->url("/downgrade"), opts()).has_value());
}

// The HTTPS server makes this program link OpenSSL, so here the agent's
// OpenSSL forwarders (platform/lazy_openssl_linux.cpp) stand in for
// OpenSSL's own functions for every caller: the server, libcurl's TLS and
// libssl itself. The downloads above and the digest still work.
TEST_F(ReleaseDownload, WorksWhereTheAgentsOpenSslForwardersInterpose) {
  ASSERT_EQ(::dlsym(RTLD_DEFAULT, "BIO_ctrl"), reinterpret_cast<void*>(&BIO_ctrl));
  auto rel =
      publish("/interposed.tar.gz", buildArchive(ArchiveKind::TarGz, {{"top/bin/vector", "V"}}),
              ArchiveKind::TarGz);
  ASSERT_TRUE(fetchRelease(rel, dest_.path(), opts()).has_value());
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"bin/vector", "V"}}));
  auto sum = sha256Hex("abc");
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ReleaseDownload, RefusesPlainHttpAndUntrustedCertificates) {
  auto plain = httpsGet("http://127.0.0.1:" + std::to_string(server_->port()) + "/x", opts());
  ASSERT_FALSE(plain.has_value());
  // Without the test CA the server's certificate is not trusted.
  auto untrusted = httpsGet(server_->url("/final.zip"), DownloadOptions{});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
}

TEST_F(ReleaseDownload, OversizedBodyIsRefused) {
  server_->serve("/big", std::string(4096, 'x'));
  auto big = httpsGet(server_->url("/big"), DownloadOptions{pki_->ca, 1024});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "download too large: more than 1024 bytes");
}

TEST_F(ReleaseDownload, EscapingEntriesFailAndWriteNothing) {
  struct Case {
    std::string name;
    ArchiveKind kind;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"dotdot", ArchiveKind::TarGz, "top/../../evil"},
      {"absolute", ArchiveKind::TarGz, "/tmp/kavro-evil-abs"},
      {"backslash", ArchiveKind::Zip, "top\\..\\..\\evil"},
      {"drive", ArchiveKind::Zip, "C:\\evil"},
      {"dotslash-dotdot", ArchiveKind::TarGz, "./../evil"},
      // Not an escape, but refused only after the good entry was read.
      {"file-then-dir", ArchiveKind::TarGz, "top/bin/vector/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kavro::testing::TempDir outer;
    const std::string dest = outer.path() + "/data";
    fs::create_directory(dest);
    // The good entry comes first: it must not be written either.
    auto rel =
        publish("/" + c.name, buildArchive(c.kind, {{"top/bin/vector", "good"}, {c.entry, "evil"}}),
                c.kind);
    auto st = fetchRelease(rel, dest, opts());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_FALSE(fs::exists(outer.path() + "/evil"));
    EXPECT_FALSE(fs::exists("/tmp/kavro-evil-abs"));
  }
}

TEST_F(ReleaseDownload, NotAnArchiveIsAnError) {
  // A cut gzip stream that libarchive refuses without a message.
  const std::string cut(
      "\x1f\x8b\x08\x00\x14\x72\x23\x6b\x00\x03\xd3\x4f\xb6\xaa\xd0\xe7"
      "\x98\x54\x56\x60\xa9\x56\xce\x67\x2e\xff\xe5\x82\x3e\x03\xd5\x81"
      "\x01\x18\x28\xe0\xa0\x21\x1c\x14\xb6\xa1\x91\x91\x81\x09\x83\x82"
      "\x29\xf5\x9d\x82\x09\x4a\x8b\x4b\x12\x8b\x80\x4e\xa1\xd4\x1c\x74"
      "\xcf\x8d\x82\x51\x30\x0a\x46\x36\x20\x07\x00\x23\xbf\x8d\xbd\x00"
      "\x06\x00\x00",
      83);
  const std::vector<std::tuple<std::string, ArchiveKind, std::string>> cases = {
      {"junk", ArchiveKind::Zip, "this is no zip file at all"},
      {"truncated-gzip", ArchiveKind::TarGz, cut},
  };
  for (const auto& [name, kind, body] : cases) {
    SCOPED_TRACE(name);
    auto rel = publish("/" + name, body, kind);
    auto st = fetchRelease(rel, dest_.path(), opts());
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_TRUE(fs::is_empty(dest_.path()));
  }
}

}  // namespace
}  // namespace kavro::logship
