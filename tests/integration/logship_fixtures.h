// Shared pieces of the log-shipper tests: a log capture, fake Vector
// scripts, release archives built with libarchive, and a loopback HTTPS
// server whose certificate comes from a CA made at test time.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "logship/release.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace kavro::logship::testing {

using namespace std::chrono_literals;

using kavro::testing::LogCapture;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fake Vector behaviours. Each records its arguments in "<script>.args"
// once it is ready for signals.
enum class FakeVector { TrapsInt, IgnoresInt, ExitsWith3 };

inline std::string fakeVectorScript(FakeVector kind) {
  std::string s = "#!/bin/sh\n";
  switch (kind) {
    case FakeVector::TrapsInt:
      s += "trap 'exit 0' INT\necho \"$@\" > \"$0.args\"\nwhile :; do sleep 0.05; done\n";
      break;
    case FakeVector::IgnoresInt:
      s += "trap '' INT\necho \"$@\" > \"$0.args\"\nwhile :; do sleep 0.05; done\n";
      break;
    case FakeVector::ExitsWith3:
      s += "echo \"$@\" > \"$0.args\"\nexit 3\n";
      break;
  }
  return s;
}

inline std::string writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
  chmod(path.c_str(), 0755);
  return path;
}

// Waits until the fake has written its argument file; returns its content.
inline std::string waitForArgs(const std::string& script) {
  for (int i = 0; i < 200; ++i) {
    std::string a = slurp(script + ".args");
    if (!a.empty() && a.back() == '\n') return a.substr(0, a.size() - 1);
    std::this_thread::sleep_for(25ms);
  }
  return "";
}

// ---------------------------------------------------------------- archives

struct ArchEntry {
  std::string name;
  std::string content;
  bool dir = false;
  int mode = 0644;
};

inline std::string buildArchive(ArchiveKind kind, const std::vector<ArchEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(ae, e.dir ? 0755 : e.mode);
    archive_entry_set_size(ae, e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// ---------------------------------------------------------------- HTTPS

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestPki {
  explicit TestPki(const std::string& dir) {
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    auto ok = [](std::vector<std::string> argv) {
      auto r = kavro::testing::run(std::move(argv), 30s);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    ok({"/usr/bin/openssl",
        "req",
        "-x509",
        "-newkey",
        "ec",
        "-pkeyopt",
        "ec_paramgen_curve:prime256v1",
        "-nodes",
        "-keyout",
        caKey,
        "-out",
        ca,
        "-days",
        "2",
        "-subj",
        "/CN=kavro test CA",
        "-addext",
        "basicConstraints=critical,CA:TRUE",
        "-addext",
        "keyUsage=critical,keyCertSign,cRLSign"});
    ok({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
    ok({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
  }
  std::string ca, cert, key;
};

// Serves fixed answers on 127.0.0.1 over TLS until destroyed.
class HttpsServer {
 public:
  explicit HttpsServer(const TestPki& pki) : svr_(pki.cert.c_str(), pki.key.c_str()) {
    svr_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(httplib::Response&)> route;
      {
        std::lock_guard lk(mu_);
        hits_.push_back(req.path);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) route = it->second;
      }
      if (!route) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      route(res);  // outside the lock: a stalled answer holds no other
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~HttpsServer() {
    release();
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    routes_[path] = [body = std::move(body)](httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    };
  }
  // Takes requests for `path` and answers none of them until release() (or
  // for at most a minute): a release server that stalls.
  void stall(const std::string& path) {
    std::lock_guard lk(mu_);
    routes_[path] = [this](httplib::Response& res) {
      std::unique_lock lk(stallMu_);
      ++stalled_;
      stallCv_.notify_all();
      stallCv_.wait_for(lk, std::chrono::minutes(1), [this] { return released_; });
      --stalled_;
      res.status = 503;
    };
  }
  // Requests held by stall() right now.
  int stalled() const {
    std::lock_guard lk(stallMu_);
    return stalled_;
  }
  bool waitStalled(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(stallMu_);
    return stallCv_.wait_for(lk, timeout, [&] { return stalled_ >= n; });
  }
  void release() {
    {
      std::lock_guard lk(stallMu_);
      released_ = true;
    }
    stallCv_.notify_all();
  }
  void redirect(const std::string& path, const std::string& to) {
    std::lock_guard lk(mu_);
    routes_[path] = [to](httplib::Response& res) { res.set_redirect(to, 302); };
  }
  std::vector<std::string> hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::function<void(httplib::Response&)>> routes_;
  std::vector<std::string> hits_;
  mutable std::mutex stallMu_;
  std::condition_variable stallCv_;
  int stalled_ = 0;
  bool released_ = false;
};

inline std::string sha256Of(const std::string& data) { return *sha256Hex(data); }

// A test-suite fixture with one CA, certificate and HTTPS server for all of
// its tests, on top of `Base`.
template <class Base>
class WithHttpsServer : public Base {
 protected:
  static void SetUpTestSuite() {
    pkiDir_ = new kavro::testing::TempDir();
    pki_ = new TestPki(pkiDir_->path());
    server_ = new HttpsServer(*pki_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
    delete pkiDir_;
  }
  static inline kavro::testing::TempDir* pkiDir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
};

}  // namespace kavro::logship::testing
