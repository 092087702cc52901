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
#include "launcher/base/text.h"
#include "launcher/base/update_context.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/differential_download.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/package_check.h"
#include "launcher/install/package_extract.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/signing/verified_version.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// Prints each result the moment a step reports it, so the output order is the run order. Reporting
// a failure neither throws nor stops anything; the bool a step returns decides whether the run
// goes on.
struct Report {
  // Set by the first failure and not cleared again: a later success cannot turn the exit status
  // back to 0.
  bool failed = false;
  void ok(const std::string& step, const std::string& text) { std::cout << "ok      " << step << ": " << text << "\n"; }
  void fail(const std::string& step, const std::string& text) {
    failed = true;
    std::cout << "FAILED  " << step << ": " << text << "\n";
  }
  // A note leaves `failed` alone, so it can describe something worth knowing without changing the
  // exit status.
  void note(const std::string& step, const std::string& text) {
    std::cout << "note    " << step << ": " << text << "\n";
  }
};

// A client in a temporary directory and what its dry run has found so far: each step below reads
// what the ones before it found and returns false when the run cannot go on.
struct DryRun {
  bool staged = false;  // the staged response instead of the live one
  Record local;
  std::vector<MinisignPublicKey> keys;
  // Set only when `keys` is non-empty, which run_verify enforces before the first request.
  std::optional<MinisignPublicKey> freshness_key;  // a client that requires a freshness signature
  fs::path work;
  Report report;
  std::string url;   // the version request
  std::string body;  // the response's bytes
  // Stays empty when no public key was given; report_next_keys then has nothing to compare with
  // and skips that note.
  std::vector<MinisignKeyId> signed_with;
  Record remote;
  std::string version;
  // Kept trimmed and in lower case, since the downloads' digests are compared with it as plain
  // text.
  std::string expected;  // sha256
  std::vector<std::string> urls;
  // Empty until a download matches. The chunk map and extraction steps dereference it unchecked,
  // so they may run only after download_every_address has returned true.
  std::optional<fs::path> good_package;  // the first download that matched
};

// The dry run shows no window: progress texts are dropped.
class QuietProgress : public ProgressSink {
 public:
  void show_update_progress(const std::string&) override {}
  void set_update_progress(const std::string&) override {}
  void close_update_progress() override {}
};

// Fills `url` and `body`. The signature step derives its own address from `url`, so the staged
// address has to be stored there and not just used for the fetch.
bool request_version(DryRun& run) {
  run.url = version_request_url(run.local);
  try {
    if (run.staged) {
      // The staged response's address: the version path with "staged/" before its last part.
      const std::size_t name = run.url.rfind("/api/app/version");
      // Inserts right after "/api/app/": ".../api/app/version" becomes
      // ".../api/app/staged/version", and whatever follows the path stays as it was.
      run.url.insert(name + std::string("/api/app/").size(), "staged/");
      const RequestDeadline deadline =
          RequestDeadline::after(Env::standard(), VERSION_REQUEST_TOTAL_LIMIT, "version request timed out");
      run.body = fetch_small_body(run.url, VERSION_RESPONSE_LIMIT, deadline);
      if (run.body.size() > VERSION_RESPONSE_LIMIT) throw LauncherError("version response is too large");
    } else {
      // The live case goes through the function that builds its request from the local record
      // itself; `run.url` serves here for the printed lines and the signature's address.
      run.body = fetch_version_response_bytes(run.local, Env::standard());
    }
    run.report.ok("version request", "GET " + run.url + " (" + std::to_string(run.body.size()) + " bytes)");
    return true;
  } catch (const Failure& e) {
    run.report.fail("version request", "GET " + run.url + ": " + e.what());
    return false;
  }
}

