#include "launcher/base/file_writer.h"

#include <cerrno>

#include "launcher/base/errors.h"

namespace brellium {

FileWriter::FileWriter(const std::filesystem::path& path) : path_(path) {
  errno = 0;
  out_.open(path_, std::ios::binary | std::ios::trunc);
  if (!out_) throw io_failure("create", path_, last_system_error());
}

void FileWriter::write(const char* data, std::size_t size) {
  errno = 0;
  if (!out_.write(data, static_cast<std::streamsize>(size))) throw io_failure("write", path_, last_system_error());
}

void FileWriter::close() {
  errno = 0;
  out_.close();
  if (out_.fail()) throw io_failure("write", path_, last_system_error());
}

}  // namespace brellium
