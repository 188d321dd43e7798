// libcurl is loaded when the first transfer needs it, not when the program
// starts: it and the libraries it brings (TLS, Kerberos, LDAP, HTTP/2, ...)
// take far longer to load than a command that makes no request runs. The
// functions the transport uses are defined here and forward to the library.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "dynload/dynload.h"
#include "nethttp/curl_transport.h"

// libcurl's own prototypes end their fixed arguments with an enum before
// "...", as libcurl does itself; the enums are int-sized and not promoted.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

// Opened once; a library that cannot be opened stays an error.
const tarqo::Result<void*>& Library() {
  static const auto* handle = new tarqo::Result<void*>(dynload::Open("libcurl.so.4", "libcurl"));
  return *handle;
}

template <class F>
F Symbol(const char* name) {
  return reinterpret_cast<F>(dynload::Require(Library(), name, "libcurl"));
}

#define TARQO_CURL_FN(type, name) static const auto fn = Symbol<type>(#name)

}  // namespace

namespace nethttp {

Error LoadCurl() { return Library().ok() ? Error() : Library().error(); }

}  // namespace nethttp

extern "C" {

CURLcode curl_global_init(long flags) {
  TARQO_CURL_FN(CURLcode (*)(long), curl_global_init);
  return fn(flags);
}

CURL* curl_easy_init(void) {
  TARQO_CURL_FN(CURL* (*)(void), curl_easy_init);
  return fn();
}

void curl_easy_cleanup(CURL* curl) {
  TARQO_CURL_FN(void (*)(CURL*), curl_easy_cleanup);
  fn(curl);
}

// The option's number range tells the type of its argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TARQO_CURL_FN(CURLcode (*)(CURL*, CURLoption, ...), curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = fn(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(curl, option, va_arg(ap, void*));  // objects, functions and blobs
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  TARQO_CURL_FN(CURLcode (*)(CURL*), curl_easy_perform);
  return fn(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TARQO_CURL_FN(CURLcode (*)(CURL*, CURLINFO, ...), curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  TARQO_CURL_FN(CURLcode (*)(CURL*, int), curl_easy_pause);
  return fn(handle, bitmask);
}

const char* curl_easy_strerror(CURLcode code) {
  TARQO_CURL_FN(const char* (*)(CURLcode), curl_easy_strerror);
  return fn(code);
}

CURLSH* curl_share_init(void) {
  TARQO_CURL_FN(CURLSH* (*)(void), curl_share_init);
  return fn();
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  TARQO_CURL_FN(CURLSHcode (*)(CURLSH*, CURLSHoption, ...), curl_share_setopt);
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = fn(share, option, va_arg(ap, long));
  } else {
    rc = fn(share, option, va_arg(ap, void*));  // lock functions and user data
  }
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init(void) {
  TARQO_CURL_FN(CURLM* (*)(void), curl_multi_init);
  return fn();
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  TARQO_CURL_FN(CURLMcode (*)(CURLM*, CURL*), curl_multi_add_handle);
  return fn(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  TARQO_CURL_FN(CURLMcode (*)(CURLM*, CURL*), curl_multi_remove_handle);
  return fn(multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TARQO_CURL_FN(CURLMcode (*)(CURLM*, int*), curl_multi_perform);
  return fn(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                          int* ret) {
  TARQO_CURL_FN(CURLMcode (*)(CURLM*, struct curl_waitfd[], unsigned int, int, int*), curl_multi_poll);
  return fn(multi, extra, extraCount, timeoutMs, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  TARQO_CURL_FN(CURLMsg* (*)(CURLM*, int*), curl_multi_info_read);
  return fn(multi, left);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  TARQO_CURL_FN(CURLMcode (*)(CURLM*), curl_multi_cleanup);
  return fn(multi);
}

const char* curl_multi_strerror(CURLMcode code) {
  TARQO_CURL_FN(const char* (*)(CURLMcode), curl_multi_strerror);
  return fn(code);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  TARQO_CURL_FN(struct curl_slist* (*)(struct curl_slist*, const char*), curl_slist_append);
  return fn(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  TARQO_CURL_FN(void (*)(struct curl_slist*), curl_slist_free_all);
  fn(list);
}

time_t curl_getdate(const char* p, const time_t* unused) {
  TARQO_CURL_FN(time_t (*)(const char*, const time_t*), curl_getdate);
  return fn(p, unused);
}

}  // extern "C"
