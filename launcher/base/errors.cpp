/*
 * Builds the wording of I/O failures and turns errno or the exception in flight into something
 * that can be reported. The overloads taking an error code pass its message to those taking a
 * reason, which return the IoError for the caller to throw.
 */
#include "launcher/base/errors.h"

#include <cerrno>
#include <exception>

#include "launcher/base/text.h"

namespace brellium {

IoError io_failure(std::string_view verb, const std::filesystem::path& path, const std::error_code& error) {
  return io_failure(verb, path, error.message());
}

IoError io_failure(std::string_view verb, const std::filesystem::path& path, std::string_view reason) {
  std::string text = "cannot ";
  text.append(verb);
  text += ' ';
  text += path_to_utf8(path);
  if (!reason.empty()) {
    text += ": ";
    text.append(reason);
  }
  return IoError(text);
}

IoError io_failure(std::string_view verb, const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::error_code& error) {
  return io_failure(verb, from, to, error.message());
}

IoError io_failure(std::string_view verb, const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string_view reason) {
  return IoError("cannot " + std::string(verb) + " " + path_to_utf8(from) + " to " + path_to_utf8(to) + ": " +
                 std::string(reason));
}

// Later library calls may overwrite errno, so this has to come straight after the failed one.
std::error_code last_system_error() { return {errno, std::generic_category()}; }

std::string current_failure_text() {
  try {
    // Rethrowing recovers the exception's type; with none being handled it would end the program
    // through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace brellium
