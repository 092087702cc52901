#include "launcher/signing/signed_response.h"

#include <charconv>
#include <ctime>
#include <fstream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/net/http_client.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

namespace {

bool read_seconds(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

TrustedComment parse_trusted_comment(std::string_view comment) {
  TrustedComment fields;
  bool have_timestamp = false;
  bool have_expires = false;
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(at, end - at);
    at = end + 1;
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    if (name == "timestamp" || name == "expires") {
      bool& seen = name == "timestamp" ? have_timestamp : have_expires;
      if (seen) throw LauncherError("trusted comment names " + std::string(name) + " twice");
      if (!read_seconds(value, name == "timestamp" ? fields.timestamp : fields.expires)) {
        throw LauncherError("trusted comment has an unreadable " + std::string(name));
      }
      seen = true;
    } else if (name == "channel") {
      if (fields.channel) throw LauncherError("trusted comment names channel twice");
      fields.channel = std::string(value);
    }
  }
  if (!have_timestamp) throw LauncherError("trusted comment has no timestamp");
  if (!have_expires) throw LauncherError("trusted comment has no expires");
  return fields;
}

std::string make_trusted_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel) {
  return "timestamp:" + std::to_string(timestamp) + "\texpires:" + std::to_string(expires) + "\tchannel:" + channel +
         "\tfile:version";
}

std::string signature_url(const std::string& url) {
  std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".minisig";
  return url.substr(0, end) + ".minisig" + url.substr(end);
}

std::optional<MinisignPublicKey> required_public_key(const Record& local) {
  const Record update = member_object(local, "update");
  if (member_absent_or_empty(update, "public_key")) return std::nullopt;
  try {
    return parse_public_key(member_text(update, "public_key"));
  } catch (const LauncherError& e) {
    throw LauncherError(std::string("update.public_key is invalid: ") + e.what());
  }
}

TrustedComment check_signed_response(const MinisignPublicKey& key, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel, std::string* detail) {
  if (!signature_text || signature_text->empty()) throw LauncherError(SIGNATURE_MISSING);
  TrustedComment fields;
  try {
    const MinisignSignature signature = parse_signature(*signature_text);
    verify_minisign(key, signature, body);
    fields = parse_trusted_comment(signature.trusted_comment);
    if (fields.channel && *fields.channel != channel) {
      throw LauncherError("signed for channel " + *fields.channel + ", not for " + channel);
    }
  } catch (const LauncherError& e) {
    if (detail != nullptr) *detail = e.what();
    throw LauncherError(SIGNATURE_INVALID);
  }
  if (fields.timestamp < accepted_time) throw LauncherError(SIGNATURE_OLDER);
  if (fields.expires <= now) throw LauncherError(SIGNATURE_EXPIRED);
  return fields;
}

std::optional<std::string> fetch_signature_text(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout_seconds = VERSION_REQUEST_TIMEOUT_SECONDS;
  std::unique_ptr<HttpResponse> response;
  try {
    response = http_open(request);
  } catch (const NetworkError& e) {
    const std::string text = e.what();
    if (text.rfind("HTTP Error 404", 0) == 0 || text.rfind("HTTP Error 410", 0) == 0) return std::nullopt;
    throw;
  }
  std::string body;
  char block[4096];
  while (std::size_t n = response->read(block, sizeof block)) {
    if (body.size() + n > MINISIGN_SIGNATURE_FILE_LIMIT) throw LauncherError(SIGNATURE_INVALID);
    body.append(block, n);
  }
  response->close();
  if (body.empty()) return std::nullopt;
  return body;
}

std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, std::string* problem) {
  const auto path = state_dir / ACCEPTED_SIGNATURE_TIME_FILE;
  auto ignored = [&](const std::string& why) -> std::int64_t {
    if (problem) *problem = "Accepted signing time ignored: " + path_to_utf8(path) + " " + why;
    return 0;
  };
  // Only a regular file is read, never through a link and never a FIFO or device that could hang
  // the start or feed it without end.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return 0;
  if (ec) return ignored("cannot be examined: " + ec.message());
  try {
    if (platform::is_link(path)) return ignored("is a link");
  } catch (const std::exception& e) {
    return ignored(std::string("cannot be examined: ") + e.what());
  }
  if (status.type() != std::filesystem::file_type::regular) return ignored("is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return ignored("cannot be opened");
  char text[ACCEPTED_SIGNATURE_TIME_LIMIT + 1];
  in.read(text, sizeof text);
  const auto size = static_cast<std::size_t>(in.gcount());
  if (size > ACCEPTED_SIGNATURE_TIME_LIMIT) {
    return ignored("is longer than " + std::to_string(ACCEPTED_SIGNATURE_TIME_LIMIT) + " bytes");
  }
  std::string_view line(text, size);
  line = line.substr(0, line.find('\n'));
  std::int64_t value = 0;
  if (!read_seconds(line, value)) return ignored("holds no time");
  return value;
}

void write_accepted_signature_time(const std::filesystem::path& state_dir, std::int64_t timestamp) {
  const auto target = state_dir / ACCEPTED_SIGNATURE_TIME_FILE;
  const auto temp = state_dir / (std::string(ACCEPTED_SIGNATURE_TIME_FILE) + ".tmp");
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) throw IoError("cannot create " + state_dir.string() + ": " + ec.message());
  {
    FileWriter out(temp);  // never through a link planted at the temporary name
    out.write(std::to_string(timestamp) + "\n");
    out.close();
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) throw IoError("cannot rename " + temp.string() + " to " + target.string() + ": " + ec.message());
}

Record fetch_verified_version(const Record& local, const InstallPaths& paths) {
  const std::filesystem::path& state_dir = paths.state_dir;
  const std::optional<MinisignPublicKey> key = required_public_key(local);
  if (!key) return fetch_latest_version(local);
  const std::string url = version_request_url(local);
  const std::string body = fetch_version_response_bytes(local);
  const std::optional<std::string> signature = fetch_signature_text(signature_url(url));
  std::string accepted_problem;
  const std::int64_t accepted = read_accepted_signature_time(state_dir, &accepted_problem);
  if (!accepted_problem.empty()) log(paths, accepted_problem);
  std::string detail;
  TrustedComment fields;
  try {
    fields = check_signed_response(*key, body, signature, static_cast<std::int64_t>(std::time(nullptr)), accepted,
                                   member_text(local, "channel", "stable"), &detail);
  } catch (const LauncherError&) {
    if (!detail.empty()) log(paths, "Version response signature check: " + detail);
    throw;
  }
  if (fields.timestamp > accepted) {
    make_state_directory(paths);  // a link in the state directory's place is replaced, not followed
    write_accepted_signature_time(state_dir, fields.timestamp);
  }
  return parse_version_response(body);
}

}  // namespace brellium
