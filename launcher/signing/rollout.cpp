/*
 * Places this client in a staged release by hashing a persistent random identifier together with
 * the offered version. rollout_identifier supplies the identifier, rollout_place turns it into a
 * number to compare with the release's percentage, and the text functions word a deferral for the
 * log. The identifier file is the only state kept, so replacing it moves the client to new places.
 */
#include "launcher/signing/rollout.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium {

namespace {

bool is_identifier(const std::string& text) {
  if (text.size() != ROLLOUT_ID_DIGITS) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string rollout_identifier(const InstallPaths& paths, std::string* problem) {
  const auto path = paths.state_dir / ROLLOUT_ID_FILE;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and its failed read is
  // reported; a plainly missing file goes straight to drawing without a problem line.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    try {
      std::string text = read_file_bytes(path, 64);
      // Strips one line feed only; a carriage return left before it fails the length check.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      text = to_lower_ascii(text);
      if (is_identifier(text)) return text;
      if (problem) *problem = "Rollout identifier drawn again: " + path_to_utf8(path) + " holds no identifier";
    } catch (const std::exception& e) {
      if (problem) *problem = std::string("Rollout identifier drawn again: ") + e.what();
    }
  }
  std::array<unsigned char, ROLLOUT_ID_DIGITS / 2> bytes{};
  random_bytes(bytes.data(), bytes.size());
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  try {
    make_state_directory(paths);
    write_file_atomically(path, id + "\n");
  } catch (const std::exception& e) {
    if (problem) *problem = std::string("Rollout identifier not kept: ") + e.what();
  }
  return id;
}

double rollout_place(const std::string& identifier, const std::string& version) {
  const std::array<unsigned char, 32> digest = sha256_bytes(identifier + "\n" + version);
  std::uint64_t first = 0;
  // Most significant byte first, so the result doesn't depend on the host's byte order.
  for (int i = 0; i < 8; ++i) first = (first << 8) | digest[i];
  // A remainder of 9132 gives 91.32; the largest, 9999, gives 99.99, so 100 percent admits every
  // client and 0 none.
  return static_cast<double>(first % 10000) / 100.0;
}

std::string place_text(double place) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", place);
  return text;
}

std::string deferred_update_text(const std::string& version, int percent, double place) {
  if (percent <= 0) return "Update to " + version + " deferred: the release is halted (0 % of clients)";
  return "Update to " + version + " deferred: the release reaches " + std::to_string(percent) +
         " % of clients and this computer's place is " + place_text(place);
}

}  // namespace brellium
