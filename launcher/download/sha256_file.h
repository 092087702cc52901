// The package digest.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace brellium {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters, `keep_alive` (when given)
// called after every block of 1 MiB. Throws IoError.
std::string sha256_file(const std::filesystem::path& path, const std::function<void()>& keep_alive = {});

}  // namespace brellium
