#include "mqtt/websocket_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "mqtt/base64.h"
#include "mqtt/websocket_frame.h"
#include "mqtt/websocket_handshake.h"

namespace kavro::mqtt {

namespace {

// The most payload masked and offered below in one go; write() reports
// what it took and the rest comes again.
constexpr size_t kMaxChunk = 64 * 1024;

class WebSocketStream final : public Stream {
 public:
  WebSocketStream(std::unique_ptr<Stream> inner, std::string host, std::string path,
                  SteadyClock::time_point deadline)
      : inner_(std::move(inner)),
        host_(std::move(host)),
        path_(std::move(path)),
        deadline_(deadline) {}

  IoResult step(SteadyClock::time_point now) override {
    switch (state_) {
      case State::kOpen:
        return {IoStatus::kOk, 0, {}};
      case State::kFailed:
        return {IoStatus::kError, 0, error_};
      case State::kInner: {
        IoResult r = inner_->step(now);
        if (r.status == IoStatus::kError) return failWith(r.error);
        if (r.status != IoStatus::kOk) return r;
        key_ = randomKey();
        request_ = upgradeRequest(host_, path_, key_);
        state_ = State::kRequest;
        [[fallthrough]];
      }
      case State::kRequest:
        while (sent_ < request_.size()) {
          IoResult w = inner_->write(std::string_view(request_).substr(sent_));
          if (w.status == IoStatus::kWouldBlock) return waitOrTimeOut(now);
          if (w.status != IoStatus::kOk) return failWith(w.error);
          sent_ += w.bytes;
        }
        state_ = State::kResponse;
        [[fallthrough]];
      case State::kResponse:
        return readResponse(now);
    }
    return {IoStatus::kError, 0, error_};
  }

  IoResult read(char* buf, size_t len) override {
    if (state_ != State::kOpen) return notOpen();
    while (true) {
      if (dataAt_ < data_.size()) {
        const size_t n = std::min(len, data_.size() - dataAt_);
        std::memcpy(buf, data_.data() + dataAt_, n);
        dataAt_ += n;
        if (dataAt_ == data_.size()) {
          data_.clear();
          dataAt_ = 0;
        }
        return {IoStatus::kOk, n, {}};
      }
      if (!protocolError_.empty()) return {IoStatus::kError, 0, protocolError_};
      if (peerClosed_) return {IoStatus::kClosed, 0, closeWords_};
      char raw[16 * 1024];
      IoResult r = inner_->read(raw, sizeof raw);
      if (r.status == IoStatus::kOk) {
        decode(std::string_view(raw, r.bytes));
        flushControl();
        continue;
      }
      if (r.status == IoStatus::kClosed && r.error.empty()) {
        r.error = "the broker closed the connection without a websocket close frame";
      }
      return r;
    }
  }

  IoResult write(std::string_view data) override {
    if (state_ != State::kOpen) return notOpen();
    if (!writeError_.empty()) return {IoStatus::kError, 0, writeError_};
    if (!frameUnderWay()) {
      // Control frames go out between data frames, never inside one.
      if (!flushControl()) return blockedOrBroken();
      if (data.empty()) return {IoStatus::kOk, 0, {}};
      if (peerClosed_ || closeSent_) {
        return {IoStatus::kClosed, 0, "websocket: the connection is closing"};
      }
      mask_ = randomMask();
      header_ = frameHeader(Opcode::kBinary, true, data.size(), mask_);
      headerSent_ = 0;
      frameAt_ = 0;
      frameLeft_ = data.size();
    }
    while (headerSent_ < header_.size()) {
      IoResult w = inner_->write(std::string_view(header_).substr(headerSent_));
      if (w.status != IoStatus::kOk) return {w.status, 0, w.error};
      headerSent_ += w.bytes;
    }
    const size_t n = std::min({frameLeft_, data.size(), kMaxChunk});
    if (n == 0) return {IoStatus::kOk, 0, {}};
    masked_.assign(data.data(), n);
    applyMask(masked_.data(), n, mask_, frameAt_);
    IoResult w = inner_->write(masked_);
    if (w.status != IoStatus::kOk) return {w.status, 0, w.error};
    frameAt_ += w.bytes;
    frameLeft_ -= w.bytes;
    if (frameLeft_ == 0) flushControl();
    return {IoStatus::kOk, w.bytes, {}};
  }

