// The GPU sensor provider: one HTTP GET of LibreHardwareMonitor's sensor
// tree per collection, after a one-time probe. The tree is read and turned
// into metrics by the pure functions of gpu_lhm_parse.h.
#include "providers/gpu_lhm.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/log.h"
#include "platform/lazy_libs.h"
#include "providers/gpu_lhm_parse.h"

namespace kavro::providers {
namespace lhm {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one GET produced. `headersDone` is set once the final response's
// headers are complete: an error after that point happened while the body
// was being read, one before it means no response arrived.
struct Exchange {
  CURLcode code = CURLE_OK;
  std::string error;  // "Get \"url\": <curl's reason>" when code != CURLE_OK
  bool headersDone = false;
  long status = 0;
  bool tooLarge = false;
  std::string body;
};

struct Transfer {
  // Stop after the headers: the probe needs only the fact of a response, and
  // a fetch whose status is not 200 fails whatever the body holds.
  bool headersOnly = false;
  std::size_t maxBody = 0;
  Exchange* ex = nullptr;
  CURL* handle = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first blank.
    const auto sp = line.find(' ');
    long code = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    t->ex->status = code;
  } else if (line == "\r\n" || line == "\n") {
    if (t->ex->status >= 200) {  // 1xx interim responses are followed by the real one
      t->ex->headersDone = true;
      if (t->headersOnly || t->ex->status != 200) return 0;  // abort the transfer
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->ex->body.size() + len > t->maxBody) {
    t->ex->tooLarge = true;
    return 0;  // abort: a server may not make the agent hold an unbounded body
  }
  if (t->ex->body.empty()) {
    // A body whose length is announced is held in one allocation of that
    // size, rather than grown by doubling, which at the limit would hold a
    // 4 MiB and an 8 MiB copy at once and leave both to the allocator.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::size_t>(announced) <= t->maxBody) {
      t->ex->body.reserve(static_cast<std::size_t>(announced));
    }
  }
  t->ex->body.append(data, len);
  return len;
}

Exchange get(const std::string& url, std::chrono::milliseconds timeout, bool headersOnly,
             std::size_t maxBody) {
  initCurlOnce();
  Exchange ex;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = fmt::format("Get \"{}\": {}", url, curl_easy_strerror(ex.code));
    return ex;
  }
  Transfer t{headersOnly, maxBody, &ex, h};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The sensor server is local and plain HTTP: no proxy from the
  // environment, no redirects, nothing but HTTP(S).
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  ex.code = curl_easy_perform(h);
  if (ex.code == CURLE_OK) {
    ex.headersDone = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  } else {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(ex.code);
    if (ex.tooLarge) reason = fmt::format("body larger than {} bytes", maxBody);
    ex.error = fmt::format("Get \"{}\": {}", url, reason);
  }
  curl_easy_cleanup(h);
  return ex;
}

#ifndef _WIN32
// Whether every address of an http:// URL's host refuses a TCP connection,
// and if so curl-like words for it; nullopt when one may answer, when the
// URL has another form, or when the answer is not clear at once.
std::optional<std::string> refusedEverywhere(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string port = "80";
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = std::string(rest.substr(1));
  } else {
    const auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
  }
  if (host.empty() || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  bool allRefused = true;
  for (addrinfo* a = list; a != nullptr && allRefused; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
    if (fd < 0) {
      allRefused = false;
      break;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Loopback answers a closed port at once; anything slower is left
        // to the HTTP client and its own time limit.
        pollfd p{fd, POLLOUT, 0};
        err = 0;
        if (::poll(&p, 1, 200) == 1) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 0;
        }
      }
    }
    ::close(fd);
    if (err != ECONNREFUSED) allRefused = false;
  }
  ::freeaddrinfo(list);
  if (!allRefused) return std::nullopt;
  return fmt::format("Get \"{}\": Failed to connect to {} port {}: Connection refused", url, host,
                     port);
}
#endif

class Provider final : public providers::Provider {
 public:
  Provider(std::string httpURL, Limits limits, std::vector<std::string> kinds)
      : httpURL(std::move(httpURL)), limits_(limits), kinds_(std::move(kinds)) {}

  std::string_view Name() const override { return "gpu-lhm"; }

