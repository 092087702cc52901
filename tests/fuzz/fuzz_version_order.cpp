// Version ordering: parse_version always yields canonical numbers and compare_versions is a total
// order on version texts (reflexive, antisymmetric, transitive) that agrees with the parsed values.
//
// Input: three version texts, taken with FuzzedDataProvider::ConsumeRandomLengthString (a
// backslash followed by any other byte ends a text, "\\" is one backslash).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "launcher/update_check/version.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

namespace {

bool canonical(const VersionValue& value) {
  if (value.empty()) return false;
  for (const std::string& number : value) {
    if (number.empty()) return false;
    if (number.size() > 1 && number.front() == '0') return false;
    for (char c : number) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

// The ordering written out independently: pad with zeros, then compare numbers by length and text.
int reference_compare(VersionValue left, VersionValue right) {
  while (left.size() < right.size()) left.push_back("0");
  while (right.size() < left.size()) right.push_back("0");
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

std::size_t count_dots(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '.';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(256);
  const std::string b = input.ConsumeRandomLengthString(256);
  const std::string c = input.ConsumeRandomLengthString(256);

  const VersionValue pa = parse_version(a), pb = parse_version(b), pc = parse_version(c);
  FUZZ_CHECK(canonical(pa) && canonical(pb) && canonical(pc));
  FUZZ_CHECK(pa.size() == count_dots(a) + 1);  // one number per "."-separated piece

  const int ab = compare_versions(a, b), ba = compare_versions(b, a);
  const int bc = compare_versions(b, c), ac = compare_versions(a, c);
  FUZZ_CHECK(ab >= -1 && ab <= 1);
  FUZZ_CHECK(compare_versions(a, a) == 0);
  FUZZ_CHECK(ab == -ba);
  FUZZ_CHECK(ab == compare_versions(pa, pb));
  FUZZ_CHECK(ab == reference_compare(pa, pb));
  // Transitivity, including through equal values.
  if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0);
  if (ab >= 0 && bc >= 0) FUZZ_CHECK(ac >= 0);
  if (ab == 0) FUZZ_CHECK(ac == bc);

  // A trailing ".0" never changes the order.
  FUZZ_CHECK(compare_versions(a + ".0", b) == ab);
  return 0;
}
