// The runtime library is a delay-loaded import: the first call into it would load it through
// the system's search order and raise an exception the launcher cannot turn into a notice when
// that fails. load_failure() loads it first, by its full path beside the executable, so every
// later call finds it already in the process.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "launcher/app/python_runtime.h"
#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/base/text_encoding_win.h"

namespace brellium::python_runtime {

namespace {

HMODULE g_library = nullptr;

std::wstring wide_library_name() {
  return L"python" + std::to_wstring(PY_MAJOR_VERSION) + std::to_wstring(PY_MINOR_VERSION) + L".dll";
}

// The object behind an exported data symbol; the library is loaded.
void* data_symbol(const char* name) {
  void* address = reinterpret_cast<void*>(GetProcAddress(g_library, name));
  if (address == nullptr) throw LauncherError(library_name() + " does not export " + name);
  return address;
}

}  // namespace

std::string library_name() {
  return "python" + std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION) + ".dll";
}

std::optional<std::string> load_failure() {
  if (g_library != nullptr) return std::nullopt;
  std::filesystem::path directory;
  try {
    directory = platform::executable_path().parent_path();
  } catch (const IoError& e) {
    return library_name() + " cannot be located: " + e.what();
  }
  const std::filesystem::path file = directory / wide_library_name();
  // The library's own dependencies (the C runtime it was built with) are searched beside it
  // and in the system directories.
  HMODULE library =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (library == nullptr) {
    const DWORD error = GetLastError();
    return library_name() + " cannot be loaded from " + path_to_utf8(directory) + ": Windows error " +
           std::to_string(error) + " (" + platform::windows_error_text(error) + ")";
  }
  // A DLL of another Python version under this name would crash at the first call: the runtime
  // states its version in Py_Version (major, minor, micro, release level, serial as in
  // PY_VERSION_HEX), and its minor version must be the headers'.
  const auto* version = reinterpret_cast<const unsigned long*>(GetProcAddress(library, "Py_Version"));
  if (version == nullptr || GetProcAddress(library, "Py_InitializeFromConfig") == nullptr) {
    FreeLibrary(library);
    return library_name() + " in " + path_to_utf8(directory) + " is not a Python runtime";
  }
  if ((*version >> 16) != (static_cast<unsigned long>(PY_VERSION_HEX) >> 16)) {
    const std::string found = std::to_string((*version >> 24) & 0xff) + "." + std::to_string((*version >> 16) & 0xff);
    FreeLibrary(library);
    return library_name() + " in " + path_to_utf8(directory) + " is Python " + found + ", not " +
           std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  }
  g_library = library;
  return std::nullopt;
}

PyStatus pre_initialize() {
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.use_environment = 0;
  preconfig.utf8_mode = 1;
  return Py_PreInitialize(&preconfig);
}

PyStatus set_home(PyConfig* config) {
  std::filesystem::path home;
  try {
    home = platform::executable_path().parent_path();
  } catch (const IoError&) {
    return PyStatus_Ok();  // Python then looks for its standard library by itself
  }
  return set_path(config, &config->home, home);
}

PyStatus set_path(PyConfig* config, wchar_t** field, const std::filesystem::path& path) {
  return PyConfig_SetString(config, field, path.c_str());
}

PyObject* path_object(const std::filesystem::path& path) { return PyUnicode_FromWideChar(path.c_str(), -1); }

PyObject* argument_object(const std::string& argument) {
  return PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()), "surrogateescape");
}

PyObject* none() { return static_cast<PyObject*>(data_symbol("_Py_NoneStruct")); }
PyObject* true_object() { return static_cast<PyObject*>(data_symbol("_Py_TrueStruct")); }
PyObject* system_exit_type() { return *static_cast<PyObject**>(data_symbol("PyExc_SystemExit")); }
PyObject* runtime_error_type() { return *static_cast<PyObject**>(data_symbol("PyExc_RuntimeError")); }

}  // namespace brellium::python_runtime
