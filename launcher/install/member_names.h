// Rules for the stored names of update-package members: the safety test that decides whether a
// name stays inside the unpacking directory, and the cleaned relative name a member is written
// at. Pure text rules, free of any archive library, in a POSIX and a Windows flavour so either
// can be exercised on any system.
#pragma once

#include <string>
#include <string_view>

namespace brellium {

// POSIX: only "/" separates components, names are compared exactly.
// Windows: "/" and "\" both separate, "X:" drive prefixes and "\\server\share" prefixes are
// recognised, names are compared without regard to ASCII letter case.
enum class NameStyle { posix, windows };

constexpr NameStyle native_name_style() {
#ifdef _WIN32
  return NameStyle::windows;
#else
  return NameStyle::posix;
#endif
}

// True when `name`, joined to the absolute directory `root` (an absolute stored name replaces the
// directory entirely) and normalised, is `root` itself or lies below it. `root` is an absolute,
// already resolved path written in the syntax of `style`. Purely lexical: links are the caller's
// business. In the Windows flavour a component made only of dots and spaces, other than "." and
// "..", is refused outright (Windows would strip or reinterpret it).
bool member_name_stays_inside(std::string_view root, std::string_view name, NameStyle style);

// The relative path, components joined by "/", at which a member named `name` is written: any
// drive, leading separators and empty, "." and ".." components left out; in the Windows flavour
// each of : < > | " ? * is replaced by "_". Empty when nothing remains (the member names the
// unpacking directory itself).
std::string clean_member_name(std::string_view name, NameStyle style);

// Whether a member name names a directory: a final "/" (in the Windows flavour also "\").
bool names_directory(std::string_view name, NameStyle style);

}  // namespace brellium
