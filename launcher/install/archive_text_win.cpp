/*
 * Opens archives by their wide path and converts wide link targets to UTF-8, while
 * Utf8CharacterType does nothing here.
 */
#include <archive.h>
#include <archive_entry.h>

#include "launcher/base/text_encoding_win.h"
#include "launcher/install/archive_text.h"

namespace brellium {

int open_archive_file(struct archive* reader, const std::filesystem::path& path, std::size_t block_size) {
  return archive_read_open_filename_w(reader, path.c_str(), block_size);
}

// Empty, but it must be a complete type before the destructor below, where unique_ptr deletes it.
struct Utf8CharacterType::Saved {};

Utf8CharacterType::Utf8CharacterType() = default;

Utf8CharacterType::~Utf8CharacterType() = default;

std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry) {
  const wchar_t* text = archive_entry_symlink_w(entry);
  if (text == nullptr) return std::nullopt;
  return platform::wide_to_utf8(text);
}

}  // namespace brellium
