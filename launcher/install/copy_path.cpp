/*
 * Copies a file or a tree, or hard-links its files where that is asked for and possible. On POSIX
 * systems both public functions go through copy_or_link, which looks at the source, makes the
 * parents and hands over to copy_tree or copy_regular_file; a refused link falls through to
 * copying the bytes. On Windows std::filesystem does the work, and a failed link attempt ends in
 * copy_path. Failures are thrown through io_failure, and what was already written at the target
 * stays there for the caller to deal with.
 */
#include "launcher/install/copy_path.h"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/base/errors.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brellium {

namespace fs = std::filesystem;

namespace {

void make_parents(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare name such as "dst" has an empty parent, the current directory, so there is nothing to
  // create.
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw io_failure("create directory", parent, ec);
}

#ifndef _WIN32

// Owns one descriptor and closes it on scope exit, so a throw in the middle of a copy leaks
// nothing. Not copyable, since two owners would close the same number twice. The -1 of a failed
// open may be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller closes itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies the bytes from `in` to `out`: in-kernel where the system allows it, else through a
// large buffer.
void copy_contents(int in, int out, const fs::path& source, const fs::path& target,
                   const std::function<void()>& keep_alive) {
  // Chunks small enough to keep a progress window serviced even on a slow disk.
  constexpr std::size_t chunk = std::size_t{4} << 20;
  const auto alive = [&] {
    if (keep_alive) keep_alive();
  };
  bool kernel_copy = true;
  for (;;) {
    // Null offsets make the call advance both descriptors' own positions, so the next round, or
    // the next method after a break, goes on exactly where this one stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (n > 0) {
      alive();
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    // These errors say that this kernel or this pair of files cannot do the call (EXDEV: two file
    // systems), so sendfile gets a try. Others, such as a full disk, would hit it as well and are
    // thrown.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
      break;
    }
    throw io_failure("copy", source, target, last_system_error());
  }
  for (;;) {
    if (!kernel_copy) break;
    ssize_t n = ::sendfile(out, in, nullptr, chunk);
    if (n > 0) {
      alive();
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      kernel_copy = false;
      break;
    }
    throw io_failure("copy", source, target, last_system_error());
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_failure("read", source, last_system_error());
    }
    const char* p = buffer.data();
    // A write may take less than it was given: if 300000 of 1048576 bytes go out, `p` moves on by
    // 300000 and the next round offers the remaining 748576.
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw io_failure("write", target, last_system_error());
      }
      p += w;
      n -= w;
    }
    alive();
  }
}

// `target` as a hard link to the regular file `source`, replacing a file there; false where the
// file system refuses the link (then nothing was made), or where `source` is a symbolic link: the
// file it names lies where the installation does not rename it away, and may change later.
bool link_regular_file(const fs::path& source, const fs::path& target) {
  struct stat own {};
  if (::lstat(source.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return false;
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // Only a regular file is removed to make room; a directory or a link at the target gives false.
  // If the second link attempt fails, the old file is already gone and the caller's copy creates
  // it anew.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::unlink(target.c_str()) != 0) return false;
  return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) == 0;
}

// A successful link needs none of the later steps, as both names share one inode with its mode and
// times. A copy sets them itself, after the contents.
void copy_regular_file(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive,
                       bool link = false) {
  if (link && link_regular_file(source, target)) return;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw io_failure("open", source, last_system_error());
  struct stat st {};
  // Asked of the open descriptor and not of the path, so type, mode and times belong to the very
  // file that is read, even if the path has been replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) throw io_failure("inspect", source, last_system_error());
  if (!S_ISREG(st.st_mode)) throw io_failure("copy", source, "not a regular file");
  // A newly created file is private to its owner until the contents are complete; the source's
  // mode comes afterwards.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw io_failure("create", target, last_system_error());
  copy_contents(in.get(), out.get(), source, target, keep_alive);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw io_failure("set permissions of", target, last_system_error());
  // Set after the last write, which would otherwise move the modification time to now.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw io_failure("set times of", target, last_system_error());
  // Some file systems report a failed write only at close, so the result is checked here instead
  // of being lost in the destructor.
  if (::close(out.release()) != 0) throw io_failure("write", target, last_system_error());
}

// Device and inode together identify a directory whatever path or link led to it.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// Copies depth first. `open_dirs` holds the source directories from the root down to the current
// one, not those already finished. With src/a/loop linking to src, it holds src and a when loop is
// reached, whose id equals src's, so the copy stops. A link to a sibling directory is no cycle and
// is copied a second time.
void copy_tree(const fs::path& source, const fs::path& target, const struct stat& st, std::vector<DirId>& open_dirs,
               const std::function<void()>& keep_alive, bool link) {
  for (const DirId& id : open_dirs) {
    if (id.dev == st.st_dev && id.ino == st.st_ino) {
      throw io_failure("copy", source, "directory links form a cycle");
    }
  }
  // mkdir also serves as the test for an existing target, with no gap between asking and creating.
  // The owner can write to the new directory while it is filled, even if the source's mode is
  // read-only.
  if (::mkdir(target.c_str(), 0700) != 0) {
    if (errno == EEXIST) throw io_failure("copy to", target, "it already exists");
    throw io_failure("create directory", target, last_system_error());
  }
  open_dirs.push_back({st.st_dev, st.st_ino});

  // The names are collected and the listing closed before descending, so a deep tree does not hold
  // one open listing per level.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(source.c_str());
    if (!dir) throw io_failure("list", source, last_system_error());
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) throw io_failure("list", source, std::error_code(error, std::generic_category()));
  }
  for (const std::string& name : names) {
    fs::path from = source / name;
    fs::path to = target / name;
    struct stat child {};
    // Follows links: a dangling one fails here, and one to a directory is descended into like a
    // real directory.
    if (::stat(from.c_str(), &child) != 0) throw io_failure("copy", from, last_system_error());
    if (S_ISDIR(child.st_mode)) {
      copy_tree(from, to, child, open_dirs, keep_alive, link);
    } else if (S_ISREG(child.st_mode)) {
      copy_regular_file(from, to, keep_alive, link);
      if (keep_alive) keep_alive();
    } else {
      throw io_failure("copy", from, "not a regular file or directory");
    }
  }
  open_dirs.pop_back();

  // Mode and times come after the children: a mode without write permission would block creating
  // them, and each new entry would change the modification time.
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0)
    throw io_failure("set permissions of", target, last_system_error());
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
    throw io_failure("set times of", target, last_system_error());
}

