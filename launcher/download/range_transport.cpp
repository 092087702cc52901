#include "launcher/download/range_transport.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "launcher/base/child_process.h"
#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/download/package_request.h"
#include "launcher/download/tool_lookup.h"
#include "launcher/download/transfer_meter.h"
#include "launcher/net/url_text.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RANGE_READ_SIZE = 262144;

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The transfer tools of this process that could not be started, and the notes not yet logged.
std::mutex g_unusable_mutex;
std::set<fs::path> g_unusable_tools;
std::vector<std::string> g_unusable_notes;

bool is_unusable(const fs::path& tool) {
  std::lock_guard<std::mutex> lock(g_unusable_mutex);
  return g_unusable_tools.count(tool) != 0;
}

void mark_unusable(const fs::path& tool, const std::string& reason) {
  std::lock_guard<std::mutex> lock(g_unusable_mutex);
  if (g_unusable_tools.insert(tool).second) {
    g_unusable_notes.push_back("Transfer tool " + path_to_utf8(tool) +
                               " cannot be started, the ranges use the built-in client: " + reason);
  }
}

// A run of the transfer tool that never started.
struct ToolNotStarted {
  std::string reason;
};

bool is_ascii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::uint64_t download_range_with_tool(const fs::path& tool, const std::string& url, const fs::path& part_path,
                                       std::uint64_t start, std::uint64_t end, std::uint64_t expected, int tool_seconds,
                                       TransferMeter* meter) {
  // A curl built without Unicode support reads its arguments in the system's code page, which
  // may lack characters of the part's path (a Chinese folder name under a Western code page). On
  // Windows such a part is named relative to the tool's working directory, set to its folder.
  std::string output = path_to_utf8(part_path);
  fs::path working_directory;
  if (platform::is_windows() && !is_ascii(output)) {
    output = path_to_utf8(part_path.filename());
    working_directory = part_path.parent_path();
  }
  const std::vector<std::string> arguments{"--fail",
                                           "--location",
                                           "--silent",
                                           "--show-error",
                                           "--connect-timeout",
                                           "20",
                                           "--max-time",
                                           std::to_string(tool_seconds),
                                           "--range",
                                           std::to_string(start) + "-" + std::to_string(end),
                                           "--output",
                                           output,
                                           url};
  std::string last_error;
  for (int run = 0; run < DOWNLOAD_RANGE_RETRIES; ++run) {
    remove_path(part_path);
    // A part file that grows past its expected size (a server that sends more than the range, or
    // never ends) stops the run at once rather than filling the disk.
    // The tool gets 4 MiB of slack, so a run that writes a whole small package for one part still
    // ends by itself with its own status (its file is then of the wrong size and the run fails).
    // Cannot start (IoError): no retry, the caller turns to the built-in client.
    // The growth of the part file is the run's progress for the download's floor; a download
    // stopped by its floor or budget ends the run.
    std::uint64_t reported = 0;
    ChildResult result;
    try {
      result = run_child_process(tool, arguments, working_directory, [&] {
        const std::uint64_t size = size_or_zero(part_path);
        if (meter && size > reported) {
          meter->received(size - reported);
          reported = size;
        }
        return size <= expected + 4194304 && !(meter && meter->stopped());
      });
    } catch (const IoError& e) {
      remove_path(part_path);
      throw ToolNotStarted{e.what()};
    }
    std::uint64_t size = size_or_zero(part_path);  // a killed run counts as failed like any other
    if (result.exit_status == 0 && size == expected) return size;
    if (!result.stderr_text.empty()) {
      last_error = result.stderr_text;
    } else if (!result.stdout_text.empty()) {
      last_error = result.stdout_text;
    } else if (meter && meter->stopped()) {
      last_error = "download stopped";
    } else if (result.exit_status == 0 || size > expected) {
      // The run ended well with the wrong size, or was ended for writing too much: the built-in
      // client's words for the same fault rather than an exit status that names no reason.
      last_error = "range part size mismatch: expected " + std::to_string(expected) + ", got " +
                   (result.exit_status == 0 ? std::to_string(size) : "more than " + std::to_string(expected));
    } else {
      last_error = std::to_string(result.exit_status);
    }
    last_error = trim_space(last_error);
  }
  throw LauncherError("curl range download failed: " + last_error);
}

std::uint64_t download_range_builtin(const std::string& url, const fs::path& part_path, std::uint64_t start,
                                     std::uint64_t end, std::uint64_t expected, int read_timeout_seconds,
                                     TransferMeter* meter) {
  HttpRequest request = _request_for(url, ByteRange{start, end});
  request.timeout_seconds = read_timeout_seconds;
  // On a worker thread: no window to service, only the download's stop to notice.
  if (meter) {
    request.while_waiting = [meter] {
      if (meter->stopped()) throw NetworkError("download stopped");
    };
  }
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
    if (meter) meter->received(got);
  }
  out.close();
  response->close();
  if (count != expected) {
    throw LauncherError("range part size mismatch: expected " + std::to_string(expected) + ", got " +
                        (count > expected ? "more than " + std::to_string(expected) : std::to_string(count)));
  }
  return count;
}

}  // namespace

std::uint64_t _download_range_part(const std::string& url, const fs::path& part_path, std::uint64_t start,
                                   std::uint64_t end, Env& env, TransferMeter* meter) {
  const Limits limits = env.limits();
  const int read_timeout_seconds = limits.read_timeout_seconds;
  const int tool_seconds = limits.range_tool_seconds;
  // Only an http(s) address reaches the tool, so it can never be taken for one of its options.
  if (!is_http_address(url)) throw NetworkError("unsupported download address: " + url);
  const std::uint64_t expected = end - start + 1;
  std::optional<fs::path> tool = find_executable_on_path("curl.exe");
  if (!tool) tool = find_executable_on_path("curl");
  if (tool && !is_unusable(*tool)) {
    try {
      return download_range_with_tool(*tool, url, part_path, start, end, expected, tool_seconds, meter);
    } catch (const ToolNotStarted& e) {
      mark_unusable(*tool, e.reason);
    }
  }
  return download_range_builtin(url, part_path, start, end, expected, read_timeout_seconds, meter);
}

std::optional<std::string> take_unusable_tool_note() {
  std::lock_guard<std::mutex> lock(g_unusable_mutex);
  if (g_unusable_notes.empty()) return std::nullopt;
  std::string note = g_unusable_notes.front();
  g_unusable_notes.erase(g_unusable_notes.begin());
  return note;
}

}  // namespace brellium