// Checks the signature over the raw bytes in `body`, before read_response parses them. Without
// keys it only leaves a note and lets the run go on.
bool check_signature(DryRun& run) {
  if (run.keys.empty()) {
    run.report.note("signature", "not checked (no --public-key)");
    return true;
  }
  const RequestDeadline deadline =
      RequestDeadline::after(Env::standard(), VERSION_CHECK_TOTAL_LIMIT, "signature request timed out");
  std::optional<std::string> signature;
  try {
    signature = fetch_signature_text(signature_url(run.url), deadline);
  } catch (const Failure& e) {
    run.report.fail("signature", "GET " + signature_url(run.url) + ": " + e.what());
    return false;
  }
  std::string detail;
  try {
    // Read once, after the signature has arrived, so the check itself and the clock comparison
    // further down judge the same instant.
    const std::int64_t now = unix_now();
    TrustedComment fields;
    // With a freshness key the check returns both the release's fields and the freshness
    // signature's, and each gets its own line. Without one, only the release fields come back and
    // `detail` may be filled with the reason for a refusal.
    if (run.freshness_key) {
      const SignatureCheck checked = check_signed_response(TrustedKeys{run.keys, run.freshness_key}, run.body,
                                                           signature, now, 0, member_text(run.local, "channel"));
      fields = checked.release;
      run.report.ok("freshness", "key " + key_id_text(run.freshness_key->key_id) + ", signed " +
                                     utc_text(checked.freshness->timestamp) + ", expires " +
                                     utc_text(checked.freshness->expires) + " (the offer expires " +
                                     utc_text(checked.expires()) + ")");
    } else {
      fields = check_signed_response(run.keys, run.body, signature, now, 0, member_text(run.local, "channel"), &detail);
    }
    // Reached only once the check has returned without throwing, which the dereference of
    // `signature` relies on. Freshness signatures are left out because report_next_keys compares
    // release keys only.
    for (const auto& sig : parse_signatures(*signature)) {
      if (!is_freshness_signature(sig)) run.signed_with.push_back(sig.key_id);
    }
    run.report.ok("signature", "key " + id_list(run.signed_with) + ", signed " + utc_text(fields.timestamp) +
                                   ", expires " + utc_text(fields.expires));
    // Allows five minutes of clock difference: a timestamp 300 seconds ahead passes, 301 seconds
    // ahead fails. The step still returns true, so the remaining steps run and the exit status
    // ends up 1.
    if (fields.timestamp > now + 300) {
      run.report.fail("signature", "signed " + utc_text(fields.timestamp) + ", later than this machine's clock (" +
                                       utc_text(now) +
                                       "): the publishing machine's clock runs ahead, or this one's "
                                       "behind; clients keep at most their own time plus a day as the accepted time");
    }
    return true;
  } catch (const SignatureError& e) {
    // The freshness branch passes no `detail`, so its explanation has to come from the exception.
    if (detail.empty()) detail = e.reason();
    // The role picks the step's name, so the output shows which of the two signatures was refused.
    run.report.fail(e.role() == SignatureRole::freshness ? "freshness" : "signature",
                    std::string(e.what()) + (detail.empty() ? "" : " (" + detail + ")"));
    return false;
  } catch (const LauncherError& e) {
    run.report.fail("signature", std::string(e.what()) + (detail.empty() ? "" : " (" + detail + ")"));
    return false;
  }
}

// Parses the body and derives what the later steps need: version, digest and addresses. Only a
// parse failure or a missing or unusable value ends the run here.
bool read_response(DryRun& run) {
  try {
    run.remote = parse_version_response(run.body);
    run.report.ok("version response", "version " + member_text(run.remote, "version", "(none)") + ", sha256 " +
                                          member_text(run.remote, "sha256", "(none)"));
  } catch (const Failure& e) {
    run.report.fail("version response", e.what());
    return false;
  }
  Findings findings;
  check_response_versions(run.remote, findings);
  // These findings are recorded without returning, so one run can show them together with whatever
  // the downloads reveal.
  for (const auto& f : findings.failures) run.report.fail("version response", f);
  // Information only: the package is downloaded and validated even when the client at this version
  // would not update.
  run.report.note("decision", "a client at " + member_text(run.local, "version") +
                                  (should_update(run.local, run.remote) ? " would update" : " would not update"));
  if (const auto rollout = run.remote.find("rollout_percent"); rollout != run.remote.end()) {
    run.report.note("rollout", rollout->dump() +
                                   " % of the clients are offered it, each by its .launcher/rollout_id (clients "
                                   "below the minimum or refused a start by the gate always update)");
  }
  run.version = member_text(run.remote, "version", "");
  // " AB12 " becomes "ab12"; without this a digest written in upper case would fail the exact
  // comparison after each download.
  run.expected = to_lower_ascii(trim_space(member_text(run.remote, "sha256", "")));
  try {
    // All three checks come before any download: the version becomes part of a file name there,
    // and without a digest no download could be judged.
    run.urls = resolve_download_urls(run.local, run.remote);
    if (run.expected.empty()) throw LauncherError("server did not provide sha256");
    if (!is_usable_version_text(run.version))
      throw LauncherError("update version cannot be used as a file name: " + run.version);
    return true;
  } catch (const Failure& e) {
    run.report.fail("version response", e.what());
    return false;
  }
}

