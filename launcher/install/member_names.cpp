/*
 * Decides by text alone whether a stored name lands under a directory, and builds the relative
 * name to write it at. Both jobs start in split_path, whose component views point into the
 * caller's text, so that text must outlive the SplitPath. The safety test resolves ".." step by
 * step while cleaning just drops it, so one name can lead to two different places.
 */
#include "launcher/install/member_names.h"

#include <vector>

namespace brellium {

namespace {

bool is_separator(char c, NameStyle style) { return c == '/' || (style == NameStyle::windows && c == '\\'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b, NameStyle style) {
  if (style == NameStyle::posix) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A path taken apart: its prefix (Windows drive "C:" or share "\\server\share", else empty),
// whether it starts at the root of that prefix, and its components in order (empty ones kept).
struct SplitPath {
  std::string prefix;
  bool rooted = false;
  std::vector<std::string_view> components;
};

std::vector<std::string_view> split_components(std::string_view text, NameStyle style) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final component is pushed too:
  // "a//b" gives "a", "" and "b", and empty text gives one empty component.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i], style)) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

SplitPath split_path(std::string_view text, NameStyle style) {
  SplitPath out;
  if (style == NameStyle::windows) {
    bool is_drive = text.size() >= 2 && text[1] == ':' &&
                    ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if (is_drive) {
      out.prefix = std::string(text.substr(0, 2));
      text.remove_prefix(2);
    } else if (text.size() >= 2 && is_separator(text[0], style) && is_separator(text[1], style)) {
      // "\\server\share\rest": the server and share names form the prefix.
      std::string_view rest = text.substr(2);
      auto parts = split_components(rest, style);
      std::size_t taken = 2;
      out.prefix = "\\\\";
      for (std::size_t i = 0; i < parts.size() && i < 2; ++i) {
        if (i == 1) out.prefix += '\\';
        out.prefix += std::string(parts[i]);
        // For "\\server\share\x" the count goes 2, 9, 15 and leaves "x", which has no leading
        // separator; that is why rooted is set by hand below.
        taken += parts[i].size() + (i + 1 < parts.size() ? 1 : 0);
      }
      text = taken <= text.size() ? text.substr(taken) : std::string_view();
      out.rooted = true;
    }
  }
  if (!text.empty() && is_separator(text[0], style)) out.rooted = true;
  out.components = split_components(text, style);
  return out;
}

bool only_dots_and_spaces(std::string_view part) {
  for (char c : part) {
    if (c != '.' && c != ' ') return false;
  }
  return true;
}

}  // namespace

bool member_name_stays_inside(std::string_view root, std::string_view name, NameStyle style) {
  SplitPath base = split_path(root, style);
  std::vector<std::string_view> root_parts;
  for (auto part : base.components) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!root_parts.empty()) root_parts.pop_back();
      continue;
    }
    root_parts.push_back(part);
  }

  SplitPath member = split_path(name, style);
  if (!member.prefix.empty() && !same_text(member.prefix, base.prefix, style)) return false;

  std::vector<std::string_view> result;
  // A name that is not rooted starts from the root's own parts, and so does "C:x.txt" when the
  // root is on C:.
  if (!member.rooted) result = root_parts;
  for (auto part : member.components) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top ".." removes nothing. Under /srv/state/staging, "a/../../staging/x" drops "a"
      // and "staging", adds "staging" and "x", and passes.
      if (!result.empty()) result.pop_back();
      continue;
    }
    if (style == NameStyle::windows && only_dots_and_spaces(part)) return false;
    result.push_back(part);
  }

  // This must come first, because the loop below indexes result up to the root's length. Comparing
  // whole components keeps "stagingx" from matching "staging".
  if (result.size() < root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (!same_text(result[i], root_parts[i], style)) return false;
  }
  return true;
}

std::string clean_member_name(std::string_view name, NameStyle style) {
  SplitPath split = split_path(name, style);
  std::string out;
  for (auto part : split.components) {
    // A ".." is skipped without removing the component before it: "../x/../y" becomes "x/y", not
    // "y".
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out += '/';
    for (char c : part) {
      if (style == NameStyle::windows &&
          (c == ':' || c == '<' || c == '>' || c == '|' || c == '"' || c == '?' || c == '*')) {
        out += '_';
      } else {
        out += c;
      }
    }
  }
  return out;
}

bool names_directory(std::string_view name, NameStyle style) {
  return !name.empty() && (name.back() == '/' || (style == NameStyle::windows && name.back() == '\\'));
}

}  // namespace brellium
