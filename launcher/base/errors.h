// The five failure kinds of the launcher. Every operation either succeeds or throws one of
// these; the text of a failure (what()) is its message, which is what gets logged and recorded.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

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
  // A final status outside 200-299: "HTTP Error <status>: <reason>", the status kept for callers
  // that tell a missing file from other failures.
  NetworkError(const std::string& text, int http_status) : Failure(text), http_status_(http_status) {}
  // The HTTP status of the response that failed, 0 for every other network failure.
  int http_status() const { return http_status_; }

 private:
  int http_status_ = 0;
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

// The I/O failure of an operation on a path: "cannot <verb> <path>: <reason>", the path as
// UTF-8 (path_to_utf8) and the reason the error code's message; without a reason
// "cannot <verb> <path>". The one way the launcher words such a failure.
IoError io_failure(std::string_view verb, const std::filesystem::path& path, const std::error_code& error);
IoError io_failure(std::string_view verb, const std::filesystem::path& path, std::string_view reason = {});
// "cannot <verb> <from> to <to>: <reason>".
IoError io_failure(std::string_view verb, const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::error_code& error);
IoError io_failure(std::string_view verb, const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string_view reason);

// The text of the exception being handled: what() of a std::exception (each failure kind's
// message), "unknown failure" for anything else. Call only inside a catch block.
std::string current_failure_text();

// The error of the C library or stream call that just failed (errno, generic category).
std::error_code last_system_error();

}  // namespace brellium
