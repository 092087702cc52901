/*
 * Works out a ZIP archive's members from its end backwards, with the bytes supplied by a callback.
 * read_zip_directory finds the end record, lets a Zip64 record override its values, derives how
 * far the recorded offsets are shifted, and walks the central directory. It then gives every
 * member an end offset, taken from what follows it in the file. check_local_header relies on that
 * end and on the corrected header offset, so it takes members that read_zip_directory returned.
 * Malformed input ends in a BadArchiveError thrown through bad().
 */
#include "launcher/install/zip_directory.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"

namespace brellium {

namespace {

constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;
constexpr std::size_t CENTRAL_ENTRY_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint64_t MAX_COMMENT = 0xFFFF;

const char EOCD_SIGNATURE[] = "PK\x05\x06";
const char ZIP64_LOCATOR_SIGNATURE[] = "PK\x06\x07";
const char ZIP64_EOCD_SIGNATURE[] = "PK\x06\x06";
const char CENTRAL_SIGNATURE[] = "PK\x01\x02";
const char LOCAL_SIGNATURE[] = "PK\x03\x04";

// Starts at the highest byte: bytes 34 12 with width 2 give 0x12, then 0x1234. The cast keeps
// bytes from 0x80 up from sign-extending. The caller must have checked that at + width stays
// within `bytes`.
std::uint64_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

[[noreturn]] void bad(const std::string& what) {
  throw BadArchiveError("update package is not a readable ZIP archive: " + what);
}

// Code page 437, the bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Table entries are below 0x10000, so two or three UTF-8 bytes are enough for the upper half. Byte
// 0x82 maps to U+00E9 and becomes C3 A9; 0xB0 maps to U+2591 and becomes E2 96 91.
std::string cp437_to_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
      continue;
    }
    char16_t cp = CP437_HIGH[c - 0x80];
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::uint32_t crc32_of(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

struct EndRecord {
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t location = 0;  // where the end record (or the Zip64 end record) starts
  bool zip64 = false;
};

// The Zip64 end record, when a locator lies right before the end record at `eocd_at`.
void read_zip64_end(const ReadAt& read_at, std::uint64_t eocd_at, EndRecord& end) {
  // Guards the unsigned subtraction below. Returning without a Zip64 record is no failure: `end`
  // keeps the 32-bit values the caller filled in.
  if (eocd_at < ZIP64_LOCATOR_SIZE) return;
  std::string locator = read_at(eocd_at - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
  if (locator.size() != ZIP64_LOCATOR_SIZE || locator.compare(0, 4, ZIP64_LOCATOR_SIGNATURE) != 0) return;
  if (le(locator, 4, 4) != 0 || le(locator, 16, 4) > 1) bad("archives that span several disks are not supported");
  if (eocd_at < ZIP64_LOCATOR_SIZE + ZIP64_EOCD_SIZE) return;
  // Read from the place right before the locator and not from the offset the locator records,
  // which would be off when bytes are prepended to the archive.
  std::string record = read_at(eocd_at - ZIP64_LOCATOR_SIZE - ZIP64_EOCD_SIZE, ZIP64_EOCD_SIZE);
  if (record.size() != ZIP64_EOCD_SIZE || record.compare(0, 4, ZIP64_EOCD_SIGNATURE) != 0) return;
  end.directory_size = le(record, 40, 8);
  end.directory_offset = le(record, 48, 8);
  end.zip64 = true;
}

// Finds the end-of-central-directory record: at the very end of a file without a comment, else
// the last one within the final 64 KiB (the largest comment) of the file.
EndRecord find_end_record(std::uint64_t file_size, const ReadAt& read_at) {
  if (file_size < EOCD_SIZE) bad("the file is too short to hold an end-of-central-directory record");
  EndRecord end;
  std::string tail = read_at(file_size - EOCD_SIZE, EOCD_SIZE);
  std::uint64_t at = 0;
  std::string record;
  // Both comment-length bytes must be zero; otherwise these 22 bytes may be part of a comment, and
  // the search below decides.
  if (tail.size() == EOCD_SIZE && tail.compare(0, 4, EOCD_SIGNATURE) == 0 && tail[20] == 0 && tail[21] == 0) {
    at = file_size - EOCD_SIZE;
    record = tail;
  } else {
    // The window spans the largest comment plus the record, 65557 bytes: a 100000-byte file is
    // searched from 34443, a file shorter than the window from 0.
    const std::uint64_t window_start = file_size > MAX_COMMENT + EOCD_SIZE ? file_size - MAX_COMMENT - EOCD_SIZE : 0;
    std::string window = read_at(window_start, static_cast<std::size_t>(file_size - window_start));
    std::size_t found = window.rfind(EOCD_SIGNATURE, std::string::npos, 4);
    if (found == std::string::npos) bad("no end-of-central-directory record");
    record = window.substr(found, EOCD_SIZE);
    if (record.size() != EOCD_SIZE) bad("the end-of-central-directory record is cut off");
    at = window_start + found;
  }
  end.directory_size = le(record, 12, 4);
  end.directory_offset = le(record, 16, 4);
  end.location = at;
  read_zip64_end(read_at, at, end);
  return end;
}

// Applies the extra fields of a central directory entry: Zip64 sizes and offset (0x0001) and the
// Info-ZIP Unicode Path (0x7075).
void decode_extra(const std::string& extra, ZipMember& m) {
  std::size_t at = 0;
  // `at` stays within extra.size(), so the subtraction cannot wrap. One to three leftover bytes
  // are ignored.
  while (extra.size() - at >= 4) {
    const auto type = static_cast<std::uint16_t>(le(extra, at, 2));
    const std::size_t length = static_cast<std::size_t>(le(extra, at + 2, 2));
    if (length + 4 > extra.size() - at) bad("member " + m.name + " has a damaged extra field");
    const std::string data = extra.substr(at + 4, length);
    if (type == 0x0001) {
      std::size_t pos = 0;
      // The field holds values just for those of the three that are set to 0xFFFFFFFF, in this
      // order. When the offset alone carries that mark, the first eight bytes are the offset.
      for (std::uint64_t* field : {&m.uncompressed_size, &m.compressed_size, &m.local_header_offset}) {
        if (*field != 0xFFFFFFFFu) continue;
        if (data.size() - pos < 8) bad("member " + m.name + " has a damaged Zip64 extra field");
        *field = le(data, pos, 8);
        pos += 8;
      }
    } else if (type == 0x7075) {
      if (data.size() < 5) bad("member " + m.name + " has a damaged Unicode path field");
      // The CRC ties the Unicode path to the stored name. When it does not match, as after a
      // rename that left the field behind, the field is ignored and the decoded name stays.
      if (le(data, 0, 1) == 1 && le(data, 1, 4) == crc32_of(m.stored_name)) {
        std::string unicode_name = data.substr(5);
        if (!is_valid_utf8(unicode_name)) bad("member " + m.name + " has a Unicode path that is not UTF-8");
        if (!unicode_name.empty()) m.name = unicode_name;
      }
    }
    at += 4 + length;
  }
}

}  // namespace

std::vector<ZipMember> read_zip_directory(std::uint64_t file_size, const ReadAt& read_at) {
  const EndRecord end = find_end_record(file_size, read_at);
  // Bytes prepended to the archive (a self-extracting stub) shift every recorded offset.
  std::int64_t concat = static_cast<std::int64_t>(end.location) - static_cast<std::int64_t>(end.directory_size) -
                        static_cast<std::int64_t>(end.directory_offset);
  // `location` is the plain end record, so the Zip64 record and locator in between, 76 bytes, come
  // off too. With a 1000-byte stub, 200 bytes of members and a 100-byte directory it is 1376, and
  // 1376 - 100 - 200 - 76 gives a shift of 1000; the directory starts at 1200.
  if (end.zip64) concat -= static_cast<std::int64_t>(ZIP64_EOCD_SIZE + ZIP64_LOCATOR_SIZE);
  const std::int64_t start = static_cast<std::int64_t>(end.directory_offset) + concat;
  // Tested while still signed: cast to unsigned, a negative start would turn into a huge offset.
  if (start < 0) bad("the central directory lies outside the file");
  if (end.directory_size > file_size) bad("the central directory lies outside the file");
  const std::string directory =
      read_at(static_cast<std::uint64_t>(start), static_cast<std::size_t>(end.directory_size));
  if (directory.size() != end.directory_size) bad("the central directory is cut off");

  std::vector<ZipMember> members;
  std::size_t at = 0;
  // The bytes of the directory decide when the walk ends; the entry count in the end record is not
  // consulted.
  while (at < directory.size()) {
    if (directory.size() - at < CENTRAL_ENTRY_SIZE) bad("the central directory is cut off");
    if (directory.compare(at, 4, CENTRAL_SIGNATURE) != 0) bad("a central directory entry has a bad signature");
    ZipMember m;
    m.flags = static_cast<std::uint16_t>(le(directory, at + 8, 2));
    m.method = static_cast<std::uint16_t>(le(directory, at + 10, 2));
    m.compressed_size = le(directory, at + 20, 4);
    m.uncompressed_size = le(directory, at + 24, 4);
    const std::size_t name_length = static_cast<std::size_t>(le(directory, at + 28, 2));
    const std::size_t extra_length = static_cast<std::size_t>(le(directory, at + 30, 2));
    const std::size_t comment_length = static_cast<std::size_t>(le(directory, at + 32, 2));
    m.local_header_offset = le(directory, at + 42, 4);
    at += CENTRAL_ENTRY_SIZE;
    if (directory.size() - at < name_length + extra_length + comment_length) bad("the central directory is cut off");
    m.stored_name = directory.substr(at, name_length);
    if (m.flags & 0x800) {
      if (!is_valid_utf8(m.stored_name)) bad("a member name flagged as UTF-8 is not UTF-8");
      m.name = m.stored_name;
    } else {
      m.name = cp437_to_utf8(m.stored_name);
    }
    // Runs after the name is decoded, because it may replace it, and before the offset is
    // corrected, because a Zip64 value may still replace the recorded one.
    decode_extra(directory.substr(at + name_length, extra_length), m);
    // Done after the extra fields, so that a Unicode path is cut as well.
    if (auto nul = m.name.find('\0'); nul != std::string::npos) m.name.erase(nul);
    // The first test keeps the cast to signed from changing the value, the second refuses an
    // offset that the shift would make negative.
    if (m.local_header_offset > static_cast<std::uint64_t>(INT64_MAX) ||
        static_cast<std::int64_t>(m.local_header_offset) + concat < 0) {
      bad("member " + m.name + " lies outside the file");
    }
    m.local_header_offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.local_header_offset) + concat);
    at += name_length + extra_length + comment_length;
    members.push_back(std::move(m));
  }

