#include "launcher/download/download_update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/progress_sink.h"
#include "launcher/base/text.h"
#include "launcher/download/download_parts.h"
#include "launcher/download/download_space.h"
#include "launcher/download/package_request.h"
#include "launcher/download/parallel_download.h"
#include "launcher/download/range_transport.h"
#include "launcher/download/transfer_meter.h"
#include "launcher/net/url_text.h"

namespace brellium {

static_assert(Limits{}.read_timeout_seconds == DOWNLOAD_TIMEOUT_SECONDS &&
              Limits{}.range_tool_seconds == DOWNLOAD_RANGE_TIMEOUT_SECONDS &&
              Limits{}.probe_timeout_seconds == DOWNLOAD_PROBE_TIMEOUT_SECONDS &&
              Limits{}.floor_bytes_per_second == DOWNLOAD_FLOOR_BYTES_PER_SECOND &&
              Limits{}.floor_window_seconds == DOWNLOAD_FLOOR_WINDOW_SECONDS &&
              Limits{}.idle_budget_seconds == DOWNLOAD_NO_PROGRESS_BUDGET_SECONDS);

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WHOLE_FILE_BLOCK_SIZE = 1048576;

// A transfer tool found unusable during the attempt is logged once, from the main thread.
void log_unusable_tools(const UpdateContext& context) {
  while (std::optional<std::string> note = take_unusable_tool_note()) log(context.paths, *note);
}

// The pause between attempts; a real pause keeps the progress window serviced meanwhile.
void pause(const UpdateContext& context, double seconds) {
  context.env.sleep(std::chrono::milliseconds(std::llround(seconds * 1000)), [&context] { context.keep_alive(); });
}
constexpr double STATUS_INTERVAL_SECONDS = 0.5;

}  // namespace

void _single_download_update(const std::string& current_url, const fs::path& temp_target, const UpdateContext& context,
                             std::uint64_t expected, TransferMeter* meter) {
  HttpRequest request = _request_for(current_url);
  request.timeout_seconds = context.env.limits().read_timeout_seconds;
  // Also while a read receives nothing; the meter's floor and budget end a transfer that makes
  // no progress long before the read timeout.
  request.while_waiting = keep_alive_and_check_function(context, meter);
  if (meter) meter->start_transfer();
  auto response = http_open(request);

  FileWriter out(temp_target);

  const std::uint64_t total = parse_decimal_length(response->header("Content-Length").value_or(""));
  if (expected && total && total != expected) throw LauncherError(package_size_mismatch(total, expected, true));
  // The body stops at its announced length or the size the version response names; without
  // either, at the free space of the download directory (a body that never ends must not fill the
  // disk). A body longer than that fails.
  std::uint64_t limit = total ? total : expected;
  const std::uint64_t free_bytes = require_download_space(context.env, temp_target.parent_path(), total);
  if (!limit) limit = free_bytes;
  std::vector<char> buffer(WHOLE_FILE_BLOCK_SIZE);
  std::uint64_t done = 0;
  std::optional<double> last_status;
  for (;;) {
    // Up to one byte past the limit, enough to tell that the body goes on.
    const std::size_t want = limit - done >= buffer.size() ? buffer.size() : static_cast<std::size_t>(limit - done + 1);
    std::size_t got = response->read(buffer.data(), want);
    if (got == 0) break;
    if (done + got > limit) {
      if (total) throw LauncherError("download is longer than its announced " + std::to_string(total) + " bytes");
      if (expected) throw LauncherError(package_size_mismatch(done + got, expected, false));
      throw LauncherError("download does not fit in the free space (" + std::to_string(limit) + " bytes)");
    }
    out.write(buffer.data(), got);
    done += got;
    context.keep_alive();
    if (meter) {
      meter->received(got);
      meter->check();
    }
    double now = context.env.monotonic_seconds();
    if (!last_status || now - *last_status >= STATUS_INTERVAL_SECONDS) {
      last_status = now;
      context.progress.set_update_progress(total ? "正在下载安装包：" + format_mb(done) + "/" + format_mb(total) +
                                                       " MB，慢网环境会多等一会。"
                                                 : "正在下载安装包：" + format_mb(done) + " MB，慢网环境会多等一会。");
    }
  }
  out.close();
  response->close();
}

double download_hold_seconds(std::uint64_t expected_size) {
  if (!expected_size) return DOWNLOAD_HOLD_UNSIZED_SECONDS;
  return std::max(DOWNLOAD_HOLD_MIN_SECONDS, static_cast<double>(expected_size) / DOWNLOAD_USEFUL_BYTES_PER_SECOND);
}

// A received size above the expected one is given without a figure, because the transfer was cut
// off there: 100001 bytes received of 100000 only prove that the server sends more.
std::string package_size_mismatch(std::uint64_t size, std::uint64_t expected, bool announced) {
  return "package size mismatch: the version response names " + std::to_string(expected) + " bytes, the server " +
         (announced         ? "announces " + std::to_string(size)
          : size > expected ? std::string("sends more than that")
                            : "sends " + std::to_string(size));
}

void download_update(const std::string& url, const fs::path& target, const UpdateContext& context) {
  DownloadRequest request;
  request.urls = {url};
  request.target = target;
  download_update(request, context);
}

