// verify: what a client would do with the site, as a dry run into a temporary directory: the
// version request, the signature, the download from every address, the digest, the safe
// extraction and the package validation, each step's result printed. Exit status 1 when any step
// fails.
#include <ctime>
#include <iostream>
#include <random>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/download/download_context.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/package_extract.h"
#include "launcher/base/text.h"
#include "launcher/passes/apply_update.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

struct Report {
  bool failed = false;
  void ok(const std::string& step, const std::string& text) { std::cout << "ok      " << step << ": " << text << "\n"; }
  void fail(const std::string& step, const std::string& text) {
    failed = true;
    std::cout << "FAILED  " << step << ": " << text << "\n";
  }
  void note(const std::string& step, const std::string& text) { std::cout << "note    " << step << ": " << text << "\n"; }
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
  std::optional<MinisignPublicKey> key;
  if (auto text = a.value("public-key")) {
    std::string key_text = *text;
    if (fs::exists(key_text)) key_text = read_file_bytes(key_text);
    try {
      key = parse_public_key(key_text);
    } catch (const LauncherError& e) {
      throw PublishError("--public-key: " + std::string(e.what()));
    }
  }

  // A client in a temporary directory: the downloads and the staging directory lie below it.
  std::mt19937_64 random{std::random_device{}()};
  TempDirectory work{fs::temp_directory_path() / ("brellium_verify-" + std::to_string(random()))};
  fs::create_directories(work.path);
  const InstallPaths paths = install_paths_at(work.path);
  QuietProgress progress;
  const DownloadContext download_context{paths, progress};
  Report report;

  std::string body;
  const std::string url = version_request_url(local);
  try {
    body = fetch_version_response_bytes(local);
    report.ok("version request", "GET " + url + " (" + std::to_string(body.size()) + " bytes)");
  } catch (const Failure& e) {
    report.fail("version request", "GET " + url + ": " + e.what());
    return 1;
  }

  if (key) {
    try {
      std::string detail;
      const std::optional<std::string> signature = fetch_signature_text(signature_url(url));
      try {
        const TrustedComment fields = check_signed_response(*key, body, signature, unix_now(), 0,
                                                            member_text(local, "channel"), &detail);
        report.ok("signature", "key " + key_id_text(key->key_id) + ", signed " + utc_text(fields.timestamp) +
                                   ", expires " + utc_text(fields.expires));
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
  report.note("decision", should_update(local, remote)
                              ? "a client at " + member_text(local, "version") + " would update"
                              : "a client at " + member_text(local, "version") + " would not update");

  const std::string version = member_text(remote, "version", "");
  const std::string expected = trim_space(member_text(remote, "sha256", ""));
  std::vector<std::string> urls;
  try {
    urls = resolve_download_urls(local, remote);
    if (expected.empty()) throw LauncherError("server did not provide sha256");
    if (!is_usable_version_text(version)) throw LauncherError("update version cannot be used as a file name: " + version);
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

  const fs::path staging = work.path / "staging";
  try {
    safe_extract(*good_package, staging);
    report.ok("extraction", "safe");
    const fs::path root = find_package_root(staging);
    validate_package(root, version);
    report.ok("validation", "client " + version + " is complete");
  } catch (const Failure& e) {
    report.fail("extraction and validation", e.what());
  }
  std::cout << (report.failed ? "verify: FAILED\n" : "verify: all steps passed\n");
  return report.failed ? 1 : 0;
}

}  // namespace brellium::publisher
