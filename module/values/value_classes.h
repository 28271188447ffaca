#pragma once
// The module's value classes pvdata, pvctrl, pvgroup, channelInfo and monitorpolicy, and the
// conversions of library holders and records into them.
//
// Object layouts are public so that the read, group, callback and BS code can fill fields
// directly, the ones that are read-only from Python included. Object fields never hold NULL
// once an object is built (None stands in); assign them with value_set, which drops the old
// reference.
//
// Threads: everything here runs with the interpreter lock held. The conversions build Python
// objects only; they never touch Channel Access. Functions returning PyRef throw PythonError
// (a Python error is set) on failure.
#include <Python.h>

#include <cstdint>
#include <string>

#include "frame/py_ref.h"

class PVHolder;
class PVDataHolder;
class PVCtrlHolder;
class ChannelRegalia;
class MonitorPolicy;

// Replaces an owned object field by new_ref (ownership passes to the field).
inline void value_set(PyObject*& field, PyObject* new_ref) noexcept {
    PyObject* old = field;
    field = new_ref;
    Py_XDECREF(old);
}

// ---- pvdata ------------------------------------------------------------------------------

struct PvDataObject {
    PyObject_HEAD
    uint32_t nelem;
    int32_t alarmStatus;
    int32_t alarmSeverity;
    PyObject* alarmStatusAsString;    // str or None
    PyObject* alarmSeverityAsString;  // str or None
    PyObject* tsList;                 // ts: list [secPastEpoch, nsec], or null (see below)
    PyObject* tsDateList;             // tsDate: list [year, month, day, hour, minute, second, nsec], or null
    PyObject* tsDateText;             // tsDateAsString: str, or null
    PyObject* bsDateText;             // bsDateAsString: str, or null
    PyObject* valueList;              // value: list, one object per element, or null
    int32_t status;
    PyObject* statusAsString;         // str or None
    uint64_t pulseID;
    int32_t dataType;
    PyObject* dataTypeAsString;       // str
    // A record built from a holder keeps its lists and date texts in this compact form until
    // they are first asked for (most records are read once, field by field, or dropped unread,
    // and every list would be one more object for the cycle collector): a null field stands for
    // the object made of these. Such a record is not tracked by the collector while it holds no
    // list; making or storing one tracks it. Read and replace these fields through pvdata_field
    // and pvdata_set_field only.
    PyObject* valueOne;    // null valueList: value is [valueOne] (an int, float or str; owned)
    uint32_t tsSec;        // null tsList: ts is [tsSec, tsNsec]
    uint32_t tsNsec;
    int32_t date[7];       // null tsDateList: tsDate is these seven
    PyObject* tsDateHead;  // null tsDateText: the text is this str followed by tsNsec in decimal (owned)
    PyObject* bsDateHead;  // null bsDateText: likewise
};
extern PyTypeObject* pvdata_Type;
inline PvDataObject* as_pvdata(PyObject* o) { return reinterpret_cast<PvDataObject*>(o); }

// A new pvdata holding the class defaults.
PyRef pvdata_new();

// The fields of a pvdata that a record of a holder makes on first access.
enum class PvDataField { value, ts, tsDate, tsDateAsString, bsDateAsString };
// The field's object (borrowed; None after the collector cleared a list), made from the compact
// form when first asked for. Throws PythonError.
PyObject* pvdata_field(PyObject* rec, PvDataField which);
// Replaces the field's object by new_ref (ownership passes to the record).
void pvdata_set_field(PyObject* rec, PvDataField which, PyObject* new_ref) noexcept;

