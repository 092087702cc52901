// The launcher's calls into libarchive, bound at the first update package it opens (see
// lazy_library.h).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "launcher/base/errors.h"
#include "launcher/lazy_link/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

#ifndef BRELLIUM_ARCHIVE_SONAME
// The build may set another soname, but it has to name a library with the same ABI as the
// archive.h included above, because the forwarders take their signatures from that header.
#define BRELLIUM_ARCHIVE_SONAME "libarchive.so.13"
#endif

namespace {
// The constexpr constructor allows constant initialisation, so nothing is opened at program start.
// A failed dlopen leaves the handle null, and the next call tries again.
brellium::LazyLibrary<brellium::IoError> archive_library(BRELLIUM_ARCHIVE_SONAME, "the ZIP library");
}  // namespace

extern "C" {

struct archive* archive_read_new(void) {
  // dlsym searches the opened handle, so it finds libarchive's function and not this definition of
  // the same name. If the lookup throws, the static stays uninitialised and the next call repeats
  // it.
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_new);
  return real();
}

int archive_read_support_format_zip(struct archive* reader) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_support_format_zip);
  return real(reader);
}

// Registers only the seeking ZIP reader, which works from the central directory;
// archive_read_support_format_zip registers the streaming one as well.
int archive_read_support_format_zip_seekable(struct archive* reader) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_support_format_zip_seekable);
  return real(reader);
}

int archive_read_set_format_option(struct archive* reader, const char* module, const char* option, const char* value) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_set_format_option);
  return real(reader, module, option, value);
}

int archive_read_open_filename(struct archive* reader, const char* filename, size_t block_size) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_open_filename);
  return real(reader, filename, block_size);
}

// The entry handed back belongs to the reader: the caller does not free it, and the next header
// reuses it.
int archive_read_next_header(struct archive* reader, struct archive_entry** entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_next_header);
  return real(reader, entry);
}

// The buffer handed back is libarchive's own memory, valid until the next read on this reader.
int archive_read_data_block(struct archive* reader, const void** buffer, size_t* size, la_int64_t* offset) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_data_block);
  return real(reader, buffer, size, offset);
}

const char* archive_error_string(struct archive* reader) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_error_string);
  return real(reader);
}

int archive_read_free(struct archive* reader) {
  // This test must precede the macro, whose lookup would otherwise open the library just to free
  // nothing, and could throw in the middle of a cleanup.
  if (!archive_library.loaded()) return ARCHIVE_OK;
  BRELLIUM_LAZY_FORWARD(archive_library, archive_read_free);
  return real(reader);
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_filetype);
  return real(entry);
}

int archive_entry_is_encrypted(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_is_encrypted);
  return real(entry);
}

time_t archive_entry_mtime(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_mtime);
  return real(entry);
}

long archive_entry_mtime_nsec(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_mtime_nsec);
  return real(entry);
}

// Tells a stored time of 0 from a missing one, which archive_entry_mtime reports as 0 too.
int archive_entry_mtime_is_set(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_mtime_is_set);
  return real(entry);
}

// The text belongs to the entry, and is null when the stored name cannot be converted.
const char* archive_entry_pathname_utf8(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_pathname_utf8);
  return real(entry);
}

const char* archive_entry_symlink_utf8(struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_library, archive_entry_symlink_utf8);
  return real(entry);
}

}  // extern "C"
