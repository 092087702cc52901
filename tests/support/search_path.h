// A test's own search path (PATH), put back as it was when the object goes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace brellium::testing {

class SearchPath {
 public:
  SearchPath() {
    if (const char* path = ::getenv("PATH")) saved_ = path;
  }
  explicit SearchPath(const std::string& path) : SearchPath() { set(path); }
  ~SearchPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  SearchPath(const SearchPath&) = delete;
  SearchPath& operator=(const SearchPath&) = delete;

  void set(const std::string& path) const { ::setenv("PATH", path.c_str(), 1); }
  // The search path before this object ("" when there was none).
  std::string saved() const { return saved_.value_or(""); }

 private:
  std::optional<std::string> saved_;
};

}  // namespace brellium::testing
