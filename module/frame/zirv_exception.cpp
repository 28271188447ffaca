// ZirvException: type, construction, show/reveal and the raising helpers.
// Pickling and copying are the base exception's own: they record the class and `args` (the
// positional arguments only), so a keyword-built exception comes back with default fields.
#include "frame/zirv_exception.h"

#include <structmember.h>

#include <cstddef>

#include "frame/module_state.h"
#include "frame/module_types.h"
#include "frame/py_ref.h"

namespace {

// Implements an exception type that keeps seven fields beside the base exception's state and
// prints them as a report. Python code and C++ raisers both fill an object through zx_init: the
// raisers go through build, which packs their C values into a keyword dictionary and calls the
// class. The finished object is then handed to PyErr_SetObject, or returned without being raised.
// Registration must run first, because build takes the class from module_state and sets a
// RuntimeError while it is null. The text fields are owned references, replaced by store_text and
// dropped in zx_dealloc.
struct ZirvExceptionObject {
    PyBaseExceptionObject base;
    // Texts are exactly str or None (null before __init__ reads as None).
    PyObject* type;
    PyObject* source;
    unsigned int handle;
    PyObject* name;
    int error_code;
    PyObject* error_text;
    PyObject* error_info;
};

ZirvExceptionObject* zx(PyObject* self) { return reinterpret_cast<ZirvExceptionObject*>(self); }

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Stores a text field: exactly str or None, else TypeError "Expected unicode, got ...".
void store_text(PyObject*& field, PyObject* value) {
    // The check comes before any change, so a refused value throws with the old field intact.
    str_or_none(value);
    // The new reference is taken before the old one is dropped, so storing the object the field
    // already holds cannot free it.
    Py_INCREF(value);
    Py_XSETREF(field, value);
}

// Does not call the base's __init__: `args` was already set from the positional arguments by the
// inherited __new__, which ignores the keywords. Calling __init__ again on a live object replaces
// all seven fields, with defaults for those not passed.
int zx_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The order here is also the positional order, and must match both the seven O's of the format
    // and the variables after it.
    static const char* keywords[] = {"_type",       "_source",     "_handle",     "_pv_name",
                                     "_error_code", "_error_text", "_error_info", nullptr};
    // A null start value marks an argument not passed, which differs from an explicit None:
    // leaving out _type stores "ZirvPVError", while _type=None stores None. For _handle and
    // _error_code an explicit None goes to the integer conversion and raises TypeError.
    PyObject* type = nullptr;
    PyObject* source = Py_None;
    PyObject* handle = nullptr;
    PyObject* name = Py_None;
    PyObject* code = nullptr;
    PyObject* text = Py_None;
    PyObject* info = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOOOO:__init__", const_cast<char**>(keywords), &type, &source,
                                     &handle, &name, &code, &text, &info))
        return -1;
    ZirvExceptionObject* o = zx(self);
    // Fields are stored one by one in declared order: the first failing one ends __init__, the
    // ones before it keep their new values.
    try {
        if (type) {
            store_text(o->type, type);
        } else {
            PyRef dflt = from_ascii("ZirvPVError");
            store_text(o->type, dflt.get());
        }
        store_text(o->source, source);
        // The conversion truncates fractions, so 3.7 is stored as 3, while -1 raises
        // OverflowError. Zero stands for no handle in show and reveal.
        o->handle = handle ? to_uint32(handle) : 0u;
        store_text(o->name, name);
        // -1 doubles as "no code": show and reveal leave out the code when they find it, so an
        // explicit -1 looks the same as none passed.
        o->error_code = code ? to_int32(code) : -1;
        store_text(o->error_text, text);
        store_text(o->error_info, info);
        return 0;
    } catch (...) {
        pass_thread_end();
        return translate_exception_int();
    }
}

int zx_traverse(PyObject* self, visitproc visit, void* arg) {
    // Only what the base exception holds: the text fields cannot take part in a cycle.
    Py_VISIT(Py_TYPE(self));
    return exception_base()->tp_traverse(self, visit, arg);
}

