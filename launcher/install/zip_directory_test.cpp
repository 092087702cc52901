// The central-directory reader over crafted bytes: plain, Zip64, a prepended stub, a comment, the
// name encodings, and the damaged forms it must refuse.
#include "launcher/install/zip_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/base/errors.h"

namespace brellium {
namespace {

// The inverse of the reader's own helper, written apart from it: le(0x1234, 2) gives bytes 34 12.
// Bits beyond `width` bytes are dropped.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  std::uint16_t flags = 0;
  std::string extra;  // central directory extra field
};

struct Shape {
  std::string stub;     // bytes before the archive (a self-extracting stub)
  bool zip64 = false;   // Zip64 end records; offsets and sizes in the entries' 0x0001 fields
  std::string comment;  // the archive comment
};

// A stored-method archive of `entries` in the given shape.
std::string make_zip(const std::vector<Entry>& entries, const Shape& shape) {
  // Both parts grow together, so an entry's offset is the size of `body` before its header is
  // added. CRC fields are written as 0, which works because the reader does not look at them.
  std::string body, directory;
  for (const Entry& e : entries) {
    const std::uint64_t offset = body.size();
    body += "PK\x03\x04" + le(20, 2) + le(e.flags, 2) + le(0, 2) + le(0, 4) + le(0, 4) + le(e.data.size(), 4) +
            le(e.data.size(), 4) + le(e.name.size(), 2) + le(0, 2) + e.name + e.data;
    std::string extra = e.extra;
    std::uint64_t size32 = e.data.size(), offset32 = offset;
    // The real values move to the extra field, three of eight bytes each, hence 24, and the 32-bit
    // fields get the mark that sends the reader there.
    if (shape.zip64) {
      extra += le(0x0001, 2) + le(24, 2) + le(e.data.size(), 8) + le(e.data.size(), 8) + le(offset, 8);
      size32 = offset32 = 0xFFFFFFFF;
    }
    directory += "PK\x01\x02" + le(20, 2) + le(20, 2) + le(e.flags, 2) + le(0, 2) + le(0, 4) + le(0, 4) +
                 le(size32, 4) + le(size32, 4) + le(e.name.size(), 2) + le(extra.size(), 2) + le(0, 2) + le(0, 2) +
                 le(0, 2) + le(0, 4) + le(offset32, 4) + e.name + extra;
  }
  std::string zip = body + directory;
  std::uint64_t count = entries.size(), dir_size = directory.size(), dir_offset = body.size();
  // 44 is the Zip64 record's length after its first 12 bytes, 56 in all. The plain end record then
  // holds marks that would describe a directory larger than the file.
  if (shape.zip64) {
    const std::uint64_t record_at = zip.size();
    zip += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(count, 8) + le(count, 8) +
           le(dir_size, 8) + le(dir_offset, 8);
    zip += "PK\x06\x07" + le(0, 4) + le(record_at, 8) + le(1, 4);
    count = 0xFFFF;
    dir_size = dir_offset = 0xFFFFFFFF;
  }
  zip += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) + le(dir_size, 4) + le(dir_offset, 4) +
         le(shape.comment.size(), 2) + shape.comment;
  // Added last, so the recorded offsets do not count the stub and the reader has to find the shift
  // itself.
  return shape.stub + zip;
}

std::vector<ZipMember> read(const std::string& bytes) {
  // substr throws for an offset past the end, so that case returns an empty string; a read that
  // runs over the end comes back shorter, as ReadAt asks.
  return read_zip_directory(bytes.size(), [&bytes](std::uint64_t offset, std::size_t size) {
    return offset >= bytes.size() ? std::string() : bytes.substr(static_cast<std::size_t>(offset), size);
  });
}

