/*
 * Probes the server, turns away a package whose announced size is wrong or whose parts would not
 * fit, then has a worker pool fetch the ranges into part files and joins them into the temporary
 * target. A false return comes before anything is removed or written, so the caller can still
 * fetch the package another way. Count, bounds and names of the parts follow from the total and
 * the target path alone, so fetching and joining agree without sharing a list.
 */
#include "launcher/download/parallel_download.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/progress_sink.h"
#include "launcher/download/download_space.h"
#include "launcher/download/download_update.h"
#include "launcher/download/package_request.h"
#include "launcher/download/range_pool.h"
#include "launcher/download/range_transport.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

std::string parallel_status(std::uint64_t done, std::uint64_t total) {
  return "正在并发下载安装包：" + format_mb(done) + "/" + format_mb(total) + " MB。";
}

}  // namespace

std::string format_mb(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

bool _parallel_download_update(const std::string& url, const fs::path& temp_target, const UpdateContext& context,
                               std::uint64_t expected_size, TransferMeter* meter) {
  ProbeResult probe = _probe_parallel_download(url, context, meter);
  // Zero on either side means no size is known, so only two known and different sizes fail. The
  // check comes before the test for ranges, so a wrong package is refused even when it would not
  // be fetched in parallel.
  if (expected_size && probe.total && probe.total != expected_size) {
    throw LauncherError(package_size_mismatch(probe.total, expected_size, true));
  }
  if (!probe.ranges_usable || probe.total < DOWNLOAD_PARALLEL_MIN_SIZE) return false;

  const std::uint64_t total = probe.total;
  // The parts and the joined file are on disk at the same time: a total that needs more than the
  // free space is refused before any request (a lying length could otherwise fill the disk).
  require_download_space(context.env, temp_target.parent_path(), total, 2);
  const std::size_t part_count = download_part_count(total);
  _cleanup_download_parts(temp_target);
  if (meter) meter->start_transfer();
  run_then_remove_parts(
      [&] {
        context.progress.set_update_progress(parallel_status(0, total));
        run_range_jobs(
            part_count,
            [&url, &temp_target, total, &env = context.env, meter](std::size_t index) {
              const DownloadPart part = download_part_at(total, index);
              return _download_range_part(url, part_file_path(temp_target, part.index), part.start, part.end, env,
                                          meter);
            },
            context, meter,
            [&](std::uint64_t done) { context.progress.set_update_progress(parallel_status(done, total)); });
        join_download_parts(temp_target, part_count, context);
        std::error_code ec;
        // The error_code form lets a failed look at the file be reported as an io_failure naming
        // the path, instead of a filesystem exception.
        const std::uint64_t joined = fs::file_size(temp_target, ec);
        if (ec) throw io_failure("inspect", temp_target, ec);
        if (joined != total) throw LauncherError("parallel download size mismatch");
      },
      [&](bool after_failure) {
        // Cut short by the download's time limit: the parts stay for the next start.
        if (after_failure && meter && meter->past_time_limit()) return;
        _cleanup_download_parts(temp_target);
      });
  return true;
}

}  // namespace brellium