namespace {

// The differential download of one attempt; once it has failed, the rest of the download is the
// full one and the kept chunks go. True when the package was rebuilt.
bool try_differential_download(const std::string& address, const fs::path& temp_target,
                               std::optional<DifferentialPlan>& differential, const UpdateContext& context,
                               TransferMeter& meter) {
  if (!differential) return false;
  try {
    differential_download_update(address, temp_target, *differential, context, &meter);
    return true;
  } catch (...) {
    // Cut short by the download's time limit: what arrived stays for the next start.
    if (meter.past_time_limit()) throw;
    log(context.paths, "Differential download skipped: " + current_failure_text());
  }
  differential.reset();
  remove_path(temp_target);
  _cleanup_download_parts(temp_target);
  return false;
}

// One attempt: the package from `address` into `temp_target`, differential while that has not
// failed, else ranged, else whole; checked against the named size and renamed to `target`. True
// when it was rebuilt (its whole SHA-256 checked against the map's).
bool download_attempt(const std::string& address, const fs::path& temp_target, const DownloadRequest& request,
                      std::optional<DifferentialPlan>& differential, const UpdateContext& context,
                      TransferMeter& meter) {
  const std::uint64_t expected = request.expected_size;
  remove_path(temp_target);
  const bool rebuilt = try_differential_download(address, temp_target, differential, context, meter);
  if (!rebuilt && !_parallel_download_update(address, temp_target, context, expected, &meter)) {
    _single_download_update(address, temp_target, context, expected, &meter);
  }
  std::error_code ec;
  if (expected) {
    const std::uint64_t received = fs::file_size(temp_target, ec);
    if (!ec && received != expected) throw LauncherError(package_size_mismatch(received, expected, false));
  }
  const fs::path& target = request.target;
  platform::rename_entry(temp_target, target, "rename");
  return rebuilt;
}

}  // namespace

DownloadResult download_update(const DownloadRequest& request, const UpdateContext& context,
                               TransferMeter* caller_meter) {
  // Every attempt of this download is measured against the floor and the budget (with the
  // caller's meter when it brings one, so it can read the totals afterwards), and the whole
  // download against the time it may hold the launcher.
  TransferMeter own_meter(context.env);
  TransferMeter& meter = caller_meter ? *caller_meter : own_meter;
  const fs::path& target = request.target;
  const double hold = download_hold_seconds(request.expected_size);
  meter.limit_total_time(hold, "download");
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw io_failure("create", target.parent_path(), ec);
  }
  std::vector<std::string> addresses;
  for (const auto& u : request.urls) {
    std::string a = trim_space(u);
    if (!a.empty()) addresses.push_back(a);
  }
  if (addresses.empty()) throw LauncherError("download_url is empty");

  fs::path temp_target = target;
  temp_target += ".part";
  std::optional<DifferentialPlan> differential;
  if (request.chunk_map) {
    try {
      differential = prepare_differential_download(*request.chunk_map, target, context, request.expected_size);
    } catch (...) {
      log(context.paths, "Differential download skipped: " + current_failure_text());
    }
  }
  // The addresses in turns: after an attempt that fails, the next address is tried before the
  // same one again, and every address gets its first attempt whatever the others cost; the pause
  // comes between the turns.
  const std::size_t count = addresses.size();
  const std::string n = std::to_string(DOWNLOAD_RETRIES * count);
  int attempt = 0;
  std::string last_error;
  // The time limit has passed: the parts, the ".part" file and the kept chunks stay (their
  // chunks are checked when the next start salvages them), the window says so for a moment.
  const auto cut_short = [&] {
    log(context.paths, "Download stopped: not complete after " + std::to_string(std::llround(hold)) +
                           " s, the limit for this package; what arrived is kept for the next start");
    context.progress.set_update_progress(DOWNLOAD_CUT_SHORT_TEXT);
    pause(context, DOWNLOAD_CUT_SHORT_PAUSE_SECONDS);
    return LauncherError("download failed after " + std::to_string(attempt) +
                         " attempts: download not complete after " + std::to_string(std::llround(hold)) + " s");
  };
  for (int turn = 1; turn <= DOWNLOAD_RETRIES; ++turn) {
    for (std::size_t a = 0; a < count; ++a) {
      if (meter.past_time_limit()) throw cut_short();
      const std::string& address = addresses[a];
      const std::string i = std::to_string(++attempt);
      const bool first_of_address = turn == 1;
      if (first_of_address) {
        const double least = DOWNLOAD_FIRST_ATTEMPT_MIN_SHARE * context.env.limits().idle_budget_seconds;
        meter.start_attempt(std::max(least, meter.budget_left() / static_cast<double>(count - a)));
      } else {
        meter.start_attempt();
      }
      try {
        context.progress.set_update_progress("正在下载安装包（第 " + i + "/" + n + " 次），请不要关闭软件。");
        log(context.paths, "Download attempt " + i + "/" + n + ": " + address);
        const bool rebuilt = download_attempt(address, temp_target, request, differential, context, meter);
        log_unusable_tools(context);
        return {rebuilt};
      } catch (...) {
        last_error = current_failure_text();
      }
      log_unusable_tools(context);
      log(context.paths, "Download attempt " + i + " failed: " + last_error);
      if (meter.past_time_limit()) throw cut_short();
      remove_path(temp_target);  // a failure here ends the download at once
      const bool spent = meter.end_failed_attempt();
      if (spent && !(first_of_address && a + 1 < count)) {
        // The servers have had their time: further attempts would only keep the user waiting.
        log(context.paths, "Download stopped: attempts without progress took " +
                               std::to_string(static_cast<long long>(meter.idle_seconds())) + " s");
        throw LauncherError("download failed after " + i + " attempts: " + last_error);
      }
    }
    if (turn < DOWNLOAD_RETRIES) pause(context, std::min(2 * turn, 6));
    // (A limit that passes during the pause is found before the next attempt.)
  }
  throw LauncherError("download failed after " + n + " attempts: " + last_error);
}

}  // namespace brellium
