// CyZirv single-value reads: get and getCache, their typed forwarders, and caget.
//
// Threads: Python threads. get releases the interpreter lock around the server read only;
// getCache keeps it held throughout, also while the library waits for a pending reply under
// the channel's cache-wait policy. The value is read into locals of the call, so two threads
// reading through one object never share a value.
#include <string>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"

namespace {

const char* const kGetSource = "get(handlePV, dt)";
const char* const kGetCacheSource = "getCache(handlePV, str dt='native')";
const char* const kGetCacheBadArg =
    "EXCEPTION RAISED IN PyZirv def getCache. \n\t\t\t\tFirst input argument, should be of type <class 'int'> "
    "if handle, else <class 'str'> if PV";

// The Python kind a scalar read delivers for a matched type code.
enum class Scalar { Str, Int, Float, Invalid };

Scalar scalar_kind(CyZirvObject* self, int code, unsigned int h) {
    switch (code) {
    case ZIRV_STRING: return Scalar::Str;
    case ZIRV_SHORT:
    case ZIRV_CHAR:
    case ZIRV_LONG: return Scalar::Int;
    case ZIRV_FLOAT:
    case ZIRV_DOUBLE: return Scalar::Float;
    case ZIRV_ENUM: return self->hh.isEnum(h) ? Scalar::Str : Scalar::Int;  // state string of an enum channel
    default: return Scalar::Invalid;
    }
}

// One value as read, before it becomes Python.
struct ScalarValue {
    std::string s;
    int l = 0;
    double d = 0;
};

// One scalar read of the kind k, from the server or from the cache. The caller holds FacadeUse.
int read_one_scalar(ZIRV& z, Scalar k, bool cache, unsigned int h, ScalarValue& v) {
    switch (k) {
    case Scalar::Str: return cache ? z.getCacheString(h, v.s) : z.getString(h, v.s);
    case Scalar::Int: return cache ? z.getCacheLong(h, v.l) : z.getLong(h, v.l);
    default: return cache ? z.getCacheDouble(h, v.d) : z.getDouble(h, v.d);
    }
}

// The value of its kind as Python.
PyObject* scalar_result(Scalar k, const ScalarValue& v) {
    switch (k) {
    case Scalar::Str: return from_ascii(v.s).release();
    case Scalar::Int: return PyLong_FromLong(v.l);
    default: return PyFloat_FromDouble(v.d);
    }
}

PyObject* read_get(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handlePV", "dt", nullptr};
    PyObject *handlePV = nullptr, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:get", const_cast<char**>(kw), &handlePV, &dt))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        if (handlePV) h = to_uint32(handlePV);
        const Preamble p = native_preamble(self, h);
        if (p.status != IZIRV_NORMAL) return read_failure(self, p.status, kGetSource, h, Py_None);

        // An array of chars asked for as "str" is read as one text, whichever server serves it:
        // by the channel's native type and count (HandleHelper::isCharArray), as text is written
        // to it, not by a record class only some servers name. Asked only of a char channel.
        if (p.native == ZIRV_CHAR && dt_is(dt, "str") && self->hh.isCharArray(h))
            return PyObject_CallMethod(pself, "getWFAsString", "I", h);

        const Scalar k = scalar_kind(self, matched_type(dt, p.native), h);
        if (k == Scalar::Invalid) {
            py_print({"This line in PyZirv def get should never appear!"});
            Py_RETURN_NONE;
        }
        ZIRV& z = self->z();
        ScalarValue v;
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = read_one_scalar(z, k, false, h, v);
        }
        if (status != IZIRV_NORMAL) return read_failure(self, status, kGetSource, h, Py_None);
        return scalar_result(k, v);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getCache(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handlePV", "dt", nullptr};
    PyObject *handlePV = nullptr, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:getCache", const_cast<char**>(kw), &handlePV, &dt))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h)) {
        case Resolved::Ok: break;
        case Resolved::WrongType: PyErr_SetString(PyExc_Exception, kGetCacheBadArg); return nullptr;
        case Resolved::Error: return nullptr;
        }
        const Preamble p = native_preamble(self, h);
        if (p.type_query_failed) {
            print_status_if_low(self, p.status, h);
            if (self->_enable_exceptions)
                return PyErr_Format(PyExc_Exception, "EXCEPTION RAISED in PyZirv def getCache. Status = %d", p.status);
            Py_RETURN_NONE;
        }
        if (p.status != IZIRV_NORMAL) return read_failure(self, p.status, kGetCacheSource, h, Py_None);

