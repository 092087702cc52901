/*
 * Exercises safe_extract against real ZIP files, from well-formed packages to ones damaged byte by
 * byte. One shared Archives object writes the sample files on first use; tests read them, or copy
 * them before changing anything, and unpack into a temporary directory of their own. Success is
 * judged by the tree and contents on disk. Refusals are judged by exception type, by message text
 * and, where the archive must be turned down before unpacking starts, by a staging directory that
 * exists but is empty.
 */
#include "launcher/install/package_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/install/test_archives.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::make_zips;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// The cast to char8_t makes the path constructor take the bytes as UTF-8, whatever the locale.
fs::path u8path(const char* text) { return fs::path(reinterpret_cast<const char8_t*>(text)); }

// Kept uncompressed in stored.zip, so the CRC case can find this exact text in the archive's bytes
// and alter it.
const std::string kPayload = "payload-payload-payload-payload";

// The step of 7 shares no factor with 26, so the text runs a, h, o, v, c, ... through the whole
// alphabet and repeats every 26 characters, which gives the deflate method long matches to encode.
std::string repetitive_text(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 % 26));
  return text;
}

// The test archives, written once per test program (one interpreter run) into a directory that
// lives as long as the program. `outside()` is an absolute name that points out of any target.
struct Archives {
  TempDir dir;
  fs::path outside() const { return dir.path() / "outside" / "evil.txt"; }
  fs::path operator[](const std::string& name) const { return dir.path() / name; }

  // The fixed archives come from the JSON text; those that need kPayload, generated text or a path
  // known only at run time are added to the same record afterwards, so that one call writes them
  // together.
  Archives() {
    Record specs = Record::parse(R"json({
      "methods.zip": [
        {"name": "client/stored.txt", "method": "stored", "data": "stored data"},
        {"name": "client/deflated.txt", "method": "deflated", "data": "deflated data"},
        {"name": "client/bzip2.txt", "method": "bzip2", "data": "bzip2 data"},
        {"name": "client/lzma.txt", "method": "lzma", "data": "lzma data"},
        {"name": "client/资料/说明.txt", "data": "材料"},
        {"name": "client/\u00fc.txt", "cp437": true, "data": "cp437"},
        {"name": "client/empty", "dir": true},
        {"name": "client/legacy.txt", "cp437": true, "unicode_path": "client/资料/旧.txt", "data": "old tool"}
      ],
      "odd_names.zip": [
        {"name": "./a/./b.txt", "data": "b"},
        {"name": "a/../c.txt", "data": "c"},
        {"name": "a/link", "symlink": true, "data": "../../../../etc/passwd"}
      ],
      "into_link.zip": [{"name": "a/x.txt", "data": "x"}],
      "xz.zip": [
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/new.txt", "method": "xz", "data": "XZ data the ZIP library could read"}
      ],
      "zstd.zip": [
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/new.txt", "method": "stored", "method_id": 93, "data": "not really Zstandard"}
      ],
      "backslash.zip": [
        {"name": "client/dir\\f.txt", "data": "one file"},
        {"name": "..\\evil.txt", "data": "harmless"}
      ]
    })json");
    // The member order matters: ok.txt comes first, so its local header starts at byte 0 and its
    // name at byte 30, and it is already unpacked when the damaged data.txt is reached.
    specs["stored.zip"] = Record::parse(R"([{"name": "ok.txt", "data": "ok", "method": "stored"}])");
    specs["stored.zip"].push_back({{"name", "data.txt"}, {"data", kPayload}, {"method", "stored"}});
    // With a single member the local header is at offset 0 and the compressed stream starts at 30
    // + 5 = 35, which the damaged-data case relies on.
    specs["deflated.zip"] = Record::array();
    specs["deflated.zip"].push_back({{"name", "d.txt"}, {"data", repetitive_text(100000)}, {"method", "deflated"}});
    int n = 0;
    for (const std::string& bad : {std::string("../evil.txt"), std::string("a/../../evil.txt"), outside().string()}) {
      Record members = Record::array();
      // A harmless member precedes the bad one, so code that checked each name just before writing
      // it would leave client/run_app.py behind and be caught by the empty-staging check.
      members.push_back({{"name", "client/run_app.py"}, {"data", "print()"}});
      members.push_back({{"name", bad}, {"data", "evil"}});
      specs["unsafe" + std::to_string(n++) + ".zip"] = members;
    }
    make_zips(dir.path(), specs);
  }
};

// Built on the first call and shared from then on, so a test must not modify these files in place.
const Archives& archives() {
  static Archives* instance = new Archives();
  return *instance;
}