  // Each member's data must end before the next member (in file order) or the directory starts.
  std::vector<ZipMember*> by_offset;
  // Sorting pointers leaves `members` in directory order. They stay valid because the vector no
  // longer grows.
  for (auto& m : members) by_offset.push_back(&m);
  std::stable_sort(by_offset.begin(), by_offset.end(), [](const ZipMember* a, const ZipMember* b) {
    return a->local_header_offset < b->local_header_offset;
  });
  // Walks from the last member back. With headers at 0, 50 and 120 and the directory at 200, the
  // ends are 200, 120 and 50. Of two entries at one offset, the first gets an end equal to its own
  // start, which check_local_header refuses.
  std::uint64_t next = static_cast<std::uint64_t>(start);
  for (auto it = by_offset.rbegin(); it != by_offset.rend(); ++it) {
    (*it)->end_offset = next;
    next = (*it)->local_header_offset;
  }
  return members;
}

void check_local_header(const ZipMember& m, const ReadAt& read_at) {
  std::string header = read_at(m.local_header_offset, LOCAL_HEADER_SIZE);
  if (header.size() != LOCAL_HEADER_SIZE || header.compare(0, 4, LOCAL_SIGNATURE) != 0) {
    bad("member " + m.name + " has no valid local header");
  }
  const std::size_t name_length = static_cast<std::size_t>(le(header, 26, 2));
  const std::size_t extra_length = static_cast<std::size_t>(le(header, 28, 2));
  // Compares raw bytes, since `name` may have been decoded, replaced or cut.
  if (read_at(m.local_header_offset + LOCAL_HEADER_SIZE, name_length) != m.stored_name) {
    bad("member " + m.name + " has another name in its local header than in the central directory");
  }
  // The archive library unpacks by the local header's method: it must be the one checked.
  if (le(header, 8, 2) != m.method) {
    bad("member " + m.name + " has another compression method in its local header than in the central directory");
  }
  const std::uint64_t data_start = m.local_header_offset + LOCAL_HEADER_SIZE + name_length + extra_length;
  // The first test keeps the subtraction in the second from wrapping, and comparing against the
  // room left avoids a sum that could overflow. With data starting at 35 and an end of 43, up to 8
  // bytes pass; unused bytes before the next member are allowed.
  if (data_start > m.end_offset || m.compressed_size > m.end_offset - data_start) {
    bad("member " + m.name + " overlaps another member");
  }
}

std::string zip_method_name(std::uint16_t method) {
  // Covers more methods than is_supported_zip_method accepts, so a message can name a refused one:
  // 93 gives "Zstandard", 5 gives "method 5".
  switch (method) {
    case 0: return "stored";
    case 1: return "shrink";
    case 6: return "implode";
    case 8: return "deflate";
    case 9: return "deflate64";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 93: return "Zstandard";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES encryption";
    default: return "method " + std::to_string(method);
  }
}

bool is_supported_zip_method(std::uint16_t method) {
  return method == ZIP_STORED || method == ZIP_DEFLATED || method == ZIP_BZIP2 || method == ZIP_LZMA;
}

}  // namespace brellium
