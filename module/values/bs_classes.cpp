// The classes bschannel (one channel of a BS read) and BSData (one BS read): construction,
// properties, channel selection, compare, copies and printing.
//
// Threads: interpreter lock held; no locks of their own; nothing here touches the network.
#include "values/bs_classes.h"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "frame/module_state.h"
#include "values/value_classes.h"

// Both pointers are null until the register functions below pass them to value_ready_type.
// bschannel_new and bsdata_new allocate through them, so registration has to come first.
PyTypeObject* bschannel_Type = nullptr;
PyTypeObject* BSData_Type = nullptr;

namespace {

// The precision of 200 cuts overlong names, which keeps the message bounded whatever type name a
// caller brings.
const char* const kIncorrectType = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
const char* const kSeparator = "---------------------------------";

// Decodes into a new str on each call; a byte above 127 raises UnicodeDecodeError. The macros read
// the object unchecked, so the argument must be a bytes object.
PyObject* ascii_getter(PyObject* bytes) {
    return PyUnicode_DecodeASCII(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict");
}

// ---- bschannel ----------------------------------------------------------------------------

PyObject* bschannel_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc hands out zeroed memory, so name and type start as null. If one of the two
    // allocations below fails, the half-built object is released and bschannel_dealloc copes with
    // the null field.
    PyRef self(type->tp_alloc(type, 0));
    BSChannelObject* c = as_bschannel(self.get());
    c->modulo = 1;
    c->offset = 0;
    c->nelem = 1;
    c->BSEnabled = 0;
    if (!(c->name = PyBytes_FromString("")) || !(c->type = PyBytes_FromString(""))) return nullptr;
    return self.release();
}

// The object holds nothing but two bytes objects, which cannot refer back to it, so it needs no
// collector support and no untracking.
void bschannel_dealloc(PyObject* self) {
    // Saved before tp_free, after which self must not be read. Each instance of a heap type owns a
    // reference to its type, dropped last.
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(as_bschannel(self)->name);
    Py_CLEAR(as_bschannel(self)->type);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* bschannel_get_name(PyObject* self, void*) { return ascii_getter(as_bschannel(self)->name); }
PyObject* bschannel_get_type(PyObject* self, void*) { return ascii_getter(as_bschannel(self)->type); }

// Each type code decides how many bytes are read at the offset, so it must change together with
// the C type of the struct field. T_BOOL reads a single char.
PyMemberDef bschannel_members[] = {
    {"modulo", T_INT, offsetof(BSChannelObject, modulo), READONLY, nullptr},
    {"offset", T_INT, offsetof(BSChannelObject, offset), READONLY, nullptr},
    {"nelem", T_UINT, offsetof(BSChannelObject, nelem), READONLY, nullptr},
    {"BSEnabled", T_BOOL, offsetof(BSChannelObject, BSEnabled), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// With null setters, assigning to name or type raises AttributeError. They are getters, not
// members, because the struct keeps bytes while Python sees str.
PyGetSetDef bschannel_getset[] = {{"name", bschannel_get_name, nullptr, nullptr, nullptr},
                                  {"type", bschannel_get_type, nullptr, nullptr, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef bschannel_methods[] = {VALUE_PICKLE_REFUSAL, {nullptr, nullptr, 0, nullptr}};

// ---- BSData: life ---------------------------------------------------------------------------

// The object fields, visited and cleared by the collector.
PyObject* BSDataObject::* const kObjectFields[] = {
    &BSDataObject::htype,   &BSDataObject::BSChannel,      &BSDataObject::pv,         &BSDataObject::pvIdx,
    &BSDataObject::handle,  &BSDataObject::global_timestamp, &BSDataObject::gtsDate,  &BSDataObject::statusAsString,
    &BSDataObject::hasNewData, &BSDataObject::pvdata};

// Gives a new object the values of an empty, successful read: no channels, status 1 with its
// matching text, a timeout of 2000 and None for pvIdx and pvdata. Constructor arguments are not
// looked at.
PyObject* bsdata_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyRef self(type->tp_alloc(type, 0));
    BSDataObject* b = as_bsdata(self.get());
    // The None fields and numbers come first because setting them cannot fail, unlike the
    // allocations below.
    b->pvIdx = Py_NewRef(Py_None);
    b->pvdata = Py_NewRef(Py_None);
    b->nhwm = 1;
    b->timeoutMS = 2000;
    b->status = 1;
    // The chain stops at the first allocation that fails and leaves the remaining fields null. The
    // traverse, clear and dealloc functions accept such a partly filled object.
    if (!(b->htype = PyBytes_FromString("")) || !(b->BSChannel = PyList_New(0)) || !(b->pv = PyList_New(0)) ||
        !(b->handle = PyList_New(0)) || !(b->global_timestamp = PyList_New(0)) || !(b->gtsDate = PyList_New(0)) ||
        !(b->statusAsString = PyUnicode_FromString("IZIRV_NORMAL")) || !(b->hasNewData = PyList_New(0)))
        return nullptr;
    return self.release();
}

// Instances of a heap type hold their type, so it is visited too. The fields come from the same
// table that bsdata_clear uses: a new object field must be added there, or it is neither seen by
// the collector nor released.
int bsdata_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (auto f : kObjectFields) Py_VISIT(as_bsdata(self)->*f);
    return 0;
}

// Py_CLEAR sets the field to null before it drops the reference, so code run by that drop cannot
// reach the dying value through this object. bsdata_dealloc uses this function to release the
// fields.
int bsdata_clear(PyObject* self) {
    for (auto f : kObjectFields) Py_CLEAR(as_bsdata(self)->*f);
    return 0;
}

void bsdata_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Must come before the fields are cleared, so that the collector cannot traverse an object
    // under destruction.
    PyObject_GC_UnTrack(self);
    bsdata_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- BSData: properties ------------------------------------------------------------------------

PyObject* bsdata_get_htype(PyObject* self, void*) { return ascii_getter(as_bsdata(self)->htype); }

PyObject* bsdata_get_daqStop(PyObject* self, void*) { return PyBool_FromLong(as_bsdata(self)->daqStop); }

int bsdata_set_daqStop(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for a del statement; the flag cannot be deleted.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    // Any object is accepted by its truth value: an empty list stores 0, a nonempty str stores 1.
    // If the truth test itself raises, the old flag stays.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    as_bsdata(self)->daqStop = static_cast<char>(truth);
    return 0;
}

// Object fields may have been cleared by the collector: None stands in.
#define OBJ_GETTER(field)                                                                 \
    PyObject* bsdata_get_##field(PyObject* self, void*) {                                \
        PyObject* o = as_bsdata(self)->field;                                            \
        return Py_NewRef(o ? o : Py_None);                                               \
    }
OBJ_GETTER(BSChannel)
OBJ_GETTER(pv)
OBJ_GETTER(pvIdx)
OBJ_GETTER(handle)
OBJ_GETTER(global_timestamp)
OBJ_GETTER(gtsDate)
OBJ_GETTER(statusAsString)
OBJ_GETTER(hasNewData)
OBJ_GETTER(pvdata)
#undef OBJ_GETTER

PyGetSetDef bsdata_getset[] = {
    {"htype", bsdata_get_htype, nullptr, nullptr, nullptr},
    {"BSChannel", bsdata_get_BSChannel, nullptr, nullptr, nullptr},
    {"pv", bsdata_get_pv, nullptr, nullptr, nullptr},
    {"pvIdx", bsdata_get_pvIdx, nullptr, nullptr, nullptr},
    {"handle", bsdata_get_handle, nullptr, nullptr, nullptr},
    {"global_timestamp", bsdata_get_global_timestamp, nullptr, nullptr, nullptr},
    {"gtsDate", bsdata_get_gtsDate, nullptr, nullptr, nullptr},
    {"statusAsString", bsdata_get_statusAsString, nullptr, nullptr, nullptr},
    {"daqStop", bsdata_get_daqStop, bsdata_set_daqStop, nullptr, nullptr},
    {"hasNewData", bsdata_get_hasNewData, nullptr, nullptr, nullptr},
    {"pvdata", bsdata_get_pvdata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// READONLY members are plain reads of the struct with no conversion, so a new value stored by C++
// code is visible at once.
PyMemberDef bsdata_members[] = {
    {"pulse_id", T_ULONGLONG, offsetof(BSDataObject, pulse_id), READONLY, nullptr},
    {"isBS", T_BOOL, offsetof(BSDataObject, isBS), READONLY, nullptr},
    {"nPV", T_UINT, offsetof(BSDataObject, nPV), READONLY, nullptr},
    {"nBSEnabled", T_UINT, offsetof(BSDataObject, nBSEnabled), READONLY, nullptr},
    {"nhwm", T_USHORT, offsetof(BSDataObject, nhwm), READONLY, nullptr},
    {"timeoutMS", T_INT, offsetof(BSDataObject, timeoutMS), READONLY, nullptr},
    {"nChannels", T_UINT, offsetof(BSDataObject, nChannels), READONLY, nullptr},
    {"nNullData", T_UINT, offsetof(BSDataObject, nNullData), READONLY, nullptr},
    {"pGoodData", T_FLOAT, offsetof(BSDataObject, pGoodData), READONLY, nullptr},
    {"status", T_INT, offsetof(BSDataObject, status), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---- BSData: helpers ----------------------------------------------------------------------------

PyObject* field(PyObject* o) { return o ? o : Py_None; }

// Gives a new reference, so an attribute that is computed on access lives as long as the returned
// holder.
PyRef attr(PyObject* o, const char* name) { return PyRef(PyObject_GetAttrString(o, name)); }

// PyObject_RichCompareBool treats an object as equal to itself without calling its comparison, so
// one shared NaN object does not count as different.
bool differs(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_NE);
    if (r < 0) throw PythonError();
    return r == 1;
}

// Does not return: it sets the TypeError and throws. The callers rely on this and go on to use the
// argument as the checked type.
void type_error(const char* arg, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, kIncorrectType, arg, expected, Py_TYPE(got)->tp_name);
    throw PythonError();
}

// Passes the object alone, without a memo, so an object reachable from two separately copied
// fields ends up as two copies.
PyRef deepcopy(PyObject* o) {
    PyRef fn(module_attr("deepcopy"));
    return PyRef(PyObject_CallOneArg(fn.get(), o));
}

// The selection index of getPV/getVal: -1 and *none when iElem selects nothing (the method
// then returns None), after the printed rejection of a negative int.
long select_index(BSDataObject* b, PyObject* iElem, const char* rejection, bool& none) {
    none = false;
    if (PyUnicode_Check(iElem)) {
        // Going through the get method turns an unknown name into None instead of a KeyError.
        PyRef get = attr(field(b->pvIdx), "get");
        PyRef pos(PyObject_CallOneArg(get.get(), iElem));
        if (pos.get() == Py_None) {
            none = true;
            return -1;
        }
        return to_int32(pos.get());
    }
    // bool is a subclass of int, so True selects index 1 and False index 0.
    if (PyLong_Check(iElem)) {
        PyRef zero(PyLong_FromLong(0));
        // The sign is tested on the Python int, before the value is narrowed to 32 bits, so a huge
        // negative such as -2**70 gets the same printed rejection as -1.
        int negative = PyObject_RichCompareBool(iElem, zero.get(), Py_LT);
        if (negative < 0) throw PythonError();
        if (negative) {
            py_print({"Invalid input:", iElem, rejection});
            none = true;
            return -1;
        }
        return to_int32(iElem);
    }
    // Any other kind selects nothing.
    none = true;
    // A float such as 1.0 ends here too: there is no conversion and no message.
    return -1;
}

// Unwraps a value of length one: a stored (3.5,) comes back as 3.5, while (1, 2, 3) and an empty
// sequence come back whole. The stored value must therefore support len().
PyRef value_of(BSDataObject* b, long i) {
    PyRef rec = value_item(field(b->pvdata), i);
    PyRef v = attr(rec.get(), "value");
    Py_ssize_t n = PyObject_Length(v.get());
    if (n < 0) throw PythonError();
    return n == 1 ? value_item(v.get(), 0) : v;
}

PyObject* select(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, bool values) {
    static const char* kwlist[] = {"iElem", nullptr};
    PyObject* iElem = Py_None;
    const std::string format = std::string("|O:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &iElem))
        return nullptr;
    BSDataObject* b = as_bsdata(self);
    try {
        if (iElem != Py_None) {
            bool none;
            long i = select_index(b, iElem, values ? "Idx must be non-negative!" : " Idx must be non-negative!", none);
            if (none) Py_RETURN_NONE;
            return (values ? value_of(b, i) : value_item(field(b->pvdata), i)).release();
        }
        PyRef out(PyList_New(0));
        for (uint32_t i = 0; i < b->nPV; ++i)
            check(PyList_Append(out.get(), (values ? value_of(b, i) : value_item(field(b->pvdata), i)).get()));
        return out.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// ---- BSData: methods -----------------------------------------------------------------------------

PyObject* bsdata_getPV(PyObject* self, PyObject* args, PyObject* kw) { return select(self, args, kw, "getPV", false); }
PyObject* bsdata_getVal(PyObject* self, PyObject* args, PyObject* kw) { return select(self, args, kw, "getVal", true); }

// A shallow copy is the object itself, so setting daqStop through the copy also changes the
// original. Independent data needs __deepcopy__.
PyObject* bsdata_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* bsdata_getDaqStop(PyObject* self, PyObject*) { return PyBool_FromLong(as_bsdata(self)->daqStop); }

PyObject* bsdata_setDaqStop(PyObject* self, PyObject* ds) {
    // Reuses the property setter, so both ways of setting the flag follow the same truth rule.
    if (bsdata_set_daqStop(self, ds, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* bsdata_getIdxFromPVName(PyObject* self, PyObject* name) {
    try {
        if (name != Py_None && !PyUnicode_Check(name)) type_error("_name", "str", name);
        PyObject* pv = field(as_bsdata(self)->pv);
        Py_ssize_t n = PyObject_Length(pv);
        if (n < 0) throw PythonError();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef e = value_item(pv, i);
            int eq = PyObject_RichCompareBool(e.get(), name, Py_EQ);
            if (eq < 0) throw PythonError();
            if (eq) return PyLong_FromSsize_t(i);
        }
        return PyLong_FromLong(-1);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* bsdata_compare(PyObject* self, PyObject* other) {
    try {
        if (other != Py_None && !PyList_Check(other)) type_error("_pvdata", "list", other);
        BSDataObject* b = as_bsdata(self);
        Py_ssize_t n = PyObject_Length(field(b->pv));
        if (n < 0) throw PythonError();
        PyRef zeros(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(zeros.get(), i, PyLong_FromLong(0));
        value_set(b->hasNewData, Py_NewRef(zeros.get()));
        long result = 0;
        PyRef one(PyLong_FromLong(1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef a = value_item(field(b->pvdata), i);
            PyRef o = value_item(other, i);
            PyRef ats = attr(a.get(), "ts"), ots = attr(o.get(), "ts");
            if (differs(value_item(ats.get(), 1).get(), value_item(ots.get(), 1).get()) ||
                differs(value_item(ats.get(), 0).get(), value_item(ots.get(), 0).get())) {
                check(PyList_SetItem(zeros.get(), i, Py_NewRef(one.get())));
                result = 1;
            } else if (differs(attr(a.get(), "status").get(), attr(o.get(), "status").get())) {
                result = 1;
            }
        }
        return PyLong_FromLong(result);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* bsdata_deepcopy(PyObject* self, PyObject*) {
    try {
        BSDataObject* s = as_bsdata(self);
        PyRef copy = bsdata_new();
        BSDataObject* c = as_bsdata(copy.get());
        value_set(c->htype, Py_NewRef(field(s->htype)));
        c->pulse_id = s->pulse_id;
        value_set(c->pv, deepcopy(field(s->pv)).release());
        value_set(c->handle, deepcopy(field(s->handle)).release());
        value_set(c->pvIdx, deepcopy(field(s->pvIdx)).release());
        value_set(c->global_timestamp, deepcopy(field(s->global_timestamp)).release());
        value_set(c->gtsDate, deepcopy(field(s->gtsDate)).release());
        value_set(c->hasNewData, deepcopy(field(s->hasNewData)).release());
        c->isBS = s->isBS, c->nPV = s->nPV, c->nBSEnabled = s->nBSEnabled, c->timeoutMS = s->timeoutMS;
        c->nhwm = s->nhwm, c->status = s->status, c->nChannels = s->nChannels, c->pGoodData = s->pGoodData;
        c->nNullData = s->nNullData, c->daqStop = s->daqStop;
        value_set(c->statusAsString, Py_NewRef(field(s->statusAsString)));
        Py_ssize_t n = PyObject_Length(field(s->pvdata));
        if (n < 0) throw PythonError();
        Py_ssize_t nc = PyObject_Length(field(s->BSChannel));
        if (nc < 0) throw PythonError();
        if (nc != n) {
            py_print({"Anomoly in BSData deepcopy. Unequal lengths. Take minimum value"});
            n = std::min(n, nc);
        }
        PyRef values(PyList_New(0)), channels(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef from = value_item(field(s->BSChannel), i);
            PyRef ch = bschannel_new();
            BSChannelObject* d = as_bschannel(ch.get());
            for (const char* name : {"name", "type"}) {
                PyRef text = attr(from.get(), name);
                PyRef bytes(PyUnicode_AsASCIIString(text.get()));
                value_set(std::string(name) == "name" ? d->name : d->type, bytes.release());
            }
            d->modulo = to_int32(attr(from.get(), "modulo").get());
            d->offset = to_int32(attr(from.get(), "offset").get());
            d->nelem = to_uint32(attr(from.get(), "nelem").get());
            int on = PyObject_IsTrue(attr(from.get(), "BSEnabled").get());
            if (on < 0) throw PythonError();
            d->BSEnabled = static_cast<char>(on);
            check(PyList_Append(channels.get(), ch.get()));

            PyRef rec = value_item(field(s->pvdata), i);
            if (!PyObject_TypeCheck(rec.get(), pvdata_Type)) {  // its fields are read from the record's layout
                PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "pvdata", Py_TYPE(rec.get())->tp_name);
                throw PythonError();
            }
            PyRef nrec = pvdata_new();
            PvDataObject* p = as_pvdata(nrec.get());
            PvDataObject* r = as_pvdata(rec.get());
            pvdata_set_field(nrec.get(), PvDataField::value,
                            deepcopy(pvdata_field(rec.get(), PvDataField::value)).release());
            p->status = r->status, p->nelem = r->nelem, p->alarmStatus = r->alarmStatus;
            p->alarmSeverity = r->alarmSeverity, p->pulseID = r->pulseID, p->dataType = r->dataType;
            for (auto f : {&PvDataObject::statusAsString, &PvDataObject::alarmStatusAsString,
                           &PvDataObject::alarmSeverityAsString, &PvDataObject::dataTypeAsString})
                value_set(p->*f, Py_NewRef(field(r->*f)));
            for (auto f : {PvDataField::tsDateAsString, PvDataField::bsDateAsString})
                pvdata_set_field(nrec.get(), f, Py_NewRef(pvdata_field(rec.get(), f)));
            pvdata_set_field(nrec.get(), PvDataField::ts, deepcopy(pvdata_field(rec.get(), PvDataField::ts)).release());
            pvdata_set_field(nrec.get(), PvDataField::tsDate,
                            deepcopy(pvdata_field(rec.get(), PvDataField::tsDate)).release());
            check(PyList_Append(values.get(), nrec.get()));
        }
        value_set(c->pvdata, values.release());
        value_set(c->BSChannel, channels.release());
        return copy.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// ---- BSData: printing ------------------------------------------------------------------------

PyRef str_of(PyObject* o) { return PyRef(PyObject_Str(o)); }

// Joins the str() of each part, so numbers and texts can be mixed. The parts are borrowed: the
// temporaries that callers pass live until the end of the full expression, so the pointers must
// not be kept beyond the call.
PyRef concat(std::initializer_list<PyObject*> parts) {
    PyRef out(PyUnicode_FromString(""));
    for (PyObject* p : parts) {
        PyRef s = str_of(p);
        // Each step builds a new string, and the assignment lets go of the previous one.
        out = PyRef(PyUnicode_Concat(out.get(), s.get()));
    }
    return out;
}

PyRef text(const std::string& s) { return from_ascii(s); }

// Whether channel i prints as a stream channel ("BS") or a Channel Access one ("CA").
bool is_bs_channel(BSDataObject* b, uint32_t i) {
    PyRef ch = value_item(field(b->BSChannel), i);
    int on = PyObject_IsTrue(attr(ch.get(), "BSEnabled").get());
    if (on < 0) throw PythonError();
    // Both flags are needed: in a read with isBS off, even a channel with BSEnabled set counts as
    // "CA".
    return on && b->isBS;
}

// Prints a separator, a title such as "pv= NAME [0] BS", and then lets the record print itself.
void print_block(BSDataObject* b, uint32_t i, bool bs, int wf) {
    py_print({kSeparator});
    PyRef pv = value_item(field(b->pv), i);
    PyRef idx(PyLong_FromUnsignedLong(i));
    py_print({concat({text("pv= ").get(), pv.get(), text(" [").get(), idx.get(), text(bs ? "] BS" : "] CA").get()})});
    PyRef rec = value_item(field(b->pvdata), i);
    // Only a wf above 1 goes to showMax, with wf as its argument; 1, 0 and negative values use the
    // plain show. Both are looked up by name on the record, so an override in a subclass is
    // reached.
    if (wf > 1)
        PyRef(PyObject_CallMethod(rec.get(), "showMax", "i", wf));
    else
        PyRef(PyObject_CallMethod(rec.get(), "show", nullptr));
}

// Formats with six decimals: 97.5 becomes "97.500000". snprintf never writes past the buffer, so a
// number too long for it is cut.
std::string fixed6(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// The closing part shared by show and showAll. It reads two items of global_timestamp and seven of
// gtsDate, so those lists must be filled that far.
void print_summary(BSDataObject* b) {
    py_print({kSeparator});
    PyRef status(PyLong_FromLong(b->status));
    py_print({concat({text("overallStatus    = ").get(), status.get(), text(" (").get(), field(b->statusAsString),
                      text(")").get()})});
    py_print({"pulse_id         = " + std::to_string(b->pulse_id)});
    PyObject* gts = field(b->global_timestamp);
    py_print({concat({text("global_timestamp = ").get(), value_item(gts, 0).get(), text(" sec. ").get(),
                      value_item(gts, 1).get(), text(" nsec").get()})});
    PyRef line = text("gtsDate          =");
    // Each step rebuilds the line with a space and the next item added.
    for (int k = 0; k < 7; ++k) line = concat({line.get(), text(" ").get(), value_item(field(b->gtsDate), k).get()});
    py_print({line});
    py_print({"nPV              = " + std::to_string(b->nPV)});
    if (b->isBS) {
        py_print({"of which BS      = " + std::to_string(b->nChannels) + "  (Percentage with data = " +
                  fixed6(b->pGoodData) + ")"});
        // nPV is widened to a signed 64-bit type before the subtraction, so the difference cannot
        // wrap around as an unsigned one would: 10 and 7 give 3, 3 and 5 give -2.
        py_print({"of which CA      = " + std::to_string(static_cast<long long>(b->nPV) - b->nChannels)});
    } else {
        py_print({"of which CA      = " + std::to_string(b->nPV) + " (i.e., all)"});
    }
}

PyObject* bsdata_show(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"BSCA", "wf", nullptr};
    PyObject *bsca = Py_None, *wfo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:show", const_cast<char**>(kwlist), &bsca, &wfo))
        return nullptr;
    try {
        if (bsca != Py_None && !PyUnicode_Check(bsca)) type_error("BSCA", "str", bsca);
        const int wf = wfo ? to_int32(wfo) : 1;
        BSDataObject* b = as_bsdata(self);
        for (uint32_t i = 0; i < b->nPV; ++i) {
            const bool bs = is_bs_channel(b, i);
            if (bsca == Py_None || PyUnicode_CompareWithASCIIString(bsca, bs ? "BS" : "CA") == 0)
                print_block(b, i, bs, wf);
        }
        print_summary(b);
        py_print({kSeparator});
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* bsdata_showAll(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"wf", nullptr};
    PyObject* wfo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:showAll", const_cast<char**>(kwlist), &wfo)) return nullptr;
    try {
        const int wf = wfo ? to_int32(wfo) : 1;
        BSDataObject* b = as_bsdata(self);
        for (uint32_t i = 0; i < b->nPV; ++i) print_block(b, i, is_bs_channel(b, i), wf);
        print_summary(b);
        py_print({"pvIdx            = ", field(b->pvIdx)});
        py_print({"pv               = ", field(b->pv)});
        py_print({"handle           = ", field(b->handle)});
        py_print({"isBS             = " + std::to_string(b->isBS ? 1 : 0)});
        py_print({"nhwm             = " + std::to_string(b->nhwm)});
        py_print({"timeoutMS        = " + std::to_string(b->timeoutMS)});
        py_print({"nChannels        = " + std::to_string(b->nChannels)});
        py_print({"nNullData        = " + std::to_string(b->nNullData)});
        py_print({"pGoodData        = " + fixed6(b->pGoodData)});
        py_print({kSeparator});
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef bsdata_methods[] = {
    {"__copy__", bsdata_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", bsdata_deepcopy, METH_O, nullptr},
    {"compare", bsdata_compare, METH_O, nullptr},
    {"getIdxFromPVName", bsdata_getIdxFromPVName, METH_O, nullptr},
    {"getDaqStop", bsdata_getDaqStop, METH_NOARGS, nullptr},
    {"setDaqStop", bsdata_setDaqStop, METH_O, nullptr},
    {"getPV", KW(bsdata_getPV), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getVal", KW(bsdata_getVal), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"show", KW(bsdata_show), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"showAll", KW(bsdata_showAll), METH_VARARGS | METH_KEYWORDS, nullptr},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr}};
#undef KW

}  // namespace

// Calls the new function directly, without __init__. The null arguments are fine because both new
// functions ignore them.
PyRef bschannel_new() { return PyRef(bschannel_tp_new(bschannel_Type, nullptr, nullptr)); }
PyRef bsdata_new() { return PyRef(bsdata_tp_new(BSData_Type, nullptr, nullptr)); }

int register_bschannel(PyObject* module) {
    // The descriptors Python creates keep pointing into the method and getset tables, so those
    // tables must live as long as the type.
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(bschannel_tp_new)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(bschannel_dealloc)},
                                  {Py_tp_members, bschannel_members},
                                  {Py_tp_getset, bschannel_getset},
                                  {Py_tp_methods, bschannel_methods},
                                  {Py_tp_doc, const_cast<char*>("One channel of a BS read (read-only).")},
                                  {0, nullptr}};
    static PyType_Spec spec = {"PyZirv.bschannel", sizeof(BSChannelObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    return value_ready_type(module, &spec, &bschannel_Type);
}

// The collector slots and the GC flag go together. They are needed because the getters hand out
// the real lists: appending a BSData to its own pv makes a cycle that reference counting alone
// cannot free.
int register_BSData(PyObject* module) {
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(bsdata_tp_new)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(bsdata_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(bsdata_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(bsdata_clear)},
                                  {Py_tp_members, bsdata_members},
                                  {Py_tp_getset, bsdata_getset},
                                  {Py_tp_methods, bsdata_methods},
                                  {Py_tp_doc, const_cast<char*>("One beam-synchronous read of many channels.")},
                                  {0, nullptr}};
    static PyType_Spec spec = {"PyZirv.BSData", sizeof(BSDataObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return value_ready_type(module, &spec, &BSData_Type);
}
