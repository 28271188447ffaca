// pvdata: the Python record of one read of one channel; PVDataHolderToStruct and pvdata_listed,
// which fill one from a data holder (the converter's record and getPVList's); getMatchedDataType,
// which turns a caller's type word into a data-type code.
//
// Threads: interpreter lock held throughout.
#include "values/value_classes.h"  // Python.h first

#include <structmember.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "model/holders.h"
#include "convert/read_types.h"  // matched_type: the read methods' type-word table, spelled once
#include "channel/prefetch.h"

PyTypeObject* pvdata_Type = nullptr;

namespace {

PyObject* s_normal = nullptr;  // "IZIRV_NORMAL", the default status symbol
PyObject* s_empty = nullptr;   // "", the default date texts

// Records of the exact type given up, kept for bare_record to make again: the reads of many
// channels make and drop a record per channel per call, and a kept one costs neither the
// allocator nor a count towards the cycle collector's next run. Interpreter lock held.
constexpr int kKeptRecords = 2048;
PyObject* s_kept[kKeptRecords];
int s_nkept = 0;

// ---- the type ------------------------------------------------------------------------------

PyObject* pvdata_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are ignored: the module builds empty records and fills their fields.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    PyRef self = PyRef::steal_or_null(obj);
    PvDataObject* p = as_pvdata(self.get());
    p->nelem = 1;
    p->alarmStatus = -1;
    p->alarmSeverity = -1;
    p->alarmStatusAsString = Py_NewRef(Py_None);
    p->alarmSeverityAsString = Py_NewRef(Py_None);
    p->status = 1;
    p->statusAsString = Py_NewRef(s_normal);
    p->pulseID = 0;
    p->dataType = -1;
    if (!(p->tsList = PyList_New(0)) || !(p->tsDateList = PyList_New(0)) || !(p->valueList = PyList_New(0)) ||
        !(p->tsDateText = PyUnicode_FromString("")) || !(p->bsDateText = PyUnicode_FromString("")) ||
        !(p->dataTypeAsString = PyUnicode_FromString("")))
        return nullptr;
    return self.release();
}

int pvdata_traverse(PyObject* self, visitproc visit, void* arg) {
    PvDataObject* p = as_pvdata(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->tsList);
    Py_VISIT(p->tsDateList);
    Py_VISIT(p->valueList);
    return 0;
}

int pvdata_clear(PyObject* self) {
    PvDataObject* p = as_pvdata(self);
    value_set(p->tsList, Py_NewRef(Py_None));
    value_set(p->tsDateList, Py_NewRef(Py_None));
    value_set(p->valueList, Py_NewRef(Py_None));
    return 0;
}

