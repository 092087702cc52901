// Writing a file from its start: created or truncated, written in blocks, closed, every failure
// an I/O failure naming the file. The launcher's one file writer (downloads, part files, joined
// packages, the diagnostics record), and its one atomic write.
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

  // Writes the data to the disk and waits for it (platform::OutputFile::flush). IoError
  // "cannot flush <path>: <reason>".
  void flush() { out_.flush(); }

  // Closes the file. IoError "cannot write <path>: <reason>".
  void close();

 private:
  platform::OutputFile out_;
};

// Writes `bytes` to `path` (its directory created when missing) under the name "<path>.tmp" beside
// it, then renames that over `path`: a reader finds the old content or the new one whole, never a
// part. Whatever is at the temporary name and is not a regular file goes first
// (clear_temporary_name). With `owner_only` the file is closed to everyone but its owner before anything is written
// into it (POSIX mode 0600). IoError.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool owner_only = false);

}  // namespace brellium
