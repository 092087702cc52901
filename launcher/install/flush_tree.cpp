#include "launcher/install/flush_tree.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// A file with more than one name: a hard link the backup made to an item the install root holds.
// Nothing was written through it, and on Windows a running executable or a loaded library behind it
// cannot even be opened for writing, which a flush needs.
bool another_name_of_a_file(const fs::path& file) { return platform::name_count(file) > 1; }

}  // namespace

void flush_trees(const std::vector<fs::path>& trees, const std::function<void()>& keep_alive) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  std::set<fs::path> parents;
  for (const fs::path& tree : trees) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(tree, ec);
    if (ec || !fs::exists(status)) continue;
    parents.insert(tree.parent_path());
    if (fs::is_regular_file(status) && !another_name_of_a_file(tree)) files.push_back(tree);
    if (!fs::is_directory(status)) continue;
    dirs.push_back(tree);
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::file_status entry = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_regular_file(entry) && !another_name_of_a_file(it->path())) files.push_back(it->path());
      if (fs::is_directory(entry)) dirs.push_back(it->path());
    }
    if (ec) throw io_failure("list", tree, ec);
  }
  // Every write-out is under way before the first wait: the disk (and the file system's journal)
  // takes them as one batch instead of one commit per file.
  for (const fs::path& file : files) platform::start_flush(file);
  for (const fs::path& file : files) {
    platform::flush_file(file);
    if (keep_alive) keep_alive();
  }
  // A directory's own entry lies in its parent: the deepest ones first, then the trees' parents.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& dir : dirs) platform::flush_directory(dir);
  for (const fs::path& parent : parents) platform::flush_directory(parent);
}

}  // namespace brellium