void pvdata_dealloc(PyObject* self) {
    PvDataObject* p = as_pvdata(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(p->alarmStatusAsString);
    Py_CLEAR(p->alarmSeverityAsString);
    Py_CLEAR(p->tsList);
    Py_CLEAR(p->tsDateList);
    Py_CLEAR(p->tsDateText);
    Py_CLEAR(p->bsDateText);
    Py_CLEAR(p->valueList);
    Py_CLEAR(p->statusAsString);
    Py_CLEAR(p->dataTypeAsString);
    Py_CLEAR(p->valueOne);
    Py_CLEAR(p->tsDateHead);
    Py_CLEAR(p->bsDateHead);
    if (type == pvdata_Type && s_nkept < kKeptRecords)
        s_kept[s_nkept++] = self;  // untracked, every field null
    else
        type->tp_free(self);
    Py_DECREF(type);
}

// value, ts, tsDate and the date texts: read-only like the other fields (the same error as a
// read-only member).
template <PvDataField which>
PyObject* get_field(PyObject* self, void*) {
    try {
        return Py_NewRef(pvdata_field(self, which));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

int set_read_only(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

PyObject* get_status(PyObject* self, void*) { return PyLong_FromLong(as_pvdata(self)->status); }

int set_status(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    try {
        as_pvdata(self)->status = to_int32(v);
        return 0;
    } catch (...) {
        pass_thread_end();
        return translate_exception_int();
    }
}

PyObject* get_statusAsString(PyObject* self, void*) { return Py_NewRef(as_pvdata(self)->statusAsString); }

int set_statusAsString(PyObject* self, PyObject* v, void*) {
    try {
        value_set(as_pvdata(self)->statusAsString, Py_NewRef(v ? str_or_none(v) : Py_None));
        return 0;
    } catch (...) {
        pass_thread_end();
        return translate_exception_int();
    }
}

// The record's printout with `count` elements; every line through Python's print.
void show_print(PyObject* self, PyObject* count) {
    PvDataObject* p = as_pvdata(self);
    PyObject* value = pvdata_field(self, PvDataField::value);
    if (value_equals(count, 1)) {
        PyRef first = value_item(value, 0);
        if (PyList_Check(first.get())) first = value_item(first.get(), 0);
        py_print({value_format("value         = {} ({})", {first.get(), p->dataTypeAsString})});
    } else {
        py_print({"value\t      = "}, "");
        value_print_elements(value, count);
        py_print({value_format("({0})", {p->dataTypeAsString})});
    }
    PyRef status(PyLong_FromLong(p->status));
    py_print({value_format("status        = {} ({})", {status.get(), p->statusAsString})});
    if (p->alarmStatus != -1) {
        PyRef as(PyLong_FromLong(p->alarmStatus)), av(PyLong_FromLong(p->alarmSeverity));
        py_print({value_format("alarmStatus   = {} ({})", {as.get(), p->alarmStatusAsString})});
        py_print({value_format("alarmSeverity = {} ({})", {av.get(), p->alarmSeverityAsString})});
    }
    PyObject* ts = pvdata_field(self, PvDataField::ts);
    py_print({"ts            =", value_item(ts, 0), value_item(ts, 1)});
    PyObject* d = pvdata_field(self, PvDataField::tsDate);
    py_print({"tsDate        =", value_item(d, 0), value_item(d, 1), value_item(d, 2), value_item(d, 3),
              value_item(d, 4), value_item(d, 5), value_item(d, 6)});
    if (p->pulseID != 0) py_print({"pulseID       =", static_cast<unsigned long long>(p->pulseID)});
}

PyObject* pvdata_show(PyObject* self, PyObject*) { return value_show(self, nullptr, as_pvdata(self)->nelem, show_print); }

PyObject* pvdata_showMax(PyObject* self, PyObject* arg) {
    return value_show(self, arg, as_pvdata(self)->nelem, show_print);
}

PyMemberDef pvdata_members[] = {
    {"nelem", T_UINT, offsetof(PvDataObject, nelem), READONLY, nullptr},
    {"alarmStatus", T_INT, offsetof(PvDataObject, alarmStatus), READONLY, nullptr},
    {"alarmSeverity", T_INT, offsetof(PvDataObject, alarmSeverity), READONLY, nullptr},
    {"alarmStatusAsString", T_OBJECT, offsetof(PvDataObject, alarmStatusAsString), READONLY, nullptr},
    {"alarmSeverityAsString", T_OBJECT, offsetof(PvDataObject, alarmSeverityAsString), READONLY, nullptr},
    {"pulseID", T_ULONGLONG, offsetof(PvDataObject, pulseID), READONLY, nullptr},
    {"dataType", T_INT, offsetof(PvDataObject, dataType), READONLY, nullptr},
    {"dataTypeAsString", T_OBJECT, offsetof(PvDataObject, dataTypeAsString), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef pvdata_getset[] = {
    {"ts", get_field<PvDataField::ts>, set_read_only, nullptr, nullptr},
    {"tsDate", get_field<PvDataField::tsDate>, set_read_only, nullptr, nullptr},
    {"tsDateAsString", get_field<PvDataField::tsDateAsString>, set_read_only, nullptr, nullptr},
    {"bsDateAsString", get_field<PvDataField::bsDateAsString>, set_read_only, nullptr, nullptr},
    {"value", get_field<PvDataField::value>, set_read_only, nullptr, nullptr},
    {"status", get_status, set_status, nullptr, nullptr},
    {"statusAsString", get_statusAsString, set_statusAsString, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef pvdata_methods[] = {
    {"show", pvdata_show, METH_NOARGS, "Prints the record with all nelem elements."},
    {"showMax", pvdata_showMax, METH_O, "showMax(nelem): prints the record with at most nelem elements."},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pvdata_slots[] = {
    {Py_tp_doc, const_cast<char*>("One read of one channel: values, status, alarms, time stamp.")},
    {Py_tp_new, reinterpret_cast<void*>(pvdata_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pvdata_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pvdata_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pvdata_clear)},
    {Py_tp_members, pvdata_members},
    {Py_tp_getset, pvdata_getset},
    {Py_tp_methods, pvdata_methods},
    {0, nullptr},
};

PyType_Spec pvdata_spec = {"PyZirv.pvdata", sizeof(PvDataObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, pvdata_slots};

// ---- conversion helpers -------------------------------------------------------------------
// A record's texts and dates change seldom from one event to the next, so the conversion keeps
// the last one of each kind (str and int objects are immutable: records may share them).

struct LastText {
    int key = 0;
    PyObject* text = nullptr;  // owned; kept for the process's life
};
LastText s_status, s_alarm_status, s_alarm_severity, s_data_type;

// The text for key as a new reference: the remembered one, else make() decoded as ASCII (and
// remembered when pure(), i.e. making it again would give the same text and print nothing; the
// name tables are the process's own, so a key once pure stays so).
template <class Pure, class Make>
PyObject* remembered(LastText& last, int key, Pure pure, Make make) {
    if (last.text && last.key == key) return Py_NewRef(last.text);
    PyRef text = from_ascii(make());
    if (pure()) {
        Py_XSETREF(last.text, Py_NewRef(text.get()));
        last.key = key;
    }
    return text.release();
}

// The date texts of one second without their nanoseconds (value_date_text puts them last), as
// str: decoded when the second is first met, so a text that is no ASCII fails the record then.
struct SecondTexts {
    bool valid = false;
    uint32_t secs = 0;
    PyObject* epics = nullptr;  // owned
    PyObject* bs = nullptr;     // owned
};
SecondTexts s_second;

const SecondTexts& texts_of_second(uint32_t secs) {
    if (!s_second.valid || s_second.secs != secs) {
        std::string epics = value_date_text(secs, 0, 20), bs = value_date_text(secs, 0, 0);
        epics.pop_back();  // the "0" of the nanoseconds
        bs.pop_back();
        PyRef e = from_ascii(epics), b = from_ascii(bs);
        Py_XSETREF(s_second.epics, e.release());
        Py_XSETREF(s_second.bs, b.release());
        s_second.valid = true;
        s_second.secs = secs;
    }
    return s_second;
}

// head (an ASCII str) followed by nsec in decimal (as value_date_text ends), as a new str; no
// printf (the format machinery costs more than all the rest of a monitor record).
PyObject* date_text(PyObject* head, uint32_t nsec) {
    char text[128];
    const size_t n = std::min<size_t>(PyUnicode_GET_LENGTH(head), sizeof text - 16);
    std::memcpy(text, PyUnicode_1BYTE_DATA(head), n);
    char* end = std::to_chars(text + n, text + sizeof text, nsec).ptr;
    return check(PyUnicode_DecodeASCII(text, end - text, "strict"));
}

// Year, month, day, hour, minute and second of an EPICS time stamp (nsec below 1e9: the date
// depends on the seconds alone).
struct DateOfSecond {
    bool valid = false;
    uint32_t secs = 0;
    int32_t fields[6] = {};
};
DateOfSecond s_date;

const DateOfSecond& date_of_second(const epicsTimeStamp& ts) {
    if (!s_date.valid || s_date.secs != ts.secPastEpoch) {
        etsDate d = epicsTimeStampAsDate(ts);
        s_date = {true, ts.secPastEpoch, {d.year, d.mon, d.day, d.hour, d.min, d.sec}};
    }
    return s_date;
}

// A list of the given new references (every one of which must be non-null; a null one means a
// Python error is set: the others are released and PythonError thrown).
PyObject* int_list(std::initializer_list<PyObject*> items) {
    bool failed = false;
    for (PyObject* o : items) failed |= !o;
    PyObject* list = failed ? nullptr : PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) {
        for (PyObject* o : items) Py_XDECREF(o);
        throw PythonError();
    }
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyList_SET_ITEM(list, i++, o);
    return list;
}

PyObject*& field_of(PvDataObject* p, PvDataField which) {
    switch (which) {
    case PvDataField::ts: return p->tsList;
    case PvDataField::tsDate: return p->tsDateList;
    case PvDataField::tsDateAsString: return p->tsDateText;
    case PvDataField::bsDateAsString: return p->bsDateText;
    default: return p->valueList;
    }
}

// The compact form a field is made of, once it is made or replaced.
void drop_compact(PvDataObject* p, PvDataField which) {
    if (which == PvDataField::value) Py_CLEAR(p->valueOne);
    if (which == PvDataField::tsDateAsString) Py_CLEAR(p->tsDateHead);
    if (which == PvDataField::bsDateAsString) Py_CLEAR(p->bsDateHead);
}

// A record holding a list may be part of a cycle (the list can be made to hold the record).
void track(PyObject* rec) {
    if (!PyObject_GC_IsTracked(rec)) PyObject_GC_Track(rec);
}

// The object that a null field stands for, as a new reference.
PyObject* made_of_compact(PvDataObject* p, PvDataField which) {
    switch (which) {
    case PvDataField::tsDateAsString: return date_text(p->tsDateHead, p->tsNsec);
    case PvDataField::bsDateAsString: return date_text(p->bsDateHead, p->tsNsec);
    case PvDataField::ts: return int_list({PyLong_FromUnsignedLong(p->tsSec), PyLong_FromUnsignedLong(p->tsNsec)});
    case PvDataField::tsDate: {
        const int32_t* d = p->date;
        return int_list({PyLong_FromLong(d[0]), PyLong_FromLong(d[1]), PyLong_FromLong(d[2]), PyLong_FromLong(d[3]),
                         PyLong_FromLong(d[4]), PyLong_FromLong(d[5]), PyLong_FromLong(d[6])});
    }
    default:
        return p->valueOne ? int_list({Py_NewRef(p->valueOne)}) : check(PyList_New(0));
    }
}

// A record of the holder's own fields, in the order in which their texts are made (a text may
// print): status, nelem, alarms, data type, time stamp. Its value must have been set before.
// `full`: also the status symbol, the pulse id and the two date texts (else they keep the class
// defaults).
void fill_from_holder(PvDataObject* p, PVDataHolder& pvd, bool full) {
    p->status = pvd.status;
    p->statusAsString = full ? remembered(s_status, pvd.status, [] { return true; }, [&] { return pvd.getStatusAsString(); })
                             : Py_NewRef(s_normal);
    p->nelem = pvd.nelem;
    p->alarmStatus = pvd.alarmStatus;
    p->alarmSeverity = pvd.alarmSeverity;
    // A value outside the alarm tables prints the table's listing each time: never remembered.
    p->alarmStatusAsString = remembered(
        s_alarm_status, pvd.alarmStatus, [&] { return pvd.acond.rows().count(pvd.alarmStatus) != 0; },
        [&] { return pvd.getAlarmStatusAsString(); });
    p->alarmSeverityAsString = remembered(
        s_alarm_severity, pvd.alarmSeverity, [&] { return pvd.aseve.rows().count(pvd.alarmSeverity) != 0; },
        [&] { return pvd.getAlarmSeverityAsString(); });
    p->pulseID = full ? pvd.beamEventNo : 0;
    p->dataType = pvd.dataType;
    p->dataTypeAsString = remembered(s_data_type, pvd.dataType, [] { return true; },
                                     [&] { return ZIRVDataTypeCode().message(pvd.dataType); });
    if (full) {
        // The EPICS form keeps the seconds and shows the year 20 later (the two epochs differ by
        // 20 years); the BS form reads the seconds as Unix time.
        const SecondTexts& second = texts_of_second(pvd.ts.secPastEpoch);
        p->tsDateHead = Py_NewRef(second.epics);
        p->bsDateHead = Py_NewRef(second.bs);
    } else {
        p->tsDateText = Py_NewRef(s_empty);
        p->bsDateText = Py_NewRef(s_empty);
    }
    p->tsSec = pvd.ts.secPastEpoch;
    p->tsNsec = pvd.ts.nsec;
    // On the caller's holder: an out-of-range nsec is reported and zeroed there, after ts and the
    // texts took it as held.
    if (pvd.ts.nsec > 999999999u) pvd.getEpicsTimeStampAsDate();
    const DateOfSecond& d = date_of_second(pvd.ts);
    std::copy(std::begin(d.fields), std::end(d.fields), p->date);
    p->date[6] = static_cast<int32_t>(pvd.ts.nsec);
}

// A new record of the bare type: every field null or zero, its lists in compact form, not
// tracked by the collector until it holds a list.
PyRef bare_record() {
    if (s_nkept) {
        // A kept one, as tp_alloc leaves a new one: every field zero, one reference to it and one
        // to its type.
        PyObject* kept = s_kept[--s_nkept];
        if (s_nkept >= 4) {  // the ones after it lie apart, each fetched late: asked for ahead
            const char* next = reinterpret_cast<const char*>(s_kept[s_nkept - 4]);
            for (size_t at = 0; at < sizeof(PvDataObject); at += 64) channel::prefetchToWrite(next + at);
        }
        static const PvDataObject zero{};  // copied, not set: a few wide stores, no string op
        std::memcpy(reinterpret_cast<char*>(kept) + sizeof(PyObject), reinterpret_cast<const char*>(&zero) + sizeof(PyObject),
                    sizeof(PvDataObject) - sizeof(PyObject));
        Py_SET_TYPE(kept, pvdata_Type);
        Py_INCREF(pvdata_Type);
        _Py_NewReference(kept);
        return PyRef(kept);
    }
    PyRef rec = PyRef(pvdata_Type->tp_alloc(pvdata_Type, 0));
    PyObject_GC_UnTrack(rec.get());
    return rec;
}

#ifdef ZIRV_TEST_HOOKS
// _test_pvdata_from_holder(dataType, values, dt=None, *, nelem=None, dataTypeNative=None,
//     status=1, alarmStatus=-1, alarmSeverity=-1, ts=(0, 0), pulseID=0, enumStrings=None)
// Builds a data holder holding `values` as `dataType` and converts it.
PyObject* test_pvdata_from_holder(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"dataType", "values", "dt", "nelem", "dataTypeNative", "status", "alarmStatus",
                                "alarmSeverity", "ts", "pulseID", "enumStrings", nullptr};
    int dataType, status = 1, alarmStatus = -1, alarmSeverity = -1;
    PyObject *values, *dt = Py_None, *nelem = Py_None, *native = Py_None, *enums = Py_None;
    unsigned int sec = 0, nsec = 0;
    unsigned long long pulse = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "iO|O$OOiii(II)KO", const_cast<char**>(kws), &dataType, &values,
                                     &dt, &nelem, &native, &status, &alarmStatus, &alarmSeverity, &sec, &nsec,
                                     &pulse, &enums))
        return nullptr;
    try {
        PyRef seq(PySequence_Fast(values, "values must be a sequence"));
        unsigned int n = static_cast<unsigned int>(PySequence_Fast_GET_SIZE(seq.get()));
        unsigned int count = nelem == Py_None ? n : to_uint32(nelem);
        PVDataHolder h(std::max(n, count));
        h.nelem = count;
        h.dataType = static_cast<ZIRV_DATATYPE>(dataType);
        h.dataTypeNative = static_cast<ZIRV_DATATYPE>(native == Py_None ? dataType : to_int32(native));
        for (unsigned int i = 0; i < n; ++i)
            value_test_fill_cell(h.val[i], dataType, PySequence_Fast_GET_ITEM(seq.get(), i));
        value_test_fill_enums(h, enums);
        h.status = status;
        h.alarmStatus = static_cast<short>(alarmStatus);
        h.alarmSeverity = static_cast<short>(alarmSeverity);
        h.ts.secPastEpoch = sec;
        h.ts.nsec = nsec;
        h.beamEventNo = pulse;
        return PVDataHolderToStruct(h, dt).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* test_getMatchedDataType(PyObject*, PyObject* args) {
    PyObject *dt, *dtn;
    if (!PyArg_ParseTuple(args, "OO", &dt, &dtn)) return nullptr;
    try {
        return getMatchedDataType(dt, dtn).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef test_hooks[] = {
    {"_test_pvdata_from_holder", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_pvdata_from_holder)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_test_getMatchedDataType", test_getMatchedDataType, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

}  // namespace

PyRef pvdata_new() { return PyRef(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(pvdata_Type))); }

uint32_t getMatchedDataTypeCode(PyObject* dt, uint32_t dtn) {
    // The word table is the read methods' own (read_types.cpp): one vocabulary, spelled once.
    // The code travels through int and back, so 4294967295 (a held type of -1) survives.
    return static_cast<uint32_t>(matched_type(dt, static_cast<int>(dtn)));
}

PyRef getMatchedDataType(PyObject* dt, PyObject* dtn) {
    uint32_t fallback = to_uint32(dtn, Fraction::refused);  // converted before dt is looked at
    return PyRef(PyLong_FromUnsignedLong(getMatchedDataTypeCode(dt, fallback)));
}

PyRef PVDataHolderToStruct(PVDataHolder pvd, PyObject* dt) { return pvdata_from_holder(pvd, dt); }

PyRef pvdata_from_holder(PVDataHolder& pvd, PyObject* dt) {
    PyRef rec = bare_record();
    PvDataObject* p = as_pvdata(rec.get());
    const uint32_t requested = value_requested_type(pvd, dt);
    if (requested > ZIRV_DOUBLE || pvd.nelem == 1)  // [0], or the one element
        p->valueOne = holder_element(pvd, 0, requested, true).release();
    else
        pvdata_set_field(rec.get(), PvDataField::value, value_list_in(pvd, requested).release());
    fill_from_holder(p, pvd, true);
    return rec;
}

PyRef pvdata_listed(PVDataHolder& pvd, unsigned int code, bool is_enum) {
    PyRef rec = bare_record();
    PvDataObject* p = as_pvdata(rec.get());
    if (pvd.nelem == 1) {
        p->valueOne = holder_element(pvd, 0, code, is_enum).release();
    } else {
        PyRef elements(PyList_New(pvd.nelem));
        for (unsigned int j = 0; j < pvd.nelem; ++j)
            PyList_SET_ITEM(elements.get(), j, holder_element(pvd, j, code, is_enum).release());
        pvdata_set_field(rec.get(), PvDataField::value, int_list({elements.release()}));
    }
    fill_from_holder(p, pvd, false);
    return rec;
}

bool is_list(PvDataField which) {
    return which == PvDataField::value || which == PvDataField::ts || which == PvDataField::tsDate;
}

PyObject* pvdata_field(PyObject* rec, PvDataField which) {
    PvDataObject* p = as_pvdata(rec);
    PyObject*& field = field_of(p, which);
    if (!field) {
        field = made_of_compact(p, which);
        drop_compact(p, which);
        if (is_list(which)) track(rec);
    }
    return field;
}

void pvdata_set_field(PyObject* rec, PvDataField which, PyObject* new_ref) noexcept {
    PvDataObject* p = as_pvdata(rec);
    value_set(field_of(p, which), new_ref);
    drop_compact(p, which);
    if (is_list(which)) track(rec);
}

int register_pvdata(PyObject* module) {
    if (!s_normal && !(s_normal = PyUnicode_InternFromString("IZIRV_NORMAL"))) return -1;
    if (!s_empty && !(s_empty = PyUnicode_FromString(""))) return -1;
    tzset();  // localtime_r reads the time zone, which only tzset (or localtime) loads
    if (value_ready_type(module, &pvdata_spec, &pvdata_Type) < 0) return -1;
#ifdef ZIRV_TEST_HOOKS
    if (PyModule_AddFunctions(module, test_hooks) < 0) return -1;
#endif
    return 0;
}
