/*
 * Computes SHA-256 through OpenSSL's EVP interface, over a file read block by block or over bytes
 * the caller feeds in pieces. Either way a context is initialised, fed and finalised once. One
 * that cannot be set up raises IoError before any data is hashed.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/download/sha256_file.h"

namespace brellium {

std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& keep_alive) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_failure("open", path, last_system_error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw IoError("cannot start a SHA-256 digest");
  }
  std::vector<char> buffer(1048576);
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    if (keep_alive) keep_alive();
    // A short last read sets eof and fail together, so its bytes are hashed before the state is
    // tested: a 1.5 MiB file gives 1048576 bytes, then 524288 and the end.
    if (!in) {
      if (!in.eof()) throw io_failure("read", path, last_system_error());
      break;
    }
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest_hex(digest);
}

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw IoError("cannot start a SHA-256 digest");
  }
}

// Defaulted here, where State is complete, as unique_ptr's deleter requires.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx.get(), data, size);
}

Sha256Digest Sha256Stream::finish() {
  // The context is not initialised again, so neither update() nor a second finish() may follow.
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length);
  return digest;
}

}  // namespace brellium
