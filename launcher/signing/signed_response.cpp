#include "launcher/signing/signed_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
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

namespace {

// A member's JSON text for a failure, cut to a readable length.
std::string shown_value(const Record& value) {
  std::string text = value.dump(-1, ' ', true, Record::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// The keys of `update.<name>`: nothing when the member is absent (missing or null; for
// `public_key` also "" and [], as earlier releases read them), else one key as a string or, where
// `list` allows it, an array of up to PUBLIC_KEYS_LIMIT. Any other value fails closed: a
// malformed member must never switch signing off.
std::vector<MinisignPublicKey> keys_of_member(const Record& local, const std::string& name, bool list) {
  try {
    if (!local.is_object()) return {};
    const auto update = local.find("update");
    if (update == local.end() || update->is_null()) return {};
    if (!update->is_object()) throw LauncherError("update is not an object but " + shown_value(*update));
    const auto member = update->find(name);
    if (member == update->end() || member->is_null()) return {};
    std::vector<MinisignPublicKey> keys;
    if (member->is_string()) {
      const std::string& text = member->get_ref<const std::string&>();
      if (text.empty() && list) return {};
      keys.push_back(parse_public_key(text));
    } else if (member->is_array() && list) {
      if (member->empty()) return {};
      if (member->size() > PUBLIC_KEYS_LIMIT) {
        throw LauncherError("more than " + std::to_string(PUBLIC_KEYS_LIMIT) + " keys");
      }
      for (const Record& element : *member) {
        if (!element.is_string()) throw LauncherError("a list element is not a string");
        keys.push_back(parse_public_key(element.get<std::string>()));
      }
    } else {
      throw LauncherError(std::string(list ? "neither a key nor a list of keys" : "not a key") + " but " +
                          shown_value(*member));
    }
    return keys;
  } catch (const LauncherError& e) {
    throw LauncherError("update." + name + " is invalid: " + e.what());
  }
}

}  // namespace

std::vector<MinisignPublicKey> required_public_keys(const Record& local) {
  return keys_of_member(local, "public_key", true);
}

namespace {

std::string key_list_text(const std::vector<MinisignPublicKey>& keys) {
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key_id_text(key.key_id);
  return text;
}

// The trusted comment of the first signature in `signature_text` made by one of `keys` that
// verifies over `body`. LauncherError naming the reason otherwise.
TrustedComment verified_comment(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                const std::string& signature_text) {
  const std::vector<MinisignSignature> signatures = parse_signatures(signature_text);
  std::optional<std::string> failure;
  for (const MinisignSignature& signature : signatures) {
    for (const MinisignPublicKey& key : keys) {
      if (key.key_id != signature.key_id) continue;
      try {
        verify_minisign(key, signature, body);
        return parse_trusted_comment(signature.trusted_comment);
      } catch (const LauncherError& e) {
        if (!failure) failure = e.what();
      }
    }
  }
  if (failure) throw LauncherError(*failure);
  std::string made_with;
  for (const auto& signature : signatures) made_with += (made_with.empty() ? "" : ", ") + key_id_text(signature.key_id);
  throw LauncherError("signature was made with key " + made_with + ", not with key " + key_list_text(keys));
}

}  // namespace

TrustedComment check_signed_response(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel, std::string* detail) {
  if (!signature_text || signature_text->empty()) throw LauncherError(SIGNATURE_MISSING);
  TrustedComment fields;
  try {
    if (keys.empty()) throw LauncherError("no public key to check with");
    fields = verified_comment(keys, body, *signature_text);
    // A comment without a channel is a signature for the default channel.
    const std::string signed_for = fields.channel.value_or("stable");
    if (signed_for != channel) {
      throw LauncherError("signed for channel " + signed_for +
                          (fields.channel ? "" : " (the trusted comment names none)") + ", not for " + channel);
    }
  } catch (const LauncherError& e) {
    if (detail != nullptr) *detail = e.what();
    throw LauncherError(SIGNATURE_INVALID);
  }
  if (fields.timestamp < accepted_time) throw LauncherError(SIGNATURE_OLDER);
  if (fields.expires <= now) throw LauncherError(SIGNATURE_EXPIRED);
  return fields;
}

std::optional<std::string> fetch_signature_text(const std::string& url, const RequestDeadline& deadline) {
  std::string body;
  try {
    body = fetch_small_body(url, MINISIGN_SIGNATURE_FILE_LIMIT, deadline);
  } catch (const NetworkError& e) {
    if (e.http_status() == 404 || e.http_status() == 410) return std::nullopt;
    throw;
  }
  if (body.empty()) return std::nullopt;
  return body;
}

std::string accepted_signature_time_file(const std::string& channel) {
  if (channel == "stable") return ACCEPTED_SIGNATURE_TIME_FILE;
  // Letters, digits, "-" and "_" as they are, every other byte as %XX (so no name can climb out of
  // the state directory); a very long name is cut and told apart by a hash of the whole.
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : channel) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      name += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  if (name.size() > 64) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : channel) hash = (hash ^ c) * 1099511628211ull;
    name.resize(47);
    name += '-';
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(hash >> shift) & 15];
  }
  return std::string(ACCEPTED_SIGNATURE_TIME_FILE) + "-" + name;
}

