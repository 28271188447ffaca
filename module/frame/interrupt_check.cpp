// The library's interrupt hook (interrupt_check.h): a wait of the library that has slept a
// slice asks it whether its caller is interrupted.
//
// Threads: any waiting thread; only the interpreter's main thread, waiting with the interpreter
// lock released, goes further than a few loads: it takes the lock (blocking until the lock is
// free, which is safe since the waits hold no library lock meanwhile and FacadeUse never blocks
// with the interpreter lock held), takes a SIGINT that has arrived and gives the lock back.
#include "frame/interrupt_check.h"

#include "channel/interrupt.h"
#include "frame/py_ref.h"

namespace {

unsigned long main_thread = 0;  // threading.main_thread().ident, written once at start-up

// True when SIGINT has arrived (it is taken: its handler runs when the call ends, see
// interrupt_check.h); every later ask of the same call answers true without taking the lock
// again. No other signal ends a wait, and no handler runs here. Never takes the lock once the
// exit gate is closed (py_ref.h), during finalisation, on a thread without a thread state, or on
// one that already holds it (its wait is one that runs with the lock held, and stays as it is).
bool interrupt_hook() {
    if (interrupt_pending) return true;
    if (PyThread_get_thread_ident() != main_thread || Py_IsFinalizing()) return false;
    if (!PyGILState_GetThisThreadState() || this_thread_holds_gil() || !gil_gate_enter()) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    gil_gate_leave();
    interrupt_pending = PyOS_InterruptOccurred() != 0;
    PyGILState_Release(state);
    return interrupt_pending;
}

}  // namespace

int interrupt_check_install(PyObject*) {
    try {
        PyRef threading(PyImport_ImportModule("threading"));
        PyRef main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
        PyRef ident(PyObject_GetAttrString(main.get(), "ident"));
        const unsigned long id = PyLong_AsUnsignedLong(ident.get());
        if (PyErr_Occurred()) throw PythonError();
        main_thread = id;
        channel::setInterruptHook(interrupt_hook);
        return 0;
    } catch (...) {
        pass_thread_end();
        return translate_exception_int();
    }
}
