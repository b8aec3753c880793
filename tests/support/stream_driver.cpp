#include "support/stream_driver.h"

#include <algorithm>

namespace kavro::testing {

using mqtt::IoResult;
using mqtt::IoStatus;
using mqtt::SteadyClock;

namespace {

// Waits for what the stream needs, and for readability always: the tests
// read whatever comes.
void waitFor(const mqtt::Waker& waker, const mqtt::Stream& s, SteadyClock::time_point until) {
  mqtt::Interest want = s.interest();
  want.read = true;
  mqtt::pollOnce(waker, s.socket(), want, std::min(until, SteadyClock::now() + 50ms));
}

}  // namespace

IoResult openStream(mqtt::Stream& s, std::chrono::milliseconds bound) {
  mqtt::Waker waker;
  const auto until = SteadyClock::now() + bound;
  IoResult r = s.step(SteadyClock::now());
  while (r.status == IoStatus::kWouldBlock && SteadyClock::now() < until) {
    mqtt::pollOnce(waker, s.socket(), s.interest(), std::min(until, SteadyClock::now() + 50ms));
    r = s.step(SteadyClock::now());
  }
  return r;
}

Exchanged exchange(mqtt::Stream& s, std::string_view out, size_t want,
                   std::chrono::milliseconds bound) {
  mqtt::Waker waker;
  const auto until = SteadyClock::now() + bound;
  Exchanged x;
  size_t sent = 0;
  while (SteadyClock::now() < until) {
    if (sent < out.size() || s.interest().write) {
      // With nothing of its own left, the stream is offered nothing, so it
      // can send what it owes (a WebSocket pong or close reply).
      IoResult w = s.write(out.substr(sent));
      if (w.status == IoStatus::kOk) {
        sent += w.bytes;
      } else if (w.status != IoStatus::kWouldBlock) {
        x.last = w;
        return x;
      }
    }
    while (x.received.size() < want) {
      char buf[16384];
      IoResult r = s.read(buf, std::min(sizeof buf, want - x.received.size()));
      if (r.status == IoStatus::kOk) {
        x.received.append(buf, r.bytes);
        continue;
      }
      if (r.status != IoStatus::kWouldBlock) {
        x.last = r;
        return x;
      }
      break;
    }
    if (sent == out.size() && x.received.size() >= want) {
      x.last = {IoStatus::kOk, 0, {}};
      return x;
    }
    if (s.pending() == 0) waitFor(waker, s, until);
  }
  x.last = {IoStatus::kWouldBlock, 0, "the test's bound passed"};
  return x;
}

IoResult readToEnd(mqtt::Stream& s, std::chrono::milliseconds bound) {
  mqtt::Waker waker;
  const auto until = SteadyClock::now() + bound;
  while (SteadyClock::now() < until) {
    char buf[16384];
    IoResult r = s.read(buf, sizeof buf);
    if (r.status == IoStatus::kOk) continue;
    if (r.status != IoStatus::kWouldBlock) return r;
    if (s.interest().write) s.write({});
    waitFor(waker, s, until);
  }
  return {IoStatus::kWouldBlock, 0, "the test's bound passed"};
}

std::string connectPacket(std::string_view clientId) {
  std::string body("\x00\x04MQTT\x04\x02\x00\x3c", 10);
  body += static_cast<char>(clientId.size() >> 8);
  body += static_cast<char>(clientId.size() & 0xff);
  body += clientId;
  // Remaining length, one byte for the short ids of the tests.
  return std::string(1, '\x10') + static_cast<char>(body.size()) + body;
}

}  // namespace kavro::testing
