// Forwarding definitions of the libcurl and libarchive functions the agent
// calls. The executable does not link either library; each call goes to the
// library a lease has loaded. The variadic curl_easy_setopt/getinfo pass
// their single argument on as one 64-bit value, which is how the x86-64 and
// AArch64 calling conventions pass longs, pointers and curl_off_t alike.
#define CURL_DISABLE_TYPECHECK
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "platform/lazy_libs.h"

namespace kavro::platform {

namespace {

struct Lib {
  explicit Lib(const char* name) : soname(name) {}
  const char* soname;
  std::mutex mu;
  void* handle = nullptr;
  int leases = 0;
};

Lib& curlLib() {
  static Lib l{"libcurl.so.4"};
  return l;
}
Lib& archiveLib() {
  static Lib l{"libarchive.so.13"};
  return l;
}

bool acquire(Lib& lib) {
  std::lock_guard lk(lib.mu);
  if (lib.handle == nullptr) {
    lib.handle = ::dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) return false;
  }
  ++lib.leases;
  return true;
}

void release(Lib& lib, void (*beforeUnload)(void*)) {
  std::lock_guard lk(lib.mu);
  if (--lib.leases > 0 || lib.handle == nullptr) return;
  if (beforeUnload != nullptr) beforeUnload(lib.handle);
  ::dlclose(lib.handle);
  lib.handle = nullptr;
}

// The function from the leased library, else from a library the process
// linked itself (RTLD_NEXT skips these forwarders), else nullptr.
template <class Fn>
Fn resolve(Lib& lib, const char* name) {
  void* h;
  {
    std::lock_guard lk(lib.mu);
    h = lib.handle;
  }
  void* f = h != nullptr ? ::dlsym(h, name) : ::dlsym(RTLD_NEXT, name);
  return reinterpret_cast<Fn>(f);
}

void curlGlobalCleanup(void* handle) {
  if (auto f = reinterpret_cast<void (*)()>(::dlsym(handle, "curl_global_cleanup"))) f();
}

}  // namespace

CurlLease::CurlLease() : loaded_(acquire(curlLib())) {}
CurlLease::~CurlLease() {
  if (loaded_) release(curlLib(), curlGlobalCleanup);
}
ArchiveLease::ArchiveLease() : loaded_(acquire(archiveLib())) {}
ArchiveLease::~ArchiveLease() {
  if (loaded_) release(archiveLib(), nullptr);
}

bool curlLoaded() {
  std::lock_guard lk(curlLib().mu);
  return curlLib().handle != nullptr;
}

}  // namespace kavro::platform

using kavro::platform::archiveLib;
using kavro::platform::curlLib;
using kavro::platform::resolve;

#define KAVRO_CURL(ret, name, params, args, failValue) \
  ret name params {                                    \
    auto f = resolve<ret(*) params>(curlLib(), #name); \
    return f != nullptr ? f args : failValue;          \
  }
#define KAVRO_CURL_VOID(name, params, args)                         \
  void name params {                                                \
    if (auto f = resolve<void(*) params>(curlLib(), #name)) f args; \
  }
#define KAVRO_ARCHIVE(ret, name, params, args, failValue) \
  ret name params {                                       \
    auto f = resolve<ret(*) params>(archiveLib(), #name); \
    return f != nullptr ? f args : failValue;             \
  }

// libcurl 8 declares curl_url_get's handle const, 7.88 does not; a
// definition must repeat the declaration exactly, so it takes the type from
// the header in use.
template <class Fn>
struct FirstParam;
template <class R, class P, class... Rest>
struct FirstParam<R(P, Rest...)> {
  using type = P;
};
using CurlUrlGetHandle = FirstParam<decltype(::curl_url_get)>::type;

extern "C" {

KAVRO_CURL(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KAVRO_CURL(CURL*, curl_easy_init, (void), (), nullptr)
KAVRO_CURL(CURLcode, curl_easy_perform, (CURL * c), (c), CURLE_FAILED_INIT)
KAVRO_CURL_VOID(curl_easy_cleanup, (CURL * c), (c))
KAVRO_CURL(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl could not be loaded")
KAVRO_CURL_VOID(curl_free, (void* p), (p))
KAVRO_CURL(CURLU*, curl_url, (void), (), nullptr)
KAVRO_CURL_VOID(curl_url_cleanup, (CURLU * u), (u))
KAVRO_CURL(CURLUcode, curl_url_set,
           (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
           (u, what, part, flags), CURLUE_OUT_OF_MEMORY)
KAVRO_CURL(CURLUcode, curl_url_get,
           (CurlUrlGetHandle u, CURLUPart what, char** part, unsigned int flags),
           (u, what, part, flags), CURLUE_OUT_OF_MEMORY)

CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  auto f = resolve<CURLcode (*)(CURL*, CURLoption, ...)>(curlLib(), "curl_easy_setopt");
  return f != nullptr ? f(c, option, arg) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  auto f = resolve<CURLcode (*)(CURL*, CURLINFO, ...)>(curlLib(), "curl_easy_getinfo");
  return f != nullptr ? f(c, info, arg) : CURLE_FAILED_INIT;
}

KAVRO_ARCHIVE(struct archive*, archive_read_new, (void), (), nullptr)
KAVRO_ARCHIVE(int, archive_read_support_format_zip, (struct archive * a), (a), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_open_memory, (struct archive * a, const void* buf, size_t size),
              (a, buf, size), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e),
              ARCHIVE_FATAL)
KAVRO_ARCHIVE(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size),
              (a, buf, size), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_data_block,
              (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
              (a, buf, size, offset), ARCHIVE_FATAL)
KAVRO_ARCHIVE(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
KAVRO_ARCHIVE(const char*, archive_error_string, (struct archive * a), (a),
              "libarchive could not be loaded")
KAVRO_ARCHIVE(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
KAVRO_ARCHIVE(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e), nullptr)
KAVRO_ARCHIVE(const char*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
KAVRO_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
KAVRO_ARCHIVE(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
KAVRO_ARCHIVE(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)

}  // extern "C"