TEST(SafeExtract, UnpacksEveryMethodAndBothNameEncodings) {
  TempDir tmp;
  // Neither "state" nor "staging" exists yet, so this also covers the creation of missing parents.
  fs::path staging = tmp.path() / "state" / "staging";
  safe_extract(archives()["methods.zip"], staging);

  fs::path client = staging / "client";
  EXPECT_EQ(slurp(client / "stored.txt"), "stored data");
  EXPECT_EQ(slurp(client / "deflated.txt"), "deflated data");
  EXPECT_EQ(slurp(client / "bzip2.txt"), "bzip2 data");
  EXPECT_EQ(slurp(client / "lzma.txt"), "lzma data");
  EXPECT_EQ(slurp(client / u8path("资料/说明.txt")), "材料");
  // Stored as the single byte 0x81 without the UTF-8 flag: code page 437 reads it as "ü".
  EXPECT_EQ(slurp(client / u8path("ü.txt")), "cp437");
  EXPECT_TRUE(fs::is_directory(client / "empty"));
  // An unflagged name with an Info-ZIP Unicode Path field takes the UTF-8 name of that field.
  EXPECT_EQ(slurp(client / u8path("资料/旧.txt")), "old tool");
  EXPECT_FALSE(fs::exists(client / "legacy.txt"));
  // The archive's modification time is kept.
  struct stat st {};
  ASSERT_EQ(::stat((client / "stored.txt").c_str(), &st), 0);
  // A ZIP timestamp is local time without a zone, hence localtime_r. tm_year counts from 1900, so
  // 2024 is held as 124.
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2024);
  EXPECT_EQ(tm.tm_min, 8);
}

TEST(SafeExtract, WritesCleanedNamesAndNeverCreatesLinks) {
  TempDir tmp;
  fs::path staging = tmp.path() / "staging";
  safe_extract(archives()["odd_names.zip"], staging);
  // A ".." part is dropped, not applied: "a/../c.txt" lands at a/c.txt, not at c.txt.
  EXPECT_EQ(list_tree(staging), (std::vector<std::string>{"a/", "a/b.txt", "a/c.txt", "a/link"}));
  // symlink_status does not follow links, so a real link would show up here as one; reading the
  // content alone could not tell the two apart.
  EXPECT_EQ(fs::symlink_status(staging / "a" / "link").type(), fs::file_type::regular);
  EXPECT_EQ(slurp(staging / "a" / "link"), "../../../../etc/passwd");
}

TEST(SafeExtract, RefusesUnsafeNamesBeforeWritingAnything) {
  for (const char* zip : {"unsafe0.zip", "unsafe1.zip", "unsafe2.zip"}) {
    SCOPED_TRACE(zip);
    TempDir tmp;
    fs::path staging = tmp.path() / "state" / "staging";
    try {
      safe_extract(archives()[zip], staging);
      ADD_FAILURE() << "no failure";
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), "update package contains unsafe paths");
    }
    // The target directory is created before the names are checked, so it exists even after a
    // refusal and must be empty.
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_empty(staging));
    // From state/staging both "../evil.txt" and "a/../../evil.txt" would end up at state/evil.txt;
    // the absolute name would end up at outside().
    EXPECT_FALSE(fs::exists(tmp.path() / "state" / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(archives().outside()));
  }
}

