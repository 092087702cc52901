#pragma once

#include <filesystem>
#include <string>

namespace brellium::testing {

// A fresh directory below the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file ("" when missing).
std::string slurp(const std::filesystem::path& path);

}  // namespace brellium::testing
