/* libarchive (static) reads a ZIP with deflate, bzip2, LZMA and stored members; names with
   Chinese characters come back through archive_entry_pathname_w. */
#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Reads each member of the ZIP named on the command line and exits with 0 only if there are
   exactly four, all hold the expected line and one has the expected Chinese name. Wrong content
   does not stop the loop, so the summary counts the other members too. */
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  struct archive *a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, argv[1], 10240) != ARCHIVE_OK) {
    printf("open failed: %s\n", archive_error_string(a));
    return 1;
  }
  struct archive_entry *entry;
  int members = 0, chinese = 0, ok = 1;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    char buf[256];
    /* One byte is held back for the terminating zero that strcmp needs. */
    la_ssize_t n = archive_read_data(a, buf, sizeof buf - 1);
    if (n < 0) {
      printf("read failed: %s\n", archive_error_string(a));
      ok = 0;
      break;
    }
    buf[n] = 0;
    const wchar_t *name = archive_entry_pathname_w(entry);
    if (name && wcscmp(name, L"\u6570\u636e.txt") == 0) chinese = 1;
    if (strcmp(buf, "brellium smoke\n") != 0) ok = 0;
    ++members;
  }
  archive_read_free(a);
  printf("%s: %d members, chinese name %s\n", archive_version_string(), members,
         chinese ? "found" : "missing");
  /* The count catches members that were never reached. */
  ok = ok && members == 4 && chinese;
  puts(ok ? "archive smoke ok" : "archive smoke FAILED");
  return ok ? 0 : 1;
}
