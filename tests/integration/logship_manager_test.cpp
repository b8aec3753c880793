// The log-shipper manager with real child processes: fake Vector scripts
// that exit on interrupt, ignore it, or end at once; provisioning from a
// loopback HTTPS server, beside the caller, and a stop in the middle of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "logship/manager.h"
#include "logship_fixtures.h"

namespace kavro::logship {
namespace {

namespace fs = std::filesystem;
using namespace testing;

int modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class ManagerTest : public ::testing::Test {
 protected:
  config::Config configWith(const std::string& bin) {
    config::Config cfg;
    cfg.EnableLogging = "docker";
    cfg.LoggingAPIKey = "real-key-123";
    cfg.VectorBin = bin;
    cfg.VectorDataDir = tmp_.path() + "/missing/.vector";
    return cfg;
  }
  std::string fake(FakeVector kind) {
    return writeScript(tmp_.path() + "/fake-vector", fakeVectorScript(kind));
  }

  kavro::testing::TempDir tmp_;
  LogCapture log_;  // outlives every manager below
  std::shared_ptr<Context> ctx_ = Context::background();
};

TEST_F(ManagerTest, StartsVectorOnOwnerOnlyConfigAndStopsItGracefully) {
  const std::string bin = fake(FakeVector::TrapsInt);
  config::Config cfg = configWith(bin);
  const std::string dir = cfg.VectorDataDir;
  {
    Manager m(cfg);
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    EXPECT_EQ(waitForArgs(bin), "--config " + dir + "/vector.yaml");
    EXPECT_EQ(modeOf(dir), 0755);
    EXPECT_EQ(modeOf(dir + "/data"), 0755);
    EXPECT_EQ(modeOf(dir + "/vector.yaml"), 0600);
    EXPECT_EQ(slurp(dir + "/vector.yaml"), *m.GenerateConfig());
    EXPECT_NE(slurp(dir + "/vector.yaml").find("\"Bearer real-key-123\""), std::string::npos);
    m.Stop();
    ASSERT_TRUE(log_.waitForLine("vector exited"));
  }
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "starting vector: " + bin + " --config " + dir + "/vector.yaml");
  EXPECT_EQ(lines[1], "stopping vector...");
  // The exit monitor and Stop learn of the exit together; either logs first.
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], "vector exited");
  EXPECT_EQ(lines[3], "vector stopped gracefully");
}

TEST_F(ManagerTest, RelativeDataDirStaysRelative) {
  const std::string bin = fake(FakeVector::TrapsInt);
  config::Config cfg = configWith(bin);
  cfg.VectorDataDir = "rel/.vector";
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  {
    Manager m(cfg);
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    EXPECT_EQ(waitForArgs(bin), "--config rel/.vector/vector.yaml");
    m.Stop();
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(tmp_.path() + "/rel/.vector/vector.yaml"));
  EXPECT_EQ(log_.lines().front(), "starting vector: " + bin + " --config rel/.vector/vector.yaml");
}

TEST_F(ManagerTest, EarlyExitIsReportedAndStopNeedsNoGrace) {
  const std::string bin = fake(FakeVector::ExitsWith3);
  {
    Manager m(configWith(bin));
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    ASSERT_TRUE(log_.waitForLine("vector exited with error: exit status 3"));
    m.Stop();
  }
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "vector exited with error: exit status 3");
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 2, lines.end()),
      (std::vector<std::string>{"stopping vector...",
                                "failed to kill vector gracefully: os: process already finished",
                                "vector stopped gracefully"}));
}

TEST_F(ManagerTest, VectorIgnoringTheInterruptIsKilledAfterTheGracePeriod) {
  const std::string bin = fake(FakeVector::IgnoresInt);
  {
    Manager m(configWith(bin));
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    ASSERT_FALSE(waitForArgs(bin).empty());  // the trap is in place
    m.Stop();
    ASSERT_TRUE(log_.waitForLine("vector exited with error: signal: killed"));
  }
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "stopping vector...");
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], "vector exited with error: signal: killed");
  EXPECT_EQ(lines[3], "vector killed");
}

TEST_F(ManagerTest, WrongVectorBinFailsToStartAndStopDoesNothing) {
  config::Config cfg = configWith(tmp_.path() + "/no-such-vector");
  {
    Manager m(cfg);
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    m.waitStarted(*ctx_);
    EXPECT_FALSE(m.provisioning());
    m.Stop();
  }
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);  // "starting vector: ...", then the failure; Stop says nothing
  EXPECT_EQ(lines[1], "logging manager failed to start: start vector: fork/exec " + cfg.VectorBin +
                          ": no such file or directory");
  EXPECT_TRUE(fs::exists(cfg.VectorDataDir + "/vector.yaml"));
}

TEST_F(ManagerTest, LoggingOffTouchesNothing) {
  config::Config cfg = configWith(fake(FakeVector::TrapsInt));
  cfg.EnableLogging = "";
  cfg.LoggingFiles = {"/var/log/syslog"};
  {
    Manager m(cfg);
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    m.Stop();
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fs::exists(tmp_.path() + "/missing"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/fake-vector.args"));
}

TEST_F(ManagerTest, NoLogKindIsAGenerateErrorAfterTheExecutableStep) {
  config::Config cfg = configWith(fake(FakeVector::TrapsInt));
  cfg.EnableLogging = "Docker";
  Manager m(cfg);
  ASSERT_TRUE(m.Start(*ctx_).has_value());
  m.waitStarted(*ctx_);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"logging manager failed to start: generate "
                                                   "config: no valid logging sources enabled"});
  EXPECT_FALSE(fs::exists(tmp_.path() + "/missing"));
}

