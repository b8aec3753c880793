// The check connects with the MQTT client itself, so credentials and TLS are
// judged exactly as in a run. The client's own reason for a failed connect is
// mostly "TCP/TLS connect failure"; a plain socket connect and the TLS probe
// then say which of the two went wrong, in words an operator can act on.
#include "publish/mqtt_probe.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/redact.h"
#include "publish/mqtt_address.h"
#include "publish/mqtt_client.h"
#include "publish/mqtt_tls.h"

namespace kavro::publish {

namespace {

struct HostPort {
  std::string host, port;
};

// "ssl://host:port/path" -> host and port.
HostPort hostPortOf(const std::string& serverURI) {
  const size_t start = serverURI.find("://");
  std::string rest = serverURI.substr(start == std::string::npos ? 0 : start + 3);
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return {rest, ""};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Why a plain TCP connection fails ("Connection refused"), or empty. Only
// asked after the client failed without waiting out its bound, so the
// connect is a blocking one: a non-blocking connect that Windows refuses is
// signalled in a way OpenSSL's wait does not watch for.
std::string tcpProblem(const HostPort& hp) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_connect((hp.host + ":" + hp.port).c_str()), BIO_free_all);
  if (!bio) return "cannot create a socket";
  if (BIO_do_connect(bio.get()) > 0) {
    ERR_clear_error();
    return {};
  }
  std::string reason;
  while (unsigned long e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) {
      reason = std::system_category().message(static_cast<int>(ERR_GET_REASON(e)));
    } else if (reason.empty()) {
      const char* text = ERR_reason_error_string(e);
      if (text != nullptr) reason = text;
    }
  }
  return reason.empty() ? "cannot connect" : reason;
}

// The MQTT protocol's refusals (CONNACK return codes) in words.
std::string refusal(int code) {
  switch (code) {
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorised";
    default:
      return {};
  }
}

// One connection attempt, waited for.
class OneAttempt final : public MqttClient::Listener {
 public:
  // Whether it ended within `limit`; then `ok`, `code` and `why` say how.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return done_; });
  }
  bool ok = false;
  int code = 0;
  std::string why;

 private:
  void attemptSucceeded(uint64_t, int) override { finish(true, 0, {}); }
  void attemptFailed(uint64_t, int c, const std::string& w) override { finish(false, c, w); }
  void connectionLost(const std::string&) override {}
  void messageArrived(std::string_view, std::string_view, bool) override {}
  void finish(bool success, int c, const std::string& w) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      ok = success;
      code = c;
      why = w;
      done_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// One address; empty when the broker accepted the connection.
std::string tryOne(const config::Config& cfg, const BrokerAddress& addr, SystemRootsFile& roots,
                   std::chrono::milliseconds perAddress) {
  MqttClient::ConnectSettings settings;
  settings.connectTimeoutSeconds =
      static_cast<int>(std::max<int64_t>(1, (perAddress.count() + 999) / 1000));
  const Credentials creds = chooseCredentials(addr, cfg.Username, cfg.Password);
  settings.username = creds.user;
  settings.password = creds.password;
  TlsProbeSettings probe;
  if (addr.tls) {
    settings.useTls = true;
    probe.verify = !cfg.TLSInsecureSkipVerify;
    settings.tls.verify = probe.verify;
    std::string ca = cfg.TLSCAFile;
    if (ca.empty() && probe.verify) {
      auto file = roots.path();
      if (!file) return "tls: system root certificates: " + file.error().message();
      ca = *file;
    }
    settings.tls.trustStore = probe.caFile = ca;
    if (!cfg.TLSCertFile.empty()) {
      settings.tls.keyStore = probe.certFile = cfg.TLSCertFile;
      settings.tls.privateKey = probe.keyFile = cfg.TLSKeyFile;
    }
  }

  const std::string noAnswer =
      "no answer within " + std::to_string((perAddress.count() + 999) / 1000) + " s";
  auto api = pahoApi(addr.tls);
  if (!api) return api.error().message();
  OneAttempt attempt;
  std::string reason;
  int code = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    auto client = MqttClient::create(**api, addr.serverURI, cfg.ClientID + "-check", attempt);
    if (!client) return client.error().message();
    if (auto st = (*client)->connect(addr.serverURI, 0, 1, settings); !st) {
      reason = st.error().message();
    } else if (!attempt.waitFor(perAddress + std::chrono::seconds(1))) {
      return noAnswer;
    } else if (attempt.ok) {
      (void)(*client)->disconnect(0, nullptr);
      return {};
    } else {
      reason = attempt.why;
      code = attempt.code;
    }
  }
  if (auto words = refusal(code); !words.empty()) return words;
  // The client gave up at its own bound: the address is silent, and a
  // second try would only wait again.
  if (std::chrono::steady_clock::now() - started >= perAddress - std::chrono::milliseconds(500)) {
    return noAnswer;
  }
  const HostPort hp = hostPortOf(addr.serverURI);
  if (auto tcp = tcpProblem(hp); !tcp.empty()) return tcp;
  if (addr.tls) {
    if (auto tls = probeCertificateProblem(hp.host, hp.port, probe, perAddress); !tls.empty()) {
      return "tls handshake failed: " + tls;
    }
  }
  return reason;
}

}  // namespace

std::vector<BrokerAnswer> tryBrokers(const config::Config& cfg,
                                     std::chrono::milliseconds perAddress) {
  std::vector<BrokerAnswer> out;
  SystemRootsFile roots;
  const std::vector<std::string> urls = cfg.BrokerURLs();
  const std::vector<std::string> shown = config::shownAddresses(cfg.BrokerURL);
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    BrokerAnswer a;
    a.address = shown[i];
    const BrokerAddress addr = parseBrokerAddress(url);
    if (addr.kind == BrokerAddress::Kind::kUnparsable) {
      a.reason = "not a broker address";
    } else if (addr.kind == BrokerAddress::Kind::kUnsupported) {
      a.reason = addr.failure;
    } else {
      a.reason = tryOne(cfg, addr, roots, perAddress);
      a.answered = a.reason.empty();
    }
    out.push_back(std::move(a));
    if (out.back().answered) break;
  }
  return out;
}

}  // namespace kavro::publish
