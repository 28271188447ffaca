// Timeouts and element counts: setTimeout, getTimeoutPut/Get, setSelfGoverningTimeout, the SG
// twins; setNelem, setNelemCtrl, setNelemToNative, setNelemToRetrieveFromCache(ToOne).
//
// Threads: Python threads with the interpreter lock held throughout: every library call here
// only reads or writes the channel table under the library mutex, nothing waits on the network.
// The timeouts are library-wide (every PolicyHelper acts on the same state); statuses of the
// setters are returned as they come, never printed or raised.
#include "cyzirv/cyzirv.h"  // Python.h first

#include <cmath>

#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "frame/zirv_exception.h"

namespace {

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- timeouts ----

// The seconds of a timeout setter. NaN names no time: it is refused (ValueError naming the
// method) rather than left for the library, which would keep its old value and report success.
// Infinite and negative values pass; the library brings them into its range.
double timeout_seconds(PyObject* arg, const char* method) {
    const double t = to_double(arg);
    if (std::isnan(t)) {
        PyErr_Format(PyExc_ValueError, "EXCEPTION RAISED IN PyZirv def %s: a timeout of NaN seconds is no time",
                     method);
        throw PythonError();
    }
    return t;
}

PyObject* setTimeout(PyObject* self, PyObject* arg) {
    try {
        const double t = timeout_seconds(arg, "setTimeout");
        return PyLong_FromLong(cyzirv(self)->ph.setTimeout(t, t));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setSGTimeout(PyObject* self, PyObject* arg) {
    try {
        const double t = timeout_seconds(arg, "setSGTimeout");
        return PyLong_FromLong(cyzirv(self)->ph.setSGTimeout(t, t));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setSelfGoverningTimeout(PyObject* self, PyObject* arg) {
    const int b = PyObject_IsTrue(arg);
    if (b < 0) return nullptr;
    return PyLong_FromLong(cyzirv(self)->ph.setSelfGoverningTimeout(b != 0));
}

PyObject* setSGSelfGoverningTimeout(PyObject*, PyObject* arg) {
    const int b = PyObject_IsTrue(arg);
    if (b < 0) return nullptr;
    try {
        PolicyHelper helper;  // holds no policy: the switch is library-wide all the same
        return PyLong_FromLong(helper.setSGSelfGoverningTimeout(b != 0));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The smaller of the minimum and the maximum query's value of one side (put or get); on a tie
// or a NaN the minimum query's value.
using RangeQuery = int (PolicyHelper::*)(double&, double&) const;
PyObject* timeout_of(CyZirvObject* self, RangeQuery min, RangeQuery max, bool put) {
    double p = 0.0, g = 0.0;
    (self->ph.*min)(p, g);
    const double low = put ? p : g;
    (self->ph.*max)(p, g);
    const double high = put ? p : g;
    return PyFloat_FromDouble(high < low ? high : low);
}

PyObject* getTimeoutPut(PyObject* self, PyObject*) {
    return timeout_of(cyzirv(self), &PolicyHelper::getTimeoutMin, &PolicyHelper::getTimeoutMax, true);
}
PyObject* getTimeoutGet(PyObject* self, PyObject*) {
    return timeout_of(cyzirv(self), &PolicyHelper::getTimeoutMin, &PolicyHelper::getTimeoutMax, false);
}
PyObject* getSGTimeoutPut(PyObject* self, PyObject*) {
    return timeout_of(cyzirv(self), &PolicyHelper::getSGTimeoutMin, &PolicyHelper::getSGTimeoutMax, true);
}
PyObject* getSGTimeoutGet(PyObject* self, PyObject*) {
    return timeout_of(cyzirv(self), &PolicyHelper::getSGTimeoutMin, &PolicyHelper::getSGTimeoutMax, false);
}

// ---- element counts ----

// The handle of handlePV for the count setters; throws PythonError with the argument TypeError
// (label in the text), or, for handle 0 and whatever the exception switch says, with a
// ZirvException of 1017 (plain null) or a plain Exception naming the method `plain`.
unsigned int count_handle(CyZirvObject* self, PyObject* handlePV, const char* label, const char* plain = nullptr) {
    unsigned int h = 0;
    switch (cyzirv_resolve_handle(self, handlePV, &h)) {
    case Resolved::Ok: break;
    case Resolved::Error: throw PythonError();
    case Resolved::WrongType:
        cyzirv_arg_error(self, PyExc_TypeError, label, cyzirv_msg::handle_or_pv_type);
        throw PythonError();
    }
    if (h != 0) return h;
    if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(EZIRV_INVALID_HANDLE);
    if (plain)
        PyErr_Format(PyExc_Exception, "EXCEPTION RAISED in PyZirv def %s", plain);
    else
        zirv_exception_raise("ZirvError", label, 0, nullptr, EZIRV_INVALID_HANDLE,
                             self->statusTables().code(EZIRV_INVALID_HANDLE).c_str(),
                             self->statusTables().info(EZIRV_INVALID_HANDLE).c_str());
    throw PythonError();
}

PyObject* set_count(PyObject* pyself, PyObject* args, PyObject* kwds, bool ctrl) {
    static const char* kw[] = {"handlePV", "nelem", nullptr};
    PyObject *handlePV, *nelem;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, ctrl ? "OO:setNelemCtrl" : "OO:setNelem", const_cast<char**>(kw),
                                     &handlePV, &nelem))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int n = to_uint32(nelem, Fraction::refused);  // a count is whole: 1.5 is refused
        if (ctrl) {
            const unsigned int h = count_handle(self, handlePV, "setNelemCtrl(handlePV, unsigned int nelem)");
            return PyLong_FromUnsignedLong(self->hh.setNelemCtrl(h, n));
        }
        const unsigned int h = count_handle(self, handlePV, "setNelem");
        return PyLong_FromUnsignedLong(self->hh.setNelem(h, n));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setNelem(PyObject* self, PyObject* args, PyObject* kwds) { return set_count(self, args, kwds, false); }
PyObject* setNelemCtrl(PyObject* self, PyObject* args, PyObject* kwds) { return set_count(self, args, kwds, true); }

PyObject* setNelemToNative(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = count_handle(self, handlePV, "setNelemToNative");
        return PyLong_FromUnsignedLong(self->hh.setNelem(h));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setNelemToRetrieveFromCache(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "netrfc", nullptr};
    PyObject *handlePV, *netrfc;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:setNelemToRetrieveFromCache", const_cast<char**>(kw), &handlePV,
                                     &netrfc))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // A negative count reaches the library as the unsigned value of the same bits.
        const unsigned int n = static_cast<unsigned int>(to_int32(netrfc, Fraction::refused));
        const unsigned int h = count_handle(self, handlePV, "etNelemToRetrieveFromCache", "setNelemToRetrieveFromCache");
        FacadeUse use(self);
        return PyLong_FromLong(static_cast<int>(self->z().setNelemToRetrieveFromCacheToPrevious(h, n)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setNelemToRetrieveFromCacheToOne(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = count_handle(self, handlePV, "setNelemToRetrieveFromCacheToOne",
                                           "setNelemToRetrieveFromCacheToOne");
        FacadeUse use(self);
        return PyLong_FromLong(static_cast<int>(self->z().setNelemToRetrieveFromCacheToOne(h)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_timeouts_methods[] = {
    {"setTimeout", setTimeout, METH_O, nullptr},
    {"getTimeoutPut", getTimeoutPut, METH_NOARGS, nullptr},
    {"getTimeoutGet", getTimeoutGet, METH_NOARGS, nullptr},
    {"setSelfGoverningTimeout", setSelfGoverningTimeout, METH_O, nullptr},
    {"setSGTimeout", setSGTimeout, METH_O, nullptr},
    {"getSGTimeoutPut", getSGTimeoutPut, METH_NOARGS, nullptr},
    {"getSGTimeoutGet", getSGTimeoutGet, METH_NOARGS, nullptr},
    {"setSGSelfGoverningTimeout", setSGSelfGoverningTimeout, METH_O, nullptr},
    {"setNelem", as_cfunction(setNelem), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setNelemCtrl", as_cfunction(setNelemCtrl), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setNelemToNative", setNelemToNative, METH_O, nullptr},
    {"setNelemToRetrieveFromCache", as_cfunction(setNelemToRetrieveFromCache), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setNelemToRetrieveFromCacheToOne", setNelemToRetrieveFromCacheToOne, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const CyZirvMethodsRegistrar reg(cyzirv_timeouts_methods);

}  // namespace
