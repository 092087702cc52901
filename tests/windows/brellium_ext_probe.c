/* A compiled extension module built against the Python runtime the launcher binds to, as the
   application's third-party binary packages are: the wine end-to-end tests import it in
   packaged mode from Lib\site-packages of an install root. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* twice(PyObject* self, PyObject* arg) {
  (void)self;
  long value = PyLong_AsLong(arg);
  if (value == -1 && PyErr_Occurred()) return NULL;
  return PyLong_FromLong(2 * value);
}

static PyMethodDef methods[] = {
    {"twice", twice, METH_O, "Twice the integer given."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "brellium_ext_probe", "Extension-module probe of the Windows tests.", -1, methods,
};

PyMODINIT_FUNC PyInit_brellium_ext_probe(void) {
  PyObject* m = PyModule_Create(&module);
  if (m != NULL && PyModule_AddStringConstant(m, "built_for", PY_VERSION) != 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
