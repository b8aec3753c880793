#include "publish/paho_api.h"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <dlfcn.h>
#endif

namespace kavro::publish {

namespace {

struct Build {
  std::once_flag once;
  PahoApi api;
  std::string failure;
  bool loaded = false;
};

Build& build(bool tls) {
#ifdef _WIN32
  // One statically linked library: its set-up must run once only.
  tls = true;
#endif
  static Build plain;
  static Build secure;
  return tls ? secure : plain;
}

// Paho's trace goes to stdout when MQTT_C_CLIENT_TRACE is set when the
// library starts; the agent's only output is its own log.
void silenceTrace() {
  if (std::getenv("MQTT_C_CLIENT_TRACE") == nullptr) return;
#ifdef _WIN32
  ::_putenv_s("MQTT_C_CLIENT_TRACE", "");
#else
  ::unsetenv("MQTT_C_CLIENT_TRACE");
#endif
}

#ifdef _WIN32
std::string load(PahoApi& a, bool) {
  a.createWithOptions = &MQTTAsync_createWithOptions;
  a.setCallbacks = &MQTTAsync_setCallbacks;
  a.connect = &MQTTAsync_connect;
  a.disconnect = &MQTTAsync_disconnect;
  a.sendMessage = &MQTTAsync_sendMessage;
  a.subscribe = &MQTTAsync_subscribe;
  a.unsubscribe = &MQTTAsync_unsubscribe;
  a.freeMessage = &MQTTAsync_freeMessage;
  a.free = &MQTTAsync_free;
  a.destroy = &MQTTAsync_destroy;
  a.strerror = &MQTTAsync_strerror;
  a.setTraceCallback = &MQTTAsync_setTraceCallback;
  a.setTraceLevel = &MQTTAsync_setTraceLevel;
  a.globalInit = &MQTTAsync_global_init;
  return {};
}
#else
template <class Fn>
bool bind(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

std::string load(PahoApi& a, bool tls) {
  const char* soname = tls ? "libpaho-mqtt3as.so.1" : "libpaho-mqtt3a.so.1";
  // Never closed: the library's threads and globals live as long as the process.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
  bool ok = bind(lib, a.createWithOptions, "MQTTAsync_createWithOptions") &&
            bind(lib, a.setCallbacks, "MQTTAsync_setCallbacks") &&
            bind(lib, a.connect, "MQTTAsync_connect") &&
            bind(lib, a.disconnect, "MQTTAsync_disconnect") &&
            bind(lib, a.sendMessage, "MQTTAsync_sendMessage") &&
            bind(lib, a.subscribe, "MQTTAsync_subscribe") &&
            bind(lib, a.unsubscribe, "MQTTAsync_unsubscribe") &&
            bind(lib, a.freeMessage, "MQTTAsync_freeMessage") &&
            bind(lib, a.free, "MQTTAsync_free") && bind(lib, a.destroy, "MQTTAsync_destroy") &&
            bind(lib, a.strerror, "MQTTAsync_strerror") &&
            bind(lib, a.setTraceCallback, "MQTTAsync_setTraceCallback") &&
            bind(lib, a.setTraceLevel, "MQTTAsync_setTraceLevel") &&
            bind(lib, a.globalInit, "MQTTAsync_global_init");
  if (!ok) return std::string(soname) + " lacks a function of the asynchronous API";
  return {};
}
#endif

}  // namespace

Result<const PahoApi*> pahoApi(bool tls) {
  Build& b = build(tls);
  std::call_once(b.once, [&] {
    b.failure = load(b.api, tls);
    if (!b.failure.empty()) return;
    b.api.tls = tls;
    silenceTrace();
    b.api.setTraceCallback(nullptr);
    // Builds without the library's high-performance option record every
    // internal call and protocol event in an in-memory trace by default: a
    // lock, a clock read and a formatted line each time, nearly a third of
    // what the library's threads cost per message. Nobody reads that trace
    // here, so only errors are recorded.
    b.api.setTraceLevel(MQTTASYNC_TRACE_ERROR);
    // OpenSSL 3 initialises itself when a TLS connection first needs it.
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    b.api.globalInit(&init);
    b.loaded = true;
  });
  if (!b.failure.empty()) return std::unexpected(Error("mqtt: " + b.failure));
  return &b.api;
}

bool pahoLoaded(bool tls) {
#ifdef _WIN32
  (void)tls;
  return true;
#else
  const char* soname = tls ? "libpaho-mqtt3as.so.1" : "libpaho-mqtt3a.so.1";
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
#endif
}

std::string pahoError(const PahoApi& api, int code) {
  const char* s = api.strerror != nullptr ? api.strerror(code) : nullptr;
  if (s != nullptr) return s;
  return "error " + std::to_string(code);
}

}  // namespace kavro::publish
