#include "launcher/base/file_writer.h"

namespace brellium {

FileWriter::FileWriter(const std::filesystem::path& path)
    : out_(platform::OutputFile::open(path, /*append=*/false)) {}

void FileWriter::write(const char* data, std::size_t size) { out_.write(data, size); }

void FileWriter::close() { out_.close(); }

}  // namespace brellium
