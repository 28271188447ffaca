#pragma once
// Ctrl-C during the library's long waits: the module's answer to the library's interrupt hook
// (library/channel/interrupt.h), and the flag through which that answer reaches the end of the
// call. Included by py_ref.h (ReleaseGil takes the flag) and by module/module_init.cpp (start-up).
//
// Threads: the hook runs on the thread that waits, with the interpreter lock released and no
// library lock held; only on the interpreter's main thread does it take the lock (briefly, to see
// whether SIGINT arrived). Everything else here runs on the calling thread.
#include <Python.h>

#include <exception>

// Set on the main thread when SIGINT ended a library wait inside a ReleaseGil block; its handler
// has not run yet (a handler run in the middle of a wait could call back into the object whose
// facade the wait holds). ReleaseGil runs it when the block ends.
inline thread_local bool interrupt_pending = false;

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

// For ReleaseGil, with the interpreter lock taken back: trips SIGINT again, runs the handlers and
// says whether one raised; the block then ends with PythonError (the KeyboardInterrupt pending)
// instead of its result. A handler that does not raise leaves the call its result, the timeout
// status of the shortened wait. While another exception leaves the block the handlers are left
// to the interpreter, which runs them at its next instruction.
inline bool run_interrupt_handler() noexcept {
    interrupt_pending = false;
    PyErr_SetInterrupt();
    return std::uncaught_exceptions() == 0 && PyErr_CheckSignals() < 0;
}

// Start-up: records the interpreter's main thread and installs the hook. 0, or -1 with an error
// set.
int interrupt_check_install(PyObject* module);
