// The texts stored with a ZIP member (its name and a link's target) as UTF-8. libarchive's own
// UTF-8 getters convert through the ANSI code page on Windows, where they lose every character
// outside it (a Chinese name reads as NULL or "????"); the Windows side reads the wide-character
// texts instead.
#pragma once

#include <optional>
#include <string>

struct archive_entry;

namespace brellium {

// The member's stored name as UTF-8, or nothing when libarchive cannot convert it.
std::optional<std::string> entry_pathname_utf8(struct archive_entry* entry);

// The link target of a link member as UTF-8, or nothing when there is none or it cannot be read.
std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry);

}  // namespace brellium
