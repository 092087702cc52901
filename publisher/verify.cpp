// verify: what a client would do with the site, as a dry run into a temporary directory: the
// version request, the signature, the download from every address, the digest, the safe
// extraction and the package validation, each step's result printed. Exit status 1 when any step
// fails.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <random>
#include <system_error>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/download/download_context.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/differential_download.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/package_check.h"
#include "launcher/install/package_extract.h"
#include "launcher/base/text.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

struct Report {
  bool failed = false;
  void ok(const std::string& step, const std::string& text) { std::cout << "ok      " << step << ": " << text << "\n"; }
  void fail(const std::string& step, const std::string& text) {
    failed = true;
    std::cout << "FAILED  " << step << ": " << text << "\n";
  }
  void note(const std::string& step, const std::string& text) {
    std::cout << "note    " << step << ": " << text << "\n";
  }
};

// The dry run shows no window: progress texts are dropped.
class QuietProgress : public ProgressSink {
 public:
  void show_update_progress(const std::string&) override {}
  void set_update_progress(const std::string&) override {}
  void close_update_progress() override {}
};

}  // namespace

int run_verify(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, {"channel", "current-version", "public-key"}, {});
  if (a.positional.size() != 1) throw PublishError("verify needs exactly one SERVER_URL");
  Record local = Record::object();
  local["version"] = a.value("current-version").value_or("0.0.0");
  local["channel"] = a.value("channel").value_or("stable");
  local["auth"] = Record::object();
  local["auth"]["server_url"] = a.positional[0];
  const std::vector<MinisignPublicKey> keys = public_keys_from(a, "public-key");

  // A client in a temporary directory: the downloads and the staging directory lie below it.
  std::mt19937_64 random{std::random_device{}()};
  TempDirectory work{fs::temp_directory_path() / ("brellium_verify-" + std::to_string(random()))};
  fs::create_directories(work.path);
  const InstallPaths paths = install_paths_at(work.path);
  QuietProgress progress;
  const DownloadContext download_context{paths, progress, Env::standard()};
  Report report;

  std::string body;
  const std::string url = version_request_url(local);
  try {
    body = fetch_version_response_bytes(local, Env::standard());
    report.ok("version request", "GET " + url + " (" + std::to_string(body.size()) + " bytes)");
  } catch (const Failure& e) {
    report.fail("version request", "GET " + url + ": " + e.what());
    return 1;
  }

  std::vector<MinisignKeyId> signed_with;
  if (!keys.empty()) {
    const RequestDeadline deadline =
        RequestDeadline::after(Env::standard(), VERSION_CHECK_TOTAL_LIMIT, "signature request timed out");
    try {
      std::string detail;
      const std::optional<std::string> signature = fetch_signature_text(signature_url(url), deadline);
      try {
        const std::int64_t now = unix_now();
        const TrustedComment fields =
            check_signed_response(keys, body, signature, now, 0, member_text(local, "channel"), &detail);
        for (const auto& sig : parse_signatures(*signature)) signed_with.push_back(sig.key_id);
        report.ok("signature", "key " + id_list(signed_with) + ", signed " + utc_text(fields.timestamp) + ", expires " +
                                   utc_text(fields.expires));
        if (fields.timestamp > now + 300) {
          report.fail("signature", "signed " + utc_text(fields.timestamp) + ", later than this machine's clock (" +
                                       utc_text(now) +
                                       "): the publishing machine's clock runs ahead, or this one's "
                                       "behind; clients keep at most their own time plus a day as the accepted time");
        }
      } catch (const LauncherError& e) {
        report.fail("signature", std::string(e.what()) + (detail.empty() ? "" : " (" + detail + ")"));
        return 1;
      }
    } catch (const Failure& e) {
      report.fail("signature", "GET " + signature_url(url) + ": " + e.what());
      return 1;
    }
  } else {
    report.note("signature", "not checked (no --public-key)");
  }

  Record remote;
  try {
    remote = parse_version_response(body);
    report.ok("version response", "version " + member_text(remote, "version", "(none)") + ", sha256 " +
                                      member_text(remote, "sha256", "(none)"));
  } catch (const Failure& e) {
    report.fail("version response", e.what());
    return 1;
  }
  {
    Findings findings;
    check_response_versions(remote, findings);
    for (const auto& f : findings.failures) report.fail("version response", f);
  }
  report.note("decision", should_update(local, remote)
                              ? "a client at " + member_text(local, "version") + " would update"
                              : "a client at " + member_text(local, "version") + " would not update");

  const std::string version = member_text(remote, "version", "");
  const std::string expected = trim_space(member_text(remote, "sha256", ""));
  std::vector<std::string> urls;
  try {
    urls = resolve_download_urls(local, remote);
    if (expected.empty()) throw LauncherError("server did not provide sha256");
    if (!is_usable_version_text(version))
      throw LauncherError("update version cannot be used as a file name: " + version);
  } catch (const Failure& e) {
    report.fail("version response", e.what());
    return 1;
  }

  // Every address on its own, so a broken or tampered mirror shows.
  std::optional<fs::path> good_package;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const fs::path file = work.path / "downloads" / (std::to_string(i) + "_brellium_client_" + version + ".zip");
    try {
      download_update(urls[i], file, download_context);
      const std::string digest = sha256_file(file);
      std::string lower = expected;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (digest != lower) throw LauncherError("sha256 mismatch (" + digest + ")");
      report.ok("download", urls[i] + " (" + std::to_string(fs::file_size(file)) + " bytes, sha256 matches)");
      if (!good_package) good_package = file;
    } catch (const Failure& e) {
      report.fail("download", urls[i] + ": " + e.what());
    }
  }
  if (!good_package) return 1;

  // The chunk map, as a client holding an older package would read it, against the package.
  const std::string map_address = trim_space(member_text(remote, "chunk_map_url", ""));
  if (map_address.empty()) {
    report.note("chunk map", "none offered: clients download every update in full");
  } else {
    try {
      Record addressed = remote;
      addressed["download_url"] = map_address;
      const ChunkMapOffer offer{resolve_download_url(local, addressed), member_text(remote, "chunk_map_sha256", ""),
                                expected};
      const ChunkMap map = fetch_chunk_map(offer, download_context);
      const std::vector<ContentChunk> chunks = chunk_file(*good_package);
      if (chunks != map.chunks)
        throw LauncherError("its chunks are not the package's (clients fall back to full downloads)");
      report.ok("chunk map", offer.url + " (" + std::to_string(map.chunks.size()) + " chunks, matches the package)");
    } catch (const Failure& e) {
      report.fail("chunk map", e.what());
    }
  }

  const fs::path staging = work.path / "staging";
  try {
    safe_extract(*good_package, staging);
    report.ok("extraction", "safe");
    const fs::path root = find_package_root(staging);
    validate_package(root, version);
    report.ok("validation", "client " + version + " is complete");
    // What the clients that install it will trust from then on.
    const std::vector<MinisignPublicKey> next_keys = required_public_keys(read_json_file(root / "version.json"));
    if (!keys.empty() && next_keys.empty()) {
      report.note("keys", "clients that install " + version +
                              " hold no update.public_key: they accept unsigned responses from then on");
    }
    const std::vector<MinisignKeyId> next_ids = key_ids(next_keys);
    if (!next_keys.empty() && !signed_with.empty() &&
        std::none_of(signed_with.begin(), signed_with.end(), [&](const MinisignKeyId& id) {
          return std::find(next_ids.begin(), next_ids.end(), id) != next_ids.end();
        })) {
      report.note("keys", "clients that install " + version + " require key " + id_list(next_ids) +
                              ", which does not sign this response: every later response must be signed with it");
    }
  } catch (const Failure& e) {
    std::string missing;
    for (const char* file : {"version.json", "run_app.py"}) {
      bool found = fs::exists(staging / file);
      std::error_code ec;
      for (fs::directory_iterator it(staging, ec), end; !found && !ec && it != end; it.increment(ec)) {
        found = fs::exists(it->path() / file);
      }
      if (!found) missing += std::string(missing.empty() ? "" : " and ") + file;
    }
    report.fail("extraction and validation",
                std::string(e.what()) + (missing.empty() ? "" : " (the package has no " + missing + " at its top)"));
  }
  std::cout << (report.failed ? "verify: FAILED\n" : "verify: all steps passed\n");
  return report.failed ? 1 : 0;
}

}  // namespace brellium::publisher
