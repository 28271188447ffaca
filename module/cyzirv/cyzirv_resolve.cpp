// Handle-or-name resolution: the slots checkForHandle, checkForHandleList and
// checkForGroupHandle with their Python methods, the resolution helpers of the undecorated
// methods, and the decorator verify_handlepv with the start-up step that applies it.
//
// Threads: all of it runs on Python threads with the interpreter lock held; the look-ups read
// the channel table through the handle helper (indexed, no network). open, openNowAndWait and
// groupOpen release the lock inside their own methods.
#include "cyzirv/cyzirv.h"  // Python.h first

#include <cadef.h>
#include <structmember.h>

#include <vector>

#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"

namespace {

// The Python method of this name on self when a subclass or the instance replaces the
// built-in one (whose C function is `builtin`); an empty PyRef when the built-in one stands.
PyRef override_of(CyZirvObject* self, const char* name, PyCFunction builtin) {
    PyObject* obj = reinterpret_cast<PyObject*>(self);
    if (Py_TYPE(obj) == CyZirv_Type) return PyRef();
    PyRef m(PyObject_GetAttrString(obj, name));
    if (PyCFunction_Check(m.get()) && PyCFunction_GET_SELF(m.get()) == obj &&
        PyCFunction_GET_FUNCTION(m.get()) == builtin)
        return PyRef();
    return m;
}

// A name of the look-ups: a str (strictly ASCII) or bytes, through library_name (a NUL inside
// refused); a bytearray is refused with the TypeError of any other type, None included.
std::string lookup_name(PyObject* o) {
    if (PyByteArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    return library_name(o);
}

// The interpreter's argument-type check of a typed parameter (None passes).
void require_type(PyObject* o, PyTypeObject* type, const char* argname) {
    if (o == Py_None || Py_TYPE(o) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(o)->tp_name);
    throw PythonError();
}

PyObject* call_method(CyZirvObject* self, const char* name, PyObject* arg) {
    PyRef n(PyUnicode_FromString(name));
    return PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(self), n.get(), arg);
}

// ---- The three look-ups without the override check ----

PyObject* check_for_handle(CyZirvObject* self, PyObject* pv, bool force) {
    unsigned int h = self->hh.getHandleFromPV(lookup_name(pv).c_str());
    if (h != 0 || !force) return PyLong_FromUnsignedLong(h);
    return call_method(self, "open", pv);
}

PyObject* check_for_handle_list(CyZirvObject* self, PyObject* pvList, bool force) {
    if (pvList == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        throw PythonError();
    }
    PyRef result(PyList_New(0));
    unsigned int opened = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pvList); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(pvList, i));
        unsigned int h = self->hh.getHandleFromPV(lookup_name(e.get()).c_str());
        if (h == 0 && force) {
            ++opened;
            PyRef r1(PyObject_CallMethod(reinterpret_cast<PyObject*>(self), "openNoWait", nullptr));
            PyRef r2(call_method(self, "open", e.get()));
            h = to_uint32(r2.get());
        }
        PyRef hv(PyLong_FromUnsignedLong(h));
        check(PyList_Append(result.get(), hv.get()));
    }
    if (opened > 0) {
        PyRef t(PyFloat_FromDouble(2.0 + 0.01 * opened));
        PyRef r(call_method(self, "openNowAndWait", t.get()));
    }
    return result.release();
}

PyObject* check_for_group_handle(CyZirvObject* self, PyObject* gName, bool force) {
    unsigned int g = self->hh.getGroupHandleFromGroupName(lookup_name(gName).c_str(), ca_current_context());
    if (g != 0 || !force) return PyLong_FromUnsignedLong(g);
    return call_method(self, "groupOpen", gName);
}

// ---- Python methods ----

using Lookup = PyObject* (*)(CyZirvObject*, PyObject*, bool);

