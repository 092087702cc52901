#include "launcher/download/parallel_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/download/download_update.h"
#include "launcher/download/package_request.h"
#include "launcher/download/tool_lookup.h"
#include "launcher/progress/update_progress.h"
#include "launcher/base/child_process.h"
#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/net/url_text.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/text.h"
#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RANGE_READ_SIZE = 262144;
constexpr std::size_t JOIN_BLOCK_SIZE = 1048576;

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool is_ascii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::uint64_t download_range_with_tool(const fs::path& tool, const std::string& url,
                                       const fs::path& part_path, std::uint64_t start,
                                       std::uint64_t end, std::uint64_t expected, int tool_seconds) {
  // A curl built without Unicode support reads its arguments in the system's code page, which
  // may lack characters of the part's path (a Chinese folder name under a Western code page). On
  // Windows such a part is named relative to the tool's working directory, set to its folder.
  std::string output = path_to_utf8(part_path);
  fs::path working_directory;
  if (platform::is_windows() && !is_ascii(output)) {
    output = path_to_utf8(part_path.filename());
    working_directory = part_path.parent_path();
  }
  const std::vector<std::string> arguments{
      "--fail", "--location", "--silent", "--show-error",
      "--connect-timeout", "20",
      "--max-time", std::to_string(tool_seconds),
      "--range", std::to_string(start) + "-" + std::to_string(end),
      "--output", output,
      url};
  std::string last_error;
  for (int run = 0; run < DOWNLOAD_RANGE_RETRIES; ++run) {
    remove_path(part_path);
    // A part file that grows past its expected size (a server that sends more than the range, or
    // never ends) stops the run at once rather than filling the disk.
    // The tool gets 4 MiB of slack, so a run that writes a whole small package for one part still
    // ends by itself with its own status (its file is then of the wrong size and the run fails).
    // Cannot start: IoError, no retry.
    ChildResult result = run_child_process(tool, arguments, working_directory,
                                           [&] { return size_or_zero(part_path) <= expected + 4194304; });
    std::uint64_t size = size_or_zero(part_path);  // a killed run counts as failed like any other
    if (result.exit_status == 0 && size == expected) return size;
    if (!result.stderr_text.empty()) {
      last_error = result.stderr_text;
    } else if (!result.stdout_text.empty()) {
      last_error = result.stdout_text;
    } else {
      last_error = std::to_string(result.exit_status);
    }
    last_error = trim_space(last_error);
  }
  throw LauncherError("curl range download failed: " + last_error);
}

std::uint64_t download_range_builtin(const std::string& url, const fs::path& part_path,
                                     std::uint64_t start, std::uint64_t end, std::uint64_t expected,
                                     int read_timeout_seconds) {
  HttpRequest request = _request_for(url, ByteRange{start, end});
  request.timeout_seconds = read_timeout_seconds;
  auto response = http_open(request);
  if (response->status() != 206) {
    throw LauncherError("range request returned HTTP " + std::to_string(response->status()));
  }
  FileWriter out(part_path);
  std::vector<char> buffer(RANGE_READ_SIZE);
  std::uint64_t count = 0;
  for (;;) {
    // Never more than one byte past the expected size: more is a mismatch, whatever follows.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected + 1 - count));
    std::size_t got = response->read(buffer.data(), want);
    if (got == 0) break;
    count += got;
    if (count > expected) break;
    out.write(buffer.data(), got);
  }
  out.close();
  response->close();
  if (count != expected) {
    throw LauncherError("range part size mismatch: expected " + std::to_string(expected) + ", got " +
                        (count > expected ? "more than " + std::to_string(expected) : std::to_string(count)));
  }
  return count;
}

// Finished jobs in order of completion, handed from the workers to the calling thread.
struct JobResult {
  std::size_t index = 0;
  std::uint64_t bytes = 0;
  std::exception_ptr failure;
};

class CompletionQueue {
 public:
  void push(JobResult result) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(std::move(result));
    }
    ready_.notify_one();
  }
  // The next finished job; while none is there, `keep_alive` runs (without the lock) at least
  // every KEEP_ALIVE_INTERVAL_MS.
  JobResult pop(const DownloadContext& context) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ready_.wait_for(lock, std::chrono::milliseconds(KEEP_ALIVE_INTERVAL_MS),
                            [this] { return !results_.empty(); })) {
      lock.unlock();
      context.keep_alive();
      lock.lock();
    }
    JobResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<JobResult> results_;
};

