// CyZirv.getCompoundPVGroup: a pvgroup record of a group built without the library's group
// read — the members are read with the compound list read, and each member's alarm state and
// time stamp are asked for one by one. getPVGroup falls back on it when its group read times
// out.
//
// Threads: a Python thread with the interpreter lock held; released only around the group
// attach. The object's own methods it calls (getHandlesFromWithinGroup, getCompoundList and
// the metadata queries) are looked up as attributes, so they release the lock as they do.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"

namespace {

const char* const kCompoundFirstArg =
    "EXCEPTION RAISED IN PyZirv def getCompoundPVGroup. \nFirst input argument, should be of type <class 'int'> "
    "if group handle, else <class 'str'> if group name";

PyRef call_method(CyZirvObject* self, const char* name, PyObject* a, PyObject* b = nullptr) {
    PyRef m(PyObject_GetAttrString(reinterpret_cast<PyObject*>(self), name));
    return PyRef(PyObject_CallFunctionObjArgs(m.get(), a, b, nullptr));
}

// The three items of (values, status, statusList), as Python's unpacking gives them.
void unpack3(PyObject* result, PyRef out[3]) {
    PyRef it(PyObject_GetIter(result));
    Py_ssize_t n = 0;
    while (PyRef item = PyRef::steal_or_null(PyIter_Next(it.get()))) {
        if (n == 3) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
            throw PythonError();
        }
        out[n++] = item;
    }
    if (PyErr_Occurred()) throw PythonError();
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
        throw PythonError();
    }
}

// A list (exactly) or None for a list field; TypeError otherwise.
PyObject* list_or_none(PyRef o, const char* field) {
    if (o.get() != Py_None && !PyList_CheckExact(o.get())) {
        PyErr_Format(PyExc_TypeError, "Expected list, got %.200s (%s)", Py_TYPE(o.get())->tp_name, field);
        throw PythonError();
    }
    return o.release();
}

// One member record: the converter's record of the attached holder, with value, status, alarm
// state and time stamp replaced by what the compound read and the queries give.
PyRef member(CyZirvObject* self, PVDataHolder& pvd, PyObject* dt, PyObject* value, PyObject* status,
             PyObject* handle) {
    PyRef rec = pvdata_from_holder(pvd, dt);  // the holder is the call's own and read no more
    PvDataObject* p = as_pvdata(rec.get());
    if (PyList_Check(value)) {
        if (!PyList_CheckExact(value)) {
            PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(value)->tp_name);
            throw PythonError();
        }
        pvdata_set_field(rec.get(), PvDataField::value, PyRef::borrow(value).release());
    } else {
        PyRef one(PyList_New(1));
        Py_INCREF(value);
        PyList_SET_ITEM(one.get(), 0, value);
        pvdata_set_field(rec.get(), PvDataField::value, one.release());
    }
    p->status = to_int32(status);
    PyRef alarm = call_method(self, "getAlarmStatusSeverity", handle);
    p->alarmStatus = to_int32(PyRef(PySequence_GetItem(alarm.get(), 0)).get());
    p->alarmSeverity = to_int32(PyRef(PySequence_GetItem(alarm.get(), 1)).get());
    pvdata_set_field(rec.get(), PvDataField::ts, list_or_none(call_method(self, "getTimeStamp", handle), "ts"));
    pvdata_set_field(rec.get(), PvDataField::tsDate,
                    list_or_none(call_method(self, "getTimeStampAsDate", handle), "tsDate"));
    return rec;
}

PyObject* getCompoundPVGroup(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"ghandleName", "dt", nullptr};
    PyObject *ghandleName, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:getCompoundPVGroup", const_cast<char**>(kw), &ghandleName, &dt))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        static PyObject* native = PyUnicode_InternFromString("native");
        if (!dt) dt = native;
        group_require_exact(dt, &PyUnicode_Type, "dt");

        unsigned int gh = 0;
        switch (cyzirv_resolve_group(self, ghandleName, &gh)) {
        case Resolved::Ok: break;
        case Resolved::Error: return nullptr;
        case Resolved::WrongType: PyErr_SetString(PyExc_Exception, kCompoundFirstArg); return nullptr;
        }
        PyRef ghInt(PyLong_FromUnsignedLong(gh));
        PyRef handleList = call_method(self, "getHandlesFromWithinGroup", ghInt.get());
        {
            std::vector<unsigned int> handles;
            PyRef seq(PySequence_Fast(handleList.get(), "member handles must be a sequence"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
                handles.push_back(to_uint32(PySequence_Fast_GET_ITEM(seq.get(), i)));
            self->hh.setZirvDbrTypeV(handles, ZIRVNUM::DBR_TIME);
        }
        PyRef read[3];
        unpack3(call_method(self, "getCompoundList", handleList.get(), dt).get(), read);

        AttachedGroup ag;
        ag.attach(self, gh);
        int32_t groupStatus = ECA_NORMAL;
        PyRef records(PyList_New(0));
        for (unsigned int i = 0; i < ag.pvg.npv; ++i) {
            PyRef value(PySequence_GetItem(read[0].get(), i));
            PyRef status(PySequence_GetItem(read[2].get(), i));
            PyRef handle(PySequence_GetItem(handleList.get(), i));
            if (groupStatus == ECA_NORMAL) groupStatus = to_int32(status.get());
            PyRef rec = member(self, ag.pvg.pvdata[i], dt, value.get(), status.get(), handle.get());
            check(PyList_Append(records.get(), rec.get()));
        }

        PyRef pg = pvgroup_new();
        PvGroupObject* p = as_pvgroup(pg.get());
        value_set(p->pvdata, records.release());
        p->npv = ag.pvg.npv;
        value_set(p->name, check(PyBytes_FromString(ag.pvg.getNameAsString().c_str())));
        p->groupStatus = groupStatus;
        p->groupHandle = ag.pvg.groupHandle;
        PyRef(PyObject_CallMethod(pg.get(), "showMax", "i", 1));
        return pg.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_group_compound_methods[] = {
    {"getCompoundPVGroup", CYZIRV_KW(getCompoundPVGroup),
     "getCompoundPVGroup(ghandleName, dt='native') -> pvgroup from a compound read of the members."},
    {nullptr, nullptr, 0, nullptr}};
const CyZirvMethodsRegistrar reg(cyzirv_group_compound_methods);

}  // namespace
