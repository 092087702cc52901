// Address texts without any network library: form encoding of query values and resolution of a
// URI reference against a base address (RFC 3986, section 5).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellium {

// Form-encodes one value: a space becomes "+", ASCII letters, digits and "-._~" stay, every other
// byte of the UTF-8 text becomes %XX with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// "name=value&name=value" with both names and values form-encoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Resolves `reference` against the absolute address `base` (RFC 3986, section 5.2, strict),
// dot segments removed. The scheme of the result is in lower case.
std::string resolve_reference(std::string_view base, std::string_view reference);

}  // namespace brellium
