// CyZirv list reads: getList (all elements of one channel as a Python list) and its typed
// forwarders getStrList, getFloatList, getIntList.
//
// Threads: Python threads; the interpreter lock is released around the one server read only.
// The element buffer is local to the call and sized from the client count the handle helper
// gives (at least one element); the read is told that room and never writes past it.
#include <algorithm>
#include <memory>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"

namespace {

// Both failure paths of getList report under this name, so a failure reached through getStrList,
// getFloatList or getIntList is also reported as getList.
const char* const kSource = "getList";

// The element overloads turn one buffer cell into one Python object, and list_read's buffer type T
// picks the overload at compile time. The integer types give int, so a char cell holding 65 lists
// as 65, not 'A'.
PyRef element(const dbr_string_t& cell) { return cell_text(cell); }
PyRef element(short v) { return PyRef(PyLong_FromLong(v)); }
PyRef element(unsigned short v) { return PyRef(PyLong_FromLong(v)); }
PyRef element(unsigned char v) { return PyRef(PyLong_FromLong(v)); }
PyRef element(int v) { return PyRef(PyLong_FromLong(v)); }
PyRef element(float v) { return PyRef(PyFloat_FromDouble(v)); }
PyRef element(double v) { return PyRef(PyFloat_FromDouble(v)); }

// Reads n elements of type T with `read(buffer, room)` (lock released) and lists them.
template <class T, class Read>
PyObject* list_read(CyZirvObject* self, unsigned int h, unsigned int n, Read read) {
    // A count of 0 still reads with room for one element, but the list below is sized from n, so a
    // successful read then returns an empty list.
    const unsigned int room = std::max(n, 1u);
    std::unique_ptr<T[]> buffer(new T[room]);
    int status;
    {
        // No Python call may be made in this block. Destructors run in reverse order, so the
        // FacadeUse ends before the interpreter lock is taken back.
        ReleaseGil unlocked;
        FacadeUse use(self);
        status = read(buffer.get(), room);
    }
    // The buffer is not looked at after a failed read. The fallback value handed over here is
    // None, while a failed preamble in read_getList hands over list_of_none().
    if (status != IZIRV_NORMAL) return read_failure(self, status, kSource, h, Py_None);
    PyRef list(PyList_New(n));
    // PyList_SET_ITEM takes over the reference, hence the release(). If an element throws, the
    // PyRef drops the partly filled list, whose unset slots are still null.
    for (unsigned int i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, element(buffer[i]).release());
    return list.release();
}

PyObject* read_getList(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handlePV", "dt", nullptr};
    PyObject *handlePV = nullptr, *dt = nullptr;
    // An omitted dt stays nullptr and goes on as such to require_str_or_none and matched_type.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:getList", const_cast<char**>(kw), &handlePV, &dt))
        return nullptr;
    // C++ exceptions must not cross into the interpreter's C code, so everything that can throw
    // stays inside this try.
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        h = to_uint32(handlePV);
        const Preamble p = native_preamble(self, h);
        if (p.status != IZIRV_NORMAL) {
            PyRef empty(list_of_none());
            return read_failure(self, p.status, kSource, h, empty.get());
        }
        // The preamble has to succeed first, because its native type is what dt is matched
        // against. The code picks the buffer type and the library call; n sets only the length.
        const int code = matched_type(dt, p.native);
        const unsigned int n = self->hh.getNelemClient(h);
        ZIRV& z = self->z();
        switch (code) {
        case ZIRV_STRING:
            // Capturing by reference is fine in these lambdas because list_read calls them before
            // it returns.
            return list_read<dbr_string_t>(self, h, n, [&](dbr_string_t* b, unsigned int r) { return z.getDbrStringArray(h, b, r); });
        case ZIRV_SHORT:
            return list_read<short>(self, h, n, [&](short* b, unsigned int r) { return z.getShortArray(h, b, r); });
        case ZIRV_FLOAT:
            return list_read<float>(self, h, n, [&](float* b, unsigned int r) { return z.getFloatArray(h, b, r); });
        case ZIRV_ENUM:  // the state names of an enum channel, else the DBR_ENUM numbers
            // The matched code alone does not decide: ZIRV_ENUM on a channel that isEnum rejects
            // is read as unsigned short numbers.
            if (self->hh.isEnum(h))
                return list_read<dbr_string_t>(self, h, n, [&](dbr_string_t* b, unsigned int r) { return z.getDbrStringArray(h, b, r); });
            return list_read<unsigned short>(self, h, n, [&](unsigned short* b, unsigned int r) { return z.getUShortArray(h, b, r); });
        case ZIRV_CHAR:
            return list_read<unsigned char>(self, h, n, [&](unsigned char* b, unsigned int r) { return z.getCharArray(h, b, r); });
        case ZIRV_LONG:
            return list_read<int>(self, h, n, [&](int* b, unsigned int r) { return z.getLongArray(h, b, r); });
        case ZIRV_DOUBLE:
            return list_read<double>(self, h, n, [&](double* b, unsigned int r) { return z.getDoubleArray(h, b, r); });
        case ZIRV_NO_ACCESS:
            // This case does no server read and returns None to the caller instead of raising.
            py_print({"Channel", self->hh.getPVFromHandle(h), "not connected"});
            Py_RETURN_NONE;
        default:
            py_print({"This line in PyZirv def getAsList should never appear!"});
            Py_RETURN_NONE;
        }
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// self.getList(handlePV, <word>)
PyObject* forward_getList(PyObject* self, PyObject* handlePV, const char* word) {
    try {
        // The handle is passed on unconverted, so getList does the checking.
        PyRef a(Py_BuildValue("(Os)", handlePV, word));
        return call_method(self, "getList", a.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getStrList(PyObject* s, PyObject* h) { return forward_getList(s, h, "str"); }
PyObject* read_getFloatList(PyObject* s, PyObject* h) { return forward_getList(s, h, "float"); }
PyObject* read_getIntList(PyObject* s, PyObject* h) { return forward_getList(s, h, "int"); }

PyMethodDef cyzirv_read_list_methods[] = {
    {"getList", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(read_getList)),
     METH_VARARGS | METH_KEYWORDS, "getList(handlePV, dt='native'): all elements of the channel as a list"},
    {"getStrList", read_getStrList, METH_O, "getStrList(handlePV): getList(handlePV, 'str')"},
    {"getFloatList", read_getFloatList, METH_O, "getFloatList(handlePV): getList(handlePV, 'float')"},
    {"getIntList", read_getIntList, METH_O, "getIntList(handlePV): getList(handlePV, 'int')"},
    {nullptr, nullptr, 0, nullptr},
};
// Constructing this object at static initialisation hands the table over; nothing else in the file
// refers to it.
const CyZirvMethodsRegistrar reg(cyzirv_read_list_methods);

}  // namespace
