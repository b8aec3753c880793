// The Paho C client's asynchronous API as a table of functions, from the
// build that the broker addresses need: the plain build for plain brokers,
// the TLS build when any address is a TLS one.
//
// On Linux the agent links neither build: the TLS one maps OpenSSL (about
// 2 MB resident) into every process, including the many whose brokers are
// plain. The build is loaded when the first client needs it and stays loaded
// for the life of the process (its threads and globals outlive any client).
// The Windows program links the TLS build statically, and both tables are
// the same functions there.
//
// Thread-safe. The library's process-wide set-up (no trace, OpenSSL left
// to initialise itself on first use) runs once per build, before that
// build's first client exists.
#pragma once

#include <MQTTAsync.h>

#include <string>

#include "core/error.h"

namespace kavro::publish {

struct PahoApi {
  decltype(&MQTTAsync_createWithOptions) createWithOptions = nullptr;
  decltype(&MQTTAsync_setCallbacks) setCallbacks = nullptr;
  decltype(&MQTTAsync_connect) connect = nullptr;
  decltype(&MQTTAsync_disconnect) disconnect = nullptr;
  decltype(&MQTTAsync_sendMessage) sendMessage = nullptr;
  decltype(&MQTTAsync_subscribe) subscribe = nullptr;
  decltype(&MQTTAsync_unsubscribe) unsubscribe = nullptr;
  decltype(&MQTTAsync_freeMessage) freeMessage = nullptr;
  decltype(&MQTTAsync_free) free = nullptr;
  decltype(&MQTTAsync_destroy) destroy = nullptr;
  decltype(&MQTTAsync_strerror) strerror = nullptr;
  decltype(&MQTTAsync_setTraceCallback) setTraceCallback = nullptr;
  decltype(&MQTTAsync_setTraceLevel) setTraceLevel = nullptr;
  decltype(&MQTTAsync_global_init) globalInit = nullptr;
  bool tls = false;
};

// The build for `tls`, loaded and set up on first use. Fails only when the
// library cannot be loaded (not installed) or lacks a function.
Result<const PahoApi*> pahoApi(bool tls);

// Whether a build of the library is mapped into the process (for tests).
bool pahoLoaded(bool tls);

// The library's own words for a return code.
std::string pahoError(const PahoApi& api, int code);

}  // namespace kavro::publish