// Every address on its own, so a broken or tampered mirror shows.
bool download_every_address(DryRun& run, const UpdateContext& context) {
  for (std::size_t i = 0; i < run.urls.size(); ++i) {
    // The index keeps the addresses' files apart: the same version from two mirrors gives
    // "0_brellium_client_1.2.0.zip" and "1_brellium_client_1.2.0.zip", so neither overwrites the
    // other.
    const fs::path file = run.work / "downloads" / (std::to_string(i) + "_brellium_client_" + run.version + ".zip");
    try {
      download_update(run.urls[i], file, context);
      const std::string digest = sha256_file(file);
      // Thrown rather than reported directly, so a mismatch shares the handler below and the loop
      // moves on to the next address.
      if (digest != run.expected) throw LauncherError("sha256 mismatch (" + digest + ")");
      run.report.ok("download", run.urls[i] + " (" + std::to_string(fs::file_size(file)) + " bytes, sha256 matches)");
      if (!run.good_package) run.good_package = file;
    } catch (const Failure& e) {
      run.report.fail("download", run.urls[i] + ": " + e.what());
    }
  }
  // One matching download is enough to continue. With two addresses of which one fails, the later
  // steps still run, but the exit status is 1.
  return run.good_package.has_value();
}

// The chunk map, as a client holding an older package would read it, against the package.
void check_chunk_map(DryRun& run, const UpdateContext& context) {
  const std::string map_address = trim_space(member_text(run.remote, "chunk_map_url", ""));
  if (map_address.empty()) {
    run.report.note("chunk map", "none offered: clients download every update in full");
    return;
  }
  try {
    // Works on a copy with the map's address in place of the download address, so it is resolved
    // by the same rules as a package address while `run.remote` stays unchanged.
    Record addressed = run.remote;
    addressed["download_url"] = map_address;
    const ChunkMapOffer offer{resolve_download_url(run.local, addressed),
                              member_text(run.remote, "chunk_map_sha256", ""), run.expected};
    const ChunkMap map = fetch_chunk_map(offer, context);
    // Chunks the verified package again on this machine and requires the same list as the map's.
    if (chunk_file(*run.good_package) != map.chunks)
      throw LauncherError("its chunks are not the package's (clients fall back to full downloads)");
    run.report.ok("chunk map", offer.url + " (" + std::to_string(map.chunks.size()) + " chunks, matches the package)");
  } catch (const Failure& e) {
    run.report.fail("chunk map", e.what());
  }
}

// What the clients that install the package will trust from then on.
void report_next_keys(DryRun& run, const fs::path& root) {
  const std::vector<MinisignPublicKey> next_keys = required_public_keys(read_json_file(root / "version.json"));
  // Reports a package that would end signature checking for its clients. It is a note, since the
  // package itself is still valid.
  if (!run.keys.empty() && next_keys.empty()) {
    run.report.note("keys", "clients that install " + run.version +
                                " hold no update.public_key: they accept unsigned responses from then on");
  }
  const std::vector<MinisignKeyId> next_ids = key_ids(next_keys);
  // Notes only a complete change of keys. If the response is signed with A and the package
  // requires B, the note appears; if the package requires A and B, it does not.
  if (!next_keys.empty() && !run.signed_with.empty() &&
      std::none_of(run.signed_with.begin(), run.signed_with.end(), [&](const MinisignKeyId& id) {
        return std::find(next_ids.begin(), next_ids.end(), id) != next_ids.end();
      })) {
    run.report.note("keys", "clients that install " + run.version + " require key " + id_list(next_ids) +
                                ", which does not sign this response: every later response must be signed with it");
  }
}

