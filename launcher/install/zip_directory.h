// The central directory of a ZIP archive, read the way the application's own tooling (Python's
// zipfile module) reads it: the end-of-central-directory record (and its Zip64 form) locates the
// directory, every member is taken from it, names are decoded from the stored bytes. The archive
// library unpacks the data; this reader decides what the archive holds, which methods it uses and
// what each member is called. Free of any archive library, so it can be exercised on any bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brellium {

// ZIP compression method numbers (APPNOTE 4.4.5).
enum ZipMethod : std::uint16_t {
  ZIP_STORED = 0,
  ZIP_DEFLATED = 8,
  ZIP_BZIP2 = 12,
  ZIP_LZMA = 14,
};

struct ZipMember {
  // The name as Python's zipfile gives it: UTF-8 when general-purpose bit 11 is set, code page
  // 437 otherwise, replaced by a valid Info-ZIP Unicode Path field (0x7075), cut at the first
  // NUL. Returned as UTF-8. A backslash stays an ordinary character here.
  std::string name;
  std::string stored_name;  // the name bytes as stored in the central directory
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // corrected for bytes prepended to the archive
  std::uint64_t end_offset = 0;           // where the next member (or the directory) starts

  bool is_encrypted() const { return (flags & 0x1) != 0; }
};

// Reads `size` bytes at `offset` of the archive file; returns fewer at the end of the file.
// Throws IoError when the file cannot be read.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// The members of the archive of `file_size` bytes, in the order of its central directory.
// Throws BadArchiveError with what was wrong: no end-of-central-directory record, a directory
// outside the file, a damaged directory entry or extra field, a name that cannot be decoded.
std::vector<ZipMember> read_zip_directory(std::uint64_t file_size, const ReadAt& read_at);

// Checks the local header of `member` against the central directory: its signature, the same
// stored name, the same method, and that its data ends before the next member or the directory
// starts (overlapping members, as a "zip bomb" uses, are refused). Throws BadArchiveError.
void check_local_header(const ZipMember& member, const ReadAt& read_at);

// "stored", "deflate", "xz", ... or the number, for failure texts.
std::string zip_method_name(std::uint16_t method);

// True for the four methods of the package format: stored, deflate, bzip2 and LZMA.
bool is_supported_zip_method(std::uint16_t method);

}  // namespace brellium
