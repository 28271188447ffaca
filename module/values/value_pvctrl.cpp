// pvctrl: the Python record of one channel's control data (values, alarms, precision, units,
// enumeration states and the eight limits), and PVCtrlHolderToStruct, which fills one from a
// control holder.
//
// Threads: interpreter lock held throughout.
#include "values/value_classes.h"  // Python.h first

#include <structmember.h>

#include "model/holders.h"

// Builds and prints Python records of a channel's control data. PVCtrlHolderToStruct calls the
// registered type for a record with defaults, then replaces its fields one after another from the
// holder, so register_pvctrl has to run before it. show and showMax both go through value_show,
// which settles the element count and calls back the printer here. The records own lists that
// Python code can change, so they take part in cycle collection through the traverse and clear
// functions.
PyTypeObject* pvctrl_Type = nullptr;

namespace {

// An unchecked cast: the object must be a pvctrl or an instance of a subclass.
PvCtrlObject* as_pvctrl(PyObject* o) { return reinterpret_cast<PvCtrlObject*>(o); }

// The eight limits in declared order; pointers to members keep traversal, clearing and
// filling in one loop each.
PyObject* PvCtrlObject::* const kLimits[] = {
    &PvCtrlObject::upperDisplayLimit, &PvCtrlObject::lowerDisplayLimit, &PvCtrlObject::upperAlarmLimit,
    &PvCtrlObject::upperWarningLimit, &PvCtrlObject::lowerWarningLimit, &PvCtrlObject::lowerAlarmLimit,
    &PvCtrlObject::upperControlLimit, &PvCtrlObject::lowerControlLimit,
};

// tp_alloc returns a zeroed object that the collector may already visit, so object fields are null
// until they are filled. Py_VISIT and Py_CLEAR both accept null, which lets a half-built record be
// traversed and freed.
PyObject* pvctrl_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are ignored: the module builds empty records and fills their fields.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    // From here self owns the record: an early return below drops it through pvctrl_dealloc,
    // together with the fields made so far.
    PyRef self = PyRef::steal_or_null(obj);
    PvCtrlObject* p = as_pvctrl(obj);
    p->nelem = 1;
    p->alarmStatus = -1;
    p->alarmSeverity = -1;
    p->status = 1;
    // The default limits are the int 0, while a converted record holds floats; the %f lines of the
    // printout take both.
    for (auto m : kLimits)
        if (!(p->*m = PyLong_FromLong(0))) return nullptr;
    // The chain stops at the first allocation that fails, with the Python error set and the later
    // fields still null.
    if (!(p->units = PyUnicode_FromString("")) || !(p->enumStrings = PyList_New(0)) || !(p->value = PyList_New(0)))
        return nullptr;
    return self.release();
}

// Reports the references that could close a cycle. The type is among them because an instance of a
// heap type owns a reference to it; units is left out because a str refers to no other object.
int pvctrl_traverse(PyObject* self, visitproc visit, void* arg) {
    PvCtrlObject* p = as_pvctrl(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->enumStrings);
    for (auto m : kLimits) Py_VISIT(p->*m);
    Py_VISIT(p->value);
    return 0;
}

// Breaks a cycle by putting None, not null, into the fields, so code that still reaches the record
// during collection finds an object in each of them. None leads back to nothing, and units stays
// for pvctrl_dealloc to release.
int pvctrl_clear(PyObject* self) {
    PvCtrlObject* p = as_pvctrl(self);
    value_set(p->enumStrings, Py_NewRef(Py_None));
    for (auto m : kLimits) value_set(p->*m, Py_NewRef(Py_None));
    value_set(p->value, Py_NewRef(Py_None));
    return 0;
}

