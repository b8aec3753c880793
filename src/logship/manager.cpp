// Supervision of the Vector child. Vector is never restarted: an early exit
// is reported once and Stop then finds the child already gone.
#include "logship/manager.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/log.h"
#include "platform/owner_file.h"

namespace kavro::logship {

namespace fs = std::filesystem;

namespace {

// Creates `path` and its missing parents with `mode` (Go's MkdirAll).
Status makeDirs(const std::string& path, fs::perms mode) {
  const fs::path target(path);
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::create_directory(*it, ec);
    if (ec && !fs::is_directory(*it))
      return fail(fmt::format("mkdir {}: {}", it->string(), ec.message()));
    fs::permissions(*it, mode, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(target, ec)) return fail(fmt::format("mkdir {}: not a directory", path));
  return {};
}

constexpr auto kDirMode = static_cast<fs::perms>(0755);

std::string joinArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace

Manager::Manager(config::Config c, Release release, DownloadOptions download)
    : cfg(std::move(c)), release_(std::move(release)), download_(std::move(download)) {}

Manager::~Manager() {
  abandonProvisioning();
  std::shared_ptr<platform::ChildProcess> proc;
  {
    std::lock_guard lk(mu);
    if (cmd) proc = cmd->process;
  }
  if (proc && !proc->waitFor(std::chrono::milliseconds(0))) (void)proc->kill();
  if (monitor_.joinable()) monitor_.join();
}

std::string Manager::dataDir() const { return cleanPath(hostPlatform(), cfg.VectorDataDir); }

Result<std::string> Manager::GenerateConfig() const {
  return logship::GenerateConfig(cfg, hostPlatform(), false);
}

Status Manager::Start(Context& ctx) {
  if (cfg.EnableLogging.empty()) return {};
  {
    std::lock_guard lk(mu);
    if (started_) return fail("vector already started");
    started_ = true;
  }
  if (auto warning = sinkWarning(cfg)) log::line(*warning);
  provisionCtx_ = Context::withCancel(ctx.shared_from_this());
  {
    std::lock_guard lk(provisionMu_);
    provisioning_ = true;
  }
  provisioner_ = std::thread([this] {
    const Status st = provision(*provisionCtx_);
    // A stop that cancelled the download is no failure to report.
    if (!st && !provisionCtx_->done()) {
      log::line("logging manager failed to start: " + st.error().message());
    }
    {
      std::lock_guard lk(provisionMu_);
      provisioning_ = false;
    }
    provisioned_.notify_all();
  });
  return {};
}

void Manager::waitStarted(const Context& until) {
  std::unique_lock lk(provisionMu_);
  // The stop request is a context of its own, with no way to wake this
  // wait; a short period keeps the answer to it prompt.
  while (provisioning_ && !until.done()) {
    provisioned_.wait_for(lk, std::chrono::milliseconds(100));
  }
}

bool Manager::provisioning() const {
  std::lock_guard lk(provisionMu_);
  return provisioning_;
}

void Manager::abandonProvisioning() {
  {
    std::lock_guard lk(mu);
    stopping_ = true;
  }
  if (provisionCtx_) provisionCtx_->cancel();
  if (provisioner_.joinable()) provisioner_.join();
}

Status Manager::provision(const Context& ctx) {
  auto bin = ensureVectorBin(ctx);
  if (!bin) return failWrap("ensure vector bin: ", bin.error());
  auto doc = GenerateConfig();
  if (!doc) return failWrap("generate config: ", doc.error());
  const std::string dir = dataDir();
  if (auto st = makeDirs(joinPath(hostPlatform(), dir, "data"), kDirMode); !st) {
    return failWrap("create vector data dir: ", st.error());
  }
  const std::string configPath = joinPath(hostPlatform(), dir, "vector.yaml");
  if (auto st = platform::writeOwnerOnlyFile(configPath, *doc); !st) {
    return failWrap("write vector config: ", st.error());
  }

  std::unique_lock lk(mu);
  if (stopping_) return {};  // Stop came first: it will find no child
  cmd = Command{*bin, {"--config", configPath}, nullptr};
  prepareCommand(*cmd);
  log::line("starting vector: " + joinArgs(cmd->program, cmd->args));
  auto child = platform::ChildProcess::start(cmd->program, cmd->args);
  if (!child) return failWrap("start vector: ", child.error());
  cmd->process = std::shared_ptr<platform::ChildProcess>(std::move(*child));
  auto proc = cmd->process;
  lk.unlock();

  monitor_ = std::thread([proc] {
    platform::ExitStatus st = proc->wait();
    if (st.success()) {
      log::line("vector exited");
    } else {
      log::line("vector exited with error: " + st.text());
    }
  });
  return {};
}

void Manager::Stop() {
  abandonProvisioning();
  std::lock_guard lk(mu);
  if (!cmd || !cmd->process) return;
  log::line("stopping vector...");
  if (auto st = killProcess(); !st) {
    log::line("failed to kill vector gracefully: " + st.error().message());
  }
  // The platform's reaper is the one waiter; an already ended child answers
  // at once.
  if (cmd->process->waitFor(kGracePeriod)) {
    log::line("vector stopped gracefully");
    return;
  }
  (void)cmd->process->kill();
  log::line("vector killed");
}

Result<std::string> Manager::ensureVectorBin(const Context& ctx) {
  if (!cfg.VectorBin.empty()) return cfg.VectorBin;
  const std::string dir = dataDir();
  if (auto st = makeDirs(dir, kDirMode); !st) return fail(st.error());
  const Platform p = hostPlatform();
  const std::string expected =
      joinPath(p, dir, p == Platform::Windows ? "bin\\vector.exe" : "bin/vector");
  std::error_code ec;
  (void)fs::status(expected, ec);
  if (ec) {
    log::line(fmt::format("vector binary not found, downloading version {}...", release_.version));
    if (auto st = downloadVector(dir, ctx); !st) return fail(st.error());
  }
  return expected;
}

Status Manager::downloadVector(const std::string& dir, const Context& ctx) {
  return fetchRelease(release_, dir, download_, &ctx);
}

void Manager::prepareCommand(Command&) {
  // Nothing to add here: the platform layer always starts the child as the
  // leader of a process group of its own (CREATE_NEW_PROCESS_GROUP on
  // Windows, setpgid on POSIX), so a console Ctrl+C reaches only the agent.
}

Status Manager::killProcess() { return cmd->process->interrupt(); }

std::unique_ptr<Shipper> newShipper(const config::Config& cfg) {
  return std::make_unique<Manager>(cfg);
}

Result<std::string> displayConfig(const config::Config& cfg) {
  return GenerateConfig(cfg, hostPlatform(), true);
}

}  // namespace kavro::logship
