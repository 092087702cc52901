/*
 * Passes block writes to a platform output file, and replaces whole files by filling a temporary
 * sibling, then renaming it over the target.
 */
#include "launcher/base/file_writer.h"

#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"

namespace brellium {

FileWriter::FileWriter(const std::filesystem::path& path) : out_(platform::OutputFile::open(path, /*append=*/false)) {}

void FileWriter::write(const char* data, std::size_t size) { out_.write(data, size); }

void FileWriter::close() { out_.close(); }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw io_failure("create directory", path.parent_path(), ec);
  }
  // Appends to the full name, so "version.json" becomes "version.json.tmp" in the same directory
  // and the rename stays within it.
  fs::path temp = path;
  temp += ".tmp";
  clear_temporary_name(temp);  // never written through a link or into a FIFO planted there
  {
    FileWriter out(temp);
    if (owner_only) {
      fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
      if (ec) throw io_failure("restrict", temp, ec);
    }
    out.write(bytes);
    out.flush();
    // Closed explicitly so that a failure throws before the rename, leaving the old content at
    // `path`.
    out.close();
  }
  platform::durable_rename(temp, path, "rename");
}

}  // namespace brellium