// A new pvdata from a data holder. The holder is taken by value: the copy shares the caller's
// cells and the caller's holder stays unchanged. dt (a type word, or nullptr/None) picks the
// element type as getMatchedDataType does when it is true.
PyRef PVDataHolderToStruct(PVDataHolder pvd, PyObject* dt = nullptr);
// The same from a holder of the caller's own that may change: an out-of-range nsec is zeroed
// in it (after being reported), its converters are used as scratch. No copy of the holder.
PyRef pvdata_from_holder(PVDataHolder& pvd, PyObject* dt = nullptr);
// getPVList's record of a holder (of the caller's own, as above): every element converted as
// the data-type code `code` says (3: text when `is_enum`, else int; above 6: the int 0), the
// value [x] for one element and [[x0, ...]] for any other count; status, nelem, the alarms
// and their names, the data type and its name, ts and tsDate from the holder; statusAsString,
// pulseID and the two date texts keep the class defaults.
PyRef pvdata_listed(PVDataHolder& pvd, unsigned int code, bool is_enum);

// The requested data-type code for the type word dt, or dtn for "native", "" and unknown
// words (an unknown word prints two hint lines through Python's print).
// Python-level form: dtn must convert to an unsigned 32-bit integer (OverflowError/TypeError
// otherwise, before dt is looked at); returns a new int.
PyRef getMatchedDataType(PyObject* dt, PyObject* dtn);
uint32_t getMatchedDataTypeCode(PyObject* dt, uint32_t dtn);

// The value list of a holder's first nelem elements in the requested type (holder type, or
// the match of dt when dt is true): str for 0 and 3, int for 1, 4, 5, float for 2 and 6,
// the list [0] for any other code. Shared by pvdata and pvctrl.
PyRef value_list_from_holder(PVHolder& h, PyObject* dt);
// Its parts: the requested type, and the list in a requested type (each element
// holder_element(h, i, requested, true), read_types.h).
uint32_t value_requested_type(PVHolder& h, PyObject* dt);
PyRef value_list_in(PVHolder& h, uint32_t requested);

// ---- pvctrl ------------------------------------------------------------------------------

struct PvCtrlObject {
    PyObject_HEAD
    uint32_t nelem;
    int32_t alarmStatus;
    int32_t alarmSeverity;
    uint16_t precision;
    PyObject* units;        // str
    uint16_t noEnumStrings;
    PyObject* enumStrings;  // list of str
    PyObject* upperDisplayLimit;
    PyObject* lowerDisplayLimit;
    PyObject* upperAlarmLimit;
    PyObject* upperWarningLimit;
    PyObject* lowerWarningLimit;
    PyObject* lowerAlarmLimit;
    PyObject* upperControlLimit;
    PyObject* lowerControlLimit;
    PyObject* value;        // list
    int32_t status;
};
extern PyTypeObject* pvctrl_Type;

// A new pvctrl from a control holder (taken by value, as PVDataHolderToStruct).
PyRef PVCtrlHolderToStruct(PVCtrlHolder pvc, PyObject* dt = nullptr);

// ---- pvgroup -----------------------------------------------------------------------------

struct PvGroupObject {
    PyObject_HEAD
    PyObject* pvdata;  // list of pvdata, or None
    uint32_t npv;
    PyObject* name;    // bytes
    int32_t groupStatus;
    uint32_t groupHandle;
    char rule;
    char hasAlarm;
    char hasTS;
};
extern PyTypeObject* pvgroup_Type;
inline PvGroupObject* as_pvgroup(PyObject* o) { return reinterpret_cast<PvGroupObject*>(o); }

// A new pvgroup holding the class defaults.
PyRef pvgroup_new();

// ---- channelInfo -------------------------------------------------------------------------

struct ChannelInfoObject {
    PyObject_HEAD
    long long channelID;
    char connectFlag;
    PyObject* hostName;                     // bytes
    uint32_t nelem;
    int32_t dataType;
    PyObject* dataTypeAsString;             // bytes
    uint16_t accessRead;
    uint16_t accessWrite;
    PyObject* className;                    // bytes
    int32_t connectionState;
    int32_t zirvConnectionState;
    PyObject* connectionStateAsString;      // bytes
    PyObject* zirvConnectionStateAsString;  // bytes
};
extern PyTypeObject* channelInfo_Type;

