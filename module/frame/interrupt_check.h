#pragma once
// Ctrl-C during the library's long waits: the module's answer to the library's interrupt hook
// (library/channel/interrupt.h), and the flag through which that answer reaches the end of the
// call. Included by py_ref.h (ReleaseGil takes the flag) and by module_init.cpp (start-up).
//
// Threads: the hook runs on the thread that waits, with the interpreter lock released and no
// library lock held; only on the interpreter's main thread does it take the lock (briefly, to run
// the signal handlers). Everything else here runs on the calling thread.
#include <Python.h>

#include <exception>

// Set on the main thread when a signal handler raised during a library wait inside a ReleaseGil
// block; that thread's Python error is then pending. ReleaseGil takes it when the block ends.
inline thread_local bool interrupt_raised = false;

// Whether the calling thread holds the interpreter lock. Needs no lock; a thread that Python does
// not know holds none.
inline bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current && current == PyGILState_GetThisThreadState();
}

// For ReleaseGil, with the interpreter lock taken back: clears the flag and says whether the
// block must end with the pending error (PythonError) instead of its result. Not while another
// exception is already leaving the block: the pending error wins in its translation anyway.
inline bool take_interrupt() noexcept {
    interrupt_raised = false;
    return std::uncaught_exceptions() == 0 && PyErr_Occurred();
}

// Start-up: records the interpreter's main thread and installs the hook. 0, or -1 with an error
// set.
int interrupt_check_install(PyObject* module);