  Interest interest() const override {
    if (state_ == State::kFailed) return {};
    Interest i = inner_->interest();
    if (state_ == State::kOpen && (!controlOut_.empty() || pong_ || closeReply_)) i.write = true;
    return i;
  }

  // Also 1 when a close or a bad frame is waiting to be reported: read()
  // has something to say without the socket becoming readable.
  size_t pending() const override {
    if (state_ != State::kOpen) return 0;
    const size_t mine = data_.size() - dataAt_;
    if (mine == 0 && (peerClosed_ || !protocolError_.empty())) return 1;
    return mine + inner_->pending();
  }

  SocketHandle socket() const override { return inner_->socket(); }

  void close() override {
    if (state_ == State::kOpen) {
      if (!closeSent_ && !closeReply_) closeReply_ = std::string("\x03\xE8", 2);  // 1000: normal
      flushControl();  // no wait for the server's reply
    }
    inner_->close();
    if (state_ != State::kFailed) {
      state_ = State::kFailed;
      error_ = "websocket: the connection was closed";
    }
  }

 private:
  enum class State { kInner, kRequest, kResponse, kOpen, kFailed };

  IoResult readResponse(SteadyClock::time_point now) {
    while (true) {
      UpgradeOutcome o = parseUpgradeResponse(received_, key_);
      if (o.kind == UpgradeOutcome::Kind::kError) return failWith(o.error);
      if (o.kind == UpgradeOutcome::Kind::kOk) {
        state_ = State::kOpen;
        // What followed the answer are the first frames.
        decode(std::string_view(received_).substr(o.headerLength));
        std::string().swap(received_);
        std::string().swap(request_);
        return {IoStatus::kOk, 0, {}};
      }
      char buf[4096];
      IoResult r = inner_->read(buf, sizeof buf);
      switch (r.status) {
        case IoStatus::kOk:
          received_.append(buf, r.bytes);
          break;
        case IoStatus::kWouldBlock:
          return waitOrTimeOut(now);
        case IoStatus::kClosed:
          return failWith("websocket upgrade failed: the server closed the connection");
        case IoStatus::kError:
          return failWith(r.error);
      }
    }
  }

  // Turns the server's bytes into stream data and control frames. Nothing
  // after a close frame or a bad frame counts.
  void decode(std::string_view in) {
    while (!peerClosed_ && protocolError_.empty()) {
      FrameDecoder::Event e = decoder_.next(in);
      in.remove_prefix(e.consumed);
      switch (e.kind) {
        case FrameDecoder::Event::Kind::kNeedMore:
          return;
        case FrameDecoder::Event::Kind::kData:
          data_.append(e.payload);
          break;
        case FrameDecoder::Event::Kind::kPing:
          // Only the latest ping needs its pong, which bounds what waits.
          pong_ = std::string(e.payload);
          break;
        case FrameDecoder::Event::Kind::kPong:
          break;
        case FrameDecoder::Event::Kind::kClose: {
          peerClosed_ = true;
          const uint16_t code = closeCode(e.payload);
          closeWords_ = "websocket closed by the broker (status " + std::to_string(code) + ")";
          if (!closeSent_) closeReply_ = std::string(e.payload.substr(0, 2));
          break;
        }
        case FrameDecoder::Event::Kind::kError:
          protocolError_ = e.error;
          break;
      }
    }
  }

  bool frameUnderWay() const { return headerSent_ < header_.size() || frameLeft_ > 0; }

