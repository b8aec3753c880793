// Whatever a broker sends: arbitrary bytes into a connected session of each
// version, in pieces, with publishes and time in between. The session must
// end in words or go on, never read past its input or crash; what it writes
// must always be whole, well-formed packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/session.h"

using namespace kavro::mqtt;

namespace {

void checkOutput(const Session& s, Version v) {
  std::string_view out = s.output();
  while (!out.empty()) {
    auto f = nextFrame(out, 1u << 30);
    if (!f || !*f) std::abort();
    const Frame& fr = **f;
    bool ok = true;
    switch (fr.type) {
      case PacketType::kConnect:
        ok = decodeConnect(fr).has_value();
        break;
      case PacketType::kPublish:
        ok = decodePublish(fr, v).has_value();
        break;
      case PacketType::kPubAck:
        ok = decodeAck(fr, v).has_value();
        break;
      case PacketType::kSubscribe:
        ok = decodeSubscribe(fr, v).has_value();
        break;
      case PacketType::kPingReq:
        ok = decodeEmpty(fr).has_value();
        break;
      case PacketType::kDisconnect:
        ok = decodeDisconnect(fr, v).has_value();
        break;
      default:
        ok = false;
    }
    if (!ok) std::abort();
    out.remove_prefix(fr.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Version v = data[0] % 3 == 0 ? Version::k31 : data[0] % 3 == 1 ? Version::k311 : Version::k5;
  const size_t chunk = 1 + data[1] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  SessionOptions o;
  o.version = v;
  o.clientId = "fuzz";
  o.maxIncoming = 4096;
  Session s(o);
  Clock::time_point now{};
  s.start(now);
  // The broker accepts, with some limits, then sends the input.
  ConnAck a;
  if (v == Version::k5) {
    a.props.topicAliasMaximum = 3;
    a.props.receiveMaximum = 4;
    a.props.maximumPacketSize = 200;
  }
  std::string accept;
  encode(accept, a, v);
  s.receive(accept, now);
  s.written(s.output().size());
  int n = 0;
  while (!bytes.empty() && s.state() != Session::State::kClosed) {
    const std::string_view piece = bytes.substr(0, chunk);
    bytes.remove_prefix(piece.size());
    s.receive(piece, now);
    const std::string topic = (n % 5 == 0) ? "t/" + std::to_string(n % 7) : "t/x";
    Outgoing m;
    m.topic = topic;
    m.payload = piece;
    m.dup = n % 4 == 0;
    s.publish(m, now);
    if (n % 3 == 0) s.subscribe({"homeassistant/status"}, 1, now);
    now += std::chrono::seconds(piece.size() % 40);
    s.tick(now);
    checkOutput(s, v);
    s.written(s.output().size());
    for (const Event& e : s.takeEvents()) {
      if (e.kind == Event::Kind::kClosed && e.text.empty()) std::abort();
    }
    ++n;
  }
  return 0;
}
