#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/install/install_package.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The kind matters as well as the name: a directory called "x.pyc" is kept, and so is a plain file
// called "__pycache__". A directory left out is not descended into.
bool left_out(const fs::path& path, bool is_directory) {
  const std::string name = path_to_utf8(path.filename());
  if (is_directory) return name == "__pycache__" || name == ".launcher";
  return path.extension() == ".pyc";
}

bool is_managed_item(const fs::path& name) {
  const std::string text = path_to_utf8(name);
  return std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), text) != MANAGED_ITEMS.end();
}

// Every file and directory below `dir`, names sorted, as archive names ("a/b/c"). At the top, the
// entries that are not managed items (the runtime of a whole-client tree) come before the managed
// ones: a release that changes only the application then moves no runtime member, so the runtime's
// central directory entries, which hold each member's offset, stay byte for byte the same and a
// differential update fetches only the application's part of the directory.
void collect(const fs::path& dir, const std::string& prefix, std::vector<std::pair<std::string, fs::path>>& out) {
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry);
  const bool top = prefix.empty();
  std::sort(entries.begin(), entries.end(), [top](const auto& a, const auto& b) {
    const fs::path x = a.path().filename(), y = b.path().filename();
    if (top && is_managed_item(x) != is_managed_item(y)) return is_managed_item(y);
    return x < y;
  });
  for (const auto& entry : entries) {
    const bool is_directory = entry.is_directory();
    if (left_out(entry.path(), is_directory)) continue;
    const std::string name = prefix + path_to_utf8(entry.path().filename());
    out.emplace_back(is_directory ? name + "/" : name, entry.path());
    if (is_directory) collect(entry.path(), name + "/", out);
  }
}

// Every member carries this one time (2020-01-01 00:00:00 UTC), not its file's own: a file that
// is unchanged between two releases must give byte-identical member records however the tree was
// copied or checked out, so that a client's differential update finds its chunks in the old package.
constexpr time_t MEMBER_TIME = 1577836800;

}  // namespace

void write_package_zip(const fs::path& client_dir, const fs::path& zip_path) {
  std::vector<std::pair<std::string, fs::path>> members;
  collect(client_dir, "", members);

  std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
  auto check = [&](int rc, const std::string& what) {
    // libarchive's codes grow more negative with severity, so ARCHIVE_WARN itself passes and only
    // worse results throw.
    if (rc < ARCHIVE_WARN) {
      const char* reason = archive_error_string(writer.get());
      throw PublishError("cannot write the package (" + what + "): " + (reason ? reason : "unknown error"));
    }
  };
  check(archive_write_set_format_zip(writer.get()), "format");
  // Names are given as UTF-8 and flagged so (general-purpose bit 11); members are deflated.
  check(archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8,zip:compression=deflate"), "options");
  check(archive_write_open_filename(writer.get(), path_to_utf8(zip_path).c_str()), "open");
  std::vector<char> block(1 << 16);
  for (const auto& [name, path] : members) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_mtime(entry.get(), MEMBER_TIME, 0);
    const bool is_directory = name.back() == '/';
    if (is_directory) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), 0);
      check(archive_write_header(writer.get(), entry.get()), name);
      continue;
    }
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size has to be set before the header is written, ahead of the data.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(path)));
    check(archive_write_header(writer.get(), entry.get()), name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PublishError("cannot read " + path_to_utf8(path));
    // The last, short read ends the loop but still delivers its bytes through gcount: 100000 bytes
    // arrive as 65536 and then 34464.
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      const std::streamsize n = in.gcount();
      if (n > 0 && archive_write_data(writer.get(), block.data(), static_cast<size_t>(n)) < 0) {
        // archive_write_data returns a byte count or a negative code; passing ARCHIVE_FATAL makes
        // check throw for any negative one.
        check(ARCHIVE_FATAL, name);
      }
    }
    // Reaching the end sets failbit too, so only bad() tells a real read error apart.
    if (in.bad()) throw PublishError("cannot read " + path_to_utf8(path));
    check(archive_write_finish_entry(writer.get()), name);
  }
  // Closing writes the ZIP's central directory. It is checked here because the deleter discards
  // its result, and the caller hashes the file right after.
  check(archive_write_close(writer.get()), "close");
}

}  // namespace brellium::publisher