// Worker threads that take the jobs in plan order until none is left. Shutting down waits for
// every job to run to its end: nothing handed over is ever cancelled.
class RangePool {
 public:
  RangePool(const std::string& url, const fs::path& temp_target, std::uint64_t total, const DownloadTiming& limits)
      : url_(url), temp_target_(temp_target), total_(total), part_count_(_download_part_count(total)),
        read_timeout_seconds_(limits.read_timeout_seconds), tool_seconds_(limits.range_tool_seconds) {}
  ~RangePool() { shut_down_waiting(); }
  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;

  void start(std::size_t worker_count) {
    workers_.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      ++live_workers_;
      workers_.emplace_back([this] { work(); });
    }
  }
  JobResult next_finished(const DownloadContext& context) { return finished_.pop(context); }
  // No further part starts; the running ones finish.
  void stop_starting() { stopped_ = true; }
  // Waits until every worker has ended, the window still serviced while parts are running.
  void finish_running(const DownloadContext& context) {
    while (live_workers_.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(KEEP_ALIVE_INTERVAL_MS));
      context.keep_alive();
    }
    shut_down_waiting();
  }
  void shut_down_waiting() {
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    struct Leaving {
      std::atomic<std::size_t>& live;
      ~Leaving() { --live; }
    } leaving{live_workers_};
    for (;;) {
      if (stopped_) return;
      std::size_t i = next_job_.fetch_add(1);
      if (i >= part_count_) return;
      const DownloadPart part = _download_part_at(total_, i);
      JobResult result;
      result.index = part.index;
      try {
        result.bytes = _download_range_part(url_, _part_file_path(temp_target_, part.index), part.start, part.end,
                                            read_timeout_seconds_, tool_seconds_);
      } catch (...) {
        result.failure = std::current_exception();
        stopped_ = true;  // before this worker could take another part
      }
      finished_.push(std::move(result));
    }
  }

  const std::string url_;
  const fs::path temp_target_;
  const std::uint64_t total_;
  const std::size_t part_count_;
  const int read_timeout_seconds_;
  const int tool_seconds_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> live_workers_{0};
  std::atomic<std::size_t> next_job_{0};
  CompletionQueue finished_;
  std::vector<std::thread> workers_;
};

void join_parts(const fs::path& temp_target, std::size_t part_count, const DownloadContext& context) {
  FileWriter out(temp_target);
  std::vector<char> buffer(JOIN_BLOCK_SIZE);
  for (std::size_t index = 0; index < part_count; ++index) {
    fs::path part_path = _part_file_path(temp_target, index);
    errno = 0;
    std::ifstream in(part_path, std::ios::binary);
    if (!in) throw io_failure("open", part_path, last_system_error());
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::streamsize got = in.gcount();
      if (got > 0) out.write(buffer.data(), static_cast<std::size_t>(got));
      context.keep_alive();
      if (!in) {
        if (!in.eof()) throw io_failure("read", part_path, last_system_error());
        break;
      }
    }
  }
  out.close();
}

// Fails the attempt when `factor` × `bytes` exceed the free space of `dir`.
void require_free_space(const fs::path& dir, std::uint64_t bytes, std::uint64_t factor) {
  std::error_code ec;
  const fs::space_info space = fs::space(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;  // unknown: the writes themselves will tell
  if (bytes > space.available / factor) {
    throw LauncherError("package of " + std::to_string(bytes) + " bytes does not fit in the free space (" +
                        std::to_string(space.available) + " bytes)");
  }
}

std::string parallel_status(std::uint64_t done, std::uint64_t total) {
  return "正在并发下载安装包：" + _format_mb(done) + "/" + _format_mb(total) + " MB。";
}

}  // namespace

std::size_t _download_part_count(std::uint64_t total) {
  return static_cast<std::size_t>((total + DOWNLOAD_RANGE_PART_SIZE - 1) / DOWNLOAD_RANGE_PART_SIZE);
}

