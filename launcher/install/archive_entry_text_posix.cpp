/*
 * Copies libarchive's UTF-8 link target into an owned string, with null becoming an empty
 * optional.
 */
#include <archive_entry.h>

#include "launcher/install/archive_entry_text.h"

namespace brellium {

std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry) {
  const char* text = archive_entry_symlink_utf8(entry);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace brellium
