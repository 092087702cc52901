/*
 * Reads the link target as wide characters and converts it to UTF-8, with null becoming an empty
 * optional.
 */
#include <archive_entry.h>

#include "launcher/base/text_encoding_win.h"
#include "launcher/install/archive_entry_text.h"

namespace brellium {

std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry) {
  const wchar_t* text = archive_entry_symlink_w(entry);
  if (text == nullptr) return std::nullopt;
  return platform::wide_to_utf8(text);
}

}  // namespace brellium