        const Scalar k = scalar_kind(self, matched_type(dt, p.native), h);
        ZIRV& z = self->z();
        ScalarValue v;
        int status;
        if (k == Scalar::Invalid) {
            status = self->hh.getStatus(h);
            if (status == IZIRV_NORMAL) {
                py_print({"This line in PyZirv def getCache should never appear!"});
                py_print({"Datatype unknown, returning value 0"});
                return PyLong_FromLong(0);
            }
        } else {
            FacadeUse use(self);
            status = read_one_scalar(z, k, true, h, v);
        }
        if (status != IZIRV_NORMAL) return read_failure(self, status, kGetCacheSource, h, Py_None);
        return scalar_result(k, v);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// self.get(handlePV, dt=<word>); `cb` is accepted and not used.
PyObject* forward_get(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, const char* word) {
    static const char* kw[] = {"handlePV", "cb", nullptr};
    PyObject *handlePV = nullptr, *cb = nullptr;
    std::string format = std::string("O|O:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &handlePV, &cb))
        return nullptr;
    try {
        PyRef a(PyTuple_Pack(1, handlePV));
        PyRef k(Py_BuildValue("{s:s}", "dt", word));
        return call_method(self, "get", a.get(), k.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getStr(PyObject* s, PyObject* a, PyObject* k) { return forward_get(s, a, k, "getStr", "str"); }
PyObject* read_getInt(PyObject* s, PyObject* a, PyObject* k) { return forward_get(s, a, k, "getInt", "int"); }
PyObject* read_getFloat(PyObject* s, PyObject* a, PyObject* k) { return forward_get(s, a, k, "getFloat", "float"); }

PyObject* read_getStrCache(PyObject* s, PyObject* h) { return call_with_word(s, h, "getCache", "str"); }
PyObject* read_getIntCache(PyObject* s, PyObject* h) { return call_with_word(s, h, "getCache", "int"); }
PyObject* read_getFloatCache(PyObject* s, PyObject* h) { return call_with_word(s, h, "getCache", "float"); }

// caget(pv_name, dt='native'): self.get(pv_name, dt).
PyObject* read_caget(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"pv_name", "dt", nullptr};
    PyObject *pv_name = nullptr, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:caget", const_cast<char**>(kw), &pv_name, &dt))
        return nullptr;
    try {
        require_str_or_none(pv_name, "pv_name");
        require_str_or_none(dt, "dt");
        PyRef a(dt ? PyTuple_Pack(2, pv_name, dt) : PyTuple_Pack(1, pv_name));
        return call_method(self, "get", a.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_read_methods[] = {
    {"get", CYZIRV_KW(read_get), "get(handlePV, dt='native'): one value of the channel, read from its server"},
    {"getCache", CYZIRV_KW(read_getCache), "getCache(handlePV, dt='native'): the channel's last received value"},
    {"getStr", CYZIRV_KW(read_getStr), "getStr(handlePV, cb=None): get(handlePV, dt='str')"},
    {"getInt", CYZIRV_KW(read_getInt), "getInt(handlePV, cb=None): get(handlePV, dt='int')"},
    {"getFloat", CYZIRV_KW(read_getFloat), "getFloat(handlePV, cb=None): get(handlePV, dt='float')"},
    {"getStrCache", read_getStrCache, METH_O, "getStrCache(handlePV): getCache(handlePV, 'str')"},
    {"getIntCache", read_getIntCache, METH_O, "getIntCache(handlePV): getCache(handlePV, 'int')"},
    {"getFloatCache", read_getFloatCache, METH_O, "getFloatCache(handlePV): getCache(handlePV, 'float')"},
    {"caget", CYZIRV_KW(read_caget), "caget(pv_name, dt='native'): get(pv_name, dt)"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_methods);

}  // namespace
