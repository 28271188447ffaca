// CyZirv single-channel writes: set (one channel, any accepted kind of value) and caput.
//
// Threads: Python threads. The value is converted into C++ buffers with the interpreter lock
// held; the lock is released around the library write alone, which blocks as the channel's
// put policy says (the channel layer bounds the wait).
#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"
#include "convert/write_values.h"
#include "frame/zirv_exception.h"

namespace {

const char* const kSetSource = "set(handlePV, valSet)";
const char* const kNotSupported = "PyZirv def set WARNING: DATA TYPE NOT SUPPORTED";
const char* const kAcceptedKinds =
    "Input data (whether within a 'list','array.array','PyZirv.memoryview','memoryview' \nor not) should be of "
    "of type <class 'int'>, <type 'float'> or <class 'str'>";

// One library write of w: a scalar write of its single element, or the vector write of its type.
// Runs with the interpreter lock released; w's vectors are handed over (w is spent afterwards).
int library_write(CyZirvObject* self, unsigned int h, WriteValues& w, bool vector) {
    ReleaseGil unlocked;
    FacadeUse use(self);
    ZIRV& z = self->z();
    if (!vector) {
        switch (w.type) {
        case WriteType::String: return z.setString(h, w.s[0]);
        case WriteType::Short: return z.set(h, w.h[0]);
        case WriteType::Float: return z.set(h, w.f[0]);
        case WriteType::UShort: return z.set(h, w.u[0]);
        case WriteType::UChar: return z.set(h, w.c[0]);
        case WriteType::Long: return z.set(h, w.l[0]);
        case WriteType::Double: return z.set(h, w.d[0]);
        }
    }
    switch (w.type) {
    case WriteType::String: return z.setVString(h, std::move(w.s));
    case WriteType::Short: return z.setVShort(h, std::move(w.h));
    case WriteType::Float: return z.setVFloat(h, std::move(w.f));
    case WriteType::UShort: return z.setVUShort(h, std::move(w.u));
    case WriteType::Long: return z.setVLong(h, std::move(w.l));
    case WriteType::Double: return z.setVDouble(h, std::move(w.d));
    default: {
        std::vector<int> widened(w.c.begin(), w.c.end());
        return z.setVLong(h, std::move(widened));
    }
    }
}


// The text that a char waveform takes whole: the value itself, or the one element of a
// one-element list; nullptr when the value is neither.
PyObject* waveform_text(PyObject* v) {
    if (is_text_like(v)) return v;
    if (PyList_Check(v) && PyList_GET_SIZE(v) == 1 && is_text_like(PyList_GET_ITEM(v, 0))) return PyList_GET_ITEM(v, 0);
    return nullptr;
}

// Fills w from v as set routes it. Returns false for a value of no writable kind. `vector` tells
// whether the vector write of w's type is due.
bool prepare(CyZirvObject* self, unsigned int h, PyObject* v, WriteValues& w, bool& vector) {
    PyObject* text = waveform_text(v);
    if (text && self->hh.isCharArray(h)) {
        PyRef hold = PyRef::borrow(text);
        char_waveform_values(text, w);
        return vector = true;
    }
    switch (value_shape(v)) {
    case ValueShape::Container:
        container_values(v, w);
        return vector = true;
    case ValueShape::CharArray: {
        vector = false;
        PyRef bytes(PyObject_GetAttrString(v, "value"));  // up to the first zero byte
        w.type = WriteType::String;
        w.s.assign(1, write_text(bytes.get()));
        return true;
    }
    default:
        vector = false;
        return scalar_values(v, w);
    }
}

// set(handlePV, valSet) -> status (1 on success). Fast-call: the scalar write is the hot path.
PyObject* write_set(PyObject* pself, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    static const char* const names[2] = {"handlePV", "valSet"};
    if (nargs > 2) return PyErr_Format(PyExc_TypeError, "set() takes at most 2 arguments (%zd given)", nargs);
    for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = PyUnicode_CompareWithASCIIString(key, names[0]) == 0   ? 0
                : PyUnicode_CompareWithASCIIString(key, names[1]) == 0 ? 1
                                                                       : -1;
        if (i < 0) return PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for set()", key);
        if (a[i])
            return PyErr_Format(PyExc_TypeError, "argument for set() given by name ('%s') and position (%d)", names[i],
                                i + 1);
        a[i] = args[nargs + k];
    }
    for (int i = 0; i < 2; ++i)
        if (!a[i]) return PyErr_Format(PyExc_TypeError, "set() missing required argument '%s' (pos %d)", names[i], i + 1);

    try {
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, a[0], &h)) {
        case Resolved::Ok: break;
        case Resolved::WrongType:
            return zirv_exception_raise("ZirvError", kSetSource, 0, nullptr, -1, nullptr, cyzirv_msg::handle_or_pv_17);
        case Resolved::Error: return nullptr;
        }
        WriteValues w;
        bool vector = false;
        if (!prepare(self, h, a[1], w, vector)) {
            // Nothing can be written: say so and refuse, whatever the exception switch says.
            py_print({kNotSupported});
            py_print({kAcceptedKinds});
            PyRef info(PyUnicode_FromFormat("DATA TYPE NOT SUPPORTED: %s", Py_TYPE(a[1])->tp_name));
            PyRef text(PyUnicode_AsASCIIString(info.get()));
            return zirv_exception_raise("ZirvError", kSetSource, 0, nullptr, -1, nullptr,
                                        PyBytes_AS_STRING(text.get()));
        }
        const int status = library_write(self, h, w, vector);
        if (status != IZIRV_NORMAL && cyzirv_report_status(self, status, kSetSource, h) < 0) return nullptr;
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// caput(pv_name, pv_value): self.set(pv_name, pv_value).
PyObject* write_caput(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"pv_name", "pv_value", nullptr};
    PyObject *pv_name = nullptr, *pv_value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:caput", const_cast<char**>(kw), &pv_name, &pv_value))
        return nullptr;
    try {
        require_str_or_none(pv_name, "pv_name");
        PyRef a(PyTuple_Pack(2, pv_name, pv_value));
        return call_method(self, "set", a.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_write_methods[] = {
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(write_set)), METH_FASTCALL | METH_KEYWORDS,
     "set(handlePV, valSet): writes a number, text, ctypes or NumPy scalar, or a container of them to the "
     "channel; returns the status (1 on success)"},
    {"caput", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(write_caput)), METH_VARARGS | METH_KEYWORDS,
     "caput(pv_name, pv_value): set(pv_name, pv_value)"},
    {nullptr, nullptr, 0, nullptr}};

const CyZirvMethodsRegistrar reg(cyzirv_write_methods);

}  // namespace