#endif

}  // namespace

#ifndef _WIN32

namespace {

void copy_or_link(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive, bool link) {
  struct stat st {};
  // Comes before make_parents, so a missing source leaves no new directories behind.
  if (::stat(source.c_str(), &st) != 0) throw io_failure("copy", source, last_system_error());
  make_parents(target);
  if (S_ISDIR(st.st_mode)) {
    std::vector<DirId> open_dirs;
    copy_tree(source, target, st, open_dirs, keep_alive, link);
  } else if (S_ISREG(st.st_mode)) {
    copy_regular_file(source, target, keep_alive, link);
  } else {
    throw io_failure("copy", source, "not a regular file or directory");
  }
}

}  // namespace

void copy_path(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive) {
  copy_or_link(source, target, keep_alive, /*link=*/false);
}

void link_or_copy_path(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive) {
  copy_or_link(source, target, keep_alive, /*link=*/true);
}

#else

void copy_path(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive) {
  std::error_code ec;
  auto status = fs::status(source, ec);
  if (ec) throw io_failure("copy", source, ec);
  make_parents(target);
  if (fs::is_directory(status)) {
    // A recursive fs::copy would go into an existing directory and mix the two trees, so that is
    // refused first.
    if (fs::exists(target, ec)) throw io_failure("copy to", target, "it already exists");
    fs::copy(source, target, fs::copy_options::recursive, ec);
  } else {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) throw io_failure("copy", source, target, ec);
  if (keep_alive) keep_alive();
}

void link_or_copy_path(const fs::path& source, const fs::path& target, const std::function<void()>& keep_alive) {
  // Hard links where the volume has them (NTFS); a volume without them (FAT, exFAT) or a link that
  // fails halfway gets a plain copy instead, from nothing.
  std::error_code ec;
  // A directory whose target already exists fits neither branch and reaches copy_path, which
  // refuses it.
  if (fs::is_directory(fs::status(source, ec)) && !fs::exists(target, ec)) {
    make_parents(target);
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (!ec) {
      if (keep_alive) keep_alive();
      return;
    }
    // copy_path refuses an existing directory, so the half-linked tree must go first. This removes
    // just the new names; the source's files keep their own.
    fs::remove_all(target, ec);
  } else if (fs::is_regular_file(fs::symlink_status(source, ec))) {
    make_parents(target);
    // A hard link cannot be made over an existing name. If linking then fails, the copy below puts
    // the file there.
    fs::remove(target, ec);
    fs::create_hard_link(source, target, ec);
    if (!ec) return;
  }
  copy_path(source, target, keep_alive);
}

#endif

}  // namespace brellium
