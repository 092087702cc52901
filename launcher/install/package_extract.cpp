#include "launcher/install/package_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/archive_text.h"
#include "launcher/install/member_names.h"
#include "launcher/install/zip_directory.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

std::string archive_message(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("the ZIP library gives no reason");
}

// The package file opened for reading at any offset (the central directory reader's ReadAt).
class ArchiveFile {
 public:
  explicit ArchiveFile(const fs::path& path) : path_(path) {
    file_ = platform::open_for_reading(path);
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (ec) {
      std::fclose(file_);
      throw IoError("cannot open update package " + path_to_utf8(path) + ": " + ec.message());
    }
  }
  ~ArchiveFile() { std::fclose(file_); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  std::uint64_t size() const { return size_; }
  std::string read_at(std::uint64_t offset, std::size_t size) {
    std::string bytes;
    if (offset >= size_) return bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset)));
    errno = 0;
    bool positioned = platform::seek_to(file_, offset);
    std::size_t got = positioned ? std::fread(bytes.data(), 1, bytes.size(), file_) : 0;
    if (!positioned || std::ferror(file_)) {
      throw IoError("cannot read update package " + path_to_utf8(path_) + ": " +
                    std::generic_category().message(errno ? errno : EIO));
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// libarchive's ZIP reader that works from the central directory (the "seekable" one, reading the
// file at the offsets the directory gives), with every entry taken as a plain entry (no Mac
// resource-fork merging). It yields the entries in the order of their local headers; unflagged
// names are converted as code page 437 only so that the conversion never fails: the names used
// are those of the central directory reader.
class ZipReader {
 public:
  explicit ZipReader(const fs::path& zip_path) : archive_(archive_read_new()) {
    if (!archive_) throw IoError("cannot allocate an archive reader");
    archive_read_support_format_zip_seekable(archive_);
    if (archive_read_set_format_option(archive_, "zip", "hdrcharset", "CP437") != ARCHIVE_OK ||
        archive_read_set_format_option(archive_, "zip", "mac-ext", nullptr) != ARCHIVE_OK) {
      std::string message = archive_message(archive_);
      archive_read_free(archive_);
      throw IoError("cannot set up the ZIP reader: " + message);
    }
    int r = open_archive_file(archive_, zip_path, 256 * 1024);
    if (r != ARCHIVE_OK) {
      std::string message = archive_message(archive_);
      archive_read_free(archive_);
      throw BadArchiveError("update package is not a readable ZIP archive: " + message);
    }
  }
  ~ZipReader() { archive_read_free(archive_); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The next entry, or nullptr at the end. Any warning counts as a failure.
  struct archive_entry* next(const std::string& expected_name) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r != ARCHIVE_OK) {
      throw BadArchiveError("update package member " + expected_name + " cannot be read: " + archive_message(archive_));
    }
    return entry;
  }

  struct archive* get() {
    return archive_;
  }

 private:
  struct archive* archive_;
};

bool lies_within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// The join of `relative` to `root`, resolved with links followed, stays within `root`.
bool resolves_within(const fs::path& root, const fs::path& joined) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return false;
  return lies_within(root, resolved);
}

bool directory_is_empty(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it == fs::directory_iterator();
}

void make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw io_failure("create directory", dir, ec);
}

void write_member_data(ZipReader& reader, struct archive_entry* entry, const ZipMember& member,
                       const fs::path& destination, const std::function<void()>& keep_alive) {
  const std::string& name = member.name;
  // A member is never written through a link found at its place.
  platform::OutputFile out = platform::OutputFile::overwrite(destination);
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link is written as a regular file holding its link text.
    if (std::optional<std::string> text = entry_symlink_utf8(entry)) {
      out.write(text->data(), text->size());
    }
  }
  std::int64_t written = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(reader.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive reports a CRC mismatch only as a warning: every result but OK is a failure.
    if (r != ARCHIVE_OK) {
      throw BadArchiveError("update package member " + name + " cannot be unpacked: " + archive_message(reader.get()));
    }
    if (offset != written) {
      throw BadArchiveError("update package member " + name + " cannot be unpacked: data out of order");
    }
    // The space check before unpacking went by the declared sizes: no member writes more.
    if (static_cast<std::uint64_t>(written) + size > member.uncompressed_size) {
      throw BadArchiveError("update package member " + name + " holds more than its declared " +
                            std::to_string(member.uncompressed_size) + " bytes");
    }
    out.write(static_cast<const char*>(block), size);
    written += static_cast<std::int64_t>(size);
    if (keep_alive) keep_alive();
  }
  if (archive_entry_mtime_is_set(entry)) {
    out.set_modification_time(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
  }
  out.close();
}

}  // namespace

