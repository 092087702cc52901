/* An embedding host linked with the delay-load import library of python3XY.dll (the version of
   the headers): it reaches main without the DLL (and says so), and with it runs code through
   PyConfig.
   Usage: embed_smoke PYTHON_HOME */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 2;
  wchar_t dll[32];
  swprintf(dll, 32, L"python%d%d.dll", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  if (!LoadLibraryW(dll)) {
    printf("python%d%d.dll not found\n", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return 3;
  }
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetString(&config, &config.home, argv[1]);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    printf("initialization failed: %s\n", status.err_msg ? status.err_msg : "?");
    return 1;
  }
  int rc = PyRun_SimpleString(
      "import sys, json\n"
      "print('embedded', '%d.%d' % sys.version_info[:2])\n"
      "print(json.dumps({'ok': True}))\n");
  if (Py_FinalizeEx() < 0) rc = 1;
  puts(rc == 0 ? "embed smoke ok" : "embed smoke FAILED");
  return rc == 0 ? 0 : 1;
}