PyObject* lookup_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* argname, PyTypeObject* type,
                        Lookup lookup) {
    const char* kwlist[] = {argname, "force", nullptr};
    PyObject* arg;
    PyObject* force = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &arg, &force)) return nullptr;
    try {
        require_type(arg, type, argname);
        int f = check(PyObject_IsTrue(force));
        return lookup(cyzirv(self), arg, f != 0);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_checkForHandle(PyObject* self, PyObject* args, PyObject* kwargs) {
    return lookup_method(self, args, kwargs, "pv", &PyUnicode_Type, check_for_handle);
}
PyObject* CyZirv_checkForHandleList(PyObject* self, PyObject* args, PyObject* kwargs) {
    return lookup_method(self, args, kwargs, "pvList", &PyList_Type, check_for_handle_list);
}
PyObject* CyZirv_checkForGroupHandle(PyObject* self, PyObject* args, PyObject* kwargs) {
    return lookup_method(self, args, kwargs, "gName", &PyUnicode_Type, check_for_group_handle);
}

// A slot call: a replacing method gets (arg, force) positionally, as the built-in takes them.
PyObject* slot_call(CyZirvObject* self, PyObject* arg, bool force, const char* name, PyCFunction builtin,
                    Lookup lookup) {
    try {
        PyRef m = override_of(self, name, builtin);
        if (m) return PyObject_CallFunctionObjArgs(m.get(), arg, force ? Py_True : Py_False, nullptr);
        return lookup(self, arg, force);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

}  // namespace

PyObject* cyzirv_checkForHandle(CyZirvObject* self, PyObject* pv, bool force) {
    return slot_call(self, pv, force, "checkForHandle", cyzirv_cfunction(CyZirv_checkForHandle), check_for_handle);
}
PyObject* cyzirv_checkForHandleList(CyZirvObject* self, PyObject* pvList, bool force) {
    return slot_call(self, pvList, force, "checkForHandleList", cyzirv_cfunction(CyZirv_checkForHandleList),
                     check_for_handle_list);
}
PyObject* cyzirv_checkForGroupHandle(CyZirvObject* self, PyObject* gName, bool force) {
    return slot_call(self, gName, force, "checkForGroupHandle", cyzirv_cfunction(CyZirv_checkForGroupHandle),
                     check_for_group_handle);
}

static Resolved resolve(CyZirvObject* self, PyObject* arg, unsigned int* out, bool force,
                        PyObject* (*slot)(CyZirvObject*, PyObject*, bool)) {
    try {
        if (PyLong_Check(arg)) {
            *out = to_uint32(arg);
            return Resolved::Ok;
        }
        if (PyUnicode_CheckExact(arg)) {
            PyRef h(slot(self, arg, force));
            *out = to_uint32(h.get());
            return Resolved::Ok;
        }
        if (PyUnicode_Check(arg)) {
            PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(arg)->tp_name);
            return Resolved::Error;
        }
        return Resolved::WrongType;
    } catch (...) {
        pass_thread_end();
        translate_exception();
        return Resolved::Error;
    }
}

Resolved cyzirv_resolve_handle(CyZirvObject* self, PyObject* arg, unsigned int* h, bool force) {
    return resolve(self, arg, h, force, cyzirv_checkForHandle);
}

Resolved cyzirv_resolve_group(CyZirvObject* self, PyObject* arg, unsigned int* g, bool force) {
    return resolve(self, arg, g, force, cyzirv_checkForGroupHandle);
}

static PyMethodDef cyzirv_resolve_methods[] = {
    {"checkForHandle", cyzirv_cfunction(CyZirv_checkForHandle), METH_VARARGS | METH_KEYWORDS,
     "checkForHandle(pv, force=True) -> handle of the channel named pv, opening it when force."},
    {"checkForHandleList", cyzirv_cfunction(CyZirv_checkForHandleList), METH_VARARGS | METH_KEYWORDS,
     "checkForHandleList(pvList, force=True) -> list of handles, opening unknown names when force."},
    {"checkForGroupHandle", cyzirv_cfunction(CyZirv_checkForGroupHandle), METH_VARARGS | METH_KEYWORDS,
     "checkForGroupHandle(gName, force=True) -> group handle, opening the group when force."},
    {nullptr, nullptr, 0, nullptr}};
static const CyZirvMethodsRegistrar resolve_reg(cyzirv_resolve_methods);

// ---- verify_handlepv ---------------------------------------------------------------------
//
// The closure record is itself the wrapper: a callable holding the wrapped method, named
// "wrapper". It binds like a function (a method descriptor), so obj.get(x) calls it with obj
// first and no bound-method object is made on the fast path.

namespace {

struct HandleWrapper {
    PyObject_HEAD
    PyObject* func;  // the wrapped method (owned)
    vectorcallfunc vectorcall;
};

PyTypeObject* HandleWrapper_Type = nullptr;

const char* const negative_handle = "A handle can never hold a negative value! ";
const char* const invalid_handle =
    "Invalid handle of type <class 'int'>. If handle is not known, \nsuggest using PV name of type <class 'str'> "
    "as input argument instead. ";
const char* const wrong_type =
    "First input argument, should be of type <class 'int'> if handle, else <class 'str'> if PV";

// "{} {}: {} \n{}" of "Exception raised in", _appname, the method's __name__ and the message.
[[noreturn]] void wrapper_error(PyObject* exc, PyObject* func, const char* message) {
    PyRef app(module_attr("_appname"));
    PyRef name(PyObject_GetAttrString(func, "__name__"));
    PyRef text(PyUnicode_FromFormat("Exception raised in %S: %S \n%s", app.get(), name.get(), message));
    PyErr_SetObject(exc, text.get());
    throw PythonError();
}

bool is_valid(PyObject* self, unsigned int h) {
    if (Py_TYPE(self) == CyZirv_Type) return cyzirv(self)->z().isValid(h);
    PyRef hv(PyLong_FromUnsignedLong(h));
    PyRef r(PyObject_CallMethod(self, "isValid", "O", hv.get()));
    return check(PyObject_IsTrue(r.get())) != 0;
}

// The handle of a str through the Python method checkForHandle (force left true).
unsigned int handle_of_name(PyObject* self, PyObject* name) {
    PyRef r;
    if (Py_TYPE(self) == CyZirv_Type) {
        if (!PyUnicode_CheckExact(name)) require_type(name, &PyUnicode_Type, "pv");
        r = PyRef(check_for_handle(cyzirv(self), name, true));
    } else {
        r = PyRef(PyObject_CallMethod(self, "checkForHandle", "O", name));
    }
    return to_uint32(r.get());
}

PyObject* wrapper_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* w = reinterpret_cast<HandleWrapper*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "wrapper() missing 1 required positional argument: 'self'");
        return nullptr;
    }
    try {
        PyObject* self = args[0];
        if (nargs < 2) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return nullptr;
        }
        PyObject* handlePV = args[1];
        if (PyList_Check(handlePV) && PyList_GET_SIZE(handlePV) == 1) handlePV = PyList_GET_ITEM(handlePV, 0);
        PyRef keep = PyRef::borrow(handlePV);
        unsigned int h;
        if (PyLong_Check(handlePV)) {
            if (_PyLong_Sign(handlePV) < 0) wrapper_error(PyExc_ValueError, w->func, negative_handle);
            h = to_uint32(handlePV);
            if (!is_valid(self, h)) wrapper_error(PyExc_ValueError, w->func, invalid_handle);
        } else if (PyUnicode_Check(handlePV)) {
            h = handle_of_name(self, handlePV);
        } else {
            wrapper_error(PyExc_TypeError, w->func, wrong_type);
        }
        // Same arguments with the resolved handle in place of the channel argument.
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        std::vector<PyObject*> call(args, args + nargs + nkw);
        PyRef hv(PyLong_FromUnsignedLong(h));
        call[1] = hv.get();
        return PyObject_Vectorcall(w->func, call.data(), static_cast<size_t>(nargs), kwnames);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* wrapper_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return PyRef::borrow(self).release();
    return PyMethod_New(self, obj);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<HandleWrapper*>(self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<HandleWrapper*>(self)->func);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* wrapper_name(PyObject*, void*) { return PyUnicode_FromString("wrapper"); }