void pvctrl_dealloc(PyObject* self) {
    PvCtrlObject* p = as_pvctrl(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the fields go: releasing a field can run other code and start a collection,
    // which must not traverse a record that is being taken apart.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(p->units);
    Py_CLEAR(p->enumStrings);
    for (auto m : kLimits) Py_CLEAR(p->*m);
    Py_CLEAR(p->value);
    type->tp_free(self);
    // Drops the instance's reference to its type, only after tp_free, which is reached through
    // that type.
    Py_DECREF(type);
}

void print_int_line(const char* pattern, long v) {
    PyRef n(PyLong_FromLong(v));
    py_print({value_percent(pattern, n.get())});
}

// The record's printout with `count` elements; every line through Python's print.
void show_print(PvCtrlObject* p, PyObject* count) {
    // The comparison is Python's own, so showMax(1.0) or showMax(True) takes this branch too.
    if (value_equals(count, 1)) {
        PyRef first = value_item(p->value, 0);
        // value[0] may itself be a list; then the first element inside it is printed, not the
        // whole list.
        if (PyList_Check(first.get()))
            py_print({"value         = ", value_item(first.get(), 0)});
        else
            py_print({"value         =", first});
    } else {
        // The empty line end keeps the elements on the label's line, and the bare print after them
        // ends it. With a count of 0 only the label and the line end come out.
        py_print({"value\t       = "}, "");
        value_print_elements(p->value, count);
        py_print({});
    }
    print_int_line("status        = %d", p->status);
    print_int_line("alarmStatus   = %d", p->alarmStatus);
    print_int_line("alarmSeverity = %d", p->alarmSeverity);
    if (p->noEnumStrings != 0) {
        // An enumeration shows its states instead of precision, units and limits.
        print_int_line("noEnumStrings = %d", p->noEnumStrings);
        py_print({"enumStrings   ="}, " ");
        for (Py_ssize_t i = 0; i < p->noEnumStrings; ++i) {
            PyRef s = value_item(p->enumStrings, i);
            PyRef index(PyLong_FromSsize_t(i));
            // Each state is followed by its number, so the states Off and On give "Off [0] On
            // [1]".
            py_print({s, value_percent("[%s]", index.get())}, " ");
        }
        py_print({});
        return;
    }
    print_int_line("precision     = %d", p->precision);
    py_print({value_percent("units         = %s", p->units)});
    // %f prints six decimals, so a limit of 0 shows as 0.000000. These lines name their fields
    // directly, and their order differs from that of kLimits.
    py_print({value_percent("upperDisplayLimit = %f", p->upperDisplayLimit)});
    py_print({value_percent("lowerDisplayLimit = %f", p->lowerDisplayLimit)});
    py_print({value_percent("upperAlarmLimit   = %f", p->upperAlarmLimit)});
    py_print({value_percent("lowerAlarmLimit   = %f", p->lowerAlarmLimit)});
    py_print({value_percent("upperWarningLimit = %f", p->upperWarningLimit)});
    py_print({value_percent("lowerWarningLimit = %f", p->lowerWarningLimit)});
    py_print({value_percent("upperControlLimit = %f", p->upperControlLimit)});
    py_print({value_percent("lowerControlLimit = %f", p->lowerControlLimit)});
}

// Gives show_print the signature that value_show expects of its callback.
void show_print_self(PyObject* self, PyObject* count) { show_print(as_pvctrl(self), count); }

// The null cap asks value_show for the full nelem.
PyObject* pvctrl_show(PyObject* self, PyObject*) {
    return value_show(self, nullptr, as_pvctrl(self)->nelem, show_print_self);
}

// The argument is compared with nelem in value_show and the smaller one is used: with nelem 3,
// showMax(10) prints 3 elements and showMax(2) prints 2. An argument that cannot be compared with
// an int raises.
PyObject* pvctrl_showMax(PyObject* self, PyObject* arg) {
    return value_show(self, arg, as_pvctrl(self)->nelem, show_print_self);
}

// READONLY stops assignment to the attribute, not changes to the object behind it: value and
// enumStrings are ordinary lists that Python code can alter, even to hold the record itself. The
// kinds must match the C types of the fields, as the reader goes by offset alone.
PyMemberDef pvctrl_members[] = {
    {"nelem", T_UINT, offsetof(PvCtrlObject, nelem), READONLY, nullptr},
    {"alarmStatus", T_INT, offsetof(PvCtrlObject, alarmStatus), READONLY, nullptr},
    {"alarmSeverity", T_INT, offsetof(PvCtrlObject, alarmSeverity), READONLY, nullptr},
    {"precision", T_USHORT, offsetof(PvCtrlObject, precision), READONLY, nullptr},
    {"units", T_OBJECT, offsetof(PvCtrlObject, units), READONLY, nullptr},
    {"noEnumStrings", T_USHORT, offsetof(PvCtrlObject, noEnumStrings), READONLY, nullptr},
    {"enumStrings", T_OBJECT, offsetof(PvCtrlObject, enumStrings), READONLY, nullptr},
    {"upperDisplayLimit", T_OBJECT, offsetof(PvCtrlObject, upperDisplayLimit), READONLY, nullptr},
    {"lowerDisplayLimit", T_OBJECT, offsetof(PvCtrlObject, lowerDisplayLimit), READONLY, nullptr},
    {"upperAlarmLimit", T_OBJECT, offsetof(PvCtrlObject, upperAlarmLimit), READONLY, nullptr},
    {"upperWarningLimit", T_OBJECT, offsetof(PvCtrlObject, upperWarningLimit), READONLY, nullptr},
    {"lowerWarningLimit", T_OBJECT, offsetof(PvCtrlObject, lowerWarningLimit), READONLY, nullptr},
    {"lowerAlarmLimit", T_OBJECT, offsetof(PvCtrlObject, lowerAlarmLimit), READONLY, nullptr},
    {"upperControlLimit", T_OBJECT, offsetof(PvCtrlObject, upperControlLimit), READONLY, nullptr},
    {"lowerControlLimit", T_OBJECT, offsetof(PvCtrlObject, lowerControlLimit), READONLY, nullptr},
    {"value", T_OBJECT, offsetof(PvCtrlObject, value), READONLY, nullptr},
    {"status", T_INT, offsetof(PvCtrlObject, status), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef pvctrl_methods[] = {
    {"show", pvctrl_show, METH_NOARGS, "Prints the record with all nelem elements."},
    {"showMax", pvctrl_showMax, METH_O, "showMax(nelem): prints the record with at most nelem elements."},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pvctrl_slots[] = {
    {Py_tp_doc, const_cast<char*>("Control data of one channel: values, alarms, precision, units, states, limits.")},
    {Py_tp_new, reinterpret_cast<void*>(pvctrl_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pvctrl_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pvctrl_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pvctrl_clear)},
    {Py_tp_members, pvctrl_members},
    {Py_tp_methods, pvctrl_methods},
    {0, nullptr},
};

// The collector flag belongs with the traverse and clear slots and with the untracking in
// pvctrl_dealloc; these must stay or go together.
PyType_Spec pvctrl_spec = {"PyZirv.pvctrl", sizeof(PvCtrlObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pvctrl_slots};

#ifdef ZIRV_TEST_HOOKS
// _test_pvctrl_from_holder(dataType, values, dt=None, *, dataTypeNative=None, status=1,
//     alarmStatus=0, alarmSeverity=0, precision=0, units=b"", enumStrings=None, limits=None)
// Builds a control holder (limits: eight values held as dataType, in declared order) and
// converts it. units is written raw (bytes), up to its 8-byte field.
PyObject* test_pvctrl_from_holder(PyObject*, PyObject* args, PyObject* kw) {
    // These names pair by position with the format string and the addresses in the call below, so
    // a new argument has to be put at the same place in all three. Those after dt are
    // keyword-only.
    static const char* kws[] = {"dataType", "values", "dt", "dataTypeNative", "status", "alarmStatus",
                                "alarmSeverity", "precision", "units", "enumStrings", "limits", nullptr};
    int dataType, status = 1, alarmStatus = 0, alarmSeverity = 0, precision = 0;
    PyObject *values, *dt = Py_None, *native = Py_None, *enums = Py_None, *limits = Py_None, *units = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "iO|O$OiiiiSOO", const_cast<char**>(kws), &dataType, &values, &dt,
                                     &native, &status, &alarmStatus, &alarmSeverity, &precision, &units, &enums,
                                     &limits))
        return nullptr;
    try {
        PyRef seq(PySequence_Fast(values, "values must be a sequence"));
        unsigned int n = static_cast<unsigned int>(PySequence_Fast_GET_SIZE(seq.get()));
        PVCtrlHolder h;
        h.setNelem(n);
        h.dataType = static_cast<ZIRV_DATATYPE>(dataType);
        // Without dataTypeNative the holder's native type equals its held type.
        h.dataTypeNative = static_cast<ZIRV_DATATYPE>(native == Py_None ? dataType : to_int32(native));
        for (unsigned int i = 0; i < n; ++i)
            value_test_fill_cell(h.val[i], dataType, PySequence_Fast_GET_ITEM(seq.get(), i));
        value_test_fill_enums(h, enums);
        if (limits != Py_None) {
            PyRef ls(PySequence_Fast(limits, "limits must be a sequence"));
            // In the order of kLimits, so limits[i] of the call ends up in the field kLimits[i].
            // With fewer than eight values the remaining cells stay as the holder made them;
            // values past the eighth are ignored.
            ZIRV_DATATYPE_UNION* cells[] = {&h.upperDispLimit, &h.lowerDispLimit, &h.upperAlarmLimit,
                                            &h.upperWarningLimit, &h.lowerWarningLimit, &h.lowerAlarmLimit,
                                            &h.upperCtrlLimit, &h.lowerCtrlLimit};
            for (Py_ssize_t i = 0; i < 8 && i < PySequence_Fast_GET_SIZE(ls.get()); ++i)
                value_test_fill_cell(*cells[i], dataType, PySequence_Fast_GET_ITEM(ls.get(), i));
        }
        // units stays null when it is not given, and the holder's field is then left alone. Longer
        // bytes are cut to the size of the field.
        if (units)
            std::memcpy(h.units, PyBytes_AS_STRING(units), std::min<size_t>(PyBytes_GET_SIZE(units), sizeof h.units));
        h.status = status;
        h.alarmStatus = static_cast<short>(alarmStatus);
        h.alarmSeverity = static_cast<short>(alarmSeverity);
        h.precision = static_cast<short>(precision);
        return PVCtrlHolderToStruct(h, dt).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef test_hooks[] = {
    {"_test_pvctrl_from_holder", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_pvctrl_from_holder)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

}  // namespace

// dt selects the element type of value only; a null or false dt, such as None, means the held
// type. If a step throws, rec releases the partly filled record, so the caller never sees one.
PyRef PVCtrlHolderToStruct(PVCtrlHolder pvc, PyObject* dt) {
    PyRef rec(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(pvctrl_Type)));
    PvCtrlObject* p = as_pvctrl(rec.get());
    // A requested code above ZIRV_DOUBLE gives the list [0] instead of the elements.
    value_set(p->value, value_list_from_holder(pvc, dt).release());
    p->status = pvc.status;
    p->nelem = pvc.nelem;
    p->alarmStatus = pvc.alarmStatus;
    p->alarmSeverity = pvc.alarmSeverity;
    // The record's field is unsigned, so a held precision of -1 reads as 65535.
    p->precision = static_cast<uint16_t>(pvc.precision);
    p->noEnumStrings = static_cast<uint16_t>(pvc.noStr);

    // At most the 16 states the holder has room for, each read within its 26-byte field.
    const int states = std::min<int>(pvc.noStr, MAX_ENUM_STATES);
    PyRef enums(PyList_New(0));
    for (int i = 0; i < states; ++i) {
        // strnlen stops at a zero byte or at the end of the field, so a state that fills all its
        // bytes needs no terminator.
        PyRef s = from_ascii(std::string(pvc.strs[i], strnlen(pvc.strs[i], MAX_ENUM_STRING_SIZE)));
        // PyList_Append takes a reference of its own, so s still releases the one it holds.
        check(PyList_Append(enums.get(), s.get()));
    }
    value_set(p->enumStrings, enums.release());

    // Units that are not ASCII read as empty rather than failing the whole record.
    const std::string units = pvc.getUnits();
    PyObject* u = PyUnicode_DecodeASCII(units.data(), static_cast<Py_ssize_t>(units.size()), "strict");
    if (!u) {
        // Only the decoding error is replaced by the empty text; another failure, such as lack of
        // memory, goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PythonError();
        // The error must be cleared, because a call that returns a result while an error is set is
        // itself an error to the interpreter.
        PyErr_Clear();
        u = check(PyUnicode_FromString(""));
    }
    value_set(p->units, u);

    // Limits are read as the held type, not the requested one.
    const double limits[] = {pvc.getUpperDispLimit_AsDouble(),    pvc.getLowerDispLimit_AsDouble(),
                             pvc.getUpperAlarmLimit_AsDouble(),   pvc.getUpperWarningLimit_AsDouble(),
                             pvc.getLowerWarningLimit_AsDouble(), pvc.getLowerAlarmLimit_AsDouble(),
                             pvc.getUpperCtrlLimit_AsDouble(),    pvc.getLowerCtrlLimit_AsDouble()};
    // limits and kLimits are paired by index alone: index 3 is the upper warning limit in both. A
    // change of order in just one of them would put values under the wrong names without any
    // error.
    for (int i = 0; i < 8; ++i) value_set(p->*kLimits[i], check(PyFloat_FromDouble(limits[i])));
    return rec;
}

// The type is readied first, and a failing step returns -1 to the caller at once.
int register_pvctrl(PyObject* module) {
    if (value_ready_type(module, &pvctrl_spec, &pvctrl_Type) < 0) return -1;
#ifdef ZIRV_TEST_HOOKS
    if (PyModule_AddFunctions(module, test_hooks) < 0) return -1;
#endif
    return 0;
}
