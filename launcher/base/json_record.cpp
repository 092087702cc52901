#include "launcher/base/json_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

bool is_empty_value(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null: return true;
    case Record::value_t::boolean: return !v.get<bool>();
    case Record::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Record::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Record::value_t::number_float: return v.get<double>() == 0.0;
    case Record::value_t::string: return v.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return v.empty();
    default: return true;
  }
}

bool member_absent_or_empty(const Record& record, std::string_view name) {
  if (!record.is_object()) return true;
  auto it = record.find(std::string(name));
  return it == record.end() || is_empty_value(*it);
}

std::string value_text(const Record& v) {
  switch (v.type()) {
    case Record::value_t::string: return v.get<std::string>();
    case Record::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Record::value_t::null: return "";
    default: return v.dump();
  }
}

std::string member_text(const Record& record, std::string_view name, std::string_view fallback) {
  if (member_absent_or_empty(record, name)) return std::string(fallback);
  return value_text(record.at(std::string(name)));
}

Record member_object(const Record& record, std::string_view name) {
  if (record.is_object()) {
    auto it = record.find(std::string(name));
    if (it != record.end() && it->is_object()) return *it;
  }
  return Record::object();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // The JSON writer's replacement (as for the diagnostics record), then read back as text.
  const std::string quoted =
      Record(std::string(bytes)).dump(-1, ' ', /*ensure_ascii=*/false, Record::error_handler_t::replace);
  return Record::parse(quoted).get<std::string>();
}

namespace {

// Deepest nesting of arrays and objects accepted. Writing a value as text and comparing values
// recurse once per level, so a response of a few megabytes of "[" would otherwise exhaust the
// stack; no record of the launcher comes near this depth.
constexpr int MAX_JSON_DEPTH = 1000;

// Whether the arrays and objects of `text` nest deeper than MAX_JSON_DEPTH (brackets inside
// strings do not count). Only a bound: the parser still checks the syntax.
bool nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool is_integer_lexeme(const std::string& lexeme) {
  std::size_t i = !lexeme.empty() && lexeme[0] == '-' ? 1 : 0;
  if (i == lexeme.size()) return false;
  for (; i < lexeme.size(); ++i) {
    if (lexeme[i] < '0' || lexeme[i] > '9') return false;
  }
  return true;
}

// The parser's usual record builder, except that an integer beyond 64 bits (which the parser
// hands over as floating point) is kept as the text of its digits as written.
// When asked, it also collects the members whose name appears more than once in their object
// (the record keeps the last of them, as Python's json module does).
class RecordBuilder : public nlohmann::detail::json_sax_dom_parser<Record> {
 public:
  RecordBuilder(Record& result, std::vector<std::string>* repeated)
      : json_sax_dom_parser(result), repeated_(repeated) {}
  bool number_float(Record::number_float_t value, const std::string& lexeme) {
    if (is_integer_lexeme(lexeme)) {
      std::string digits = lexeme;
      return string(digits);
    }
    return value_seen() && json_sax_dom_parser::number_float(value, lexeme);
  }
  bool null() { return value_seen() && json_sax_dom_parser::null(); }
  bool boolean(bool value) { return value_seen() && json_sax_dom_parser::boolean(value); }
  bool number_integer(Record::number_integer_t value) {
    return value_seen() && json_sax_dom_parser::number_integer(value);
  }
  bool number_unsigned(Record::number_unsigned_t value) {
    return value_seen() && json_sax_dom_parser::number_unsigned(value);
  }
  bool string(std::string& value) { return value_seen() && json_sax_dom_parser::string(value); }
  bool start_object(std::size_t size) {
    if (repeated_ != nullptr) frames_.push_back({element_path(), true, {}, 0});
    return json_sax_dom_parser::start_object(size);
  }
  bool start_array(std::size_t size) {
    if (repeated_ != nullptr) frames_.push_back({element_path(), false, {}, 0});
    return json_sax_dom_parser::start_array(size);
  }
  bool end_object() { return container_ended() && json_sax_dom_parser::end_object(); }
  bool end_array() { return container_ended() && json_sax_dom_parser::end_array(); }
  bool key(std::string& name) {
    if (repeated_ != nullptr) {
      Frame& frame = frames_.back();
      if (!frame.names.insert(name).second) repeated_->push_back(frame.path + (frame.path.empty() ? "" : ".") + name);
      key_ = name;
    }
    return json_sax_dom_parser::key(name);
  }

 private:
  struct Frame {
    std::string path;  // "update.public_key", array elements as "[3]"
    bool object;
    std::unordered_set<std::string> names;
    std::size_t elements;
  };
  // The path of the value about to be added to the innermost container.
  std::string element_path() {
    if (frames_.empty()) return "";
    Frame& frame = frames_.back();
    if (frame.object) return frame.path + (frame.path.empty() ? "" : ".") + key_;
    return frame.path + "[" + std::to_string(frame.elements++) + "]";
  }
  bool value_seen() {
    if (repeated_ != nullptr && !frames_.empty() && !frames_.back().object) ++frames_.back().elements;
    return true;
  }
  bool container_ended() {
    if (repeated_ != nullptr) frames_.pop_back();
    return true;
  }

  std::vector<std::string>* repeated_;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

Record parse_json_text(std::string_view bytes, bool allow_bom, std::vector<std::string>* repeated_members) {
  bool has_bom = bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
                 static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF;
  if (has_bom && allow_bom) bytes.remove_prefix(3);
  // A mark where the JSON text starts (the only one, or a second one after the allowed mark) is
  // an error; the JSON parser would otherwise skip it silently.
  if ((has_bom && !allow_bom) || bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  if (!is_valid_utf8(bytes)) throw JsonError("text is not valid UTF-8");
  if (nested_too_deeply(bytes)) throw JsonError("JSON text is nested too deeply");
  try {
    Record result;
    RecordBuilder builder(result, repeated_members);
    Record::sax_parse(bytes.begin(), bytes.end(), &builder);
    return result;
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t limit) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(platform::open_for_reading(path));
  std::string bytes;
  char block[65536];
  while (bytes.size() < limit) {
    errno = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof block, limit - bytes.size()));
    std::size_t n = std::fread(block, 1, want, file.get());
    bytes.append(block, n);
    if (n == want) continue;
    // A short read is the end of the file or a failure (reading a directory, an I/O error).
    if (std::ferror(file.get())) {
      if (errno == 0) errno = EIO;
      throw io_failure("read", path, last_system_error());
    }
    return bytes;
  }
  return bytes;
}

Record read_json_file(const std::filesystem::path& path, std::vector<std::string>* repeated_members) {
  // Version files are small; a huge one would take gigabytes of memory to parse.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > JSON_FILE_LIMIT) {
    throw LauncherError(path_to_utf8(path.filename()) + " is larger than 1 MiB");
  }
  std::string bytes = read_file_bytes(path, JSON_FILE_LIMIT + 1);
  if (bytes.size() > JSON_FILE_LIMIT) throw LauncherError(path_to_utf8(path.filename()) + " is larger than 1 MiB");
  return parse_json_text(bytes, /*allow_bom=*/true, repeated_members);
}

}  // namespace brellium
