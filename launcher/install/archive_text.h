// libarchive's texts on each system: the package's file name, the character type its name
// conversions use, and the link target stored with a member. libarchive's own UTF-8 getters
// convert through the ANSI code page on Windows, where they lose every character outside it (a
// Chinese text reads as NULL or "????"); the Windows side reads the wide-character texts instead.
// Member names never come from libarchive: the launcher's central-directory reader decodes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct archive;
struct archive_entry;

namespace brellium {

// archive_read_open_filename for `path` (Windows: by its wide-character name): libarchive's result.
int open_archive_file(struct archive* reader, const std::filesystem::path& path, std::size_t block_size);

// libarchive converts member names through the current thread's character type; the conversion
// needs a UTF-8 one. Switches this thread to it for the lifetime of the object only (nothing to do
// on Windows, where the wide-character texts are read).
class Utf8CharacterType {
 public:
  Utf8CharacterType();
  ~Utf8CharacterType();
  Utf8CharacterType(const Utf8CharacterType&) = delete;
  Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The link target of a link member as UTF-8, or nothing when there is none or it cannot be read.
std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry);

}  // namespace brellium
