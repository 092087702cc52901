// Binding the launcher's calls into a shared library at their first use instead of at program
// start. The launcher defines the library functions it calls itself (in curl_posix.cpp,
// archive_posix.cpp, crypto_posix.cpp, with hidden visibility so nothing else in the process
// binds to them); each one opens the library by its soname at the first call and forwards to
// the library's own function. A start that needs no HTTP transfer, ZIP archive or digest loads
// none of these libraries and their dependency chains.
//
// A library that cannot be loaded, or lacks a function, makes the call throw the failure kind of
// its area (`Error`). Release functions (cleanup, free) do nothing while the library is not
// loaded: nothing they could release exists yet. A new call into one of these libraries needs a
// forwarding definition in its file, or the link fails with an undefined reference.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace brellium {

template <typename Error>
class LazyLibrary {
 public:
  constexpr LazyLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {}

  // The library's handle, opening it at the first call. Throws Error.
  void* handle() {
    if (void* open = handle_.load(std::memory_order_acquire)) return open;
    std::lock_guard<std::mutex> lock(mutex_);
    if (void* open = handle_.load(std::memory_order_relaxed)) return open;
    // Local binding: the library's symbols are not made available to later loaded objects.
    void* open = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (open == nullptr) {
      const char* reason = dlerror();
      throw Error(std::string("cannot load ") + what_ + ": " + (reason != nullptr ? reason : soname_));
    }
    handle_.store(open, std::memory_order_release);
    return open;
  }

  bool loaded() const { return handle_.load(std::memory_order_acquire) != nullptr; }

  // The library's own function `name`. Throws Error.
  template <typename Function>
  Function function(const char* name) {
    void* address = dlsym(handle(), name);
    if (address == nullptr) throw Error(std::string(what_) + " (" + soname_ + ") lacks " + name);
    return reinterpret_cast<Function>(address);
  }

 private:
  const char* soname_;
  const char* what_;
  std::atomic<void*> handle_{nullptr};
  std::mutex mutex_;
};

}  // namespace brellium

// Inside a forwarding definition: `real` is the library's function of the same name, looked up
// once.
#define BRELLIUM_LAZY_FORWARD(library, name) \
  static const auto real = (library).template function<decltype(&::name)>(#name)