  // Sends the waiting pong and close reply, as far as the socket takes
  // them, unless a data frame is under way; true when nothing is left.
  bool flushControl() {
    if (frameUnderWay()) return false;
    while (writeError_.empty()) {
      if (controlOut_.empty()) {
        if (pong_) {
          controlOut_ = encodeFrame(Opcode::kPong, true, *pong_, randomMask());
          pong_.reset();
        } else if (closeReply_) {
          controlOut_ = encodeFrame(Opcode::kClose, true, *closeReply_, randomMask());
          closeReply_.reset();
          closeSent_ = true;
        } else {
          return true;
        }
      }
      IoResult w = inner_->write(controlOut_);
      if (w.status == IoStatus::kWouldBlock) return false;
      if (w.status != IoStatus::kOk) {
        writeError_ = w.error.empty() ? "websocket: the connection was closed" : w.error;
        return false;
      }
      controlOut_.erase(0, w.bytes);
    }
    return false;
  }

  IoResult blockedOrBroken() const {
    if (!writeError_.empty()) return {IoStatus::kError, 0, writeError_};
    return {IoStatus::kWouldBlock, 0, {}};
  }

  IoResult waitOrTimeOut(SteadyClock::time_point now) {
    if (now >= deadline_) return failWith("websocket upgrade failed: timed out");
    return {IoStatus::kWouldBlock, 0, {}};
  }

  IoResult failWith(std::string error) {
    state_ = State::kFailed;
    error_ = std::move(error);
    return {IoStatus::kError, 0, error_};
  }

  IoResult notOpen() const {
    return {IoStatus::kError, 0, error_.empty() ? "websocket: the connection is not open" : error_};
  }

  FrameMask randomMask() {
    const uint32_t v = random_();
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  }

  std::string randomKey() {
    std::string raw;
    for (int i = 0; i < 4; ++i) {
      const FrameMask m = randomMask();
      raw.append(reinterpret_cast<const char*>(m.data()), m.size());
    }
    return base64Encode(raw);
  }

  std::unique_ptr<Stream> inner_;
  const std::string host_;  // the Host header's value
  const std::string path_;
  const SteadyClock::time_point deadline_;
  std::random_device random_;  // masks and the key must be unpredictable
  State state_ = State::kInner;
  std::string error_;

  // Opening.
  std::string key_, request_, received_;
  size_t sent_ = 0;

  // Reading.
  FrameDecoder decoder_;
  std::string data_;  // unframed payload not handed out yet
  size_t dataAt_ = 0;
  bool peerClosed_ = false;
  std::string closeWords_, protocolError_;

  // Writing: the data frame under way, then control frames.
  std::string header_;
  size_t headerSent_ = 0;
  FrameMask mask_{};
  uint64_t frameAt_ = 0, frameLeft_ = 0;
  std::string masked_;
  std::optional<std::string> pong_, closeReply_;
  std::string controlOut_;
  bool closeSent_ = false;
  std::string writeError_;
};

}  // namespace

Result<std::unique_ptr<Stream>> openWebSocketStream(std::unique_ptr<Stream> inner,
                                                    const Endpoint& ep,
                                                    SteadyClock::time_point deadline) {
  const std::string path = ep.path.empty() ? "/" : ep.path;
  const bool tls = ep.kind == Endpoint::Kind::kWss;
  const std::string host = hostHeader(ep.host, ep.port, tls);
  // The address is configuration: it must not be able to add lines to the
  // request.
  if (!safeInRequest(host) || !safeInRequest(path) || path.front() != '/') {
    return fail("websocket: the address's host or path cannot be sent in a request");
  }
  try {
    return std::make_unique<WebSocketStream>(std::move(inner), host, path, deadline);
  } catch (const std::exception& e) {  // std::random_device found no source
    return fail(std::string("websocket: no random numbers: ") + e.what());
  }
}

}  // namespace kavro::mqtt
