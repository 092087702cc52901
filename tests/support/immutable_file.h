// A file made immutable for a test (chattr +i: it cannot be moved, replaced or removed), mutable
// again when the object goes. Only root on a file system with immutable files can do it; made()
// says whether it was done, and a test that needs it skips with kUnavailable.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace brellium::testing {

class ImmutableFile {
 public:
  static constexpr const char* kUnavailable = "needs root and a file system with immutable files (chattr +i)";

  explicit ImmutableFile(std::filesystem::path file) : file_(std::move(file)) {
    made_ = ::geteuid() == 0 && std::system(("chattr +i '" + file_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~ImmutableFile() {
    if (made_) std::system(("chattr -i '" + file_.string() + "'").c_str());
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool made() const { return made_; }

 private:
  std::filesystem::path file_;
  bool made_ = false;
};

}  // namespace brellium::testing
