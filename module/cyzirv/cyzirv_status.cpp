// Status codes in words, and the last status of a channel: getStatusCodeAsString (and its
// synonym getStatusCodeAsText), getStatusInfo, getStatusMsg, getStatusSeverity, getStatus.
//
// Threads: Python threads with the interpreter lock held throughout. The look-ups move the
// lookup position of the object's own tables in `cs`, which only lock holders touch; nothing
// goes to the network, nothing is printed, the exception switch plays no part.
#include "cyzirv/cyzirv.h"  // Python.h first

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

PyObject* getStatusCodeAsString(PyObject* self, PyObject* code) {
    try {
        return from_ascii(cyzirv(self)->statusTables().code(to_int32(code))).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getStatusInfo(PyObject* self, PyObject* code) {
    try {
        return from_ascii(cyzirv(self)->statusTables().info(to_int32(code))).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getStatusMsg(PyObject* self, PyObject* code) {
    try {
        return from_ascii(cyzirv(self)->statusTables().message(to_int32(code))).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Works on a copy of the facade's severity table; the facade's own is only read.
PyObject* getStatusSeverity(PyObject* self, PyObject* code) {
    try {
        const int c = to_int32(code);
        const ZIRVStatusSeverity severity = cyzirv(self)->z().zirvStatusSeverity;
        return from_ascii(severity.message(c)).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Decorated: the argument arrives as a valid handle.
PyObject* getStatus(PyObject* self, PyObject* handle) {
    try {
        return PyLong_FromLong(cyzirv(self)->hh.getStatus(to_uint32(handle)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_status_methods[] = {
    {"getStatusCodeAsString", getStatusCodeAsString, METH_O, nullptr},
    {"getStatusCodeAsText", getStatusCodeAsString, METH_O, nullptr},
    {"getStatusInfo", getStatusInfo, METH_O, nullptr},
    {"getStatusMsg", getStatusMsg, METH_O, nullptr},
    {"getStatusSeverity", getStatusSeverity, METH_O, nullptr},
    {"getStatus", getStatus, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const CyZirvMethodsRegistrar reg(cyzirv_status_methods);

}  // namespace