TEST(SafeExtract, ResolvesLinksAlreadyInTheTargetDirectory) {
  TempDir tmp;
  fs::path staging = tmp.path() / "staging";
  fs::create_directories(staging);
  fs::create_directories(tmp.path() / "elsewhere");
  // The link makes the target non-empty, which switches on the check of names against the disk.
  // "a/x.txt" passes the text rules, yet it resolves to elsewhere/x.txt, outside the root.
  fs::create_directory_symlink(tmp.path() / "elsewhere", staging / "a");
  EXPECT_THROW(safe_extract(archives()["into_link.zip"], staging), LauncherError);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

// Replaces the first occurrence of `from` in `bytes` by `to` (same length).
void patch(std::string& bytes, const std::string& from, const std::string& to) {
  auto at = bytes.find(from);
  // A fatal assertion returns from this helper alone, so the caller carries on with unchanged
  // bytes while the test is already marked as failed.
  ASSERT_NE(at, std::string::npos);
  // Equal lengths keep the offsets stored in the archive's headers valid.
  bytes.replace(at, from.size(), to);
}

// On POSIX systems a backslash is an ordinary character of a member name, as in the package
// format: no directory is made and nothing climbs out (the ZIP library alone would turn the
// backslashes into separators).
TEST(SafeExtract, BackslashIsAnOrdinaryNameCharacterOnPosix) {
  TempDir tmp;
  fs::path staging = tmp.path() / "staging";
  safe_extract(archives()["backslash.zip"], staging);
  EXPECT_EQ(list_tree(staging), (std::vector<std::string>{"..\\evil.txt", "client/", "client/dir\\f.txt"}));
  EXPECT_EQ(slurp(staging / "client" / "dir\\f.txt"), "one file");
  // Where "..\evil.txt" would land if its backslash were taken as a separator.
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
}

TEST(SafeExtract, UnreadableArchivesAndMembersAreBadArchiveFailures) {
  TempDir tmp;
  // `make` writes the faulty archive to the path it is given. The label also names that file and
  // the case's staging directory, so labels must be unique.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::string reason;    // part of the failure text
    bool nothing_written;  // refused before any member is written
  };
  // Central directory entries and the end record of a copy of `zip`, changed by `change`.
  const auto changed = [&](const char* zip, std::function<void(std::string&)> change) {
    // Captures by value, because the returned function runs after this call has ended; slurp
    // supplies a copy, so the shared archive stays intact.
    return [zip, change](const fs::path& out) {
      std::string bytes = slurp(archives()[zip]);
      change(bytes);
      write_file(out, bytes);
    };
  };
  const auto directory_at = [](const std::string& bytes) { return bytes.find("PK\x01\x02"); };
  // The end record is 22 bytes long when the archive has no comment. Cutting 4 bytes leaves 18,
  // and size - 7 is its byte 15, the highest byte of the little-endian directory size, so 0x7f
  // there declares over 2 GB. Byte 30 is the first letter of the first local name: "ok.txt"
  // becomes "Xk.txt" while the directory still says "ok.txt".
  const Case cases[] = {
      {"not a zip", [&](const fs::path& zip) { write_file(zip, "this is plain text, not an archive\n"); },
       "no end-of-central-directory record", true},
      {"empty file", [&](const fs::path& zip) { write_file(zip, ""); }, "too short", true},
      // Local headers and data intact, directory and end record gone: a streaming reader would
      // still unpack it.
      {"local headers only", changed("stored.zip", [&](std::string& b) { b.erase(directory_at(b)); }),
       "no end-of-central-directory record", true},
      {"end record cut", changed("stored.zip", [&](std::string& b) { b.resize(b.size() - 4); }),
       "end-of-central-directory record", true},
      // The end record's directory size (bytes 12..15) made larger than the file.
      {"directory larger than the file", changed("stored.zip", [&](std::string& b) { b[b.size() - 7] = 0x7f; }),
       "central directory", true},
      {"local name differs", changed("stored.zip", [&](std::string& b) { b[30] = 'X'; }),
       "another name in its local header", true},
      {"crc mismatch",
       changed("stored.zip",
               [&](std::string& b) {
                 // Turns the start into "payloXd-" and leaves the recorded CRC alone. The fault
                 // shows only while data.txt is being unpacked, after ok.txt was written, so this
                 // case does not expect an empty staging directory.
                 std::string other = kPayload;
                 other[5] = 'X';
                 patch(b, kPayload, other);
               }),
       "data.txt cannot be unpacked", false},
      {"damaged deflate data",
       changed("deflated.zip",
               [&](std::string& b) {
                 // Local header (30 bytes) and the name "d.txt", then the compressed stream.
                 for (std::size_t i = 35 + 20; i < 35 + 40; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
               }),
       "d.txt cannot be unpacked", false},
      {"xz member", [&](const fs::path& zip) { fs::copy_file(archives()["xz.zip"], zip); },
       "member client/new.txt uses an unsupported compression method (XZ)", true},
      {"zstandard member", [&](const fs::path& zip) { fs::copy_file(archives()["zstd.zip"], zip); },
       "member client/new.txt uses an unsupported compression method (Zstandard)", true},
      {"wavpack member",
       changed("stored.zip",
               [&](std::string& b) {
                 // Method field (offset 8 of a local header, 10 of a central header) of every member: 97.
                 for (std::size_t at = 0; (at = b.find("PK\x03\x04", at)) != std::string::npos; at += 4) b[at + 8] = 97;
                 // The method in the central header is the one that gets the member refused; the
                 // local copy is set to match. Stepping 4 bytes past each signature keeps find
                 // from returning the same hit again.
                 for (std::size_t at = 0; (at = b.find("PK\x01\x02", at)) != std::string::npos; at += 4)
                   b[at + 10] = 97;
               }),
       "member ok.txt uses an unsupported compression method (WavPack)", true},
      {"encrypted member",
       [&](const fs::path& zip) {
         write_file(tmp.path() / "src" / "secret.txt", kPayload);
         // Changing into "src" first stores the member under the bare name "secret.txt", which the
         // expected message quotes. This case needs the zip command-line tool.
         std::string cmd =
             "cd '" + (tmp.path() / "src").string() + "' && zip -q -P pw '" + zip.string() + "' secret.txt";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       "member secret.txt is encrypted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path zip = tmp.path() / (std::string(c.label) + ".zip");
    c.make(zip);
    // A separate directory for each case, so files left by one cannot upset the emptiness check of
    // another.
    fs::path staging = tmp.path() / "staging" / c.label;
    try {
      safe_extract(zip, staging);
      ADD_FAILURE() << "no failure";
    } catch (const BadArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      // The message has to carry an actual reason, not a filler text.
      EXPECT_EQ(std::string(e.what()).find("unknown error"), std::string::npos) << e.what();
    }
    if (c.nothing_written) EXPECT_TRUE(fs::is_empty(staging));
  }
}

TEST(SafeExtract, MissingPackageFileIsAnIoFailure) {
  TempDir tmp;
  // The package file's status is checked before any parsing, so a missing file is not reported as
  // a damaged archive.
  EXPECT_THROW(safe_extract(tmp.path() / "absent.zip", tmp.path() / "staging"), IoError);
}

}  // namespace
}  // namespace brellium
