/*
 * Supplies the platform hooks where the Python symbols are linked directly, so there is no library
 * to load or name and no lookup by symbol. Paths and arguments stay bytes until Python decodes
 * them.
 */
#include "launcher/app/python_runtime.h"

namespace brellium::python_runtime {

std::string library_name() { return std::string(); }

std::optional<std::string> load_failure() { return std::nullopt; }

PyStatus pre_initialize() { return PyStatus_Ok(); }

PyStatus set_home([[maybe_unused]] PyConfig* config) {
#ifdef BRELLIUM_PYTHON_HOME
  // The standard library of the Python installation this build embeds (a build setting).
  return PyConfig_SetBytesString(config, &config->home, BRELLIUM_PYTHON_HOME);
#else
  return PyStatus_Ok();
#endif
}

PyStatus set_path(PyConfig* config, wchar_t** field, const std::filesystem::path& path) {
  return PyConfig_SetBytesString(config, field, path.c_str());
}

PyObject* path_object(const std::filesystem::path& path) { return PyUnicode_DecodeFSDefault(path.c_str()); }

// The explicit size decodes the whole argument, including any part after an embedded null byte.
PyObject* argument_object(const std::string& argument) {
  return PyUnicode_DecodeFSDefaultAndSize(argument.data(), static_cast<Py_ssize_t>(argument.size()));
}

// These four return borrowed references; a caller that keeps one takes its own.
PyObject* none() { return Py_None; }
PyObject* true_object() { return Py_True; }
PyObject* system_exit_type() { return PyExc_SystemExit; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }

}  // namespace brellium::python_runtime
