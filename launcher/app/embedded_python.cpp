#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "launcher/app/embedded_python.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "launcher/app/python_runtime.h"
#include "launcher/app/run_app.h"
#include "launcher/app/worker_start.h"
#include "launcher/base/errors.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

// The runtime's exported data objects are reached through python_runtime (on Windows the DLL is
// delay-loaded, and a delay-loaded import reaches functions only): using the header's names here
// would write into the launcher's own image there.
#undef Py_None
#undef Py_True
#undef Py_False
#pragma GCC poison Py_None Py_True Py_False PyExc_SystemExit PyExc_RuntimeError

namespace brellium {

namespace {

// The main thread's interpreter state while the interpreter lock is released after a run.
PyThreadState* g_released_state = nullptr;

// Whether this process has started the interpreter. Asked instead of Py_IsInitialized(): on
// Windows every call into the runtime library would load it, also in a launcher that never runs
// the application (development mode, a refused start) and may have no python3XY.dll.
bool g_started = false;

// Owns one reference.
class Ref {
 public:
  explicit Ref(PyObject* o = nullptr) : o_(o) {}
  ~Ref() { Py_XDECREF(o_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const { return o_; }
  void reset(PyObject* o) {
    Py_XDECREF(o_);
    o_ = o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_;
};

PyObject* path_object(const std::filesystem::path& p) { return python_runtime::path_object(p); }

// Describes the pending Python error (and clears it) for a LauncherError message.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string text = "unknown Python error";
  if (value) {
    Ref s(PyObject_Str(value));
    const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (utf8) text = utf8;
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

void check(bool ok, const char* what) {
  if (!ok) throw LauncherError(std::string(what) + ": " + take_error_text());
}

void initialise(const InstallPaths& paths, const std::vector<std::string>& launcher_command_line) {
  PyStatus status = python_runtime::pre_initialize();
  if (PyStatus_Exception(status)) {
    throw PythonRuntimeError(PythonRuntimeError::Stage::start, std::string("cannot start the Python runtime: ") +
                                                                   (status.err_msg ? status.err_msg : "unknown error"));
  }
  // The packaged launcher carries its runtime, as a frozen Python program does: the user's
  // PYTHONHOME, PYTHONPATH, other PYTHON* variables and user site directory do not redirect it.
  // An isolated interpreter otherwise set up as the ordinary one (locale, signal handlers).
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.isolated = 1;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.parse_argv = 0;
  status = python_runtime::set_home(&config);
  // sys.executable reports the launcher itself: it is the program hosting the interpreter.
  if (!PyStatus_Exception(status)) {
    try {
      status = python_runtime::set_path(&config, &config.executable, platform::executable_path());
    } catch (const IoError&) {
      // Python then works the executable out on its own.
    }
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (!PyStatus_Exception(status)) g_started = true;
  if (PyStatus_Exception(status)) {
    throw PythonRuntimeError(PythonRuntimeError::Stage::start, std::string("cannot start the Python runtime: ") +
                                                                   (status.err_msg ? status.err_msg : "unknown error"));
  }

  Ref argv(PyList_New(0));
  check(static_cast<bool>(argv), "cannot build sys.argv");
  if (launcher_command_line.empty()) {
    Ref empty(PyUnicode_FromString(""));
    check(empty && PyList_Append(argv.get(), empty.get()) == 0, "cannot build sys.argv");
  }
  for (const auto& arg : launcher_command_line) {
    Ref item(python_runtime::argument_object(arg));
    check(item && PyList_Append(argv.get(), item.get()) == 0, "cannot build sys.argv");
  }
  check(PySys_SetObject("argv", argv.get()) == 0, "cannot set sys.argv");
  // The conventions by which a Python application knows it runs packaged: sys.frozen, and
  // sys._MEIPASS naming the directory of its bundled runtime and data (the install root), which
  // applications written for the common packaging tools read as soon as sys.frozen is set.
  check(PySys_SetObject("frozen", python_runtime::true_object()) == 0, "cannot set sys.frozen");
  Ref bundle(path_object(paths.root));
  check(bundle && PySys_SetObject("_MEIPASS", bundle.get()) == 0, "cannot set sys._MEIPASS");
}

std::string read_script(const std::filesystem::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw io_failure("open", script);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw io_failure("read", script);
  return bytes;
}

void flush_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream && stream != python_runtime::none()) {
    Ref r(PyObject_CallMethod(stream, "flush", nullptr));
  }
  PyErr_Clear();
}

// Writes str(value) and a line feed to sys.stderr, as Python does for a non-integer exit status.
void print_exit_value(PyObject* value) {
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (err && err != python_runtime::none() && PyFile_WriteObject(value, err, Py_PRINT_RAW) == 0) {
    PyFile_WriteString("\n", err);
  } else {
    // Written by the launcher's own C runtime: the interpreter's may be another one (the
    // official Windows runtime), so no FILE* is handed to it.
    PyErr_Clear();
    Ref text(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) std::fputs(utf8, stderr);
    std::fputc('\n', stderr);
  }
  PyErr_Clear();
}

// The exit status carried by a SystemExit instance.
int exit_status_of(PyObject* system_exit) {
  Ref code(PyObject_GetAttrString(system_exit, "code"));
  if (!code) {
    PyErr_Clear();
    return 1;
  }
  if (code.get() == python_runtime::none()) return 1;  // an exit request without a status
  if (PyLong_Check(code.get())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.get(), &overflow);
    if (overflow != 0 || value < INT_MIN || value > INT_MAX || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return 1;
    }
    return static_cast<int>(value);
  }
  print_exit_value(code.get());
  return 1;
}

// Text of a Python object for the log, undecodable path bytes (surrogate escapes) written as
// \x.. rather than failing; nothing when it has none.
std::optional<std::string> utf8_text(PyObject* text) {
  Ref encoded(text ? PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace") : nullptr);
  if (!encoded) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// "<type>: <message>" of an exception as the last line of its traceback names it (the type with
// its module unless that is builtins or __main__; the message alone left out when empty), made
// without the traceback module.
std::string exception_summary(PyObject* type, PyObject* value) {
  std::string name = "unknown exception";
  if (type) {
    Ref qualname(PyObject_GetAttrString(type, "__qualname__"));
    Ref module(PyObject_GetAttrString(type, "__module__"));
    PyErr_Clear();
    std::optional<std::string> q =
        qualname && PyUnicode_Check(qualname.get()) ? utf8_text(qualname.get()) : std::nullopt;
    std::optional<std::string> m = module && PyUnicode_Check(module.get()) ? utf8_text(module.get()) : std::nullopt;
    if (q) name = (m && *m != "builtins" && *m != "__main__") ? *m + "." + *q : *q;
  }
  std::string message;
  if (value) {
    Ref text(PyObject_Str(value));
    PyErr_Clear();
    std::optional<std::string> t = utf8_text(text.get());
    message = t ? *t : "<exception str() failed>";
  }
  return message.empty() ? name : name + ": " + message;
}

// The pending exception's traceback as Python prints it, without the final line feed, and its
// one-line summary; the exception stays pending. When the traceback cannot be formatted the text
// still names the exception's type and message.
struct CrashText {
  std::string traceback;
  std::string summary;
};

CrashText crash_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  CrashText text;
  text.summary = exception_summary(type, value);
  Ref module(PyImport_ImportModule("traceback"));
  Ref lines(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO", type ? type : python_runtime::none(),
                                         value ? value : python_runtime::none(), tb ? tb : python_runtime::none())
                   : nullptr);
  Ref empty(PyUnicode_FromString(""));
  Ref joined(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  std::optional<std::string> formatted = utf8_text(joined.get());
  text.traceback = formatted ? *formatted : "(the traceback cannot be formatted)\n" + text.summary;
  PyErr_Clear();
  while (!text.traceback.empty() && text.traceback.back() == '\n') text.traceback.pop_back();
  PyErr_Restore(type, value, tb);
  return text;
}

// The result of one run: its exit status, and whether an unhandled exception ended it.
struct Outcome {
  int status = 0;
  bool crashed = false;
  std::string crash_summary;  // "<type>: <message>" of the exception that ended it
};

// The outcome of a run that ended by the pending exception: an exit request's status, or a crash
// whose traceback is logged (after `heading`) and printed.
Outcome outcome_of_pending_error(const InstallPaths& paths, const std::string& heading) {
  Outcome outcome;
  if (PyErr_ExceptionMatches(python_runtime::system_exit_type())) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    outcome.status = value ? exit_status_of(value) : 1;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  } else {
    // The traceback goes to the log as well: a windowed program's standard error goes nowhere.
    CrashText text = crash_text();
    log_lines(paths, heading + text.traceback);
    PyErr_Print();  // the traceback, through sys.excepthook, as for an uncaught exception
    outcome.crashed = true;
    outcome.crash_summary = std::move(text.summary);
    outcome.status = 1;
  }
  return outcome;
}

// ROOT first on the module search path, ahead of every other entry.
void put_root_first_on_path(const std::filesystem::path& root) {
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  if (!sys_path || !PyList_Check(sys_path)) throw LauncherError("sys.path is not a list");
  Ref root_text(path_object(root));
  check(root_text && PyList_Insert(sys_path, 0, root_text.get()) == 0, "cannot extend sys.path");
}

// Runs the script with the interpreter lock held.
Outcome run_with_lock(const InstallPaths& paths) {
  const std::filesystem::path& script = paths.run_app;
  put_root_first_on_path(paths.root);

  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  check(main_module != nullptr, "cannot create the __main__ module");
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  Ref file_name(path_object(script));
  check(static_cast<bool>(file_name), "cannot convert the script path");
  check(PyDict_SetItemString(globals, "__file__", file_name.get()) == 0 &&
            PyDict_SetItemString(globals, "__cached__", python_runtime::none()) == 0,
        "cannot set __file__");

  const std::string source = read_script(script);

  // Argument 0 is the script while it runs, and the launcher's again afterwards.
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  Ref saved_argv0;
  bool argv0_replaced = false;
  if (argv && PyList_Check(argv) && PyList_Size(argv) > 0) {
    PyObject* old = PyList_GetItem(argv, 0);
    Py_INCREF(old);
    saved_argv0.reset(old);
    Py_INCREF(file_name.get());
    argv0_replaced = PyList_SetItem(argv, 0, file_name.get()) == 0;
  }
  PyErr_Clear();

  Outcome outcome;
  Ref bytes(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
  PyObject* builtins = PyEval_GetBuiltins();                                           // borrowed
  PyObject* compile = builtins ? PyDict_GetItemString(builtins, "compile") : nullptr;  // borrowed
  Ref code;
  if (bytes && compile) {
    // compile() reads the coding declaration and rejects null bytes as Python itself does.
    code.reset(PyObject_CallFunction(compile, "OOsii", bytes.get(), file_name.get(), "exec", 0, 1));
  }
  Ref result(code ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
  if (!result && !PyErr_Occurred()) {
    PyErr_SetString(python_runtime::runtime_error_type(), "cannot compile the entry script");
  }

  if (!result) outcome = outcome_of_pending_error(paths, "Application ended by an unhandled exception:\n");

  if (argv0_replaced) {
    PyObject* now = PySys_GetObject("argv");  // the application may have replaced the list
    if (now && PyList_Check(now) && PyList_Size(now) > 0) {
      Py_INCREF(saved_argv0.get());
      PyList_SetItem(now, 0, saved_argv0.get());
    }
    PyErr_Clear();
  }
  flush_stream("stdout");
  flush_stream("stderr");
  return outcome;
}

}  // namespace

int run_script_in_embedded_python(const InstallPaths& paths, const std::vector<std::string>& launcher_command_line) {
  Outcome outcome;
  // Before any call into the runtime library (on Windows the first one would load it).
  if (std::optional<std::string> failure = python_runtime::load_failure())
    throw PythonRuntimeError(PythonRuntimeError::Stage::load, *failure);
  try {
    if (!g_started) {
      initialise(paths, launcher_command_line);
    } else if (g_released_state != nullptr) {
      PyEval_RestoreThread(g_released_state);
      g_released_state = nullptr;
    }
    outcome = run_with_lock(paths);
  } catch (...) {
    if (g_started && PyGILState_Check()) {
      PyErr_Clear();
      g_released_state = PyEval_SaveThread();
    }
    throw;
  }
  // The application's threads keep running while the launcher goes on without Python.
  g_released_state = PyEval_SaveThread();
  if (outcome.crashed) throw ApplicationCrashed(outcome.crash_summary);
  return outcome.status;
}

// Imports the entry script as multiprocessing.spawn imports a worker's main module by its path.
constexpr const char* ENTRY_SCRIPT_AS_MP_MAIN =
    "import runpy, sys, types\n"
    "main = types.ModuleType('__mp_main__')\n"
    "main.__dict__.update(runpy.run_path(entry_script, run_name='__mp_main__'))\n"
    "sys.modules['__main__'] = sys.modules['__mp_main__'] = main\n";

int run_worker_in_embedded_python(const InstallPaths& paths, const WorkerStart& worker) {
  if (std::optional<std::string> failure = python_runtime::load_failure())
    throw PythonRuntimeError(PythonRuntimeError::Stage::load, *failure);
  initialise(paths, worker.argv);
  put_root_first_on_path(paths.root);
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  check(main_module != nullptr, "cannot create the __main__ module");
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed
  Ref result;
  if (worker.frozen_form && platform::is_windows()) {
    // The application's main module, as multiprocessing's spawn imports a script's for its
    // worker: run as "__mp_main__" (its main block does not run) and known as __main__, where
    // the pickled functions and classes of the application are looked up.
    Ref scope(PyDict_New());
    Ref entry(path_object(paths.run_app));
    check(scope && entry && PyDict_SetItemString(scope.get(), "__builtins__", PyEval_GetBuiltins()) == 0 &&
              PyDict_SetItemString(scope.get(), "entry_script", entry.get()) == 0,
          "cannot prepare the worker");
    result.reset(PyRun_String(ENTRY_SCRIPT_AS_MP_MAIN, Py_file_input, scope.get(), scope.get()));
  }
  if (result || !(worker.frozen_form && platform::is_windows())) {
    result.reset(PyRun_String(worker.code.c_str(), Py_file_input, globals, globals));
  }
  Outcome outcome;
  if (!result) outcome = outcome_of_pending_error(paths, "Worker process ended by an unhandled exception:\n");
  flush_stream("stdout");
  flush_stream("stderr");
  g_released_state = PyEval_SaveThread();
  return outcome.status;
}

std::string self_check_embedded_python(const InstallPaths& paths, const std::vector<std::string>& modules) {
  if (std::optional<std::string> failure = python_runtime::load_failure())
    throw PythonRuntimeError(PythonRuntimeError::Stage::load, *failure);
  // Py_GetVersion may be called before the interpreter starts: "3.13.5 (main, ...)".
  const std::string full = Py_GetVersion();
  const std::string version = full.substr(0, full.find(' '));
  const std::string bound = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  if (version != bound && version.rfind(bound + ".", 0) != 0) {
    throw PythonRuntimeError(PythonRuntimeError::Stage::load,
                             "the Python runtime is version " + version + ", the launcher is built for " + bound);
  }
  initialise(paths, {});
  put_root_first_on_path(paths.root);
  for (const std::string& name : modules) {
    Ref module(PyImport_ImportModule(name.c_str()));
    if (!module) throw LauncherError("cannot import " + name + ": " + take_error_text());
  }
  g_released_state = PyEval_SaveThread();
  return version;
}

void finalize_embedded_python() {
  if (!g_started) return;
  if (g_released_state != nullptr) {
    PyEval_RestoreThread(g_released_state);
    g_released_state = nullptr;
  }
  Py_FinalizeEx();
  g_started = false;
}

}  // namespace brellium
