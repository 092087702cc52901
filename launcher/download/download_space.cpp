/*
 * Asks the environment for the free space of a directory and refuses a package that would not fit
 * there, in one or more copies.
 */
#include "launcher/download/download_space.h"

#include <cstdint>
#include <string>
#include <system_error>

#include "launcher/base/errors.h"

namespace brellium {

namespace fs = std::filesystem;

std::uint64_t download_free_space(Env& env, const fs::path& dir) {
  try {
    return env.free_space(dir.empty() ? fs::path(".") : dir);
  } catch (const IoError&) {
    return UINT64_MAX;  // unknown: the writes themselves will tell
  }
}

std::uint64_t require_download_space(Env& env, const fs::path& dir, std::uint64_t bytes, std::uint64_t copies) {
  const std::uint64_t free_bytes = download_free_space(env, dir);
  // Dividing keeps bytes × copies from overflowing: with 199999 bytes free and 2 copies, 100000 >
  // 99999 fails. `copies` must not be 0.
  if (bytes > free_bytes / copies) {
    throw LauncherError("package of " + std::to_string(bytes) + " bytes does not fit in the free space (" +
                        std::to_string(free_bytes) + " bytes)");
  }
  return free_bytes;
}

}  // namespace brellium