  Result<MetricList> Collect(Context&) override {
    std::call_once(once, [this] { probe(); });
    if (!lhmAvailable) return MetricList{};

    Exchange ex = get(httpURL, limits_.fetchTimeout, false, limits_.maxBodyBytes);
    if (!ex.headersDone) {
      return failWrap("failed to fetch data from LibreHardwareMonitor: ", Error(ex.error));
    }
    if (ex.status != 200) {
      return fail(fmt::format("LibreHardwareMonitor returned status {}", ex.status));
    }
    if (ex.code != CURLE_OK) {
      return failWrap("failed to read response body: ", Error(ex.error));
    }
    Result<lhm::LHMNode> root = decodeSensorTree(ex.body);
    if (!root) return failWrap("failed to parse JSON: ", std::move(root.error()));
    const auto now = std::chrono::system_clock::now();
    if (hardwareMode(kinds_)) return buildHardwareMetrics(*root, kinds_, now);
    if (!warnedNoIds_ && !root->Children.empty() && !hasHardwareIds(*root)) {
      // Without identifiers no node qualifies as a GPU; say so once rather
      // than stay silent every cycle.
      warnedNoIds_ = true;
      log::line(
          "gpu-lhm: the server's document has no hardware identifiers (HardwareId), so no GPU "
          "is found; LibreHardwareMonitor 0.9.5 adds them (or list more kinds in hardware to "
          "read this document by its icons)");
    }
    return buildMetrics(*root, now);
  }

 private:
  void probe() {
#ifndef _WIN32
    // Away from Windows nobody usually listens there. Loading libcurl only to
    // learn that maps, and leaves mapped, the TLS and authentication libraries
    // it depends on; a refused connection says the same for nothing.
    if (auto refused = refusedEverywhere(httpURL)) {
      log::line(fmt::format(
          "gpu-lhm: LibreHardwareMonitor HTTP API not available (is Remote Web Server running?): "
          "{}",
          *refused));
      return;
    }
#endif
    // libcurl stays loaded only when there is a server to read each cycle.
    auto lease = std::make_unique<platform::CurlLease>();
    Exchange ex = get(httpURL, limits_.probeTimeout, true, 0);
    if (!ex.headersDone) {
      log::line(fmt::format(
          "gpu-lhm: LibreHardwareMonitor HTTP API not available (is Remote Web Server running?): "
          "{}",
          ex.error));
      return;
    }
    lhmAvailable = true;
    curl_ = std::move(lease);
    log::line("gpu-lhm: LibreHardwareMonitor HTTP API detected, monitoring GPUs");
  }

  std::once_flag once;
  bool lhmAvailable = false;
  std::unique_ptr<platform::CurlLease> curl_;
  std::string httpURL;
  Limits limits_;
  const std::vector<std::string> kinds_;
  bool warnedNoIds_ = false;
};

}  // namespace

std::unique_ptr<providers::Provider> newProvider(std::string httpURL, Limits limits,
                                                 std::vector<std::string> kinds) {
  return std::make_unique<Provider>(std::move(httpURL), limits, std::move(kinds));
}

}  // namespace lhm

std::unique_ptr<Provider> newGpuLhmProvider(std::string httpURL, std::vector<std::string> kinds) {
  return lhm::newProvider(std::move(httpURL), lhm::Limits{}, std::move(kinds));
}

Result<size_t> readGpuDocumentOnce(const std::string& httpURL, std::chrono::milliseconds timeout) {
  platform::CurlLease lease;
  const lhm::Limits limits;
  lhm::Exchange ex = lhm::get(httpURL, timeout, false, limits.maxBodyBytes);
  if (!ex.headersDone) return fail(ex.error);
  if (ex.status != 200)
    return fail(fmt::format("LibreHardwareMonitor returned status {}", ex.status));
  if (ex.code != CURLE_OK) return fail(ex.error);
  Result<lhm::LHMNode> root = lhm::decodeSensorTree(ex.body);
  if (!root) return failWrap("failed to parse JSON: ", std::move(root.error()));
  auto metrics = lhm::buildMetrics(*root, std::chrono::system_clock::now());
  if (!metrics) return std::unexpected(metrics.error());
  return metrics->size();
}

}  // namespace kavro::providers
