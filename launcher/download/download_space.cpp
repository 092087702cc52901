#include "launcher/download/download_space.h"

#include <cstdint>
#include <string>
#include <system_error>

#include "launcher/base/errors.h"

namespace brellium {

namespace fs = std::filesystem;

std::uint64_t download_free_space(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info space = fs::space(dir.empty() ? fs::path(".") : dir, ec);
  return ec ? UINT64_MAX : space.available;
}

std::uint64_t require_download_space(const fs::path& dir, std::uint64_t bytes, std::uint64_t copies) {
  const std::uint64_t free_bytes = download_free_space(dir);
  if (bytes > free_bytes / copies) {
    throw LauncherError("package of " + std::to_string(bytes) + " bytes does not fit in the free space (" +
                        std::to_string(free_bytes) + " bytes)");
  }
  return free_bytes;
}

}  // namespace brellium
