// A power cut during and after an update, the way it happens: the install root lies on an ext4
// image mounted through a loop device, and a cut is a copy of the image file's bytes at that
// instant. What the loop device has received is in the image file; what the mounted file system
// still holds in its page cache (data written but not flushed) is lost, as in a real cut. Each copy
// is attached to a fresh loop device and mounted (the ext4 journal replays), then the launcher
// starts there with the update server down and then up: the client must be the old one or the new
// one whole every time, and the application must start. Once with ext4's data options as they
// are by default and once with noauto_da_alloc (ext4 then no longer writes a file renamed over
// another one early).
// The cut after an update comes 6 s after its last write, as the one reported from the field.
//
// The copy is not atomic against the kernel's own background writes (there is no device mapper
// to suspend the device): the installation is held in its file hook while the image is copied, so
// only the file system's periodic journal commit can fall into a copy, which its checksums then
// discard as a real cut would.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "launcher/base/install_paths.h"
#include "launcher/base/text.h"
#include "launcher/install/install_package.h"
#include "tests/fault_matrix/fault_matrix_support.h"
#include "tests/support/test_env.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureConnection;
using brellium::testing::FixtureRequest;
using brellium::testing::FixtureServer;
using brellium::testing::TempDir;

constexpr const char* kMkfs = "/usr/sbin/mkfs.ext4";

ProcessOutcome run_tool(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  return run_process(argv, o);
}

// An ext4 image mounted through a loop device (mount -o loop: the device goes with the mount).
class MountedImage {
 public:
  MountedImage(fs::path image, fs::path dir, std::string options)
      : image_(std::move(image)), dir_(std::move(dir)), options_(std::move(options)) {
    fs::create_directories(dir_);
    ProcessOutcome r = run_tool({"/bin/mount", "-t", "ext4", "-o", "loop" + options_, image_.string(), dir_.string()});
    mounted_ = r.exit_status == 0;
    if (!mounted_) ADD_FAILURE() << "cannot mount " << image_ << ": " << r.output;
  }
  ~MountedImage() {
    if (mounted_) run_tool({"/bin/umount", dir_.string()});
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path image_, dir_;
  std::string options_;
  bool mounted_ = false;
};

// Managed files that are empty although the client they belong to (the old or the new one, as
// made in `references`) has data in them: files whose data never reached the disk.
std::pair<int, int> lost_managed_files(const fs::path& root, const std::vector<fs::path>& references) {
  int lost = 0, total = 0;
  for (const std::string& item : stamped_items()) {
    const fs::path p = root / path_from_utf8(item);
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_regular_file(p, ec)) files.push_back(p);
    if (fs::is_directory(p, ec))
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    for (const fs::path& f : files) {
      ++total;
      if (fs::file_size(f, ec) != 0) continue;
      const fs::path rel = fs::relative(f, root, ec);
      for (const fs::path& reference : references) {
        if (fs::file_size(reference / rel, ec) > 0 && !ec) {
          ++lost;
          break;
        }
      }
    }
  }
  return {lost, total};
}

// How long after the last write the cut comes: the file system's journal has committed the
// renames (every 5 s) while the data of files nobody flushed is still only in memory.
constexpr auto kAfterCommit = std::chrono::seconds(6);

