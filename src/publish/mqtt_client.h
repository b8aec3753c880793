// A thin owner of one Paho C asynchronous client: it turns calls into the
// library's calls and the library's callbacks into calls of a listener.
//
// Every call carries a context that outlives the library's last callback
// for it: connection attempts use a small ring of contexts owned here (the
// library keeps only the newest attempt's, and an attempt starts only after
// the previous one has reported), everything else a `Completion` that the
// caller owns and keeps until the client is destroyed. The library never
// makes an attempt of its own: automatic reconnection is off.
//
// Threads: the methods may be called from any thread; the listener and the
// completions are called on the library's threads, never with a lock of
// this class held, and may call the methods again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "publish/paho_api.h"

namespace kavro::publish {

// The outcome of one publish, subscribe or disconnect: the library's token
// for it, and its error (empty on success).
struct MqttCompletion {
  virtual ~MqttCompletion() = default;
  virtual void completed(int token, bool ok, int code, const std::string& why) = 0;
};

// Where messages are handed over: the client, or a stand-in in tests.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Hands a message over; `done` (may be null) hears the outcome and
  // `token` receives the token the outcome will carry.
  virtual Status publish(const std::string& topic, std::string_view payload, int qos,
                         bool retained, MqttCompletion* done, int* token = nullptr) = 0;
  // Whether a refused hand-over was the message's own fault, so that no
  // connection would take it (rather than, say, the connection being down).
  virtual bool refusedForGood(const Error& e) const = 0;
};

class MqttClient final : public MessageSink {
 public:
  // Messages and other commands the library holds at once, at most.
  static constexpr int kMaxQueued = 65'535;

  struct Listener {
    virtual ~Listener() = default;
    // The attempt tagged `attempt` established a connection with that MQTT
    // version (3: 3.1, 4: 3.1.1), or failed for `why`.
    virtual void attemptSucceeded(uint64_t attempt, int mqttVersion) = 0;
    virtual void attemptFailed(uint64_t attempt, int code, const std::string& why) = 0;
    virtual void connectionLost(const std::string& cause) = 0;
    virtual void messageArrived(std::string_view topic, std::string_view payload,
                                bool retained) = 0;
  };

  using Completion = MqttCompletion;

  struct Tls {
    std::string trustStore;  // PEM file of CA certificates; empty: OpenSSL's defaults
    std::string keyStore;    // client certificate
    std::string privateKey;
    bool verify = true;
  };

  struct ConnectSettings {
    std::string username, password;
    std::string willTopic, willPayload;
    int keepAliveSeconds = 30;
    int connectTimeoutSeconds = 30;
    bool useTls = false;
    Tls tls;
  };

  // A client for `clientId`; nothing is connected yet. `uri` is the first
  // address (the library wants one at creation; each attempt names its own).
  static Result<std::unique_ptr<MqttClient>> create(const PahoApi& api, const std::string& uri,
                                                    const std::string& clientId,
                                                    Listener& listener);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts one attempt to `uri` with `mqttVersion` (0: 3.1.1, then 3.1 on the
  // same address). Its outcome reaches the listener unless an error is
  // returned here.
  Status connect(const std::string& uri, int mqttVersion, uint64_t attempt,
                 const ConnectSettings& settings);
  // Hands a message to the library, which copies it. `done` (may be null)
  // hears the outcome; `token` receives the library's token for it.
  Status publish(const std::string& topic, std::string_view payload, int qos, bool retained,
                 Completion* done, int* token = nullptr) override;
  bool refusedForGood(const Error& e) const override;
  Status subscribe(const std::string& topic, int qos);
  Status unsubscribe(const std::string& topic);
  // A clean DISCONNECT, waiting at most `timeoutMs` for it in the library.
  Status disconnect(int timeoutMs, Completion* done);

  const PahoApi& api() const { return api_; }

 private:
  MqttClient(const PahoApi& api, Listener& listener) : api_(api), listener_(listener) {}
  Error failure(int code) const;

  struct AttemptContext {
    MqttClient* client = nullptr;
    uint64_t attempt = 0;
  };
  static void onConnected(void* ctx, MQTTAsync_successData* r);
  static void onConnectFailed(void* ctx, MQTTAsync_failureData* r);
  static void onLost(void* ctx, char* cause);
  static int onMessage(void* ctx, char* topic, int topicLen, MQTTAsync_message* m);
  static void onDone(void* ctx, MQTTAsync_successData* r);
  static void onFailed(void* ctx, MQTTAsync_failureData* r);

  const PahoApi& api_;
  Listener& listener_;
  MQTTAsync handle_ = nullptr;
  std::array<AttemptContext, 4> attempts_{};
};

}  // namespace kavro::publish