void safe_extract(const fs::path& zip_path, const fs::path& target_dir, const std::function<void()>& keep_alive) {
  make_directories(target_dir);
  std::error_code ec;
  const fs::path root = fs::canonical(target_dir, ec);
  if (ec) throw io_failure("resolve", target_dir, ec);
  const std::string root_text = path_to_utf8(root);
  // Links inside the target could only come from an earlier run; when it starts out empty the
  // text rules alone decide, otherwise every name is also resolved on disk.
  const bool resolve_on_disk = !directory_is_empty(root);

  auto status = fs::status(zip_path, ec);
  if (ec || !fs::is_regular_file(status)) {
    throw io_failure("open update package", zip_path, ec ? ec.message() : std::string("not a file"));
  }

  Utf8CharacterType utf8_names;
  const NameStyle style = native_name_style();

  // The members as the central directory lists them; a file without a valid end-of-central-
  // directory record is no readable archive, whatever local headers it holds.
  std::vector<ZipMember> members;
  {
    ArchiveFile file(zip_path);
    const ReadAt read_at = [&file](std::uint64_t offset, std::size_t size) { return file.read_at(offset, size); };
    members = read_zip_directory(file.size(), read_at);

    for (const ZipMember& member : members) {
      bool safe = member_name_stays_inside(root_text, member.name, style);
      if (safe && resolve_on_disk) {
        safe = resolves_within(root, root / path_from_utf8(member.name)) &&
               resolves_within(root, root / path_from_utf8(clean_member_name(member.name, style)));
      }
      if (!safe) throw LauncherError("update package contains unsafe paths");
    }
    // Only the four methods of the package format unpack; anything else fails before a byte is
    // written, even where the ZIP library could read it.
    for (const ZipMember& member : members) {
      if (member.is_encrypted()) throw BadArchiveError("update package member " + member.name + " is encrypted");
      if (!is_supported_zip_method(member.method)) {
        throw BadArchiveError("update package member " + member.name + " uses an unsupported compression method (" +
                              zip_method_name(member.method) + ")");
      }
      check_local_header(member, read_at);
    }
  }

  // The ZIP library yields the members in the order of their local headers.
  std::vector<const ZipMember*> in_file_order;
  for (const ZipMember& member : members) in_file_order.push_back(&member);
  std::stable_sort(in_file_order.begin(), in_file_order.end(), [](const ZipMember* a, const ZipMember* b) {
    return a->local_header_offset < b->local_header_offset;
  });

  ZipReader reader(zip_path);
  fs::path made_dir;  // the last parent directory known to exist
  for (const ZipMember* member : in_file_order) {
    const std::string& name = member->name;
    if (keep_alive) keep_alive();
    struct archive_entry* entry = reader.next(name);
    if (!entry)
      throw BadArchiveError("update package member " + name + " cannot be read: the ZIP library does not list it");
    std::string cleaned = clean_member_name(name, style);
    if (cleaned.empty()) continue;
    fs::path destination = root / path_from_utf8(cleaned);
    if (names_directory(name, style)) {
      make_directories(destination);
      continue;
    }
    fs::path parent = destination.parent_path();
    if (parent != made_dir) {
      make_directories(parent);
      made_dir = parent;
    }
    write_member_data(reader, entry, *member, destination, keep_alive);
  }
}

std::vector<ZipMember> read_package_directory(const fs::path& zip_path) {
  ArchiveFile file(zip_path);
  return read_zip_directory(file.size(),
                            [&file](std::uint64_t offset, std::size_t size) { return file.read_at(offset, size); });
}

}  // namespace brellium
