// The package digest on Windows, through the system's CNG provider (bcrypt.dll): the launcher
// carries no cryptography library of its own there.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/download/sha256_file.h"

namespace brellium {

namespace {

// BCryptFinishHash wants exactly the hash's length as its output size.
constexpr ULONG SHA256_LENGTH = 32;

// The status is a signed 32-bit value, printed unsigned as "0x" and eight digits; with the closing
// null that takes 11 of the 16 characters.
IoError cng_error(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return IoError(std::string("SHA-256 digest failed: ") + what + " returned " + code);
}

// An open algorithm provider and one hash object on it, released together.
class Sha256 {
 public:
  Sha256() {
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) throw cng_error("BCryptOpenAlgorithmProvider", status);
    status = BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
      // The destructor does not run for an object whose constructor throws, so the provider is
      // closed by hand here.
      BCryptCloseAlgorithmProvider(algorithm_, 0);
      throw cng_error("BCryptCreateHash", status);
    }
  }
  ~Sha256() {
    // The hash goes before the provider it was created on.
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size) {
    while (size > 0) {
      // CNG takes the length as a 32-bit ULONG, so larger input is fed in pieces of at most 1 GiB:
      // 2.5 GiB becomes 1, 1 and 0.5. The digest does not depend on where the input is cut.
      ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
      // The parameter is not const, though the call only reads the data; hence the cast.
      NTSTATUS status = BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
      if (!BCRYPT_SUCCESS(status)) throw cng_error("BCryptHashData", status);
      data += chunk;
      size -= chunk;
    }
  }

  // Ends the hash object's use: it was created without the reusable flag, so no update() or second
  // finish() may follow.
  std::vector<unsigned char> finish() {
    std::vector<unsigned char> digest(SHA256_LENGTH);
    NTSTATUS status = BCryptFinishHash(hash_, digest.data(), SHA256_LENGTH, 0);
    if (!BCRYPT_SUCCESS(status)) throw cng_error("BCryptFinishHash", status);
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& keep_alive) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_failure("open", path, last_system_error());
  Sha256 digest;
  std::vector<char> buffer(1048576);
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    // Hashed before the stream is tested, because the read that meets the end of the file fails
    // and may still have delivered a tail.
    if (got > 0) digest.update(buffer.data(), static_cast<std::size_t>(got));
    if (keep_alive) keep_alive();
    if (!in) {
      if (!in.eof()) throw io_failure("read", path, last_system_error());
      break;
    }
  }
  const std::vector<unsigned char> bytes = digest.finish();
  Sha256Digest out{};
  for (std::size_t i = 0; i < out.size() && i < bytes.size(); ++i) out[i] = bytes[i];
  return digest_hex(out);
}

// Defined here so that the header needs no Windows types.
struct Sha256Stream::State {
  Sha256 digest;
};

// A CNG failure in the Sha256 constructor passes out through make_unique, so no half-started
// stream exists.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

// Defaulted after State is complete, which unique_ptr needs in order to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  if (size > 0) state_->digest.update(static_cast<const char*>(data), size);
}

Sha256Digest Sha256Stream::finish() {
  const std::vector<unsigned char> bytes = state_->digest.finish();
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size() && i < bytes.size(); ++i) digest[i] = bytes[i];
  return digest;
}

}  // namespace brellium
