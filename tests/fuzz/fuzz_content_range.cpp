// _parse_content_range: the total after the last "/" when it is plain decimal digits (surrounding
// white space allowed), else 0; never fails, never wraps around.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/download/package_request.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::uint64_t total = _parse_content_range(value);

  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) {
    FUZZ_CHECK(total == 0);
    return 0;
  }
  std::string_view tail = value.substr(slash + 1);
  // Header values are Latin-1 text: white space is what Python strips from such a string.
  const std::string_view space = " \t\r\n\f\v\x1c\x1d\x1e\x1f\x85\xa0";
  tail.remove_prefix(std::min(tail.size(), tail.find_first_not_of(space)));
  tail.remove_suffix(tail.size() - (tail.find_last_not_of(space) + 1));
  const bool all_digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
  if (total != 0) {
    // A non-zero total is spelled by the tail's digits, exactly.
    FUZZ_CHECK(all_digits);
    FUZZ_CHECK(tail.substr(tail.find_first_not_of('0')) == std::to_string(total));
  } else if (all_digits && tail.size() <= 19) {
    // Every length that fits is read.
    FUZZ_CHECK(tail.find_first_not_of('0') == std::string_view::npos);
  }
  return 0;
}