struct CutTally {
  int cuts = 0, lost_files_before_start = 0, broken = 0;
  std::string failures;
};

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") || !fs::exists(kMkfs))
      GTEST_SKIP() << "needs root, loop devices (/dev/loop-control) and mkfs.ext4 to put the install root on an "
                      "ext4 image";
    // The mounts stay in a mount namespace of this test's own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "needs a private mount namespace (unshare) to mount the ext4 images";
    server.route("/api/app/version", [this](const FixtureRequest&, FixtureConnection& c) {
      if (server_down) {
        c.drop();
        return;
      }
      c.respond(200, {{"Content-Type", "application/json"}}, offer);
    });
    make_client(tmp.path() / "old", kOldVersion, server.url(), old_shape());
    make_client(tmp.path() / "new", kNewVersion, server.url(), shape());
    package = make_package(tmp.path() / "new", tmp.path() / "out");
    server.serve_bytes("/files/c.zip", package.zip_bytes);
    offer = version_response(kNewVersion, "files/c.zip", package.sha256);
  }

  // The client installed before: no file of it is empty either.
  static ClientShape old_shape() {
    ClientShape s;
    s.data_files = 4;
    s.data_file_size = 64 * 1024;
    return s;
  }
  static ClientShape shape() {
    ClientShape s;
    s.data_files = 24;
    s.data_file_size = 64 * 1024;
    return s;
  }

  // A fresh image holding the old client with the launcher and a user file, all on the disk.
  fs::path make_seed_image(const std::string& name) {
    const fs::path image = tmp.path() / (name + ".img");
    fs::remove(image);
    { std::ofstream(image).close(); }
    fs::resize_file(image, 96 << 20);
    ProcessOutcome r = run_tool({kMkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    MountedImage m(image, tmp.path() / "seed_mnt", "");
    const fs::path root = tmp.path() / "seed_mnt" / "BrelliumCalc";
    make_client(root, kOldVersion, server.url(), old_shape());
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
    write_file(root / "我的计算.txt", "user notes\n");
    ::sync();
    return image;
  }

  // The cut: the image's bytes as they are now, checked on a fresh loop device.
  void cut(const fs::path& image, const std::string& options, const std::string& label, CutTally& tally) {
    SCOPED_TRACE("power cut (" + options.substr(1) + ") " + label);
    const fs::path copy = tmp.path() / "cut.img";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    ++tally.cuts;
    MountedImage m(copy, tmp.path() / "cut_mnt", options);
    if (!m.mounted()) return;
    const fs::path root = tmp.path() / "cut_mnt" / "BrelliumCalc";
    const RootCheck before = check_root(root);
    const auto [empty, total] = lost_managed_files(root, {tmp.path() / "old", tmp.path() / "new"});
    if (empty > 0) ++tally.lost_files_before_start;
    std::string line = label + ": " + std::to_string(empty) + " of " + std::to_string(total) +
                       " managed files empty, root " + state_name(before.state);
    bool whole = true;
    for (bool down : {true, false}) {
      server_down = down;
      ProcessOutcome next =
          run_process({(root / "brellium_launcher").string()},
                      launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
      const RootCheck after = check_root(root);
      const bool started =
          next.exit_status == 0 && next.output.find("client consistent") != std::string::npos &&
          after.state != RootState::inconsistent &&
          started_client(next.output) == (after.state == RootState::new_client ? kNewVersion : kOldVersion);
      line += std::string(down ? "; server down: " : "; server up: ") +
              (started ? "started " + started_client(next.output) : "no working client");
      EXPECT_TRUE(started) << line << "\n"
                           << after.detail << "\n"
                           << next.output << slurp(root / ".launcher" / "launcher.log");
      EXPECT_TRUE(fs::exists(root / "我的计算.txt"));
      whole = whole && started;
    }
    if (!whole) {
      ++tally.broken;
      tally.failures += "  " + line + "\n";
    }
    std::printf("[fault matrix] power cut %s\n", line.c_str());
    std::fflush(stdout);
  }

  TempDir tmp;
  FixtureServer server;
  std::atomic<bool> server_down{false};
  std::string offer;
  Package package;
};

TEST_F(PowerCut, TheClientIsTheOldOneOrTheNewOneWholeAtEveryCut) {
  // commit=1: the journal commits the renames within the wait below on every machine, while the
  // data nobody flushed stays in memory (the kernel writes it back only after 30 s or more).
  for (const std::string options : {std::string(",commit=1"), std::string(",commit=1,noauto_da_alloc")}) {
    CutTally tally;
    // During the installation: a cut before each file operation Env::before_file_operation sees.
    {
      const fs::path image = make_seed_image("during");
      MountedImage live(image, tmp.path() / "live", options);
      ASSERT_TRUE(live.mounted());
      const fs::path root = tmp.path() / "live" / "BrelliumCalc";
      // The package as the launcher has it before installing: downloaded and unpacked.
      write_file(root / ".launcher" / "downloads" / ("brellium_client_" + kNewVersion + ".zip"), package.zip_bytes);
      make_client(root / ".launcher" / "staging" / "client", kNewVersion, server.url(), shape());
      ::sync();
      int step = 0;
      testing::TestEnv hooked([&](FileOperation operation, const fs::path& first, const fs::path&) {
        cut(image, options,
            "before " + std::string(file_operation_name(operation)) + " " + std::to_string(++step) + " (" +
                first.filename().string() + ")",
            tally);
      });
      install_package(root / ".launcher" / "staging" / "client", kNewVersion,
                      UpdateContext{install_paths_at(root), RunMode::development, no_progress(), hooked});
      cut(image, options, "right after the installation", tally);
      std::this_thread::sleep_for(kAfterCommit);
      cut(image, options, "6 s after the installation", tally);
    }
    // After a whole update by the launcher itself, once its journal commit has passed.
    {
      const fs::path image = make_seed_image("after");
      MountedImage live(image, tmp.path() / "live", options);
      ASSERT_TRUE(live.mounted());
      const fs::path root = tmp.path() / "live" / "BrelliumCalc";
      server_down = false;
      ProcessOutcome updated =
          run_process({(root / "brellium_launcher").string()},
                      launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
      ASSERT_EQ(started_client(updated.output), kNewVersion)
          << updated.output << slurp(root / ".launcher" / "launcher.log");
      std::this_thread::sleep_for(kAfterCommit);
      cut(image, options, "6 s after a completed update", tally);
    }
    std::printf(
        "[fault matrix] power cuts (%s): cuts=%d with managed files lost before the start=%d "
        "without a whole working client=%d\n%s",
        options.c_str() + 1, tally.cuts, tally.lost_files_before_start, tally.broken, tally.failures.c_str());
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace brellium::fault_matrix
