/*
 * Answers for systems where the Python library is linked at program start: there is no load step
 * to fail, and the objects come straight from Python's headers.
 */
#include "launcher/app/python_runtime.h"

namespace brellium::python_runtime {

std::string library_name() { return std::string(); }

std::optional<std::string> load_failure() { return std::nullopt; }

std::optional<std::filesystem::path> home() { return std::nullopt; }

PyObject* none() { return Py_None; }
PyObject* true_object() { return Py_True; }
PyObject* system_exit_type() { return PyExc_SystemExit; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }

}  // namespace brellium::python_runtime
