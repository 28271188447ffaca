// The class XQDBPMData: one DBPM reading of all devices (read-only record).
//
// Threads: interpreter lock held; no locks of its own.
#include "values/bs_classes.h"  // Python.h first

#include <structmember.h>

#include <cstddef>

#include "values/value_classes.h"

// Builds a garbage-collected heap type whose instances carry nine lists, four flags and a status.
// Registration creates the type and fills this pointer, so it has to run before xqdbpmdata_new,
// which hands the pointer to the constructor. Construction, traversal, clearing and deallocation
// walk one table of member pointers, so a new object field belongs there as well as in the table
// Python reads.
PyTypeObject* XQDBPMData_Type = nullptr;

namespace {

// The nine lists, in declared order: made by construction, visited and cleared by the collector.
PyObject* XQDBPMDataObject::* const kLists[] = {
    &XQDBPMDataObject::x,       &XQDBPMDataObject::y,       &XQDBPMDataObject::q,
    &XQDBPMDataObject::Energy,  &XQDBPMDataObject::xStatus, &XQDBPMDataObject::yStatus,
    &XQDBPMDataObject::qStatus, &XQDBPMDataObject::EnergyStatus, &XQDBPMDataObject::device};

PyObject* xq_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyRef self(type->tp_alloc(type, 0));  // flags and status start at 0
    // The collector tracks the object from tp_alloc on, and making a list can start a collection,
    // so traversal may meet null fields here. On failure self drops the half-built record.
    for (auto f : kLists)
        if (!(as_xqdbpm(self.get())->*f = PyList_New(0))) return nullptr;
    return self.release();
}

int xq_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, so the collector must be told of it
    // to free cycles through the type.
    Py_VISIT(Py_TYPE(self));
    for (auto f : kLists) Py_VISIT(as_xqdbpm(self)->*f);
    return 0;
}

int xq_clear(PyObject* self) {
    // value_set stores None before it drops the list, so code run by that drop still finds a valid
    // field.
    for (auto f : kLists) value_set(as_xqdbpm(self)->*f, Py_NewRef(Py_None));
    return 0;
}

void xq_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started below cannot traverse a half-dismantled
    // record.
    PyObject_GC_UnTrack(self);
    for (auto f : kLists) Py_CLEAR(as_xqdbpm(self)->*f);
    type->tp_free(self);
    Py_DECREF(type);
}

// The flags are C ints, while a T_BOOL member reads a single char; hence getters. Any nonzero
// value gives True.
#define FLAG_GETTER(name) \
    PyObject* xq_get_##name(PyObject* self, void*) { return PyBool_FromLong(as_xqdbpm(self)->name); }
FLAG_GETTER(isAllXOK)
FLAG_GETTER(isAllYOK)
FLAG_GETTER(isAllQOK)
FLAG_GETTER(isAllOK)
#undef FLAG_GETTER

PyGetSetDef xq_getset[] = {{"isAllXOK", xq_get_isAllXOK, nullptr, nullptr, nullptr},
                           {"isAllYOK", xq_get_isAllYOK, nullptr, nullptr, nullptr},
                           {"isAllQOK", xq_get_isAllQOK, nullptr, nullptr, nullptr},
                           {"isAllOK", xq_get_isAllOK, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// READONLY stops rebinding only: rec.x = [] fails, but rec.x.append(1) changes the record's own
// list.
PyMemberDef xq_members[] = {
    {"x", T_OBJECT, offsetof(XQDBPMDataObject, x), READONLY, nullptr},
    {"y", T_OBJECT, offsetof(XQDBPMDataObject, y), READONLY, nullptr},
    {"q", T_OBJECT, offsetof(XQDBPMDataObject, q), READONLY, nullptr},
    {"Energy", T_OBJECT, offsetof(XQDBPMDataObject, Energy), READONLY, nullptr},
    {"xStatus", T_OBJECT, offsetof(XQDBPMDataObject, xStatus), READONLY, nullptr},
    {"yStatus", T_OBJECT, offsetof(XQDBPMDataObject, yStatus), READONLY, nullptr},
    {"qStatus", T_OBJECT, offsetof(XQDBPMDataObject, qStatus), READONLY, nullptr},
    {"EnergyStatus", T_OBJECT, offsetof(XQDBPMDataObject, EnergyStatus), READONLY, nullptr},
    {"device", T_OBJECT, offsetof(XQDBPMDataObject, device), READONLY, nullptr},
    {"status", T_INT, offsetof(XQDBPMDataObject, status), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef xq_methods[] = {VALUE_PICKLE_REFUSAL, {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyRef xqdbpmdata_new() { return PyRef(xq_tp_new(XQDBPMData_Type, nullptr, nullptr)); }

int register_XQDBPMData(PyObject* module) {
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(xq_tp_new)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(xq_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(xq_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(xq_clear)},
                                  {Py_tp_members, xq_members},
                                  {Py_tp_getset, xq_getset},
                                  {Py_tp_methods, xq_methods},
                                  {Py_tp_doc, const_cast<char*>("One DBPM reading of all devices (read-only).")},
                                  {0, nullptr}};
    static PyType_Spec spec = {"PyZirv.XQDBPMData", sizeof(XQDBPMDataObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return value_ready_type(module, &spec, &XQDBPMData_Type);
}