TEST(ZipDirectory, ReadsEveryShapeOfTheSameArchive) {
  const std::vector<Entry> entries = {{"client/", ""}, {"client/run_app.py", "print(1)\n"}, {"client/a.bin", "xyz"}};
  const std::string stub(1000, 'S');
  struct Case {
    const char* what;
    Shape shape;
    std::uint64_t first_data_at;  // where the first local header starts in the file
  };
  const Case cases[] = {
      {"plain", {}, 0},
      {"with a comment", {.comment = "released by hand"}, 0},
      {"Zip64", {.zip64 = true}, 0},
      {"after a stub", {.stub = stub}, stub.size()},
      {"Zip64 after a stub, with a comment", {.stub = stub, .zip64 = true, .comment = "c"}, stub.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = make_zip(entries, c.shape);
    std::vector<ZipMember> members;
    ASSERT_NO_THROW(members = read(bytes));
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "client/");
    EXPECT_EQ(members[1].name, "client/run_app.py");
    EXPECT_EQ(members[1].uncompressed_size, 9u);
    EXPECT_EQ(members[2].compressed_size, 3u);
    EXPECT_EQ(members[0].local_header_offset, c.first_data_at);
    // Offsets corrected for the stub point at real local headers, and the data ends where the
    // next member starts.
    for (const ZipMember& m : members) {
      EXPECT_EQ(bytes.substr(static_cast<std::size_t>(m.local_header_offset), 4), "PK\x03\x04") << m.name;
      EXPECT_NO_THROW(check_local_header(m, [&bytes](std::uint64_t o, std::size_t n) { return bytes.substr(o, n); }));
    }
    // In the plain shape the first local header takes 30 + 7 bytes and has no data, so both values
    // are 37; after the stub they are 1037.
    EXPECT_EQ(members[0].end_offset, members[1].local_header_offset);
  }
}

TEST(ZipDirectory, NamesAsPythonsZipfileDecodesThem) {
  const std::string cp437_name = "caf\x82.txt";  // 0x82 is é in code page 437
  const std::string utf8_name = "资料/表.csv";
  const std::string unicode_path = "数据.txt";
  // Computes the checksum bit by bit, so a mistake in the reader's table would show up. `0u - (crc
  // & 1u)` is all ones or zero and selects the polynomial without a branch.
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
  };
  const std::string stored = "data.txt";
  // The length counts a version byte, four CRC bytes and the path. The CRC is that of the stored
  // name, without which the reader would ignore the field.
  const std::string upath_extra =
      le(0x7075, 2) + le(5 + unicode_path.size(), 2) + le(1, 1) + le(crc32(stored), 4) + unicode_path;
  // The explicit length 8 keeps the NUL and what follows; a plain literal would end at "cut".
  const auto members = read(make_zip(
      {{cp437_name, "1"}, {utf8_name, "2", 0x800}, {stored, "3", 0, upath_extra}, {std::string("cut\0here", 8), "4"}},
      {}));
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "café.txt");
  EXPECT_EQ(members[0].stored_name, cp437_name);
  EXPECT_EQ(members[1].name, utf8_name);
  EXPECT_EQ(members[2].name, unicode_path);
  EXPECT_EQ(members[3].name, "cut");
}

TEST(ZipDirectory, RefusesWhatIsNoReadableArchive) {
  const std::string good = make_zip({{"a.txt", "abc"}}, {});
  // Without a comment the end record is the last 22 bytes. The local header, name and data of
  // "a.txt" take 30 + 5 + 3 = 38 bytes, so the directory starts at 38 and the end record at 89.
  const std::size_t eocd = good.size() - 22;
  // Replaces as many bytes as it inserts, so positions stay put. Writing 5000 at eocd + 12 changes
  // the directory size and puts its start at 89 - 5000, below zero.
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"too short", "PK\x05\x06", "too short"},
      {"no end record", std::string(100, 'x'), "no end-of-central-directory record"},
      {"local headers only", good.substr(0, 38), "no end-of-central-directory record"},
      {"directory beyond the file", with(eocd + 12, le(5000, 4)), "outside the file"},
      {"bad entry signature", with(38, "PK\x01\x09"), "bad signature"},
      {"name flagged UTF-8 that is not", make_zip({{"\xFF.txt", "", 0x800}}, {}), "is not UTF-8"},
      {"damaged extra field", make_zip({{"a", "", 0, le(0x0001, 2) + le(40, 2)}}, {}), "damaged extra field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Another exception type is not caught here and fails the test, so each case has to be refused
    // as a BadArchiveError.
    try {
      read(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const BadArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace brellium
