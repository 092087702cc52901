/*
 * Checks the chunker's size bounds, how well its cuts survive edits, that file and memory input
 * agree, and the extra cuts in ZIP files. Chunks of an old and a new version are compared through
 * sets of digests, which is how much a differential download could reuse. Random data comes from
 * fixed seeds, so the chunk counts and the tolerances around them are repeatable. The ZIP samples
 * are built by a Python child process.
 */
#include "launcher/download/content_chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/download/sha256_file.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

namespace brellium {
namespace {

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

// Equal chunks collapse into one entry, which is enough because the tests only ask whether a
// digest is present.
std::set<std::string> chunk_digests(const std::vector<ContentChunk>& chunks) {
  std::set<std::string> out;
  for (const auto& c : chunks) out.insert(digest_hex(c.sha256));
  return out;
}

TEST(ContentChunker, CoversTheBytesInBoundedChunksAroundTheAverage) {
  const std::string data = random_bytes(8 << 20, 1);
  const auto chunks = chunk_bytes(data);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, next);
    EXPECT_LE(chunks[i].size, CHUNK_MAX_SIZE);
    // The last chunk is exempt, as it takes whatever is left.
    if (i + 1 < chunks.size()) EXPECT_GE(chunks[i].size, CHUNK_MIN_SIZE);
    EXPECT_EQ(chunks[i].sha256, sha256_bytes(data.data() + chunks[i].offset, chunks[i].size));
    next += chunks[i].size;
  }
  EXPECT_EQ(next, data.size());
  const double average = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  // For 8388608 bytes the two limits allow between 84 and 209 chunks.
  EXPECT_GT(average, 40000.0);
  EXPECT_LT(average, 100000.0);
  // Data without content to cut on (all zeros) is cut at the maximum size.
  const auto flat = chunk_bytes(std::string(1 << 20, '\0'));
  // Over a run of one byte value the hash stops changing after 64 steps, so it either cuts at once
  // or not at all. Here it does not, and 1048576 / 262144 gives four forced cuts.
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[0].size, CHUNK_MAX_SIZE);
  // Small inputs are one chunk; nothing gives no chunk.
  EXPECT_EQ(chunk_bytes(std::string(100, 'x')).size(), 1u);
  EXPECT_TRUE(chunk_bytes("").empty());
}

TEST(ContentChunker, ChangesMoveOnlyTheCutsNearThem) {
  const std::string old_data = random_bytes(6 << 20, 2);
  std::string new_data = old_data;
  new_data.insert(1000000, "inserted bytes");                       // an insertion shifts everything after it
  // Positions refer to the data as already changed: after the 14 inserted bytes this is old byte
  // 3999986. The changes lie about a million bytes apart, more than three maximum chunks, so the
  // cuts can settle in between.
  new_data[4000000] = static_cast<char>(new_data[4000000] ^ 0x55);  // an edit in place
  new_data.erase(5000000, 333);                                     // a removal
  const auto old_digests = chunk_digests(chunk_bytes(old_data));
  const auto new_chunks = chunk_bytes(new_data);
  std::size_t missing = 0;
  for (const auto& c : new_chunks) missing += old_digests.count(digest_hex(c.sha256)) ? 0 : 1;
  // Each change costs at most a few chunks; the rest are found again.
  EXPECT_GE(missing, 3u);
  // Allows three new chunks for each of the three changes. A cutter with fixed block sizes would
  // miss nearly everything after the insertion.
  EXPECT_LE(missing, 9u);
}

