// Writing a file from its start: created or truncated, written in blocks, closed, every failure
// an I/O failure naming the file. The launcher's one file writer (downloads, part files, joined
// packages, the diagnostics record).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace brellium {

class FileWriter {
 public:
  // Creates or truncates `path`. IoError "cannot create <path>: <reason>".
  explicit FileWriter(const std::filesystem::path& path);

  // IoError "cannot write <path>: <reason>".
  void write(const char* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // Flushes and closes the file. IoError "cannot write <path>: <reason>".
  void close();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

}  // namespace brellium
