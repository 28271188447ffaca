// pvgroup: the Python record of one read of a channel group — its name, handle, status and
// one pvdata per member — and its printout, optionally with the members' PV names.
//
// Threads: interpreter lock held throughout.
#include <cstddef>

#include "values/value_classes.h"

// Defines a Python heap type whose records start out empty and are then filled through properties
// or directly in the C struct. Registration passes the address of this pointer for the new type,
// and pvgroup_new calls the type it points to, so registration has to come first. Simple fields
// share getters and setters that find their field by a byte offset given as the closure. The print
// methods lead to show_print, which writes a header and then calls print_member for each index.
// The printing code reports errors by throwing, and showWithPV turns what it catches into a Python
// error.
PyTypeObject* pvgroup_Type = nullptr;

namespace {

PyObject* pvgroup_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are ignored: the module builds empty records and fills their fields.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    // Owns the half-built object, so the early return below destroys it. Deallocation then meets a
    // null name, which Py_CLEAR accepts.
    PyRef self = PyRef::steal_or_null(obj);
    PvGroupObject* p = as_pvgroup(obj);
    // None stands for "no members yet". The field must not be null, because get_pvdata takes a new
    // reference without a check.
    p->pvdata = Py_NewRef(Py_None);
    p->npv = 0;
    p->groupStatus = 1;
    p->groupHandle = 0;
    p->rule = p->hasAlarm = p->hasTS = 1;
    // An empty bytes object rather than null, since get_name reads it with the unchecked PyBytes
    // macros.
    if (!(p->name = PyBytes_FromStringAndSize("", 0))) return nullptr;
    return self.release();
}

int pvgroup_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told of
    // it. The name is not visited because a bytes object cannot be part of a cycle.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_pvgroup(self)->pvdata);
    return 0;
}

int pvgroup_clear(PyObject* self) {
    // Breaks cycles through the member list but leaves None behind, so the getter still works if
    // the record is reached afterwards.
    value_set(as_pvgroup(self)->pvdata, Py_NewRef(Py_None));
    return 0;
}

void pvgroup_dealloc(PyObject* self) {
    // Read before tp_free, because the object's memory is gone when the type's reference is
    // released at the end.
    PyTypeObject* type = Py_TYPE(self);
    // Must come before the fields are cleared, or a collection could traverse a partly dismantled
    // record.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_pvgroup(self)->pvdata);
    Py_CLEAR(as_pvgroup(self)->name);
    type->tp_free(self);
    Py_DECREF(type);
}

// Shared answer to `del record.field`, which reaches a setter as a null value; -1 is the setter's
// error result.
int refuse_delete() {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

// ---- properties ----------------------------------------------------------------------------

PyObject* get_pvdata(PyObject* self, void*) { return Py_NewRef(as_pvgroup(self)->pvdata); }
// Takes an exact list or None; a list subclass is refused and the elements are not checked.
// Deletion is allowed here and resets the field to None. The list is shared with the caller, not
// copied.
int set_pvdata(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyList_CheckExact(v)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "list", Py_TYPE(v)->tp_name);
        return -1;
    }
    value_set(as_pvgroup(self)->pvdata, Py_NewRef(v ? v : Py_None));
    return 0;
}

// npv and groupHandle: unsigned 32-bit fields, chosen by closure (their offset).
PyObject* get_uint(PyObject* self, void* offset) {
    return PyLong_FromUnsignedLong(*reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(self) + (size_t)offset));
}
// The conversion finishes before the store, so a value that is refused leaves the field as it was.
int set_uint(PyObject* self, PyObject* v, void* offset) {
    if (!v) return refuse_delete();
    try {
        uint32_t n = to_uint32(v);
        *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(self) + (size_t)offset) = n;
        return 0;
    } catch (...) {
        pass_thread_end();
        // A C++ exception must not travel into the interpreter's C code, so it ends here as a
        // Python error and -1.
        return translate_exception_int();
    }
}

// Has no setter in the table, so Python code can read the status but not assign it.
PyObject* get_groupStatus(PyObject* self, void*) { return PyLong_FromLong(as_pvgroup(self)->groupStatus); }

