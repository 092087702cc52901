/*
 * Opens archives by their byte path, reads link targets as UTF-8 and lends the current thread a
 * UTF-8 character type while a Utf8CharacterType object lives.
 */
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include "launcher/install/archive_text.h"

namespace brellium {

int open_archive_file(struct archive* reader, const std::filesystem::path& path, std::size_t block_size) {
  return archive_read_open_filename(reader, path.c_str(), block_size);
}

struct Utf8CharacterType::Saved {
  locale_t utf8;
  locale_t previous;
};

Utf8CharacterType::Utf8CharacterType() {
  // The first locale the system has is used. With none of them, saved_ stays empty and the thread
  // keeps its character type.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) {
      saved_.reset(new Saved{utf8, uselocale(utf8)});
      return;
    }
  }
}

Utf8CharacterType::~Utf8CharacterType() {
  if (!saved_) return;
  // Switched back first, since a locale still in use must not be freed.
  uselocale(saved_->previous);
  freelocale(saved_->utf8);
}

std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry) {
  const char* text = archive_entry_symlink_utf8(entry);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace brellium
