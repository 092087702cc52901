// Making trees the installation is about to publish durable: every file's data and every
// directory's entries on the disk before a rename makes them the client, in one batched pass.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace brellium {

// Flushes everything below each of `trees` (a tree may also be a single file; one that is not
// there is skipped) and the directory that holds it: first every file's write-out is started
// (platform::start_flush), then each is waited for (platform::flush_file), then every directory
// (platform::flush_directory), deepest first. Links are neither followed nor flushed, nor is a file
// with more than one name (a hard link the backup made: its bytes were written, and flushed, when
// the install root's item was installed; a running executable or a loaded library behind it
// cannot be opened for the flush on Windows). `keep_alive`
// is called between files. Throws IoError "cannot flush <path>: <reason>".
void flush_trees(const std::vector<std::filesystem::path>& trees, const std::function<void()>& keep_alive = {});

}  // namespace brellium