// The text fields can stay: an exact str refers to no other object, so only the base's fields can
// keep a cycle alive.
int zx_clear(PyObject* self) { return exception_base()->tp_clear(self); }

void zx_dealloc(PyObject* self) {
    // Read before the base's dealloc frees the object, since the type must still be released after
    // that.
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first, so that a garbage collection cannot visit the object while its fields are
    // being dropped.
    PyObject_GC_UnTrack(self);
    ZirvExceptionObject* o = zx(self);
    Py_CLEAR(o->type);
    Py_CLEAR(o->source);
    Py_CLEAR(o->name);
    Py_CLEAR(o->error_text);
    Py_CLEAR(o->error_info);
    // The base's dealloc untracks the object itself, and before Python 3.11 it does so without
    // checking that it is tracked: hand it over tracked, as CPython does for its subclasses.
    PyObject_GC_Track(self);
    exception_base()->tp_dealloc(self);  // frees the object
    Py_DECREF(tp);                       // instances of a heap type hold their type
}

// Returns a borrowed reference, never null. A field is still null when __init__ has not run, or
// when it failed at an earlier field of a new object.
PyObject* text(PyObject* field) { return field ? field : Py_None; }

bool is_text(PyObject* field, const char* s) {
    return field && PyUnicode_Check(field) && PyUnicode_CompareWithASCIIString(field, s) == 0;
}

const char* const kHeader = "------ZirvException-----------------------------------------------------";
const char* const kFooter = "------------------------------------------------------------------------";

