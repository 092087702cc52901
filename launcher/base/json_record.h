// Records: JSON objects read member by member with explicit defaults.
//
// A member counts as absent or empty when it is missing or holds null, false, the number 0, an
// empty string, an empty array or an empty object; it then takes the default given where it is
// read. Otherwise its text is the string itself, or for other kinds:
//   integer  -> its decimal digits ("42", "-7"), also beyond 64 bits: such an integer is kept
//               in the record as the string of its digits, never turned into floating point
//   true     -> "true"
//   fraction -> the shortest text that reads back as the same number ("1.5", "1e+100")
//   array, object -> compact JSON text ("[1,2]", {"a":1})
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brellium {

using Record = nlohmann::ordered_json;

// True when `value` is null, false, 0, "", [] or {}.
bool is_empty_value(const Record& value);

// True when `record` is not an object, lacks `name`, or the member is an empty value.
bool member_absent_or_empty(const Record& record, std::string_view name);

// Text of a non-empty value as described above.
std::string value_text(const Record& value);

// Text of member `name`, or `fallback` when absent or empty.
std::string member_text(const Record& record, std::string_view name, std::string_view fallback = "");

// Member `name` when it is an object, else an empty object.
Record member_object(const Record& record, std::string_view name);

// Parses UTF-8 JSON text. Invalid UTF-8 or invalid JSON throws JsonError. A leading byte-order
// mark is skipped when `allow_bom` is true and is a JsonError otherwise. An integer too large for
// 64 bits is stored as the string of its digits as written (see value_text). A member whose name
// appears more than once in its object holds the last value (as Python's json module reads it);
// `repeated_members` (when given) receives the path of each repetition, names joined by "." and
// array elements as "[index]": {"update": {"public_key": "RW…", "public_key": ""}} gives
// "update.public_key".
Record parse_json_text(std::string_view bytes, bool allow_bom, std::vector<std::string>* repeated_members = nullptr);

// The largest JSON file the launcher reads (the local and the package version.json). A real one
// is a few KiB; the limit is on bytes, and a megabyte of nested empty arrays already takes tens of
// MiB to hold once parsed.
inline constexpr std::uintmax_t JSON_FILE_LIMIT = 1024 * 1024;

// Reads a whole file (IoError when it cannot be read) and parses it with parse_json_text,
// an optional byte-order mark skipped. A file over JSON_FILE_LIMIT bytes is a LauncherError
// "<file name> is larger than 1 MiB", before it is parsed (at most one byte past the limit is
// read, also from a file whose size the system does not know in advance).
Record read_json_file(const std::filesystem::path& path, std::vector<std::string>* repeated_members = nullptr);

// Reads a whole file as bytes, or at most `limit` bytes of it. Throws IoError with the system's
// reason when the file cannot be opened or read; a FIFO, device or directory is refused at once,
// never waited on ("cannot open <path>: not a regular file").
std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t limit = static_cast<std::uintmax_t>(-1));

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, by the same rule the JSON writer
// applies to the diagnostics record; valid text comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace brellium