TEST_F(ManagerTest, ExistingConfigWithWideModeIsRewrittenOwnerOnly) {
  const std::string bin = fake(FakeVector::TrapsInt);
  config::Config cfg = configWith(bin);
  fs::create_directories(cfg.VectorDataDir);
  const std::string yaml = cfg.VectorDataDir + "/vector.yaml";
  std::ofstream(yaml) << "old content that is longer than nothing\n";
  chmod(yaml.c_str(), 0644);
  Manager m(cfg);
  ASSERT_TRUE(m.Start(*ctx_).has_value());
  m.waitStarted(*ctx_);
  EXPECT_EQ(modeOf(yaml), 0600);
  EXPECT_EQ(slurp(yaml), *m.GenerateConfig());
  m.Stop();
}

// Provisioning: the executable comes from the pinned release when absent.
class ManagerProvisioning : public WithHttpsServer<ManagerTest> {};

TEST_F(ManagerProvisioning, DownloadsVerifiesUnpacksAndStarts) {
  const std::string archive =
      buildArchive(ArchiveKind::TarGz, {{"./vector-x86_64-unknown-linux-gnu/", "", true},
                                        {"./vector-x86_64-unknown-linux-gnu/bin/vector",
                                         fakeVectorScript(FakeVector::TrapsInt), false, 0644}});
  server_->serve("/vector.tar.gz", archive);
  Release rel{"0.40.0", server_->url("/vector.tar.gz"), sha256Of(archive), ArchiveKind::TarGz};
  config::Config cfg = configWith("");
  const std::string bin = cfg.VectorDataDir + "/bin/vector";
  {
    Manager m(cfg, rel, DownloadOptions{pki_->ca, kMaxArchiveBytes});
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    EXPECT_EQ(waitForArgs(bin), "--config " + cfg.VectorDataDir + "/vector.yaml");
    m.Stop();
  }
  auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "vector binary not found, downloading version 0.40.0...");
  EXPECT_EQ(lines[1],
            "starting vector: " + bin + " --config " + cfg.VectorDataDir + "/vector.yaml");

  // Present now: the next start downloads nothing.
  const size_t hits = server_->hits().size();
  {
    Manager again(cfg, rel, DownloadOptions{pki_->ca, kMaxArchiveBytes});
    ASSERT_TRUE(again.Start(*ctx_).has_value());
    again.waitStarted(*ctx_);
    again.Stop();
  }
  EXPECT_EQ(server_->hits().size(), hits);
}

TEST_F(ManagerProvisioning, FailedDownloadIsWrappedAndStartsNothing) {
  Release rel{"0.40.0", server_->url("/absent.tar.gz"), std::string(64, '0'), ArchiveKind::TarGz};
  config::Config cfg = configWith("");
  Manager m(cfg, rel, DownloadOptions{pki_->ca, kMaxArchiveBytes});
  ASSERT_TRUE(m.Start(*ctx_).has_value());
  m.waitStarted(*ctx_);
  const std::vector<std::string> want = {
      "vector binary not found, downloading version 0.40.0...",
      "logging manager failed to start: ensure vector bin: download failed: 404 Not Found"};
  EXPECT_EQ(log_.lines(), want);
  EXPECT_EQ(modeOf(cfg.VectorDataDir), 0755);  // made before the download
  EXPECT_FALSE(fs::exists(cfg.VectorDataDir + "/vector.yaml"));
  m.Stop();
  EXPECT_EQ(log_.lines(), want);
}

// A release server that takes the request and never answers: Start returns
// while the download is under way, and Stop cancels it and returns without
// waiting out the transfer's limits, starting nothing and reporting no
// failure (a stop is none).
TEST_F(ManagerProvisioning, StartReturnsWhileTheDownloadStallsAndStopCancelsIt) {
  server_->stall("/stalled.tar.gz");
  Release rel{"0.40.0", server_->url("/stalled.tar.gz"), std::string(64, '0'), ArchiveKind::TarGz};
  config::Config cfg = configWith("");
  {
    Manager m(cfg, rel, DownloadOptions{pki_->ca, kMaxArchiveBytes});
    ASSERT_TRUE(m.Start(*ctx_).has_value());
    EXPECT_TRUE(m.provisioning());
    // The request reached the server, which holds it for as long as the
    // test runs: the download is under way, and Start has returned.
    ASSERT_TRUE(server_->waitStalled(1, 30s));
    EXPECT_TRUE(m.provisioning());
    m.Stop();
    EXPECT_FALSE(m.provisioning());
    EXPECT_EQ(server_->stalled(), 1) << "stopped while the server still held the request";
  }
  server_->release();
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"vector binary not found, downloading version 0.40.0..."});
  EXPECT_FALSE(fs::exists(cfg.VectorDataDir + "/vector.yaml"));
}

}  // namespace
}  // namespace kavro::logship