// Decodes strictly: a stored byte above 127 raises UnicodeDecodeError here, although set_name
// takes such bytes from a bytes or bytearray value.
PyObject* get_name(PyObject* self, void*) {
    PyObject* b = as_pvgroup(self)->name;
    return PyUnicode_DecodeASCII(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
}
// Brings str, bytes and bytearray to one stored form, a bytes object. A bytearray is copied, so
// later changes to it do not reach the record, and a str with non-ASCII characters fails with the
// old name kept.
int set_name(PyObject* self, PyObject* v, void*) {
    if (!v) return refuse_delete();
    PyObject* b;
    if (PyUnicode_Check(v))
        b = PyUnicode_AsASCIIString(v);
    else if (PyBytes_Check(v))
        b = PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    else if (PyByteArray_Check(v))
        b = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v));
    else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(v)->tp_name);
        return -1;
    }
    if (!b) return -1;
    value_set(as_pvgroup(self)->name, b);
    return 0;
}

// rule, hasAlarm, hasTS: stored truth values, chosen by closure (their offset).
PyObject* get_flag(PyObject* self, void* offset) {
    return PyBool_FromLong(*(reinterpret_cast<char*>(self) + (size_t)offset));
}
int set_flag(PyObject* self, PyObject* v, void* offset) {
    if (!v) return refuse_delete();
    // Any object is accepted by its truth: an empty list stores 0 and the text "no" stores 1. The
    // test may run Python code and fail, in which case the flag is unchanged.
    int truth = PyObject_IsTrue(v);
    if (truth < 0) return -1;
    *(reinterpret_cast<char*>(self) + (size_t)offset) = static_cast<char>(truth);
    return 0;
}