// A new channelInfo from a channel record.
PyRef channelRegaliaToStruct(const ChannelRegalia& cr);

// ---- monitorpolicy -----------------------------------------------------------------------

struct MonitorPolicyObject {
    PyObject_HEAD
    long long dataType;
    long long dbrDataType;
    int32_t zirvDbrType;
    uint32_t nelem;
    uint32_t mask;
    uint32_t userArgs;
    int32_t status;
    uint32_t monid;
    char maskHasDBE_PROPERTY;
    char maskHasDBE_VALUE;
    char maskHasDBE_LOG;
    char maskHasDBE_ALARM;
};
extern PyTypeObject* monitorpolicy_Type;

// A new monitorpolicy: the defaults when mp is null, else mp's id, nelem, data types, DBR
// class, mask (with its four flags) and the low 32 bits of its user argument; status stays 1.
PyRef monitorPolicyToStruct(const MonitorPolicy* mp);

// ---- start-up ----------------------------------------------------------------------------
// Each readies its class and publishes it in the module under its own name ("PyZirv.<name>").
// Returns 0, or -1 with a Python error set. Start-up order: channelInfo, pvctrl,
// monitorpolicy, pvdata, pvgroup.
int register_channelInfo(PyObject* module);
int register_pvctrl(PyObject* module);
int register_monitorpolicy(PyObject* module);
int register_pvdata(PyObject* module);
int register_pvgroup(PyObject* module);

// ---- shared by the value files (value_common.cpp) ----------------------------------------

// __reduce__ and __setstate__ of every value class: TypeError
// "no default __reduce__ due to non-trivial __cinit__".
PyObject* value_refuse_pickle(PyObject* self, PyObject* arg);
#define VALUE_PICKLE_REFUSAL                                                          \
    {"__reduce__", (PyCFunction)value_refuse_pickle, METH_NOARGS, nullptr},           \
    {"__setstate__", (PyCFunction)value_refuse_pickle, METH_O, nullptr}

// Readies a class from its spec, stores it in *type and adds it to the module under the part
// of the spec's name after "PyZirv.". Returns 0, or -1 with a Python error set.
int value_ready_type(PyObject* module, PyType_Spec* spec, PyTypeObject** type);

// "%b %d, %Y %T." of secs taken as Unix time in local time, with year_shift added to the
// year, followed by nsec in decimal. Thread-safe (localtime_r).
std::string value_date_text(uint32_t secs, uint32_t nsec, int year_shift);

// Python-level helpers of the printers; each throws PythonError.
PyRef value_item(PyObject* seq, Py_ssize_t i);                       // seq[i]
PyRef value_format(const char* pattern, std::initializer_list<PyObject*> args);  // pattern.format(*args)
PyRef value_percent(const char* pattern, PyObject* arg);             // pattern % (arg,)
bool value_equals(PyObject* o, long v);                              // o == v
void value_print_indexed(PyObject* element, Py_ssize_t i);           // print(element, "[i]", end=" ")
// The first `count` elements of value (of value[0] when that is a list), each indexed as above.
void value_print_elements(PyObject* value, PyObject* count);

// show() (cap null) and showMax(cap) of a record of `size` elements: print(self, count) with
// count = size, or cap when cap is not greater. Returns None, or null with a Python error set.
PyObject* value_show(PyObject* self, PyObject* cap, uint32_t size, void (*print)(PyObject* self, PyObject* count));

#ifdef ZIRV_TEST_HOOKS
union ZIRV_DATATYPE_UNION;
// Test builds: writes a Python value into a cell of the given data type (str/bytes for
// strings, numbers otherwise; other types leave the cell alone).
void value_test_fill_cell(ZIRV_DATATYPE_UNION& cell, int dataType, PyObject* v);
class PVHolder;
// Test builds: writes the sequence `enums` (None leaves them alone) into the holder's state
// strings, at most MAX_ENUM_STATES of them, each cut to its field.
void value_test_fill_enums(PVHolder& h, PyObject* enums);
#endif
