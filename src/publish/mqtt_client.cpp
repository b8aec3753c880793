#include "publish/mqtt_client.h"

namespace kavro::publish {

Result<std::unique_ptr<MqttClient>> MqttClient::create(const PahoApi& api, const std::string& uri,
                                                       const std::string& clientId,
                                                       Listener& listener) {
  std::unique_ptr<MqttClient> c(new MqttClient(api, listener));
  MQTTAsync_createOptions opts = MQTTAsync_createOptions_initializer;
  // Nothing is handed to the library while disconnected: the agent keeps its
  // own bounded backlog and sends it once a connection is up.
  opts.sendWhileDisconnected = 0;
  // The library's queue of commands is bounded by this even while connected
  // (100 by default): the drain's window, the status and a host's discovery
  // documents must fit at once.
  opts.maxBufferedMessages = kMaxQueued;
  opts.MQTTVersion = MQTTVERSION_DEFAULT;
  int rc = api.createWithOptions(&c->handle_, uri.c_str(), clientId.c_str(),
                                 MQTTCLIENT_PERSISTENCE_NONE, nullptr, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    c->handle_ = nullptr;
    return std::unexpected(c->failure(rc));
  }
  rc = api.setCallbacks(c->handle_, c.get(), &MqttClient::onLost, &MqttClient::onMessage, nullptr);
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(c->failure(rc));
  return c;
}

MqttClient::~MqttClient() {
  // After destroy the library calls nothing of ours any more, so the
  // contexts may go with this object.
  if (handle_ != nullptr) api_.destroy(&handle_);
}

Error MqttClient::failure(int code) const { return Error(pahoError(api_, code), code); }

Status MqttClient::connect(const std::string& uri, int mqttVersion, uint64_t attempt,
                           const ConnectSettings& s) {
  AttemptContext& ctx = attempts_[attempt % attempts_.size()];
  ctx.client = this;
  ctx.attempt = attempt;

  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = s.keepAliveSeconds;
  o.cleansession = 1;
  o.connectTimeout = s.connectTimeoutSeconds;
  o.automaticReconnect = 0;
  o.MQTTVersion = mqttVersion == 0 ? MQTTVERSION_DEFAULT : mqttVersion;
  char* uris[1] = {const_cast<char*>(uri.c_str())};
  o.serverURIcount = 1;
  o.serverURIs = uris;
  o.onSuccess = &MqttClient::onConnected;
  o.onFailure = &MqttClient::onConnectFailed;
  o.context = &ctx;
  if (!s.username.empty()) {
    o.username = s.username.c_str();
    if (!s.password.empty()) o.password = s.password.c_str();
  }
  MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
  if (!s.willTopic.empty()) {
    will.topicName = s.willTopic.c_str();
    will.payload.data = s.willPayload.data();
    will.payload.len = static_cast<int>(s.willPayload.size());
    will.qos = 1;
    will.retained = 1;
    o.will = &will;
  }
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (s.useTls) {
    ssl.enableServerCertAuth = s.tls.verify ? 1 : 0;
    ssl.verify = s.tls.verify ? 1 : 0;
    if (!s.tls.trustStore.empty()) ssl.trustStore = s.tls.trustStore.c_str();
    if (!s.tls.keyStore.empty()) ssl.keyStore = s.tls.keyStore.c_str();
    if (!s.tls.privateKey.empty()) ssl.privateKey = s.tls.privateKey.c_str();
    o.ssl = &ssl;
  }
  // The library copies what it keeps of the options before returning.
  const int rc = api_.connect(handle_, &o);
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(failure(rc));
  return {};
}

Status MqttClient::publish(const std::string& topic, std::string_view payload, int qos,
                           bool retained, Completion* done, int* token) {
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retained ? 1 : 0;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  if (done != nullptr) {
    r.onSuccess = &MqttClient::onDone;
    r.onFailure = &MqttClient::onFailed;
    r.context = done;
  }
  const int rc = api_.sendMessage(handle_, topic.c_str(), &msg, &r);
  if (token != nullptr) *token = r.token;
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(failure(rc));
  return {};
}

bool MqttClient::refusedForGood(const Error& e) const {
  switch (e.code()) {
    case MQTTASYNC_BAD_UTF8_STRING:
    case MQTTASYNC_NULL_PARAMETER:
    case MQTTASYNC_TOPICNAME_TRUNCATED:
    case MQTTASYNC_BAD_STRUCTURE:
    case MQTTASYNC_BAD_QOS:
      return true;
    default:
      return false;
  }
}

Status MqttClient::subscribe(const std::string& topic, int qos) {
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  const int rc = api_.subscribe(handle_, topic.c_str(), qos, &r);
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(failure(rc));
  return {};
}

Status MqttClient::unsubscribe(const std::string& topic) {
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  const int rc = api_.unsubscribe(handle_, topic.c_str(), &r);
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(failure(rc));
  return {};
}

Status MqttClient::disconnect(int timeoutMs, Completion* done) {
  MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
  o.timeout = timeoutMs;
  if (done != nullptr) {
    o.onSuccess = &MqttClient::onDone;
    o.onFailure = &MqttClient::onFailed;
    o.context = done;
  }
  const int rc = api_.disconnect(handle_, &o);
  if (rc != MQTTASYNC_SUCCESS) return std::unexpected(failure(rc));
  return {};
}

void MqttClient::onConnected(void* ctx, MQTTAsync_successData* r) {
  auto* a = static_cast<AttemptContext*>(ctx);
  a->client->listener_.attemptSucceeded(a->attempt, r != nullptr ? r->alt.connect.MQTTVersion : 0);
}

void MqttClient::onConnectFailed(void* ctx, MQTTAsync_failureData* r) {
  auto* a = static_cast<AttemptContext*>(ctx);
  std::string why;
  if (r != nullptr && r->message != nullptr) {
    why = r->message;
  } else if (r != nullptr) {
    why = pahoError(a->client->api_, r->code);
  }
  a->client->listener_.attemptFailed(a->attempt, r != nullptr ? r->code : 0, why);
}

void MqttClient::onLost(void* ctx, char* cause) {
  auto* c = static_cast<MqttClient*>(ctx);
  std::string why = cause != nullptr ? cause : "";
  if (cause != nullptr) c->api_.free(cause);
  c->listener_.connectionLost(why);
}

int MqttClient::onMessage(void* ctx, char* topic, int topicLen, MQTTAsync_message* m) {
  auto* c = static_cast<MqttClient*>(ctx);
  const std::string_view t = topicLen > 0 ? std::string_view(topic, static_cast<size_t>(topicLen))
                                          : std::string_view(topic);
  const std::string_view payload(static_cast<const char*>(m->payload),
                                 static_cast<size_t>(m->payloadlen));
  c->listener_.messageArrived(t, payload, m->retained != 0);
  c->api_.freeMessage(&m);
  c->api_.free(topic);
  return 1;
}

void MqttClient::onDone(void* ctx, MQTTAsync_successData* r) {
  static_cast<Completion*>(ctx)->completed(r != nullptr ? r->token : 0, true, 0, {});
}

void MqttClient::onFailed(void* ctx, MQTTAsync_failureData* r) {
  std::string why;
  int code = 0;
  int token = 0;
  if (r != nullptr) {
    code = r->code;
    token = r->token;
    why = r->message != nullptr ? r->message : "error " + std::to_string(code);
  }
  static_cast<Completion*>(ctx)->completed(token, false, code, why);
}

}  // namespace kavro::publish
