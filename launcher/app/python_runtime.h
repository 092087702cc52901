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

// The interpreter's home: the directory whose Lib\ or python3XY.zip holds the standard library.
// Windows: the directory of the running executable (the install root of the packaged launcher).
// Nothing on other systems, where the interpreter finds its installation by itself.
std::optional<std::filesystem::path> home();

// Objects the runtime exports as data. A delay-loaded import cannot reach data, only functions,
// so the launcher's code takes these from here instead of through the header's macros
// (Py_None, PyExc_SystemExit, ...). Valid once load_failure() has returned nothing.
PyObject* none();
PyObject* true_object();
PyObject* system_exit_type();
PyObject* runtime_error_type();

}  // namespace brellium::python_runtime
