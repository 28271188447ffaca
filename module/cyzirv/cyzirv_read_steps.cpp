// The read steps that reach the CyZirv object or its facade (cyzirv_read_steps.h).
#include "cyzirv/cyzirv_read_steps.h"

#include <string>
#include <type_traits>

#include "frame/module_state.h"

// The result starts as status 1, so only a failed query or an unusable type changes it. A native
// code of 6, for example, passes both tests and returns as {1, false, 6}.
Preamble native_preamble(CyZirvObject* self, unsigned int h) {
    Preamble p{1, false, ZIRV_TYPENOTCONN};
    long native = -1;
    p.status = self->hh.getDataTypeNative(h, native);
    // After a failed query the status is the library's own and the flag is set. In the
    // unusable-type case below the flag stays false, which is how a caller tells the two failures
    // apart.
    if (p.status != IZIRV_NORMAL) {
        p.type_query_failed = true;
        return p;
    }
    p.native = static_cast<int>(native);
    if (p.native == ZIRV_TYPENOTCONN || p.native == ZIRV_NO_ACCESS) p.status = unusable_type_status(self, h);
    return p;
}

int unusable_type_status(CyZirvObject* self, unsigned int h) {
    if (self->z().isChannelConnected(h)) return IZIRV_TYPENOTCONN;
    // The information goes into the object's shared channelInfo, so this call overwrites what an
    // earlier query left there. A connected channel returns above and leaves it untouched.
    self->z().getChannelInfo(h, self->channelInfo);
    return self->channelInfo.zirvConnectionState;
}

PyObject* read_failure(CyZirvObject* self, int status, const char* label, unsigned int h, PyObject* empty) {
    // A negative result means a Python exception is already set, so nullptr must go straight back
    // to the interpreter.
    if (cyzirv_report_status(self, status, label, h) < 0) return nullptr;
    // The caller keeps its own reference to empty; the increment creates the one that is returned.
    Py_INCREF(empty);
    return empty;
}

void print_status_if_low(CyZirvObject* self, int status, unsigned int h) {
    if (!print_level_reaches(module_state.PYZIRV_PRINT_LOW)) return;
    // Handle 0 stands for no channel, so only the text of the status is printed.
    if (h != 0)
        self->z().printStatus(h, status);
    else
        self->z().printStatusMessage(status);
}

PyObject* call_method(PyObject* self, const char* method, PyObject* args, PyObject* kwargs) {
    PyRef f = PyRef::steal_or_null(PyObject_GetAttrString(self, method));
    return f ? PyObject_Call(f.get(), args, kwargs) : nullptr;
}

PyObject* call_with_word(PyObject* self, PyObject* handlePV, const char* method, const char* word) {
    try {
        // The format builds a two-item tuple: handle 5 and word "int" become (5, "int"). The tuple
        // holds its own reference to handlePV, and the caller's is unaffected.
        PyRef a(Py_BuildValue("(Os)", handlePV, word));
        return call_method(self, method, a.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyRef handles_of_names(CyZirvObject* self, PyObject* list) {
    if (!PyList_CheckExact(list)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "list", Py_TYPE(list)->tp_name);
        throw PythonError();
    }
    return PyRef(cyzirv_checkForHandleList(self, list));
}

int first_elements_read(CyZirvObject* self, const std::vector<unsigned int>& v, FirstElements& out,
                        chtype valueType, bool asHolderRead) {
    // Locals are destroyed in reverse order, so the facade use ends before the interpreter lock is
    // taken back. Keep the two declarations in this order.
    ReleaseGil unlocked;
    FacadeUse use(self);
    return self->z().getFirstElements(v.data(), static_cast<unsigned int>(v.size()), out, valueType, asHolderRead);
}

// The library's holder array for a list of handles (one per handle, at the channel's native
// element count), freed when the call ends.
PooledHolders holders_for(CyZirvObject* self, const std::vector<unsigned int>& v, bool readOnly) {
    FacadeUse use(self);
    return PooledHolders(self->z().getPVData(v), static_cast<unsigned int>(v.size()), readOnly);
}

namespace {

// The typed cache read of every channel (lock released) into a list of one Python kind.
template <class T>
PyRef typed_values(CyZirvObject* self, const std::vector<unsigned int>& v, std::vector<int>& statusV, int* status,
                   int (ZIRV::*read)(std::vector<unsigned int>, std::vector<T>&, std::vector<int>&)) {
    std::vector<T> values;
    values.reserve(v.size());
    {
        // Only C++ vectors are touched in this block. Its closing brace takes the lock back, which
        // must happen before the list is created.
        ReleaseGil unlocked;
        FacadeUse use(self);
        *status = (self->z().*read)(v, values, statusV);
    }
    // The list is sized by the values the library delivered, not by the number of handles
    // requested.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* o;
        if constexpr (std::is_same_v<T, std::string>)
            o = from_ascii(values[i]).release();
        else if constexpr (std::is_same_v<T, double>)
            o = check(PyFloat_FromDouble(values[i]));
        else
            o = check(PyLong_FromLong(values[i]));
        // The list takes over the reference in o, so it must not be released here. If a later
        // conversion throws, list frees the items stored so far.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

}  // namespace

PyRef typed_path(CyZirvObject* self, unsigned int code, const std::vector<unsigned int>& v, std::vector<int>& statusV,
                 int* status, bool live) {
    // Live: one batch read of the list; else each channel's cache.
    using Str = int (ZIRV::*)(std::vector<unsigned int>, std::vector<std::string>&, std::vector<int>&);
    using Int = int (ZIRV::*)(std::vector<unsigned int>, std::vector<int>&, std::vector<int>&);
    using Dbl = int (ZIRV::*)(std::vector<unsigned int>, std::vector<double>&, std::vector<int>&);
    // The casts in the cases select the getScalarList overload by its vector type. Short, char and
    // long all share the int vector, and float shares the double one.
    switch (code) {
    case ZIRV_STRING:
        return typed_values<std::string>(self, v, statusV, status, live ? Str(&ZIRV::getScalarList) : Str(&ZIRV::getCacheVStr));
    case ZIRV_SHORT:
    case ZIRV_CHAR:
    case ZIRV_LONG:
        return typed_values<int>(self, v, statusV, status, live ? Int(&ZIRV::getScalarList) : Int(&ZIRV::getCacheVLong));
    case ZIRV_FLOAT:
    case ZIRV_DOUBLE:
        return typed_values<double>(self, v, statusV, status, live ? Dbl(&ZIRV::getScalarList) : Dbl(&ZIRV::getCacheVDouble));
    default: return PyRef();
    }
}

PooledHolders holders_read(CyZirvObject* self, const std::vector<unsigned int>& v, const std::vector<unsigned int>& native,
                           const std::vector<unsigned int>& counts, chtype valueType, int* status) {
    const unsigned int n = static_cast<unsigned int>(v.size());
    PVDataHolder* holders;
    {
        ReleaseGil unlocked;
        FacadeUse use(self);
        holders = self->z().getPooled(v.data(), n, native.data(), counts.data(), valueType, *status);
    }
    // The array is wrapped whatever *status says, so it is handed back to the pool after a failed
    // read too.
    return PooledHolders(holders, n, true);
}

void print_wait_error(CyZirvObject* self, int status, const char* wait_error) {
    if (status == IZIRV_NORMAL || !print_level_reaches(module_state.PYZIRV_PRINT_LOW)) return;
    py_print({wait_error});
    self->z().printStatusMessage(status);
}
