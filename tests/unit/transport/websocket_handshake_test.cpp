#include "mqtt/websocket_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::mqtt {
namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// RFC 6455 section 1.3's example.
TEST(WebSocketHandshake, AcceptOfTheRfcExample) {
  EXPECT_EQ(acceptFor(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, RequestAsksForMqttOverVersion13) {
  EXPECT_EQ(upgradeRequest("broker.example:9001", "/mqtt?x=1", kKey),
            "GET /mqtt?x=1 HTTP/1.1\r\n"
            "Host: broker.example:9001\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: mqtt\r\n\r\n");
  EXPECT_TRUE(upgradeRequest("h", "", kKey).starts_with("GET / HTTP/1.1\r\n"));
}

TEST(WebSocketHandshake, HostHeaderNamesThePortUnlessItIsTheSchemes) {
  EXPECT_EQ(hostHeader("broker", 80, false), "broker");
  EXPECT_EQ(hostHeader("broker", 443, true), "broker");
  EXPECT_EQ(hostHeader("broker", 443, false), "broker:443");
  EXPECT_EQ(hostHeader("broker", 80, true), "broker:80");
  EXPECT_EQ(hostHeader("[::1]", 9001, false), "[::1]:9001");
}

TEST(WebSocketHandshake, OnlyPlainTokensGoIntoARequest) {
  EXPECT_TRUE(safeInRequest("/mqtt?client=a%20b"));
  EXPECT_FALSE(safeInRequest("/mqtt HTTP/1.1\r\nX-Evil: 1"));
  EXPECT_FALSE(safeInRequest("/a b"));
  EXPECT_FALSE(safeInRequest("/caf\xc3\xa9"));
}

std::string answer(std::string_view headers) {
  return "HTTP/1.1 101 Switching Protocols\r\n" + std::string(headers) + "\r\n";
}

TEST(WebSocketHandshake, JudgesTheAnswer) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept;
  const struct {
    const char* name;
    std::string received;
    std::string error;  // "" accepted
  } cases[] = {
      {"mosquitto's answer",
       answer("Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + accept +
              "Sec-WebSocket-Protocol: mqtt\r\n"),
       ""},
      {"no subprotocol named", answer(good), ""},
      {"names and tokens in any case, lists",
       answer("UPGRADE: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
              "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  \r\n"),
       ""},
      {"a status line without reason", "HTTP/1.1 101\r\n" + good + "\r\n", ""},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "websocket upgrade refused: HTTP 404"},
      {"a redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n",
       "websocket upgrade refused: HTTP 301"},
      {"wrong accept",
       answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzo+p0LzGHs=\r\n"),
       "websocket upgrade failed: the server's Sec-WebSocket-Accept does not match the key"},
      {"no accept", answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       "websocket upgrade failed: the answer has no Sec-WebSocket-Accept"},
      {"no upgrade", answer("Connection: Upgrade\r\n" + accept),
       "websocket upgrade failed: the answer has no \"Upgrade: websocket\""},
      {"no connection", answer("Upgrade: websocket\r\n" + accept),
       "websocket upgrade failed: the answer has no \"Connection: Upgrade\""},
      {"another subprotocol", answer(good + "Sec-WebSocket-Protocol: chat\r\n"),
       "websocket upgrade failed: the server chose the subprotocol \"chat\""},
      {"an extension", answer(good + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       "websocket upgrade failed: the server chose extensions that were not offered"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n",
       "websocket upgrade failed: the server's answer is not HTTP: \"SSH-2.0-OpenSSH_9.2\""},
      {"a broken header line", answer(good + "no colon here\r\n"),
       "websocket upgrade failed: a malformed header line \"no colon here\""},
  };
  for (const auto& c : cases) {
    UpgradeOutcome o = parseUpgradeResponse(c.received, kKey);
    if (c.error.empty()) {
      EXPECT_EQ(o.kind, UpgradeOutcome::Kind::kOk) << c.name << ": " << o.error;
      EXPECT_EQ(o.headerLength, c.received.size()) << c.name;
    } else {
      EXPECT_EQ(o.kind, UpgradeOutcome::Kind::kError) << c.name;
      EXPECT_EQ(o.error, c.error) << c.name;
    }
  }
}

TEST(WebSocketHandshake, WaitsForTheWholeHeaderAndKeepsWhatFollows) {
  const std::string full = answer(
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n");
  for (size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_EQ(parseUpgradeResponse(full.substr(0, cut), kKey).kind, UpgradeOutcome::Kind::kNeedMore)
        << cut;
  }
  const std::string withFrame = full + std::string("\x82\x02\x20\x02", 4);
  UpgradeOutcome o = parseUpgradeResponse(withFrame, kKey);
  ASSERT_EQ(o.kind, UpgradeOutcome::Kind::kOk) << o.error;
  EXPECT_EQ(o.headerLength, full.size());
}

TEST(WebSocketHandshake, AnEndlessAnswerIsRefused) {
  std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
  while (endless.size() < kMaxUpgradeResponse - 20) endless += "X-Padding: aaaaaaaa\r\n";
  EXPECT_EQ(parseUpgradeResponse(endless, kKey).kind, UpgradeOutcome::Kind::kNeedMore);
  endless.append(40, 'a');
  UpgradeOutcome o = parseUpgradeResponse(endless, kKey);
  EXPECT_EQ(o.kind, UpgradeOutcome::Kind::kError);
  EXPECT_EQ(o.error, "websocket upgrade failed: the server's answer is too long");
}

}  // namespace
}  // namespace kavro::mqtt
