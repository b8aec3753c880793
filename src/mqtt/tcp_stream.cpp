#include "mqtt/tcp_stream.h"

#include <climits>

#include <utility>
#include <vector>

#include "mqtt/socket_ops.h"

namespace kavro::mqtt {

namespace {

class TcpStream final : public Stream {
 public:
  TcpStream(std::string where, std::vector<net::Address> addresses,
            SteadyClock::time_point deadline)
      : where_(std::move(where)), addresses_(std::move(addresses)), deadline_(deadline) {}
  ~TcpStream() override { net::closeSocket(socket_); }

  IoResult step(SteadyClock::time_point now) override {
    switch (state_) {
      case State::kOpen:
        return {IoStatus::kOk, 0, {}};
      case State::kFailed:
        return {IoStatus::kError, 0, error_};
      case State::kConnecting:
        break;
    }
    std::string lastFailure = "no address to connect to";
    while (true) {
      if (socket_ == kNoSocket) {
        if (next_ == addresses_.size()) return failWith(lastFailure);
        net::ConnectStart start = net::startConnect(addresses_[next_++]);
        if (start.status == IoStatus::kError) {
          lastFailure = std::move(start.error);
          continue;
        }
        socket_ = start.socket;
        if (start.status == IoStatus::kOk) return opened();
      }
      IoResult outcome = net::connectOutcome(socket_);
      if (outcome.status == IoStatus::kOk) return opened();
      if (outcome.status == IoStatus::kError) {
        lastFailure = std::move(outcome.error);
        net::closeSocket(std::exchange(socket_, kNoSocket));
        continue;
      }
      if (now >= deadline_) return failWith("timed out");
      return {IoStatus::kWouldBlock, 0, {}};
    }
  }

  IoResult read(char* buf, size_t len) override {
    if (state_ != State::kOpen) return notOpen();
    if (len == 0) return {IoStatus::kOk, 0, {}};
    IoResult r = net::recvSome(socket_, buf, len);
    if (r.status == IoStatus::kError) r.error = "read from " + where_ + ": " + r.error;
    return r;
  }

  IoResult write(std::string_view data) override {
    if (state_ != State::kOpen) return notOpen();
    if (data.empty()) return {IoStatus::kOk, 0, {}};
    IoResult r = net::sendSome(socket_, data.data(), data.size());
    writeBlocked_ = r.status == IoStatus::kWouldBlock;
    if (r.status == IoStatus::kError) r.error = "write to " + where_ + ": " + r.error;
    return r;
  }

  Interest interest() const override {
    switch (state_) {
      case State::kConnecting:
        return {.read = false, .write = true};
      case State::kOpen:
        return {.read = true, .write = writeBlocked_};
      case State::kFailed:
        break;
    }
    return {};
  }

  size_t pending() const override { return 0; }
  SocketHandle socket() const override { return socket_; }

  // TCP has nothing to say before its FIN.
  void close() override {
    net::closeSocket(std::exchange(socket_, kNoSocket));
    if (state_ == State::kFailed) return;
    state_ = State::kFailed;
    error_ = "connection to " + where_ + " closed";
  }

 private:
  enum class State { kConnecting, kOpen, kFailed };

  IoResult opened() {
    net::setNoDelay(socket_);
    state_ = State::kOpen;
    return {IoStatus::kOk, 0, {}};
  }

  IoResult failWith(const std::string& words) {
    net::closeSocket(std::exchange(socket_, kNoSocket));
    state_ = State::kFailed;
    error_ = "connect to " + where_ + ": " + words;
    return {IoStatus::kError, 0, error_};
  }

  IoResult notOpen() const {
    return {IoStatus::kError, 0, error_.empty() ? "connection to " + where_ + " not open" : error_};
  }

  const std::string where_;  // "<host>:<port>" as written
  const std::vector<net::Address> addresses_;
  const SteadyClock::time_point deadline_;
  size_t next_ = 0;  // the next address to try
  SocketHandle socket_ = kNoSocket;
  State state_ = State::kConnecting;
  bool writeBlocked_ = false;
  std::string error_;
};

}  // namespace

Result<std::unique_ptr<Stream>> openTcpStream(const std::string& host, uint16_t port,
                                              SteadyClock::time_point deadline) {
  const std::string where = host + ":" + std::to_string(port);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  auto addresses = net::resolve(bracketed ? host.substr(1, host.size() - 2) : host, port);
  if (!addresses) return fail("connect to " + where + ": " + addresses.error().message());
  return tcpStreamTo(where, std::move(*addresses), deadline);
}

std::unique_ptr<Stream> tcpStreamTo(std::string where, std::vector<net::Address> addresses,
                                    SteadyClock::time_point deadline) {
  return std::make_unique<TcpStream>(std::move(where), std::move(addresses), deadline);
}

namespace net {

int pollTimeoutMs(SteadyClock::time_point until) {
  const auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace net

}  // namespace kavro::mqtt
