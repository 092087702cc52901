// The embedded interpreter's runtime library. On Windows the launcher imports python3XY.dll
// (the minor version of the headers it was built with) through a delay-load import library, so
// that a missing or broken DLL is found by the launcher itself before its first call into
// Python, instead of ending the process before main. Used by embedded_python and run_app only.
#pragma once

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brellium::python_runtime {

// File name of the runtime library the launcher is bound to ("python313.dll"); on other systems
// the library is linked when the program starts and this is empty.
std::string library_name();

// Loads the runtime library from the directory of the running executable (Windows) before the
// first call into it. Nothing when it is usable (always on other systems), otherwise the reason,
// e.g. "python313.dll cannot be loaded from C:\...: Windows error 126 (The specified module could not
// be found.)", or a DLL of another minor version under that name.
std::optional<std::string> load_failure();

// The pre-initialisation the platform needs before the interpreter is configured: on Windows
// UTF-8 mode (standard streams and file names UTF-8 whatever the system's code page), nothing
// elsewhere.
PyStatus pre_initialize();

// Sets the interpreter's home: on Windows the directory of the running executable (the install
// root, whose Lib\ or python3XY.zip holds the standard library); elsewhere the prefix of the
// Python installation the build embeds when it was compiled in (BRELLIUM_PYTHON_HOME), else
// nothing (the interpreter finds its installation by itself).
PyStatus set_home(PyConfig* config);

// Sets a path field of `config` (config->executable, ...) from a file-system path: wide text on
// Windows, the file system's bytes elsewhere.
PyStatus set_path(PyConfig* config, wchar_t** field, const std::filesystem::path& path);

// A new reference to a str of a file-system path (wide text on Windows, the file system's
// encoding elsewhere), and of a command-line argument as platform::command_line gives it (UTF-8
// with surrogate escapes on Windows, the file system's encoding elsewhere); null with a Python
// error set when it cannot be made.
PyObject* path_object(const std::filesystem::path& path);
PyObject* argument_object(const std::string& argument);

// Objects the runtime exports as data. A delay-loaded import cannot reach data, only functions,
// so the launcher's code takes these from here instead of through the header's macros
// (Py_None, PyExc_SystemExit, ...). Valid once load_failure() has returned nothing.
PyObject* none();
PyObject* true_object();
PyObject* system_exit_type();
PyObject* runtime_error_type();

}  // namespace brellium::python_runtime
