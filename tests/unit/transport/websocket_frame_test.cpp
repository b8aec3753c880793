#include "mqtt/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::mqtt {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

constexpr FrameMask kRfcMask = {0x37, 0xfa, 0x21, 0x3d};

// RFC 6455 section 5.7's examples, and the boundaries of the length forms.
TEST(WebSocketFrame, EncodesTheRfcExamplesAndEveryLengthForm) {
  EXPECT_EQ(encodeFrame(Opcode::kText, true, "Hello", std::nullopt),
            bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  EXPECT_EQ(encodeFrame(Opcode::kText, true, "Hello", kRfcMask),
            bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  EXPECT_EQ(encodeFrame(Opcode::kText, false, "Hel", std::nullopt),
            bytes({0x01, 0x03, 0x48, 0x65, 0x6c}));
  EXPECT_EQ(encodeFrame(Opcode::kContinuation, true, "lo", std::nullopt),
            bytes({0x80, 0x02, 0x6c, 0x6f}));
  EXPECT_EQ(encodeFrame(Opcode::kPong, true, "Hello", kRfcMask),
            bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  const struct {
    uint64_t length;
    std::string header;
  } forms[] = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 0x7d})},
      {126, bytes({0x82, 0x7e, 0x00, 0x7e})},
      {65535, bytes({0x82, 0x7e, 0xff, 0xff})},
      {65536, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {0x7fffffffffffffffull, bytes({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(frameHeader(Opcode::kBinary, true, f.length, std::nullopt), f.header) << f.length;
    std::string masked = f.header;
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked += bytes({0x37, 0xfa, 0x21, 0x3d});
    EXPECT_EQ(frameHeader(Opcode::kBinary, true, f.length, kRfcMask), masked) << f.length;
  }
}

TEST(WebSocketFrame, MaskingContinuesAtAnyOffset) {
  std::string whole = "an MQTT packet cut anywhere";
  std::string pieces = whole;
  applyMask(whole.data(), whole.size(), kRfcMask, 0);
  applyMask(pieces.data(), 5, kRfcMask, 0);
  applyMask(pieces.data() + 5, pieces.size() - 5, kRfcMask, 5);
  EXPECT_EQ(pieces, whole);
  applyMask(whole.data(), whole.size(), kRfcMask, 0);
  EXPECT_EQ(whole, "an MQTT packet cut anywhere");
}

// What a decoder makes of `in` fed `chunk` bytes at a time: the stream's
// bytes joined, control frames and errors as "<kind>:<payload>".
struct Decoded {
  std::string data;
  std::vector<std::string> events;
};

Decoded decodeAll(std::string_view in, size_t chunk) {
  FrameDecoder d;
  Decoded out;
  for (size_t at = 0; at < in.size(); at += chunk) {
    std::string_view piece = in.substr(at, chunk);
    for (int guard = 0; guard < 1000; ++guard) {
      FrameDecoder::Event e = d.next(piece);
      piece.remove_prefix(e.consumed);
      using K = FrameDecoder::Event::Kind;
      if (e.kind == K::kNeedMore) break;
      if (e.kind == K::kData) out.data.append(e.payload);
      if (e.kind == K::kPing) out.events.push_back("ping:" + std::string(e.payload));
      if (e.kind == K::kPong) out.events.push_back("pong:" + std::string(e.payload));
      if (e.kind == K::kClose)
        out.events.push_back("close:" + std::to_string(closeCode(e.payload)));
      if (e.kind == K::kError) {
        out.events.push_back("error:" + e.error);
        return out;
      }
    }
  }
  return out;
}

std::string binary(std::string_view payload, bool fin = true) {
  return encodeFrame(Opcode::kBinary, fin, payload, std::nullopt);
}

TEST(WebSocketFrame, DecodesEveryLengthFormHoweverTheBytesAreCut) {
  for (size_t length : {0, 1, 125, 126, 65535, 65536, 200000}) {
    std::string payload(length, '\0');
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frames = binary(payload) + binary("tail");
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, frames.size()}) {
      if (chunk == 1 && length > 70000) continue;  // byte by byte is shown on the smaller ones
      Decoded got = decodeAll(frames, chunk);
      EXPECT_EQ(got.data, payload + "tail") << length << " by " << chunk;
      EXPECT_TRUE(got.events.empty()) << length;
    }
  }
}

TEST(WebSocketFrame, JoinsFragmentsAroundControlFrames) {
  const std::string in =
      binary("ab", false) + encodeFrame(Opcode::kPing, true, "p1", std::nullopt) +
      encodeFrame(Opcode::kContinuation, false, "cd", std::nullopt) +
      encodeFrame(Opcode::kPong, true, "", std::nullopt) +
      encodeFrame(Opcode::kContinuation, true, "ef", std::nullopt) + binary("gh") +
      encodeFrame(Opcode::kClose, true, bytes({0x03, 0xe8}) + "bye", std::nullopt);
  for (size_t chunk : {size_t{1}, size_t{5}, in.size()}) {
    Decoded got = decodeAll(in, chunk);
    EXPECT_EQ(got.data, "abcdefgh") << chunk;
    EXPECT_EQ(got.events, (std::vector<std::string>{"ping:p1", "pong:", "close:1000"})) << chunk;
  }
  EXPECT_EQ(decodeAll(encodeFrame(Opcode::kClose, true, "", std::nullopt), 1).events,
            std::vector<std::string>{"close:1005"});
}

TEST(WebSocketFrame, RefusesWhatAServerMustNotSend) {
  const struct {
    const char* name;
    std::string in;
    std::string error;
  } cases[] = {
      {"masked", encodeFrame(Opcode::kBinary, true, "x", kRfcMask),
       "websocket: the server sent a masked frame"},
      {"text", encodeFrame(Opcode::kText, true, "{}", std::nullopt),
       "websocket: the server sent a text frame (MQTT travels in binary frames)"},
      {"reserved bit", bytes({0xc2, 0x00}),
       "websocket: reserved frame bits set (no extension was agreed)"},
      {"unknown opcode", bytes({0x83, 0x00}), "websocket: unknown frame opcode 3"},
      {"fragmented ping", bytes({0x09, 0x00}),
       "websocket: a fragmented or oversized control frame"},
      {"long ping", encodeFrame(Opcode::kPing, true, std::string(126, 'p'), std::nullopt),
       "websocket: a fragmented or oversized control frame"},
      {"stray continuation", encodeFrame(Opcode::kContinuation, true, "x", std::nullopt),
       "websocket: a continuation frame without a message"},
      {"message inside a message", binary("a", false) + binary("b"),
       "websocket: a new message began inside a fragmented one"},
      {"64-bit length with its top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       "websocket: frame length out of range"},
      {"close with one byte", bytes({0x88, 0x01, 0x03}),
       "websocket: a close frame with a broken status"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, c.in.size()}) {
      Decoded got = decodeAll(c.in + binary("after"), chunk);
      ASSERT_FALSE(got.events.empty()) << c.name;
      EXPECT_EQ(got.events.back(), "error:" + c.error) << c.name;
    }
  }
  // An error is final.
  FrameDecoder d;
  EXPECT_EQ(d.next(bytes({0x81, 0x00})).kind, FrameDecoder::Event::Kind::kError);
  FrameDecoder::Event again = d.next(binary("ok"));
  EXPECT_EQ(again.kind, FrameDecoder::Event::Kind::kError);
  EXPECT_EQ(again.consumed, 0u);
}

// A frame as long as the protocol allows costs no memory: its payload is
// handed out as it comes.
TEST(WebSocketFrame, AHugeFrameStreamsThrough) {
  FrameDecoder d;
  const std::string header = bytes({0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  FrameDecoder::Event e = d.next(header);
  EXPECT_EQ(e.kind, FrameDecoder::Event::Kind::kNeedMore);
  EXPECT_EQ(e.consumed, header.size());
  const std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 16; ++i) {
    e = d.next(chunk);
    ASSERT_EQ(e.kind, FrameDecoder::Event::Kind::kData);
    EXPECT_EQ(e.payload.size(), chunk.size());
    EXPECT_EQ(e.consumed, chunk.size());
  }
}

}  // namespace
}  // namespace kavro::mqtt
