// Drives one MQTT transport stream of the Windows program against a broker
// on loopback: opens it, sends an MQTT 3.1.1 CONNECT and waits for the
// CONNACK, polling as the I/O thread does.
//
//   transport_check <tcp|tls|ws|wss> <host> <port> [ca.pem]
//
// Prints "connack <ms>" and exits 0, or "error <ms> <words>" and exits 1;
// <ms> is how long the attempt took. Exit 2 on bad usage. The attempt's
// deadline is 30 s, the product's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqtt/transport.h"

using namespace kavro::mqtt;
using namespace std::chrono_literals;

namespace {

const std::string kConnect("\x10\x15\x00\x04MQTT\x04\x02\x00\x3c\x00\x09kavro-win", 23);
const std::string kConnack("\x20\x02\x00\x00", 4);

// Open, write the CONNECT, read four bytes: "" or the first error.
std::string connack(Stream& s, SteadyClock::time_point deadline) {
  Waker waker;
  IoResult r = s.step(SteadyClock::now());
  while (r.status == IoStatus::kWouldBlock && SteadyClock::now() < deadline + 1s) {
    pollOnce(waker, s.socket(), s.interest(), deadline + 1s);
    r = s.step(SteadyClock::now());
  }
  if (r.status != IoStatus::kOk) return r.error.empty() ? "not open" : r.error;
  size_t sent = 0;
  std::string got;
  while (SteadyClock::now() < deadline) {
    if (sent < kConnect.size()) {
      IoResult w = s.write(std::string_view(kConnect).substr(sent));
      if (w.status == IoStatus::kError || w.status == IoStatus::kClosed) return w.error;
      sent += w.bytes;
    }
    char buf[64];
    IoResult rd = s.read(buf, kConnack.size() - got.size());
    if (rd.status == IoStatus::kOk) got.append(buf, rd.bytes);
    if (rd.status == IoStatus::kError || rd.status == IoStatus::kClosed) {
      return rd.error.empty() ? "closed" : rd.error;
    }
    if (got.size() == kConnack.size()) return got == kConnack ? "" : "not a CONNACK";
    if (s.pending() == 0 && rd.status == IoStatus::kWouldBlock) {
      Interest want = s.interest();
      want.read = true;
      pollOnce(waker, s.socket(), want, deadline);
    }
  }
  return "no CONNACK in time";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[1];
  Endpoint ep;
  ep.kind = kind == "tls"   ? Endpoint::Kind::kTls
            : kind == "ws"  ? Endpoint::Kind::kWs
            : kind == "wss" ? Endpoint::Kind::kWss
                            : Endpoint::Kind::kTcp;
  ep.host = argv[2];
  ep.port = static_cast<uint16_t>(std::atoi(argv[3]));
  ep.path = "/mqtt";
  TlsOptions tls;
  if (argc > 4) tls.caFile = argv[4];

  const auto start = SteadyClock::now();
  const auto deadline = start + 30s;
  auto stream = openStream(ep, &tls, deadline);
  const std::string error = stream ? connack(**stream, deadline) : stream.error().message();
  if (stream) (*stream)->close();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  if (error.empty()) {
    std::printf("connack %lld\n", static_cast<long long>(ms));
    return 0;
  }
  std::printf("error %lld %s\n", static_cast<long long>(ms), error.c_str());
  return 1;
}
