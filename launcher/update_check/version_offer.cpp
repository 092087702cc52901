/*
 * Turns a version response into a VersionOffer and checks whether that offer can be installed.
 * read_version_offer tests a signed response's minimum before anything else, then fills the offer
 * member by member. It sets is_signed before the rollout and whole-client helpers run, because
 * they choose by it between obeying a member and setting it aside. require_installable_offer is a
 * separate step, so an offer without a digest can still be read and recorded.
 */
#include "launcher/update_check/version_offer.h"

#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

namespace {

// The size as a whole number of bytes, or nothing (0) with the text of the value in `ignored`.
std::uint64_t whole_size(const Record& response, std::string& ignored) {
  if (member_absent_or_empty(response, "size")) return 0;
  const Record& size = response.at("size");
  const std::string text = member_text(response, "size");
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so std::stoull cannot overflow. The digit test also turns away "-1",
  // whose sign it does not accept.
  const bool whole = (size.is_number_integer() || size.is_string()) && !text.empty() && text.size() <= 19 &&
                     text.find_first_not_of("0123456789") == std::string::npos;
  if (whole) return std::stoull(text);
  ignored = text;
  return 0;
}

void read_chunk_map(const Record& local, const Record& response, VersionOffer& offer) {
  const std::string url = trim_space(member_text(response, "chunk_map_url", ""));
  if (url.empty()) return;
  const std::string digest = to_lower_ascii(trim_space(member_text(response, "chunk_map_sha256", "")));
  if (digest.empty()) {
    offer.chunk_map_unused = "server did not provide chunk_map_sha256";
    return;
  }
  // resolve_download_url reads the address from `download_url`, so the map's address is put under
  // that name in a copy; the response itself stays as received.
  Record addressed = response;
  addressed["download_url"] = url;
  try {
    offer.chunk_map_url = resolve_download_url(local, addressed);
  } catch (const Failure& e) {
    // An address that cannot be resolved costs only the chunk map, not the offer.
    offer.chunk_map_unused = e.what();
    return;
  }
  // Stored only once the address has resolved, so address and digest are either both set or both
  // empty.
  offer.chunk_map_sha256 = digest;
}

void read_rollout(const Record& response, VersionOffer& offer) {
  const auto member = response.find("rollout_percent");
  if (member == response.end() || member->is_null()) return;
  const std::string text = value_text(*member);
  if (!offer.is_signed) {
    offer.ignored_rollout = text;
    return;
  }
  // The type is tested first, so the value is read as an integer only when it is one; 50.0 and
  // "50" are both refused.
  if (!member->is_number_integer() || member->get<std::int64_t>() < 0 || member->get<std::int64_t>() > 100) {
    throw LauncherError("version response rollout_percent is not a whole number from 0 to 100: " + text);
  }
  offer.rollout_percent = static_cast<int>(member->get<std::int64_t>());
}

void read_whole_client(const Record& response, VersionOffer& offer) {
  const auto member = response.find("whole_client");
  if (member == response.end() || member->is_null()) return;
  const std::string text = value_text(*member);
  if (!offer.is_signed) {
    // A plain false asks for nothing beyond the default, so it leaves no text to log; true or
    // "yes" does.
    if (!(member->is_boolean() && !member->get<bool>())) offer.ignored_whole_client = text;
    return;
  }
  if (!member->is_boolean()) throw LauncherError("version response whole_client is not true or false: " + text);
  offer.whole_client = member->get<bool>();
}

}  // namespace

VersionOffer read_version_offer(const Record& local, const Record& response, bool is_signed) {
  if (is_signed) require_consistent_minimum(response);
  VersionOffer offer;
  offer.response = response;
  offer.is_signed = is_signed;
  offer.version = member_text(response, "version", "");
  // The resolver throws on an empty address, so it is called only when there is one; otherwise the
  // list stays empty.
  if (!trim_space(member_text(response, "download_url")).empty()) {
    offer.urls = resolve_download_urls(local, response);
    offer.addresses_offered = offer.urls.size();
    // Three attempts per address: a long mirror list would keep the user waiting for hours.
    if (offer.urls.size() > DOWNLOAD_ADDRESS_LIMIT) offer.urls.resize(DOWNLOAD_ADDRESS_LIMIT);
  }
  offer.sha256 = to_lower_ascii(trim_space(member_text(response, "sha256", "")));
  offer.size = whole_size(response, offer.ignored_size);
  offer.minimum = minimum_supported_version(response);
  read_chunk_map(local, response, offer);
  read_rollout(response, offer);
  read_whole_client(response, offer);
  return offer;
}

void require_installable_offer(const VersionOffer& offer) {
  if (offer.sha256.empty()) throw LauncherError("server did not provide sha256");
  if (!is_usable_version_text(offer.version)) {
    throw LauncherError("update version cannot be used as a file name: " + offer.version);
  }
}

bool is_usable_version_text(const std::string& version) {
  // "1.2/../../x" already fails here on its first slash, while "1..2" passes because its dots are
  // not a whole path segment.
  if (version.find_first_of("/\\:") != std::string::npos) return false;
  // With both separators refused, the only ".." segment left is the whole text.
  return version != "..";
}

}  // namespace brellium
