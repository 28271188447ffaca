// Channel Access's own send-and-wait primitives on the calling thread's context: waiting for
// events, waiting for outstanding I/O, one poll, and a flush of the send buffer.
//
// Threads: ca_pend_event and ca_pend_io keep the interpreter lock for their whole wait (at
// most the given timeout, 0.4 s when it is 0 or less: never an unbounded wait); ca_poll and
// ca_flush_io release it around their call. The EPICS statuses are not reported.
#include "cyzirv/cyzirv.h"

#include <sstream>
#include <string>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

constexpr double default_wait = 0.4;

// After a wait made with a negative timeout: UserWarning "{} {} \n{} {}".
PyObject* negative_timeout(CyZirvObject* self, const char* label) {
    PyRef t(PyFloat_FromDouble(default_wait));
    PyRef text(PyUnicode_FromFormat("%U %s \n%s %S", self->_exception_text, label,
                                    "input argument, timeout, must be a positive number!\ntimeout reset to ZIRV default:",
                                    t.get()));
    PyErr_SetObject(PyExc_UserWarning, text.get());
    return nullptr;
}

PyObject* CyZirv_ca_pend_event(PyObject* self, PyObject* arg) {
    try {
        double timeout = to_double(arg);
        cyzirv(self)->z()._ca_pend_event(timeout > 0 ? timeout : default_wait);  // lock held
        if (timeout < 0) return negative_timeout(cyzirv(self), "ca_pend_event(timeout)");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

// A number as an output stream shows it by default (-1, 0, 0.4), as the library's reports do.
std::string stream_text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

PyObject* CyZirv_ca_pend_io(PyObject* self, PyObject* arg) {
    try {
        double timeout = to_double(arg);
        double t = timeout;
        if (timeout <= 0) {
            py_print({"Illegal timeout value: " + stream_text(timeout) + " for _ca_pend_io(timeout) "});
            py_print({"Setting timeout to default value of " + stream_text(default_wait) + " seconds"});
            t = default_wait;
        }
        cyzirv(self)->z()._ca_pend_io(t);  // lock held
        if (timeout < 0) return negative_timeout(cyzirv(self), "ca_pend_io(timeout)");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_ca_poll(PyObject* self, PyObject*) {
    try {
        ReleaseGil unlocked;
        cyzirv(self)->z()._ca_poll();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_ca_flush_io(PyObject* self, PyObject*) {
    try {
        ReleaseGil unlocked;
        cyzirv(self)->z()._ca_flush_io();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyMethodDef cyzirv_pend_methods[] = {
    {"ca_pend_event", CyZirv_ca_pend_event, METH_O,
     "ca_pend_event(timeout): waits for events (0.4 s when timeout <= 0), holding the interpreter lock."},
    {"ca_pend_io", CyZirv_ca_pend_io, METH_O,
     "ca_pend_io(timeout): waits for outstanding I/O (0.4 s when timeout <= 0), holding the interpreter lock."},
    {"ca_poll", CyZirv_ca_poll, METH_NOARGS, "One poll of Channel Access."},
    {"ca_flush_io", CyZirv_ca_flush_io, METH_NOARGS, "Flushes the Channel Access send buffer."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

static const CyZirvMethodsRegistrar pend_reg(cyzirv_pend_methods);
