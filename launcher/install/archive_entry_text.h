// The link target stored with a ZIP member as UTF-8. libarchive's own UTF-8 getters convert
// through the ANSI code page on Windows, where they lose every character outside it (a Chinese
// text reads as NULL or "????"); the Windows side reads the wide-character text instead. Member
// names never come from libarchive: the launcher's central-directory reader decodes them.
#pragma once

#include <optional>
#include <string>

struct archive_entry;

namespace brellium {

// The link target of a link member as UTF-8, or nothing when there is none or it cannot be read.
std::optional<std::string> entry_symlink_utf8(struct archive_entry* entry);

}  // namespace brellium