TEST(ContentChunker, FileChunksEqualInMemoryChunksAcrossReadBlocks) {
  testing::TempDir dir;
  // The sizes cover an empty file, one chunk below the minimum size, and 3158073 bytes, which
  // exceed the 1310720-byte buffer and so force refills with carried-over bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{(3 << 20) + 12345}}) {
    const std::string data = random_bytes(size, 3);
    const auto path = dir.path() / "package.zip";
    testing::write_file(path, data);
    Sha256Digest whole{};
    int blocks = 0;
    const auto from_file = chunk_file(
        path, [&] { ++blocks; }, &whole);
    const auto from_memory = chunk_bytes(data);
    ASSERT_EQ(from_file.size(), from_memory.size()) << size;
    for (std::size_t i = 0; i < from_file.size(); ++i) {
      EXPECT_EQ(from_file[i].offset, from_memory[i].offset);
      EXPECT_EQ(from_file[i].size, from_memory[i].size);
      EXPECT_EQ(from_file[i].sha256, from_memory[i].sha256);
    }
    EXPECT_EQ(digest_hex(whole), sha256_file(path));
    // Holds for the empty file too: its one read returns nothing but still runs the callback.
    EXPECT_GE(blocks, 1);
  }
  EXPECT_THROW(chunk_file(dir.path() / "missing.zip"), IoError);
}

// A stored ZIP of 40 members of 30,000 random bytes each (seeded), member `changed` (if any) with
// other bytes.
std::string member_zip(const std::filesystem::path& out, int changed) {
  // The fixed date in ZipInfo keeps the headers identical between two runs; with the current time,
  // unchanged members would differ as well. Passing -1 matches no member and so changes none.
  const std::string script =
      "import random, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for i in range(40):\n"
      "    r = random.Random(i + (1000 if i == int(sys.argv[2]) else 0))\n"
      "    z.writestr(zipfile.ZipInfo('m%02d.bin' % i, (2020, 1, 1, 0, 0, 0)), bytes(r.getrandbits(8) for _ in "
      "range(30000)))\n"
      "z.close()\n";
  const auto r = testing::run_process({testing::kPython, "-c", script, out.string(), std::to_string(changed)});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return testing::slurp(out);
}

TEST(ContentChunker, ZipMembersAreCutAtTheirRecordsSoAChangedMemberCostsItsOwnBytes) {
  testing::TempDir dir;
  const std::string old_zip = member_zip(dir.path() / "old.zip", -1);
  const std::string new_zip = member_zip(dir.path() / "new.zip", 17);
  const auto offsets = zip_record_offsets(new_zip.size(), [&](std::uint64_t at, std::size_t n, char* out) {
    if (at + n > new_zip.size()) return false;
    std::memcpy(out, new_zip.data() + at, n);
    return true;
  });
  ASSERT_EQ(offsets.size(), 41u);  // 40 members and the central directory
  EXPECT_EQ(offsets[0], 0u);
  const auto old_digests = chunk_digests(chunk_bytes(old_zip));
  // Counts bytes rather than chunks, since a record of over 30,000 bytes may itself be cut in two
  // by the hash.
  std::uint64_t missing = 0;
  for (const auto& c : chunk_bytes(new_zip)) {
    if (!old_digests.count(digest_hex(c.sha256))) missing += c.size;
  }
  // The changed member's record (header and 30,000 bytes) and the central directory, nothing more.
  const std::uint64_t member_record = offsets[18] - offsets[17];
  // No cut is made between the central directory and the end record, so both are counted. They are
  // new because the directory holds the changed member's CRC.
  const std::uint64_t directory = new_zip.size() - offsets[40];
  EXPECT_EQ(missing, member_record + directory);
  // The file reader cuts the same way.
  const auto from_file = chunk_file(dir.path() / "new.zip");
  // The archive is larger than one read block, so this also covers record cuts that fall beyond
  // the first buffer.
  const auto from_memory = chunk_bytes(new_zip);
  ASSERT_EQ(from_file.size(), from_memory.size());
  for (std::size_t i = 0; i < from_file.size(); ++i) EXPECT_EQ(from_file[i].sha256, from_memory[i].sha256);
  // Not a ZIP: no record offsets.
  const std::string plain = random_bytes(100000, 5);
  EXPECT_TRUE(zip_record_offsets(plain.size(), [&](std::uint64_t at, std::size_t n, char* out) {
                std::memcpy(out, plain.data() + at, n);
                return at + n <= plain.size();
              }).empty());
}

}  // namespace
}  // namespace brellium
