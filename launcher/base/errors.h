// The five failure kinds of the launcher. Every operation either succeeds or throws one of
// these; the text of a failure (what()) is its message, which is what gets logged and recorded.
#pragma once

#include <stdexcept>
#include <string>

namespace brellium {

// Common base of the five kinds, so the few places that catch "any update failure" can.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The launcher's own failure: English, starting in lower case, no final full stop.
class LauncherError : public Failure {
 public:
  using Failure::Failure;
};

// File system or operating system failure.
class IoError : public Failure {
 public:
  using Failure::Failure;
};

// Connection, name lookup, timeout, TLS, HTTP error status, an unusable address.
class NetworkError : public Failure {
 public:
  using Failure::Failure;
};

// Text that is not valid UTF-8 JSON.
class JsonError : public Failure {
 public:
  using Failure::Failure;
};

// A file that is not a readable ZIP archive (or a member that cannot be unpacked).
class BadArchiveError : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace brellium