// Packs a field's offset into the closure pointer; the accessors add it to the object's address.
// The accessor must fit the field's width: get_uint reads 32 bits, get_flag a single char.
#define FIELD(name) reinterpret_cast<void*>(offsetof(PvGroupObject, name))
PyGetSetDef pvgroup_getset[] = {
    {"pvdata", get_pvdata, set_pvdata, nullptr, nullptr},
    {"npv", get_uint, set_uint, nullptr, FIELD(npv)},
    {"name", get_name, set_name, nullptr, nullptr},
    {"groupStatus", get_groupStatus, nullptr, nullptr, nullptr},
    {"groupHandle", get_uint, set_uint, nullptr, FIELD(groupHandle)},
    {"rule", get_flag, set_flag, nullptr, FIELD(rule)},
    {"hasAlarm", get_flag, set_flag, nullptr, FIELD(hasAlarm)},
    {"hasTS", get_flag, set_flag, nullptr, FIELD(hasTS)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef FIELD

// ---- printing ------------------------------------------------------------------------------

void print_member(PvGroupObject* p, long long i, PyObject* grouplist) {
    PyRef index(PyLong_FromLongLong(i));
    py_print({"Member: ", index, "---------------------------------"});
    if (grouplist) py_print({"PV            =", value_item(grouplist, i)});
    py_print({"value         = "}, "");
    // npv and pvdata are set independently, so this lookup fails when pvdata is still None or the
    // index lies past the end of the list.
    PyRef member(PyObject_GetItem(p->pvdata, index.get()));
    PyRef values(PyObject_GetAttrString(member.get(), "value"));
    PyRef it(PyObject_GetIter(values.get()));
    Py_ssize_t j = 0;
    while (PyRef element = PyRef::steal_or_null(PyIter_Next(it.get()))) value_print_indexed(element.get(), j++);
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) throw PythonError();
    py_print({});

    PyRef status(PyObject_GetAttrString(member.get(), "status"));
    PyRef statusText(PyObject_GetAttrString(member.get(), "statusAsString"));
    PyRef alarm(PyObject_GetAttrString(member.get(), "alarmStatus"));
    PyRef alarmText(PyObject_GetAttrString(member.get(), "alarmStatusAsString"));
    PyRef severity(PyObject_GetAttrString(member.get(), "alarmSeverity"));
    PyRef severityText(PyObject_GetAttrString(member.get(), "alarmSeverityAsString"));
    py_print({value_format("status        = {:d} ({})", {status.get(), statusText.get()})});
    py_print({value_format("alarmStatus   = {:d} ({})", {alarm.get(), alarmText.get()})});
    py_print({value_format("alarmSeverity = {:d} ({})", {severity.get(), severityText.get()})});

    PyRef ts(PyObject_GetAttrString(member.get(), "ts"));
    py_print({"ts            =", value_item(ts.get(), 0), value_item(ts.get(), 1)});
    PyRef d(PyObject_GetAttrString(member.get(), "tsDate"));
    py_print({"tsDate        =", value_item(d.get(), 0), value_item(d.get(), 1), value_item(d.get(), 2),
              value_item(d.get(), 3), value_item(d.get(), 4), value_item(d.get(), 5), value_item(d.get(), 6)});
    py_print({"--------------------------------------------"});
}

// The header, then `count` members (PV names beside them when grouplist is true).
void show_print(PvGroupObject* p, PyObject* count, PyObject* grouplist) {
    // Goes through the property getter to print text instead of a bytes literal.
    py_print({"GROUP NAME   = ", PyRef(get_name(reinterpret_cast<PyObject*>(p), nullptr))});
    py_print({"GROUP HANDLE = ", p->groupHandle});
    py_print({"GROUP STATUS = ", p->groupStatus});
    py_print({"No. Members  = ", p->npv});
    // The count may differ from the npv printed above. Zero or a negative count prints the header
    // alone.
    const long long n = to_int64(count);
    // An empty list or None counts as no names, and the PV lines are left out.
    if (grouplist && !check(PyObject_IsTrue(grouplist))) grouplist = nullptr;
    for (long long i = 0; i < n; ++i) print_member(p, i, grouplist);
}

// Fits show_print to the two-argument function that value_show takes.
void show_print_self(PyObject* self, PyObject* count) { show_print(as_pvgroup(self), count, nullptr); }

PyObject* pvgroup_show(PyObject* self, PyObject*) {
    return value_show(self, nullptr, as_pvgroup(self)->npv, show_print_self);
}

PyObject* pvgroup_showMax(PyObject* self, PyObject* arg) {
    return value_show(self, arg, as_pvgroup(self)->npv, show_print_self);
}

PyObject* pvgroup_showWithPV(PyObject* self, PyObject* glist) {
    try {
        const Py_ssize_t len = PyObject_Length(glist);
        if (len < 0) throw PythonError();
        PvGroupObject* p = as_pvgroup(self);
        // The length is not negative here, so the cast keeps its value. With 3 names for a group
        // of 4, two error lines are printed and the call still returns None without raising.
        if (static_cast<unsigned long long>(len) == p->npv) {
            PyRef count(PyLong_FromSsize_t(len));
            show_print(p, count.get(), glist);
        } else {
            py_print({"ERROR: GROUP MEMBER MISMATCH!!"});
            py_print({glist, "has", static_cast<long long>(len), "members while group has", p->npv, "!!"});
        }
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef pvgroup_methods[] = {
    {"show", pvgroup_show, METH_NOARGS, "Prints the group with all npv members."},
    {"showMax", pvgroup_showMax, METH_O, "showMax(npv): prints the group with at most npv members."},
    {"showWithPV", pvgroup_showWithPV, METH_O, "showWithPV(glist): prints the group with the members' PV names."},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pvgroup_slots[] = {
    {Py_tp_doc, const_cast<char*>("One read of a channel group: name, handle, status and one pvdata per member.")},
    {Py_tp_new, reinterpret_cast<void*>(pvgroup_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pvgroup_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pvgroup_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pvgroup_clear)},
    {Py_tp_getset, pvgroup_getset},
    {Py_tp_methods, pvgroup_methods},
    {0, nullptr},
};

// The GC flag goes together with the traverse and clear slots above; BASETYPE lets Python code
// derive from the type.
PyType_Spec pvgroup_spec = {"PyZirv.pvgroup", sizeof(PvGroupObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pvgroup_slots};

}  // namespace

// Runs pvgroup_tp_new through an ordinary call of the type, so module code and Python code get the
// same starting values.
PyRef pvgroup_new() { return PyRef(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(pvgroup_Type))); }

int register_pvgroup(PyObject* module) { return value_ready_type(module, &pvgroup_spec, &pvgroup_Type); }
