// The package digest, and the same SHA-256 over bytes held in memory (the chunks of a package).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brellium {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters, `keep_alive` (when given)
// called after every block of 1 MiB. Throws IoError.
std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& keep_alive = {});

// An incremental SHA-256: update() any number of times, then finish() once. Throws IoError when
// the platform's digest cannot be started.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `size` bytes at `data`.
Sha256Digest sha256_bytes(const void* data, std::size_t size);

// 64 lower-case hexadecimal characters; the reverse reads either letter case and fails (false)
// on anything but exactly 64 hexadecimal characters.
std::string digest_hex(const Sha256Digest& digest);
bool parse_digest_hex(const std::string& text, Sha256Digest& digest);

}  // namespace brellium