std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                          std::string* problem) {
  const auto path = state_dir / accepted_signature_time_file(channel);
  auto ignored = [&](const std::string& why) -> std::int64_t {
    if (problem) *problem = "Accepted signing time ignored: " + path_to_utf8(path) + " " + why;
    return 0;
  };
  // Only a regular file is read (a link is followed, as the system does), never a FIFO or device
  // that could hang the start or feed it without end.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return 0;
  if (ec) return ignored("cannot be examined: " + ec.message());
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

void write_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                   std::int64_t timestamp) {
  write_file_atomically(state_dir / accepted_signature_time_file(channel), std::to_string(timestamp) + "\n");
}

namespace {

// The version response's bytes; a 404 or 410 is logged as the channel's response missing (a
// channel name the site has no response for, such as a typo in version.json) before it fails.
std::string fetch_channel_response(const Record& local, const RequestDeadline& deadline, const InstallPaths& paths) {
  try {
    return fetch_version_response_bytes(local, deadline);
  } catch (const NetworkError& e) {
    if (e.http_status() == 404 || e.http_status() == 410) {
      log(paths, "Version response missing for channel " + member_text(local, "channel", "stable") +
                     ": the update server answered " + std::to_string(e.http_status()));
    }
    throw;
  }
}

}  // namespace

VersionOffer fetch_verified_version(const Record& local, const InstallPaths& paths, Env& env) {
  const std::chrono::milliseconds total_limit =
      env.limit_duration(Limit::version_check_seconds, VERSION_CHECK_TOTAL_LIMIT);
  const std::filesystem::path& state_dir = paths.state_dir;
  const std::vector<MinisignPublicKey> keys = required_public_keys(local);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total_limit).count();
  // One limit for the whole check: a server that trickles the signature (or both files twice)
  // cannot hold the start longer than a slow version response could.
  const RequestDeadline deadline =
      RequestDeadline::after(env, total_limit,
                             std::string(keys.empty() ? "version request" : "version check") + " timed out after " +
                                 std::to_string(seconds) + " seconds");
  if (keys.empty()) {
    return read_version_offer(local, parse_version_response(fetch_channel_response(local, deadline, paths)), false);
  }
  const std::string url = version_request_url(local);
  const std::string channel = member_text(local, "channel", "stable");
  const std::int64_t now = env.unix_seconds();
  // A signing time beyond the clock's slack came from a clock that ran ahead (the publisher's or,
  // earlier, this one's): as a floor it would refuse every honest release until then.
  const std::int64_t latest = now + SIGNATURE_FUTURE_SLACK_SECONDS;
  std::string accepted_problem;
  const std::int64_t kept = read_accepted_signature_time(state_dir, channel, &accepted_problem);
  if (!accepted_problem.empty()) log(paths, accepted_problem);
  // A kept time beyond the clock's slack (the clock went back, or an older launcher kept a future
  // time) is ignored for this check but stays: the floor is only ever raised, so once the clock
  // is right again it refuses the replays it refused before.
  std::int64_t accepted = kept;
  if (accepted > latest) {
    log(paths, "Accepted signing time " + std::to_string(accepted) + " lies beyond this computer's clock; ignored");
    accepted = 0;
  }
  std::string body;
  TrustedComment fields;
  for (int round = 1;; ++round) {
    body = fetch_channel_response(local, deadline, paths);
    const std::optional<std::string> signature = fetch_signature_text(signature_url(url), deadline);
    std::string detail;
    try {
      fields = check_signed_response(keys, body, signature, now, accepted, channel, &detail);
      break;
    } catch (const LauncherError& e) {
      if (!detail.empty()) log(paths, "Version response signature check: " + detail);
      // The publisher replaces the signature and then the response: a check between the two sees
      // a pair that does not match. Both are fetched once more after a short pause.
      if (round > 1 || std::string_view(e.what()) != SIGNATURE_INVALID) throw;
      log(paths, "Fetching the version response and its signature again");
      env.sleep(env.limit_duration(Limit::torn_pair_pause_seconds, TORN_PAIR_PAUSE), {});
    }
  }
  // Read before the signing time is kept: a signed minimum is obeyed, and one above the offer
  // (which would reinstall or go back at every start) fails the check.
  VersionOffer offer = read_version_offer(local, parse_version_response(body), true);
  std::int64_t floor = fields.timestamp;
  if (floor > latest) {
    log(paths, "Version response was signed at " + std::to_string(fields.timestamp) +
                   ", beyond this computer's clock; keeping the clock's time " + std::to_string(now) +
                   " as the accepted signing time");
    floor = now;
  }
  if (floor > kept) {
    make_state_directory(paths);
    write_accepted_signature_time(state_dir, channel, floor);
  }
  return offer;
}

}  // namespace brellium
