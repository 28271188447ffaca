/*
 * Creates the PyZirv extension module from a definition without methods.
 */
#include <Python.h>

static PyModuleDef pyzirv_module = {PyModuleDef_HEAD_INIT, "PyZirv", nullptr, -1, nullptr};

PyMODINIT_FUNC PyInit_PyZirv() { return PyModule_Create(&pyzirv_module); }
