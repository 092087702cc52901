// The free-space check of a download: a package must fit in the free space of its directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "launcher/base/env.h"

namespace brellium {

// The free space of the file system holding `dir` (the working directory when empty) as `env`
// tells it, or UINT64_MAX when it cannot be told: the writes themselves will then tell.
std::uint64_t download_free_space(Env& env, const std::filesystem::path& dir);

// Fails the attempt with LauncherError "package of N bytes does not fit in the free space
// (M bytes)" when `copies` × `bytes` exceed the free space of `dir`; returns the free space.
std::uint64_t require_download_space(Env& env, const std::filesystem::path& dir, std::uint64_t bytes,
                                     std::uint64_t copies = 1);

}  // namespace brellium
