// The package digest.
#pragma once

#include <filesystem>
#include <string>

namespace brellium {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters. Throws IoError.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace brellium
