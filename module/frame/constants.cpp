// CyZi: the constants a Python program needs, as read-only instance properties backed by one
// table. Values come from EPICS base's headers and the library's own enumerations; nothing here
// restates a number that a header already has, except the few settings of the last family.
#include <Python.h>

#include <caerr.h>
#include <caeventmask.h>
#include <db_access.h>

#include <string>

#include "model/zirv_codes.h"
#include "frame/module_state.h"
#include "frame/module_types.h"
#include "frame/py_ref.h"

#include "model/text_constants.h"

namespace {

// Selects the branch in cyzi_get: F64 becomes a Python float, Text a str, and the four integer
// kinds share one path to int, so swapping one integer kind for another changes nothing a Python
// caller sees.
enum class Kind { U32, I32, I16, U16, F64, Text };

// A row of the table. Both the property table and the getter's closure keep pointers into it, so
// name and row must stay at a fixed address for as long as the type exists.
struct Constant {
    const char* name;
    Kind kind;
    // The Text row carries a 0 here that is never read; its text comes from the object.
    double value;  // exact for every integer of the table (all fit in 53 bits)
};

// The # operator takes the argument as written, before macro expansion, while (x) is expanded.
// DBE_VALUE therefore gives the name "CY_DBE_VALUE" and the header's number. Wrapping this macro
// in another that expands x first would put the number into the name.
#define EPICS_U32(x) {"CY_" #x, Kind::U32, static_cast<double>(x)}
#define EPICS_I32(x) {"CY_" #x, Kind::I32, static_cast<double>(x)}
// Looks the enumerator up in ZIRVNUM but still publishes it with the prefix: DBR_STS becomes
// "CY_DBR_STS" with the value of ZIRVNUM::DBR_STS. KIND uses the same scope without the prefix.
#define CLASS(x) {"CY_" #x, Kind::U32, static_cast<double>(ZIRVNUM::x)}
#define LIB(x) {#x, Kind::I32, static_cast<double>(x)}
#define KIND(x) {#x, Kind::U32, static_cast<double>(ZIRVNUM::x)}

// Declared order; the class dictionary lists the properties in this order.
const Constant kConstants[] = {
    // Event masks
    EPICS_U32(DBE_VALUE), EPICS_U32(DBE_LOG), EPICS_U32(DBE_ARCHIVE), EPICS_U32(DBE_ALARM), EPICS_U32(DBE_PROPERTY),
    // DBR classes
    CLASS(DBR_PRIMITIVE), CLASS(DBR_PLAIN), CLASS(DBR_STS), CLASS(DBR_TIME), CLASS(DBR_GR), CLASS(DBR_CTRL),
    CLASS(DBR_PUT), CLASS(DBR_STSACK), CLASS(DBR_CLASS), CLASS(DBR_NONE),
    // DBR type codes
    EPICS_U32(DBR_STRING), EPICS_U32(DBR_SHORT), EPICS_U32(DBR_INT), EPICS_U32(DBR_FLOAT), EPICS_U32(DBR_ENUM),
    EPICS_U32(DBR_CHAR), EPICS_U32(DBR_LONG), EPICS_U32(DBR_DOUBLE),
    EPICS_U32(DBR_STS_STRING), EPICS_U32(DBR_STS_SHORT), EPICS_U32(DBR_STS_INT), EPICS_U32(DBR_STS_FLOAT),
    EPICS_U32(DBR_STS_ENUM), EPICS_U32(DBR_STS_CHAR), EPICS_U32(DBR_STS_LONG), EPICS_U32(DBR_STS_DOUBLE),
    EPICS_U32(DBR_TIME_STRING), EPICS_U32(DBR_TIME_SHORT), EPICS_U32(DBR_TIME_INT), EPICS_U32(DBR_TIME_FLOAT),
    EPICS_U32(DBR_TIME_ENUM), EPICS_U32(DBR_TIME_CHAR), EPICS_U32(DBR_TIME_LONG), EPICS_U32(DBR_TIME_DOUBLE),
    EPICS_U32(DBR_GR_STRING), EPICS_U32(DBR_GR_SHORT), EPICS_U32(DBR_GR_INT), EPICS_U32(DBR_GR_FLOAT),
    EPICS_U32(DBR_GR_ENUM), EPICS_U32(DBR_GR_CHAR), EPICS_U32(DBR_GR_LONG), EPICS_U32(DBR_GR_DOUBLE),
    EPICS_U32(DBR_CTRL_STRING), EPICS_U32(DBR_CTRL_SHORT), EPICS_U32(DBR_CTRL_INT), EPICS_U32(DBR_CTRL_FLOAT),
    EPICS_U32(DBR_CTRL_ENUM), EPICS_U32(DBR_CTRL_CHAR), EPICS_U32(DBR_CTRL_LONG), EPICS_U32(DBR_CTRL_DOUBLE),
    // Channel Access status codes
    EPICS_I32(ECA_NORMAL), EPICS_I32(ECA_ALLOCMEM), EPICS_I32(ECA_TOLARGE), EPICS_I32(ECA_TIMEOUT),
    EPICS_I32(ECA_BADTYPE), EPICS_I32(ECA_INTERNAL), EPICS_I32(ECA_GETFAIL), EPICS_I32(ECA_PUTFAIL),
    EPICS_I32(ECA_BADCOUNT), EPICS_I32(ECA_BADSTR), EPICS_I32(ECA_DISCONN), EPICS_I32(ECA_DBLCHNL),
    EPICS_I32(ECA_EVDISALLOW), EPICS_I32(ECA_BADMONID), EPICS_I32(ECA_BADMASK), EPICS_I32(ECA_IODONE),
    EPICS_I32(ECA_IOINPROGRESS), EPICS_I32(ECA_BADSYNCGRP), EPICS_I32(ECA_PUTCBINPROG), EPICS_I32(ECA_NORDACCESS),
    EPICS_I32(ECA_NOWTACCESS), EPICS_I32(ECA_ANACHRONISM), EPICS_I32(ECA_NOSEARCHADDR), EPICS_I32(ECA_NOCONVERT),
    EPICS_I32(ECA_BADCHID), EPICS_I32(ECA_BADFUNCPTR), EPICS_I32(ECA_ISATTACHED), EPICS_I32(ECA_UNAVAILINSERV),
    EPICS_I32(ECA_CHANDESTROY), EPICS_I32(ECA_BADPRIORITY), EPICS_I32(ECA_NOTTHREADED),
    EPICS_I32(ECA_16KARRAYCLIENT), EPICS_I32(ECA_CONNSEQTMO), EPICS_I32(ECA_UNRESPTMO),
    // Library status codes
    LIB(IZIRV_CS_NEVER_CONN), LIB(IZIRV_CS_PREV_CONN), LIB(IZIRV_CS_CONN), LIB(IZIRV_CS_CLOSED),
    LIB(IZIRV_CS_DISCONN), LIB(IZIRV_CS_UNKNOWN),
    LIB(IZIRV_TYPENOTCONN), LIB(IZIRV_RULE_FALSE), LIB(IZIRV_BADCOUNT), LIB(IZIRV_CALLBACK_NOT_YET_INVOKED),
    LIB(IZIRV_WAITING_FOR_PREV_CALLBACK), LIB(IZIRV_CACHE_EMPTY), LIB(IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT),
    LIB(IZIRV_MONITOR_DELAYED_AS_CONN_DOWN), LIB(IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE),
    LIB(IZIRV_SET_AND_GET_MISMATCH),
    LIB(IZIRV_CA_OP_GET), LIB(IZIRV_CA_OP_PUT), LIB(IZIRV_CA_OP_CREATE_CHANNEL), LIB(IZIRV_CA_OP_ADD_EVENT),
    LIB(IZIRV_CA_OP_CLEAR_EVENT), LIB(IZIRV_CA_OP_OTHER), LIB(IZIRV_CA_OP_CONN_DOWN), LIB(IZIRV_CA_OP_CONN_UP),
    LIB(IZIRV_DAQ_RUN), LIB(IZIRV_DAQ_PAUSED), LIB(IZIRV_DAQ_STOPPED),
    LIB(EZIRV_LOAD_COLLECTION), LIB(EZIRV_LOAD_GROUP),
    {"IZIRV_NORMAL", Kind::I32, static_cast<double>(IZIRV_NORMAL)},
    {"IZIRV_SUCCESS", Kind::I32, static_cast<double>(IZIRV_NORMAL)},
    LIB(EZIRV_NODATA), LIB(EZIRV_INVALID_TYPE), LIB(EZIRV_BADCOUNT), LIB(EZIRV_BADSTR), LIB(EZIRV_BADTYPE),
    LIB(EZIRV_NO_CONVERT), LIB(EZIRV_NULLCONTEXT), LIB(EZIRV_NULLCHID), LIB(EZIRV_NULLEVID),
    LIB(EZIRV_UNKNOWN_COLLECTION), LIB(EZIRV_EMPTY_COLLECTION), LIB(EZIRV_COLLECTION_PREV_DEF),
    LIB(EZIRV_COLLECTION_INVALID_MEMBER), LIB(EZIRV_RULE_FALSE), LIB(EZIRV_UNKNOWN_GROUP), LIB(EZIRV_EMPTY_GROUP),
    LIB(EZIRV_GROUP_PREV_DEF), LIB(EZIRV_INVALID_HANDLE), LIB(EZIRV_INVALID_GROUP_HANDLE), LIB(EZIRV_NORDACCESS),
    LIB(EZIRV_NOWTACCESS), LIB(EZIRV_TIMEOUT), LIB(EZIRV_CANNOT_OPEN_FILE), LIB(EZIRV_INVALID_SWITCH_CASE),
    LIB(EZIRV_PVALIAS_PREV_DEF), LIB(EZIRV_PVALIAS_INVALID), LIB(EZIRV_PVNAME_PREV_DEF_AS_PVALIAS),
    LIB(EZIRV_DEVICE_ATTRIB_NOT_FOUND), LIB(EZIRV_HASH_UNIQUEID_EXISTS), LIB(EZIRV_WRONG_CA_CONTEXT),
    LIB(EZIRV_INVALID_ZIRVNUM_POLICY_TYPE), LIB(EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED),
    LIB(EZIRV_INVALID_ENUM_INDEX), LIB(EZIRV_PVGROUP_GROUPHANDLE_MISMATCH), LIB(EZIRV_TIMEOUT_SET_AND_MATCH),
    LIB(EZIRV_HANDLE_MISMATCH_SET_AND_MATCH), LIB(EZIRV_INCONSISTENT_CONTAINER_CORRECTED),
    LIB(EZIRV_BPM_DATA_IS_INVALID),
    LIB(EZIRV_BITSHUFF_DECOMPRESS), LIB(EZIRV_BITSHUFF_ALLOCMEM), LIB(EZIRV_BITSHUFF_REALLOCMEM),
    LIB(EZIRV_BITSHUFF_BADCOUNT),
    LIB(EZIRV_KTLINK_MULTIPART_MESS_NODATA), LIB(EZIRV_KTLINK_PARSEFAIL_MAINHEADER),
    LIB(EZIRV_KTLINK_PARSEFAIL_DATAHEADER), LIB(EZIRV_KTLINK_ZMQSTREAM_NULL),
    LIB(ERRNO_EINTR), LIB(ERRNO_EAGAIN), LIB(ERRNO_EFAULT), LIB(ERRNO_EINVAL), LIB(ERRNO_ENOTSOCK),
    LIB(ERRNO_EPROTONOSUPPORT),
    // Alarm severities and conditions
    LIB(SEV_NO_ALARM), LIB(SEV_MINOR), LIB(SEV_MAJOR), LIB(SEV_INVALID),
    LIB(STAT_NO_ALARM), LIB(STAT_READ), LIB(STAT_WRITE), LIB(STAT_HIHI), LIB(STAT_HIGH), LIB(STAT_LOLO),
    LIB(STAT_LOW), LIB(STAT_STATE), LIB(STAT_COS), LIB(STAT_COMM), LIB(STAT_TIMEOUT), LIB(STAT_HWLIMIT),
    LIB(STAT_CALC), LIB(STAT_SCAN), LIB(STAT_LINK), LIB(STAT_SOFT), LIB(STAT_BAD_SUB), LIB(STAT_UDF),
    LIB(STAT_DISABLE), LIB(STAT_SIMM), LIB(STAT_READ_ACCESS), LIB(STAT_WRITE_ACCESS),
    // Policy kinds
    KIND(WITHOUT_CALLBACK), KIND(WITH_CALLBACK_DEFAULT), KIND(WITH_CALLBACK_USER_SUPPLIED),
    KIND(WITH_FLUSH_IO), KIND(WITH_PEND_IO), KIND(WITH_PEND_EVENT), KIND(WITH_POLL),
    KIND(FLUSH_AUTOMATIC), KIND(FLUSH_NOW), KIND(FLUSH_AFTER_EACH_CHANNEL_CREATION),
    KIND(FLUSH_AFTER_EACH_CHANNEL_SUBSCRIPTION), KIND(FLUSH_AFTER_EACH_MESSAGE),
    KIND(FLUSH_AFTER_EACH_GROUP_CREATION), KIND(FLUSH_DESIGNATED_TO_CLIENT),
    KIND(GET_CACHE_NO_CHECK), KIND(GET_CACHE_NO_WAIT), KIND(GET_CACHE_NOW), KIND(GET_CACHE_WAIT),
    KIND(GET_FROM_CACHE), KIND(GET_FROM_IOC),
    KIND(NATIVE_DATATYPE), KIND(LOWEST_DATATYPE),
    KIND(BLOCKING), KIND(WAIT), KIND(NON_BLOCKING), KIND(NO_WAIT),
    KIND(NO_MESSAGE), KIND(PRE_REQUEST), KIND(FROM_REQUEST), KIND(FROM_PEND), KIND(FROM_CALLBACK),
    KIND(FROM_MESSAGE),
    KIND(NOT_INITIATED), KIND(PENDING), KIND(COMPLETE),
    // Settings
    {"DEFAULT_TIMEOUT_PEND_EVENT", Kind::F64, 0.4},
    {"DEFAULT_TIMEOUT_PEND_IO", Kind::F64, 0.4},
    {"INVALID_ENUM_RETURN_STRING", Kind::Text, 0},
    {"INVALID_ENUM_RETURN_VALUE", Kind::I16, -1},
    {"KTLINK_ZEROMQ_HIGH_WATER_MARK", Kind::U16, 1},
    {"KTLINK_ZEROMQ_TIMEOUT_MS", Kind::I16, 2000},
};

#undef EPICS_U32
#undef EPICS_I32
#undef CLASS
#undef LIB
#undef KIND

constexpr size_t kCount = sizeof(kConstants) / sizeof(kConstants[0]);
// Adding or removing a row stops the build until this number is changed too. Only the count is
// checked: a duplicate name or a wrong value passes.
static_assert(kCount == 239, "CyZi publishes 239 constants");

// PyObject_HEAD has to come first, because the object is cast between PyObject* and CyZiObject*.
// The constants themselves are not stored per object; only the text is.
struct CyZiObject {
    PyObject_HEAD
    PyObject* invalid_enum_text;  // owned bytes: the library's text as it was at creation
};

// Allocates through the type passed in, not through CyZi, so that a Python subclass gets its own
// instance size. The result is a new reference, or null with a Python error set.
PyObject* cyzi_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are accepted and ignored.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // The length is passed explicitly, so a zero byte inside the text would not cut it short.
    // Because each object takes its own copy, a later change of the library's string shows only in
    // objects created afterwards.
    reinterpret_cast<CyZiObject*>(self)->invalid_enum_text = PyBytes_FromStringAndSize(
        INVALID_ENUM_RETURN_STRING.data(), static_cast<Py_ssize_t>(INVALID_ENUM_RETURN_STRING.size()));
    // tp_alloc zero-fills the object, so the field is null here and cyzi_dealloc, run by the
    // Py_DECREF, copes with that. An object that reaches Python thus has its text set, which
    // cyzi_get relies on.
    if (!reinterpret_cast<CyZiObject*>(self)->invalid_enum_text) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// Accepts whatever it is given, so a subclass with its own __init__ may pass arguments on to
// super().__init__; the one inherited from object would raise TypeError for them.
int cyzi_init(PyObject*, PyObject*, PyObject*) { return 0; }

// Order matters: the type is read before the memory is freed, and its reference is dropped last.
// Instances of a heap type each own a reference to their type, taken by tp_alloc; without the
// final Py_DECREF the type's count would grow with every object created.
void cyzi_dealloc(PyObject* self) {
    // A Python subclass's __del__ has already run in the subclass's own dealloc.
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<CyZiObject*>(self)->invalid_enum_text);
    // Uses the actual type's tp_free, since a subclass may be allocated with garbage collector
    // support and then needs a different release function from CyZi.
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The one getter behind all the properties; closure is the table row that register_CyZi attached.
// Each read builds its result from the row: 0.4 with F64 gives the float 0.4, and -1.0 with I16
// gives the int -1.
PyObject* cyzi_get(PyObject* self, void* closure) {
    const Constant& c = *static_cast<const Constant*>(closure);
    PyObject* r = nullptr;
    switch (c.kind) {
        case Kind::F64:
            r = PyFloat_FromDouble(c.value);
            break;
        case Kind::Text: {
            // Borrowed from self, which the caller keeps alive during the read.
            PyObject* b = reinterpret_cast<CyZiObject*>(self)->invalid_enum_text;
            // A byte outside ASCII raises UnicodeDecodeError here, on reading the property, and
            // not when the object is created.
            r = PyUnicode_DecodeASCII(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
            break;
        }
        default:
            // Takes every kind not named above, so a new non-integer Kind without its own case
            // would be cut to a whole number. long long also holds the full unsigned 32-bit range,
            // so a large U32 value does not turn negative.
            r = PyLong_FromLongLong(static_cast<long long>(c.value));
    }
    // The Python error is already set; this only adds a traceback entry naming the property, such
    // as "PyZirv.CyZi.INVALID_ENUM_RETURN_STRING.__get__".
    if (!r) {
        std::string where = std::string("PyZirv.CyZi.") + c.name + ".__get__";
        _PyTraceback_Add(where.c_str(), __FILE__, __LINE__);
    }
    return r;
}

// Both names lead to the same function, which has to suit both conventions: METH_NOARGS passes
// null as the second argument, METH_O passes the state object.
PyMethodDef cyzi_methods[] = {
    {"__reduce__", refuse_pickling, METH_NOARGS, nullptr},
    {"__setstate__", refuse_pickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Called from the class step of module start-up; returns 0, or -1 with a Python error set, which
// ends the start-up.
int register_CyZi(PyObject* module) {
    // The property table lives as long as the type: for the process.
    static PyGetSetDef getset[kCount + 1];
    // The null setter makes each property read-only. The const_cast is needed only because the
    // closure field is a plain void*; cyzi_get reads the row as const.
    for (size_t i = 0; i < kCount; ++i)
        getset[i] = {kConstants[i].name, cyzi_get, nullptr, nullptr, const_cast<Constant*>(&kConstants[i])};
    // The extra element, index 239, ends the table: Python walks it until it meets a null name.
    getset[kCount] = {nullptr, nullptr, nullptr, nullptr, nullptr};

    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(cyzi_new)},
        {Py_tp_init, reinterpret_cast<void*>(cyzi_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(cyzi_dealloc)},
        {Py_tp_getset, getset},
        {Py_tp_methods, cyzi_methods},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE permits Python subclasses, which is why cyzi_new and cyzi_dealloc work
    // with the object's actual type.
    static PyType_Spec spec = {"PyZirv.CyZi", sizeof(CyZiObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                               slots};
    PyObject* cls = PyType_FromSpec(&spec);
    if (!cls) return -1;
    // Hands the reference from PyType_FromSpec to the state and releases any type held there
    // before.
    Py_XSETREF(module_state.CyZi_Type, cls);  // kept by the state for the process
    // A second reference, for the module: PyModule_AddObject takes it over only on success, so the
    // failure branch has to release it. The state's own reference remains in either case.
    Py_INCREF(cls);
    if (PyModule_AddObject(module, "CyZi", cls) < 0) {
        Py_DECREF(cls);
        return -1;
    }
    return 0;
}