PyObject* zx_show(PyObject* self, PyObject*) {
    ZirvExceptionObject* o = zx(self);
    try {
        py_print({kHeader});
        if (o->type && o->type != Py_None) py_print({o->type});
        py_print({"Exception raised from CyZirv method:", text(o->source)});
        // The default type reports its name line even without a handle: ZirvException() prints
        // "name = None ( handle = 0 ) reports the following error:" and, its code being -1, no
        // error_code line. With another type, handle 0 drops both lines, even if a code is set.
        if (o->handle != 0 || is_text(o->type, "ZirvPVError")) {
            py_print({"name =", text(o->name), "( handle =", o->handle, ") reports the following error:"});
            if (o->error_code != -1) py_print({"error_code:", o->error_code, "error_text:", text(o->error_text)});
        }
        py_print({"error_info:", text(o->error_info)});
        py_print({kFooter});
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Unlike show, tests each optional field by itself, so a code or an error text is printed even
// when the handle is 0. Source and error_info appear even as None.
PyObject* zx_reveal(PyObject* self, PyObject*) {
    ZirvExceptionObject* o = zx(self);
    try {
        py_print({kHeader});
        if (o->type && o->type != Py_None) py_print({".type       =", o->type});
        py_print({".source     =", text(o->source)});
        if (o->handle != 0) py_print({".handle     =", o->handle});
        if (o->name && o->name != Py_None) py_print({".name       =", o->name});
        if (o->error_code != -1) py_print({".error_code =", o->error_code});
        if (o->error_text && o->error_text != Py_None) py_print({".error_text =", o->error_text});
        py_print({".error_info =", text(o->error_info)});
        py_print({kFooter});
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// T_OBJECT reads a null field as None, where T_OBJECT_EX would raise AttributeError. The type
// codes must match the C fields: T_UINT for the unsigned handle, T_INT for the signed code.
PyMemberDef zx_members[] = {
    {"type", T_OBJECT, offsetof(ZirvExceptionObject, type), READONLY, nullptr},
    {"source", T_OBJECT, offsetof(ZirvExceptionObject, source), READONLY, nullptr},
    {"handle", T_UINT, offsetof(ZirvExceptionObject, handle), READONLY, nullptr},
    {"name", T_OBJECT, offsetof(ZirvExceptionObject, name), READONLY, nullptr},
    {"error_code", T_INT, offsetof(ZirvExceptionObject, error_code), READONLY, nullptr},
    {"error_text", T_OBJECT, offsetof(ZirvExceptionObject, error_text), READONLY, nullptr},
    {"error_info", T_OBJECT, offsetof(ZirvExceptionObject, error_info), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef zx_methods[] = {
    {"show", zx_show, METH_NOARGS, "Prints the exception's report."},
    {"reveal", zx_reveal, METH_NOARGS, "Prints the exception's fields, one per line."},
    {nullptr, nullptr, 0, nullptr},
};

// No tp_new is given, so the class inherits the base exception's, which creates the object and
// records `args`.
PyType_Slot zx_slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(zx_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(zx_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(zx_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(zx_clear)},
    {Py_tp_members, zx_members},
    {Py_tp_methods, zx_methods},
    {0, nullptr},
};

// The part of the name before the last dot becomes the class's __module__, by which pickle finds
// the class again.
PyType_Spec zx_spec = {
    "PyZirv.ZirvException",
    sizeof(ZirvExceptionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    zx_slots,
};

// Calls the class with keywords only.
PyObject* build(const char* type, const char* source, unsigned int handle, const char* pv_name, int error_code,
                const char* error_text, const char* error_info) {
    PyObject* cls = zirv_exception_type();
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "ZirvException is not ready");
        throw PythonError();
    }
    PyRef kw(PyDict_New());
    struct Item {
        const char* key;
        // Each value is owned by its item, so when a later conversion throws, for instance on a
        // non-ASCII text, those already built are released.
        PyRef value;
    } items[] = {
        {"_type", from_ascii(type)},
        {"_source", from_ascii(source)},
        {"_handle", PyRef(PyLong_FromUnsignedLong(handle))},
        {"_pv_name", from_ascii(pv_name)},
        {"_error_code", PyRef(PyLong_FromLong(error_code))},
        {"_error_text", from_ascii(error_text)},
        {"_error_info", from_ascii(error_info)},
    };
    // The dictionary takes its own reference to each value; the items still release theirs at the
    // end of the function.
    for (const Item& i : items) check(PyDict_SetItemString(kw.get(), i.key, i.value.get()));
    PyRef noargs(PyTuple_New(0));
    return check(PyObject_Call(cls, noargs.get(), kw.get()));
}

}  // namespace

PyObject* zirv_exception_type() { return module_state.ZirvException_Type; }

PyObject* zirv_exception_build(const char* type, const char* source, unsigned int handle, const char* pv_name,
                               int error_code, const char* error_text, const char* error_info) {
    try {
        return build(type, source, handle, pv_name, error_code, error_text, error_info);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* zirv_exception_raise_object(PyObject* exc) {
    // Raised under the object's own class, so an instance of a subclass is caught as that
    // subclass. With null nothing is set, which leaves the error of a failed build in place.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return nullptr;
}

PyObject* zirv_exception_raise(const char* type, const char* source, unsigned int handle, const char* pv_name,
                               int error_code, const char* error_text, const char* error_info) {
    PyObject* exc = zirv_exception_build(type, source, handle, pv_name, error_code, error_text, error_info);
    zirv_exception_raise_object(exc);
    // PyErr_SetObject holds its own reference, so the one from the build is dropped here; exc is
    // null when the build failed.
    Py_XDECREF(exc);
    return nullptr;
}

int register_ZirvException(PyObject* module) {
    PyObject* bases = PyTuple_Pack(1, PyExc_Exception);  // a tuple: Python 3.9 takes no single class
    if (!bases) return -1;
    PyObject* cls = PyType_FromSpecWithBases(&zx_spec, bases);
    Py_DECREF(bases);
    if (!cls) return -1;
    Py_XSETREF(module_state.ZirvException_Type, cls);  // the state keeps this reference for the process
    // PyModule_AddObject takes over a reference only on success. This second one is for the module
    // and must be dropped by hand on failure, while the first stays with module_state either way.
    Py_INCREF(cls);
    if (PyModule_AddObject(module, "ZirvException", cls) < 0) {
        Py_DECREF(cls);
        return -1;
    }
    return 0;
}
