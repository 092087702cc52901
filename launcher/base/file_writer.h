// Writing a file from its start: created or truncated, written in blocks, closed, every failure
// an I/O failure naming the file. The launcher's one file writer (downloads, part files, joined
// packages, the diagnostics record). It never writes through a link: a link found at the file's
// name is replaced by a regular file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "launcher/base/platform.h"

namespace brellium {

class FileWriter {
 public:
  // Creates or truncates `path`. IoError "cannot create <path>: <reason>".
  explicit FileWriter(const std::filesystem::path& path);

  // IoError "cannot write <path>: <reason>".
  void write(const char* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  // Closes the file. IoError "cannot write <path>: <reason>".
  void close();

 private:
  platform::OutputFile out_;
};

}  // namespace brellium
