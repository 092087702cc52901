// The launcher's calls into libcurl, bound at the first HTTP request (see lazy_library.h).
#include <limits.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>

#include "launcher/base/errors.h"
#include "launcher/lazy_link/lazy_library.h"

#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#ifndef BRELLIUM_CURL_SONAME
// The number is libcurl's ABI version, not its release. A library that is present but too old for
// one of the functions below fails only when that function is first called.
#define BRELLIUM_CURL_SONAME "libcurl.so.4"
#endif

namespace {
// Uses NetworkError, unlike the archive and digest libraries, so a missing libcurl reaches callers
// in the same way as a failed request.
brellium::LazyLibrary<brellium::NetworkError> curl_library(BRELLIUM_CURL_SONAME, "the HTTP library");
}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_global_init);
  return real(flags);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_version_info);
  return real(stamp);
}

CURL* curl_easy_init(void) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_easy_init);
  return real();
}

// The one variadic function: the option's number range tells the type of its one value, as in
// libcurl itself.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Looked up before va_start, so an exception from a missing library cannot leave the argument
  // list open without its va_end.
  BRELLIUM_LAZY_FORWARD(curl_library, curl_easy_setopt);
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  // The ranges start at 0, 10000, 20000, 30000 and 40000. CURLOPT_URL is 10002 and takes the
  // object pointer branch; CURLOPT_WRITEFUNCTION is 20011 and takes the function pointer branch.
  // The tests must stay in ascending order, because each checks only its upper bound.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // Callers must really pass a long, as in 1L: reading a plain int as long is undefined where
    // the two differ in size.
    result = real(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = real(handle, option, va_arg(arguments, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits wide even where long has 32, so it needs its own branch.
    result = real(handle, option, va_arg(arguments, curl_off_t));
  } else {
    // A blob option takes a pointer to a struct curl_blob, which is passed on like any object
    // pointer.
    result = real(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_easy_pause);
  return real(handle, bitmask);
}

const char* curl_easy_strerror(CURLcode code) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_easy_strerror);
  return real(code);
}

void curl_easy_cleanup(CURL* handle) {
  // Keeps destructors and error paths from opening the library, or throwing, when the first load
  // has already failed.
  if (!curl_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_easy_cleanup);
  real(handle);
}

CURLM* curl_multi_init(void) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_init);
  return real();
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_add_handle);
  return real(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  // Success is the right answer here: with no library loaded, no handle can have been added to a
  // multi handle.
  if (!curl_library.loaded()) return CURLM_OK;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_remove_handle);
  return real(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_perform);
  return real(multi, running_handles);
}

// Returns early when a socket becomes active, so timeout_ms is the longest wait and not a fixed
// one.
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_info_read);
  return real(multi, msgs_in_queue);
}

const char* curl_multi_strerror(CURLMcode code) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_strerror);
  return real(code);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  if (!curl_library.loaded()) return CURLM_OK;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_multi_cleanup);
  return real(multi);
}

// Copies the text and returns the head of the list, which the caller must keep for the next append
// and for curl_slist_free_all.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  if (!curl_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_slist_free_all);
  real(list);
}

CURLU* curl_url(void) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_url);
  return real();
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_url_set);
  return real(url, part, content, flags);
}

// The string stored in content is allocated by libcurl and has to go back through curl_free, not
// the program's own free or delete.
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_url_get);
  return real(url, part, content, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  BRELLIUM_LAZY_FORWARD(curl_library, curl_url_strerror);
  return real(code);
}

void curl_url_cleanup(CURLU* url) {
  if (!curl_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_url_cleanup);
  real(url);
}

void curl_free(void* pointer) {
  // Strings reach this function only from calls that have loaded the library, so an unloaded
  // library means there is nothing to release.
  if (!curl_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(curl_library, curl_free);
  real(pointer);
}

}  // extern "C"
