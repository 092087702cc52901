#include "launcher/net/url_text.h"

#include <cctype>
#include <optional>

#include "launcher/base/text.h"

namespace brellium {

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A negative char would be undefined for isalnum and would give a negative index into hex. As
    // unsigned, 0xE6 splits into 14 and 6, giving "%E6".
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least "=", so out is empty only before the first pair, even when a name is
    // empty.
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

namespace {

// The five components of RFC 3986, section 3 (appendix B's pattern).
struct UriParts {
  // Absent differs from empty here: "g?" has an empty query and keeps its "?" when joined, while
  // "g" has none.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UriParts split_uri(std::string_view s) {
  UriParts p;
  // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any "/", "?" or "#"
  auto colon = s.find(':');
  auto stop = s.find_first_of("/?#");
  // A colon after "/", "?" or "#" belongs to a later part, so "./a:b" stays a path. Requiring
  // colon > 0 also keeps s[0] valid for empty text.
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop) &&
      std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (std::size_t i = 1; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok) {
      p.scheme = std::string(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment goes first because it may contain "?", and the query goes before the authority so
  // that a "/" inside it cannot end the host: "//a?x/y" has authority "a".
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    auto end = s.find('/', 2);
    p.authority = std::string(s.substr(2, end == std::string_view::npos ? s.npos : end - 2));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  p.path = std::string(s);
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Only two characters go, so the second slash still leads the next segment: "/./g" becomes
      // "/g".
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last segment with its slash: "/b/c" becomes "/b". With nothing left to drop, out
      // stays empty, so "/../g" gives "/g".
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Searching from 1 skips the leading slash; finding that slash would move nothing and loop
      // forever.
      auto next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// RFC 3986, section 5.2.3.
std::string merge_paths(const UriParts& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  // Everything after the base's last slash is replaced: "/b/c/d;p" with "../g" gives "/b/c/../g",
  // later reduced to "/b/g".
  auto slash = base.path.rfind('/');
  return slash == std::string::npos ? ref_path : base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view reference) {
  UriParts base = split_uri(base_text);
  UriParts ref = split_uri(reference);
  UriParts t;
  // A scheme equal to the base's still makes the reference stand alone, so "http:g" takes nothing
  // from the base.
  if (ref.scheme) {
    t.scheme = ref.scheme;
    t.authority = ref.authority;
    t.path = remove_dot_segments(ref.path);
    t.query = ref.query;
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        // "#s" keeps the base query, while "?y" replaces it; the base path is taken unchanged in
        // both cases.
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = ref.path[0] == '/' ? remove_dot_segments(ref.path) : remove_dot_segments(merge_paths(base, ref.path));
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base's own fragment is never carried over, even for an empty reference.
  t.fragment = ref.fragment;

  // RFC 3986, section 5.3.
  std::string out;
  if (t.scheme) out += to_lower_ascii(*t.scheme) + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

}  // namespace brellium
