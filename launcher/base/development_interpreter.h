// The separate interpreter that runs the application in development mode.
#pragma once

#include <filesystem>
#include <optional>

#include "launcher/base/platform.h"

namespace brellium {

// python3, else python, from the executable search path.
inline std::optional<std::filesystem::path> find_development_interpreter() {
  for (const char* name : {"python3", "python"}) {
    if (auto found = platform::find_program_on_path(name)) return found;
  }
  return std::nullopt;
}

}  // namespace brellium
