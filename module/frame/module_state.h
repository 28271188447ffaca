#pragma once
// Process-wide state of the module, set once by the start-up (module/module_init.cpp) and living until
// the process ends. No Python attribute refers to the private part: the CyZirv methods and the
// exported callback functions use it directly.
//
// Threads: read and written only with the interpreter lock held (Python threads and the callback
// threads both take it before touching anything here). The start-up fills it on the importing
// thread; after that only the dictionaries' contents and py_cb change.
#include <Python.h>

// Default `dbr` and `mask` of the monitor methods that take them; one pair per method.
struct MonitorDefaults {
    int dbr;            // DBR class (ZIRVNUM::DBR_TYPE)
    unsigned int mask;  // DBE_... event mask
};

struct ModuleState {
    PyObject* module = nullptr;  // owned once the start-up has taken the module; null before
    PyObject* dict = nullptr;    // the module's namespace (borrowed from module)

    // Callables tied to PV names, handles and monitor ids (owned; created empty, never replaced).
    PyObject* openCallbackDictGlobal = nullptr;  // no user
    PyObject* hmd = nullptr;                     // monitor callable -> handle
    PyObject* handleMonDictGlobal = nullptr;     // group-monitor callable -> member handle
    PyObject* monDictGlobal = nullptr;           // monitor id -> callable
    PyObject* openDictGlobal = nullptr;          // PV name or handle -> connection callable
    PyObject* getDictGlobal = nullptr;           // handle -> get-completion callable
    PyObject* putDictGlobal = nullptr;           // handle -> put-completion callable

    // Owned; None after the start-up. py_cb is reassigned by monitorStart and by the data-event
    // callback; use set_py_cb to replace it.
    PyObject* py_cb = nullptr;
    PyObject* py_cb_handle = nullptr;
    PyObject* py_cb_handle_open = nullptr;
    PyObject* cbobjt = nullptr;

    // Print levels: a diagnostic guarded by LOW or HIGH prints only when LEVEL reaches it.
    int PYZIRV_PRINT_HIGH = 9;
    int PYZIRV_PRINT_LOW = 1;
    int PYZIRV_PRINT_LEVEL = 0;

    MonitorDefaults groupMonitor{2, 7};
    MonitorDefaults groupMonitorStart{2, 7};
    MonitorDefaults groupMonitorStartWithCBList{2, 7};
    MonitorDefaults monitor{2, 7};
    MonitorDefaults monitorStart{2, 7};

    PyObject* ZirvException_Type = nullptr;  // owned; set when the class is readied
    PyObject* CyZi_Type = nullptr;           // owned; set when the class is readied
};

extern ModuleState module_state;

// True when the current print level reaches the guard (PYZIRV_PRINT_LOW or PYZIRV_PRINT_HIGH).
inline bool print_level_reaches(int guard) { return module_state.PYZIRV_PRINT_LEVEL >= guard; }

// Replaces py_cb by cb (a new reference is taken; the old one is released).
inline void set_py_cb(PyObject* cb) {
    Py_XINCREF(cb);
    Py_XSETREF(module_state.py_cb, cb);
}

// A module attribute looked up at call time (new reference; AttributeError naming the module
// when absent, RuntimeError when the module is not initialised). For `time`, `_appname`, `np`,
// `inspect` and the other bound names.
PyObject* module_attr(const char* name);