// Extraction comes first, then the search for the package root, then validation; the keys are read
// only from a root that passed. An error in any of them lands in the one handler below.
void unpack_and_validate(DryRun& run) {
  const fs::path staging = run.work / "staging";
  try {
    safe_extract(*run.good_package, staging);
    run.report.ok("extraction", "safe");
    const fs::path root = find_package_root(staging);
    validate_package(root, run.version);
    run.report.ok("validation", "client " + run.version + " is complete");
    report_next_keys(run, root);
  } catch (const Failure& e) {
    // Adds a hint to the error by looking for two files in the staging directory and one folder
    // down, as a package may be wrapped in a folder. With both absent it reads "version.json and
    // run_app.py".
    std::string missing;
    for (const char* file : {"version.json", "run_app.py"}) {
      bool found = fs::exists(staging / file);
      std::error_code ec;
      // The error_code forms keep the listing from throwing inside the handler: a staging
      // directory that was never created simply gives an empty loop.
      for (fs::directory_iterator it(staging, ec), end; !found && !ec && it != end; it.increment(ec)) {
        found = fs::exists(it->path() / file);
      }
      if (!found) missing += std::string(missing.empty() ? "" : " and ") + file;
    }
    run.report.fail(
        "extraction and validation",
        std::string(e.what()) + (missing.empty() ? "" : " (the package has no " + missing + " at its top)"));
  }
}

// Covers failures from steps that let the run continue. Runs cut short in run_verify return 1
// directly and print no summary line.
int finish(const DryRun& run) {
  std::cout << (run.report.failed ? "verify: FAILED\n" : "verify: all steps passed\n");
  return run.report.failed ? 1 : 0;
}

}  // namespace

int run_verify(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "verify");
  if (a.positional.size() != 1) throw PublishError("verify needs exactly one SERVER_URL");
  DryRun run;
  run.local = Record::object();
  // Without --current-version the client is "0.0.0" on the "stable" channel.
  run.local["version"] = a.value("current-version").value_or("0.0.0");
  run.local["channel"] = a.value("channel").value_or("stable");
  run.local["auth"] = Record::object();
  run.local["auth"]["server_url"] = a.positional[0];
  run.keys = public_keys_from(a, "public-key");
  run.staged = a.has("staged");
  if (const auto freshness = public_keys_from(a, "freshness-key"); !freshness.empty()) {
    if (run.keys.empty()) throw PublishError("--freshness-key needs --public-key: it refreshes a release signature");
    // When several freshness keys are given, the last one is used.
    run.freshness_key = freshness.back();
  }

  // The downloads and the staging directory lie below the temporary directory.
  std::mt19937_64 random{std::random_device{}()};
  // The random suffix gives each run its own directory, so two runs at once do not share downloads
  // or staging.
  TempDirectory work{fs::temp_directory_path() / ("brellium_verify-" + std::to_string(random()))};
  fs::create_directories(work.path);
  run.work = work.path;
  const InstallPaths paths = install_paths_at(work.path);
  QuietProgress progress;
  const UpdateContext context{.paths = paths, .progress = progress, .env = Env::standard()};

  // Evaluated left to right and stopped at the first false, so an unverified response is not
  // parsed when keys were given.
  if (!request_version(run) || !check_signature(run) || !read_response(run)) return 1;
  if (!download_every_address(run, context)) return 1;
  // From here both steps only record their failures, so a bad chunk map does not keep the package
  // from being validated.
  check_chunk_map(run, context);
  unpack_and_validate(run);
  return finish(run);
}

}  // namespace brellium::publisher
