#pragma once
// The few C API calls whose availability differs between the Pythons the module builds for
// (3.9 to 3.13): the younger ones defined on older Pythons as later Pythons define them, and the
// ones that left the public headers declared again. Included by py_ref.h, after Python.h.
// Threads: every function here needs the interpreter lock, as its namesake does.
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
// Python 3.10 and later have these.
inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}

inline int PyModule_AddObjectRef(PyObject* module, const char* name, PyObject* value) {
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "PyModule_AddObjectRef() must be called with an exception raised if value is NULL");
        return -1;
    }
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return -1;
    }
    return 0;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// Public from Python 3.13 on; the older name is the same function.
inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }
#else
// Python 3.13 moved this out of the public headers; the interpreter still exports it.
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);
#endif
