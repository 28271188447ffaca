// monitorpolicy: the read-only Python record of one monitor (subscription) of a channel, and
// monitorPolicyToStruct, which fills one from the library's MonitorPolicy.
//
// Threads: interpreter lock held throughout.
#include "values/value_classes.h"  // Python.h first

#include <structmember.h>

#include "model/records.h"

// Turns a MonitorPolicy of the library into a Python object whose fields are plain numbers and
// flags. register_monitorpolicy readies the type and stores it in monitorpolicy_Type;
// monitorPolicyToStruct calls that type to get a record with defaults, then copies the policy's
// getters into it, so registration has to come first. From then on Python code can read the fields
// and print them with show, but not assign them.
PyTypeObject* monitorpolicy_Type = nullptr;

namespace {

// An unchecked cast: the object must be a monitorpolicy or an instance of a subclass.
MonitorPolicyObject* as_policy(PyObject* o) { return reinterpret_cast<MonitorPolicyObject*>(o); }

PyObject* monitorpolicy_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are ignored: the module builds empty records and fills their fields.
    PyObject* obj = type->tp_alloc(type, 0);  // zero-filled: the defaults but two
    if (!obj) return nullptr;
    // A null policy leaves these two values in place: nelem 1 and status 1, with zero or False
    // elsewhere.
    as_policy(obj)->nelem = 1;
    as_policy(obj)->status = 1;
    return obj;
}

// The type is read before tp_free, which gives back the memory that holds the type pointer. An
// instance of a heap type owns a reference to its type, so that reference is dropped last; without
// the drop the type's count would grow with each record.
void monitorpolicy_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* monitorpolicy_show(PyObject* self, PyObject*) {
    try {
        const MonitorPolicyObject* p = as_policy(self);
        // The flags go to print as Python's bool objects, so they show as True or False and not as
        // 1 or 0.
        PyObject* t = Py_True;
        PyObject* f = Py_False;
        py_print({"monid      =", p->monid});
        py_print({"datatype   =", p->dataType});
        py_print({"dbrDataType=", p->dbrDataType});
        py_print({"zirvDbrType=", p->zirvDbrType});
        py_print({"nelem      =", p->nelem});
        py_print({"mask       =", p->mask});
        py_print({"userArgs   =", p->userArgs});
        py_print({"status     =", p->status});
        py_print({"maskHasDBE_PROPERTY=", p->maskHasDBE_PROPERTY ? t : f});
        py_print({"maskHasDBE_VALUE   =", p->maskHasDBE_VALUE ? t : f});
        py_print({"maskHasDBE_LOG     =", p->maskHasDBE_LOG ? t : f});
        py_print({"maskHasDBE_ALARM   =", p->maskHasDBE_ALARM ? t : f});
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The field's own name becomes the Python attribute name. kind must match the C type of the field,
// because the member reader takes that many bytes at the offset without a check.
#define RO(name, kind) {#name, kind, offsetof(MonitorPolicyObject, name), READONLY, nullptr}
PyMemberDef monitorpolicy_members[] = {
    RO(dataType, T_LONGLONG),       RO(dbrDataType, T_LONGLONG),  RO(zirvDbrType, T_INT),
    RO(nelem, T_UINT),              RO(mask, T_UINT),             RO(userArgs, T_UINT),
    RO(status, T_INT),              RO(monid, T_UINT),            RO(maskHasDBE_PROPERTY, T_BOOL),
    RO(maskHasDBE_VALUE, T_BOOL),   RO(maskHasDBE_LOG, T_BOOL),   RO(maskHasDBE_ALARM, T_BOOL),
    {nullptr, 0, 0, 0, nullptr},
};
#undef RO

PyMethodDef monitorpolicy_methods[] = {
    {"show", monitorpolicy_show, METH_NOARGS, "Prints the monitor's description."},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot monitorpolicy_slots[] = {
    {Py_tp_doc, const_cast<char*>("The description of one monitor of a channel (read-only).")},
    {Py_tp_new, reinterpret_cast<void*>(monitorpolicy_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(monitorpolicy_dealloc)},
    {Py_tp_members, monitorpolicy_members},
    {Py_tp_methods, monitorpolicy_methods},
    {0, nullptr},
};

// The part after the dot, "monitorpolicy", is the name value_ready_type adds to the module. There
// is no collector flag, since the record's fields are numbers and flags that cannot form a cycle.
PyType_Spec monitorpolicy_spec = {"PyZirv.monitorpolicy", sizeof(MonitorPolicyObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, monitorpolicy_slots};

#ifdef ZIRV_TEST_HOOKS
// _test_monitorpolicy_from_policy(*, dataType=None, zirvDbrType=None, nelem=None, mask=None,
//     userArgs=0): a fresh MonitorPolicy with the given setters applied, converted.
PyObject* test_monitorpolicy_from_policy(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"dataType", "zirvDbrType", "nelem", "mask", "userArgs", nullptr};
    // None means "not given": that setter is not called and the fresh policy keeps its own
    // default.
    PyObject *dataType = Py_None, *dbr = Py_None, *nelem = Py_None, *mask = Py_None;
    unsigned long long user = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|$OOOOK", const_cast<char**>(kws), &dataType, &dbr, &nelem, &mask,
                                     &user))
        return nullptr;
    try {
        MonitorPolicy mp;
        // The setters run in this fixed order, whatever the order of the keywords in the call.
        if (dbr != Py_None) mp.setZirvDbrType(static_cast<ZIRVNUM::DBR_TYPE>(to_int32(dbr)));
        if (dataType != Py_None) mp.setDataType(to_int32(dataType));
        if (nelem != Py_None) mp.setNelem(to_uint32(nelem));
        if (mask != Py_None) mp.setMask(to_uint32(mask));
        mp.setUserArgs(reinterpret_cast<void*>(static_cast<uintptr_t>(user)));
        return monitorPolicyToStruct(&mp).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef test_hooks[] = {
    {"_test_monitorpolicy_from_policy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_monitorpolicy_from_policy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

}  // namespace

// A null mp gives the default record, not an error. The copy below leaves status alone, so a
// converted record has status 1 as well.
PyRef monitorPolicyToStruct(const MonitorPolicy* mp) {
    PyRef rec(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(monitorpolicy_Type)));
    if (!mp) return rec;
    MonitorPolicyObject* p = as_policy(rec.get());
    p->monid = mp->getID();
    p->nelem = mp->getNelem();
    p->dataType = mp->getDataType();
    p->dbrDataType = mp->getDbrDataType();
    p->mask = mp->getMask();
    // With 64-bit pointers, a user argument of 4294967301 (2^32 + 5) reads as 5 in the record.
    p->userArgs = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mp->getUserArgs()));  // low 32 bits
    p->zirvDbrType = mp->getZirvDbrType();
    p->maskHasDBE_VALUE = mp->maskHasDBE_VALUE();
    p->maskHasDBE_LOG = mp->maskHasDBE_LOG();
    p->maskHasDBE_ALARM = mp->maskHasDBE_ALARM();
    p->maskHasDBE_PROPERTY = mp->maskHasDBE_PROPERTY();
    return rec;
}

// Returns 0, or -1 as soon as a step fails; monitorpolicy_Type is assigned only when the type has
// been made and added to the module.
int register_monitorpolicy(PyObject* module) {
    if (value_ready_type(module, &monitorpolicy_spec, &monitorpolicy_Type) < 0) return -1;
#ifdef ZIRV_TEST_HOOKS
    if (PyModule_AddFunctions(module, test_hooks) < 0) return -1;
#endif
    return 0;
}
