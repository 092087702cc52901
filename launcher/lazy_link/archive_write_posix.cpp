// libarchive's ZIP writer, used by the publisher tool to write update packages; bound at its
// first use like the reader (archive_posix.cpp, see lazy_library.h). The launcher never calls it.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "launcher/base/errors.h"
#include "launcher/lazy_link/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <archive.h>
#include <archive_entry.h>
#pragma GCC visibility pop

#ifndef BRELLIUM_ARCHIVE_SONAME
// Defined separately from the reader's default in archive_posix.cpp, so a change of the default
// has to be made in both places.
#define BRELLIUM_ARCHIVE_SONAME "libarchive.so.13"
#endif

namespace {
// A separate object from the reader's archive_library, with its own loaded() state. If both are
// used, dlopen hands out the same library twice, so the code is still mapped only once.
brellium::LazyLibrary<brellium::IoError> archive_writer_library(BRELLIUM_ARCHIVE_SONAME, "the ZIP library");
}  // namespace

extern "C" {

struct archive* archive_write_new(void) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_new);
  return real();
}

// The format has to be chosen before archive_write_open_filename, as do the options that refer to
// it.
int archive_write_set_format_zip(struct archive* writer) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_set_format_zip);
  return real(writer);
}

int archive_write_set_options(struct archive* writer, const char* options) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_set_options);
  return real(writer, options);
}

int archive_write_open_filename(struct archive* writer, const char* filename) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_open_filename);
  return real(writer, filename);
}

// Takes what the entry holds at this moment, so name, type, permissions, size and time must be set
// before. The entry stays the caller's to free.
int archive_write_header(struct archive* writer, struct archive_entry* entry) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_header);
  return real(writer, entry);
}

// The result is signed: a count of bytes taken, or a negative libarchive code on failure. Bytes
// beyond the size set on the entry are not written.
la_ssize_t archive_write_data(struct archive* writer, const void* buffer, size_t size) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_data);
  return real(writer, buffer, size);
}

int archive_write_finish_entry(struct archive* writer) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_finish_entry);
  return real(writer);
}

// The ZIP central directory is written here, after the last member, so a failure of this call
// means an unreadable archive even if every earlier call succeeded.
int archive_write_close(struct archive* writer) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_close);
  return real(writer);
}

int archive_write_free(struct archive* writer) {
  // Asks only whether a call in this file has loaded the library, which holds for any writer made
  // by archive_write_new above.
  if (!archive_writer_library.loaded()) return ARCHIVE_OK;
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_write_free);
  return real(writer);
}

struct archive_entry* archive_entry_new(void) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_new);
  return real();
}

void archive_entry_free(struct archive_entry* entry) {
  // Meant for entries from archive_entry_new in this file. Entries from the reader are owned by
  // the reader, and do not set this object's state.
  if (!archive_writer_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_free);
  real(entry);
}

void archive_entry_set_pathname_utf8(struct archive_entry* entry, const char* name) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_set_pathname_utf8);
  real(entry, name);
}

// Changes only the file type bits of the mode; archive_entry_set_perm changes only the others, so
// the two may be called in either order.
void archive_entry_set_filetype(struct archive_entry* entry, unsigned int type) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_set_filetype);
  real(entry, type);
}

void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T perm) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_set_perm);
  real(entry, perm);
}

void archive_entry_set_size(struct archive_entry* entry, la_int64_t size) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_set_size);
  real(entry, size);
}

void archive_entry_set_mtime(struct archive_entry* entry, time_t seconds, long nanoseconds) {
  BRELLIUM_LAZY_FORWARD(archive_writer_library, archive_entry_set_mtime);
  real(entry, seconds, nanoseconds);
}

}  // extern "C"
