// What a WebSocket server sends is outside input: the upgrade answer and the
// frames after it. Any bytes must be judged without reading past them, and
// the frames must mean the same however the bytes are cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/websocket_frame.h"
#include "mqtt/websocket_handshake.h"

namespace {

using kavro::mqtt::FrameDecoder;

struct Outcome {
  std::string data;
  std::vector<std::string> events;
};

Outcome decode(std::string_view in, size_t chunk) {
  FrameDecoder d;
  Outcome out;
  for (size_t at = 0; at < in.size(); at += chunk) {
    std::string_view piece = in.substr(at, chunk);
    while (true) {
      const size_t before = piece.size();
      FrameDecoder::Event e = d.next(piece);
      if (e.consumed > before) std::abort();
      piece.remove_prefix(e.consumed);
      using K = FrameDecoder::Event::Kind;
      if (e.kind == K::kNeedMore) {
        if (!piece.empty()) std::abort();  // every byte is taken before asking for more
        break;
      }
      if (e.kind == K::kData) {
        if (e.payload.empty()) std::abort();
        out.data.append(e.payload);
        continue;
      }
      if (e.kind == K::kError) {
        out.events.push_back("error:" + e.error);
        return out;
      }
      if (e.payload.size() > 125) std::abort();
      out.events.push_back(std::to_string(static_cast<int>(e.kind)) + ":" + std::string(e.payload));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto answer = kavro::mqtt::parseUpgradeResponse(bytes, "dGhlIHNhbXBsZSBub25jZQ==");
  if (answer.headerLength > bytes.size()) std::abort();

  const Outcome whole = decode(bytes, bytes.size() + 1);
  if (whole.data.size() > bytes.size()) std::abort();
  const size_t chunk = size == 0 ? 1 : data[0] % 7 + 1;
  const Outcome cut = decode(bytes, chunk);
  if (cut.data != whole.data || cut.events != whole.events) std::abort();
  return 0;
}
