#include "launcher/base/file_system.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace {

// Makes `dir` a directory (its parent is one already). A link there is followed, as the system
// does: a link to a directory is that directory. Another kind of entry (a file, a FIFO, a dangling
// link) is moved aside into `moved` when `may_move` (the Env that names it), else an IoError.
void make_directory(const std::filesystem::path& dir, Env* may_move,
                    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec && ec == std::errc::file_exists && may_move) {
    moved.emplace_back(dir, move_entry_aside(dir, *may_move));
    ec.clear();
    std::filesystem::create_directory(dir, ec);
  }
  if (ec) throw io_failure("create directory", dir, ec);
}

}  // namespace

void make_state_directory(const InstallPaths& paths) {
  std::error_code ec;
  std::filesystem::create_directories(paths.root, ec);
  if (ec) throw io_failure("create directory", paths.root, ec);
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  // The state directory itself is never moved: that would write into the install root.
  make_directory(paths.state_dir, /*may_move=*/nullptr, moved);
}

void make_state_directory(const InstallPaths& paths, const std::filesystem::path& below, Env& env) {
  make_state_directory(paths);
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  std::filesystem::path dir = paths.state_dir;
  for (const auto& part : below.lexically_relative(paths.state_dir)) {
    if (part.empty() || part == "." || part == "..")
      throw io_failure("create directory", below, "not below the state directory");
    dir /= part;
    make_directory(dir, /*may_move=*/&env, moved);
  }
  // Only now: the entry itself goes through here and finds the directories in place.
  for (const auto& [from, to] : moved) log_entry_moved_aside(paths, from, to);
}

std::filesystem::path move_entry_aside(const std::filesystem::path& path, Env& env) {
  const std::int64_t seconds = env.unix_seconds();
  const std::filesystem::path base =
      path.filename().native() + path_from_utf8(".aside-" + std::to_string(seconds)).native();
  std::error_code ec;
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path aside = path.parent_path() / base;
    if (n > 1) {
      std::string suffix = "-";  // appended: GCC 12 warns falsely on "-" + string
      suffix += std::to_string(n);
      aside += path_from_utf8(suffix);
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    platform::rename_entry(path, aside);
    return aside;
  }
  throw io_failure("move", path, "every name beside it is taken");
}

void log_entry_moved_aside(const InstallPaths& paths, const std::filesystem::path& from,
                           const std::filesystem::path& to) {
  log(paths, "Moved an entry of the wrong kind aside: " + path_to_utf8(from) + " to " + path_to_utf8(to.filename()));
}

namespace {

// What is at `path` itself (a link not followed); not_found when nothing or when it cannot be told.
std::filesystem::file_type entry_type(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type();
}

}  // namespace

bool is_special_file(const std::filesystem::path& path) {
  using std::filesystem::file_type;
  const file_type type = entry_type(path);
  return type == file_type::fifo || type == file_type::character || type == file_type::block ||
         type == file_type::socket;
}

void remove_special_file(const InstallPaths& paths, const std::filesystem::path& file) {
  if (!is_special_file(file)) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return;                                             // it stays, and the open that follows refuses it at once
  std::string text = "Removed an entry of the wrong kind: ";  // appended: GCC 12 warns falsely on "…" + string
  text += path_to_utf8(file);
  log(paths, text);
}

void clear_temporary_name(const std::filesystem::path& temp) {
  if (!platform::is_link(temp) && !is_special_file(temp)) return;
  if (platform::is_link(temp)) {
    platform::remove_link(temp);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  if (ec) throw io_failure("remove", temp, ec);
}

void remove_path(const std::filesystem::path& path) {
  // A link goes itself, whatever it points to (on Windows the library may take a junction for a
  // directory and empty its target).
  if (platform::is_link(path)) {
    platform::remove_link(path);
    return;
  }
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    throw io_failure("inspect", path, ec);
  }
  if (st.type() == std::filesystem::file_type::not_found) return;
  if (st.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) throw io_failure("remove", path, ec);
}

std::uint64_t free_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  std::error_code ec;
  while (!std::filesystem::exists(probe, ec) && probe.has_relative_path()) probe = probe.parent_path();
  const std::filesystem::space_info space = std::filesystem::space(probe, ec);
  if (ec) throw io_failure("query the free space of", probe, ec);
  return space.available;
}

}  // namespace brellium