PyObject* wrapper_qualname(PyObject*, void*) { return PyUnicode_FromString("verify_handlepv.<locals>.wrapper"); }
PyObject* wrapper_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* wrapper_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function verify_handlepv.<locals>.wrapper at %p>", self);
}

PyGetSetDef wrapper_getset[] = {{"__name__", wrapper_name, nullptr, nullptr, nullptr},
                                {"__qualname__", wrapper_qualname, nullptr, nullptr, nullptr},
                                {"__doc__", wrapper_doc, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef wrapper_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(HandleWrapper, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject* verify_handlepv(PyObject*, PyObject* func) {
    auto* w = PyObject_GC_New(HandleWrapper, HandleWrapper_Type);
    if (!w) return nullptr;
    Py_INCREF(func);
    w->func = func;
    w->vectorcall = wrapper_call;
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

PyMethodDef verify_def[] = {{"verify_handlepv", verify_handlepv, METH_O,
                             "verify_handlepv(func) -> wrapper that turns the channel argument into a valid handle."},
                            {nullptr, nullptr, 0, nullptr}};

// The decorated methods, in the order in which start-up wraps them.
const char* const decorated[] = {
    "setPyConnectCallbackFn", "isConnected",   "supplementHandle",      "printHandle",
    "getStatus",              "getDescription", "hasDescription",       "getUnits",
    "getPrecision",           "hasAlarmStatusSeverity", "getAlarmStatusSeverity", "getTimeStamp",
    "getTimeStampAsDate",     "getChannelInfo", "getWFAsString",        "isEnum",
    "getEnumStrings",         "getEnumFromString", "getStringFromEnum",  "setDbrBase",
    "getDbrBase",             "setGetCacheWaitPolicy", "setGetActionWhenMonitorPolicy", "getNonBlocking",
    "get",                    "getList",        "getArray",             "waitForGetEvent"};

// Wraps the decorated methods of `type` one at a time, in table order: the class attribute of
// each name goes through the module's verify_handlepv and the wrapper replaces it. A method
// missing from the class fails with AttributeError (PythonError): start-up then fails, for a
// class with an undecorated method would take names where it expects handles. Methods wrapped
// before the missing one stay wrapped.
void decorate_methods(PyObject* type) {
    for (const char* name : decorated) {
        PyRef method(PyObject_GetAttrString(type, name));
        PyRef decorator(module_attr("verify_handlepv"));
        PyRef wrapped(PyObject_CallOneArg(decorator.get(), method.get()));
        check(PyObject_SetAttrString(type, name, wrapped.get()));  // also tells the type it changed
    }
}

#ifdef ZIRV_TEST_HOOKS
// Test builds only: _test_decorate(cls) runs the start-up's decoration over another class.
PyObject* test_decorate(PyObject*, PyObject* type) {
    try {
        decorate_methods(type);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef decorate_test_hooks[] = {{"_test_decorate", test_decorate, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
#endif

}  // namespace

int decorate_CyZirv(PyObject* module) {
    try {
        PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                               {Py_tp_descr_get, reinterpret_cast<void*>(wrapper_descr_get)},
                               {Py_tp_repr, reinterpret_cast<void*>(wrapper_repr)},
                               {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
                               {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
                               {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
                               {Py_tp_getset, wrapper_getset},
                               {Py_tp_members, wrapper_members},
                               {0, nullptr}};
        PyType_Spec spec = {"PyZirv.verify_handlepv_closure", static_cast<int>(sizeof(HandleWrapper)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR,
                            slots};
        HandleWrapper_Type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
        check(PyModule_AddFunctions(module, verify_def));
        decorate_methods(reinterpret_cast<PyObject*>(CyZirv_Type));
#ifdef ZIRV_TEST_HOOKS
        check(PyModule_AddFunctions(module, decorate_test_hooks));
#endif
        return 0;
    } catch (...) {
        pass_thread_end();
        translate_exception();
        return -1;
    }
}