DownloadPart _download_part_at(std::uint64_t total, std::size_t index) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * DOWNLOAD_RANGE_PART_SIZE;
  return {index, start, std::min(start + DOWNLOAD_RANGE_PART_SIZE - 1, total - 1)};
}

fs::path _part_file_path(const fs::path& temp_target, std::size_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05zu", index);
  fs::path name = temp_target.filename();
  name += ".part-";
  name += digits;
  return temp_target.parent_path() / name;
}

void _cleanup_download_parts(const fs::path& temp_target) {
  fs::path dir = temp_target.parent_path();
  fs::path prefix = temp_target.filename();
  prefix += ".part-";
  const fs::path::string_type prefix_text = prefix.native();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), done;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw io_failure("list", dir, ec);
  }
  std::vector<fs::path> leftovers;
  for (; it != done; it.increment(ec)) {
    const fs::path::string_type name = it->path().filename().native();
    // "followed by anything", which includes nothing
    if (name.compare(0, prefix_text.size(), prefix_text) == 0) leftovers.push_back(dir / it->path().filename());
    if (ec) break;
  }
  if (ec) throw io_failure("list", dir, ec);
  for (const auto& p : leftovers) remove_path(p);
}

std::string _format_mb(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::uint64_t _download_range_part(const std::string& url, const fs::path& part_path,
                                   std::uint64_t start, std::uint64_t end, int read_timeout_seconds,
                                   int tool_seconds) {
  // Only an http(s) address reaches the tool, so it can never be taken for one of its options.
  if (!is_http_address(url)) throw NetworkError("unsupported download address: " + url);
  const std::uint64_t expected = end - start + 1;
  std::optional<fs::path> tool = find_executable_on_path("curl.exe");
  if (!tool) tool = find_executable_on_path("curl");
  if (tool) return download_range_with_tool(*tool, url, part_path, start, end, expected, tool_seconds);
  return download_range_builtin(url, part_path, start, end, expected, read_timeout_seconds);
}

bool _parallel_download_update(const std::string& url, const fs::path& temp_target,
                               const DownloadContext& context) {
  ProbeResult probe = _probe_parallel_download(url, context);
  if (context.expected_size && probe.total && probe.total != context.expected_size) {
    throw LauncherError(package_size_mismatch(probe.total, context.expected_size, true));
  }
  if (!probe.ranges_usable || probe.total < DOWNLOAD_PARALLEL_MIN_SIZE) return false;

  const std::uint64_t total = probe.total;
  // The parts and the joined file are on disk at the same time: a total that needs more than the
  // free space is refused before any request (a lying length could otherwise fill the disk).
  require_free_space(temp_target.parent_path(), total, 2);
  const std::size_t part_count = _download_part_count(total);
  _cleanup_download_parts(temp_target);
  try {
    context.progress.set_update_progress(parallel_status(0, total));
    std::exception_ptr failure;
    {
      RangePool pool(url, temp_target, total, context.timing);
      pool.start(std::min<std::size_t>(DOWNLOAD_PARALLEL_WORKERS, part_count));
      std::uint64_t done = 0;
      for (std::size_t taken = 0; taken < part_count; ++taken) {
        JobResult result = pool.next_finished(context);
        if (result.failure) {
          failure = result.failure;  // the first failure in completion order
          pool.stop_starting();      // queued parts are not started; the running ones finish
          break;
        }
        done += result.bytes;
        context.progress.set_update_progress(parallel_status(done, total));
      }
      pool.finish_running(context);  // every part that was started runs to its end
    }
    if (failure) std::rethrow_exception(failure);

    join_parts(temp_target, part_count, context);
    std::error_code ec;
    std::uint64_t joined = fs::file_size(temp_target, ec);
    if (ec) throw io_failure("inspect", temp_target, ec);
    if (joined != total) throw LauncherError("parallel download size mismatch");
  } catch (...) {
    try {
      _cleanup_download_parts(temp_target);
    } catch (...) {
      // The original failure is the one worth reporting; the next attempt clears leftovers first.
    }
    throw;
  }
  _cleanup_download_parts(temp_target);
  return true;
}

}  // namespace brellium
