// CyZirv BS methods: the stream control (set-up, Channel Access switch, close, reconnect,
// time-out, pulse-id monitor and buffers) and the reads of the object's BS holder, converted
// into BSData or a dict of pvdata.
//
// Threads: Python threads with the interpreter lock held; the library's BS operations
// (initBSwithCA, getBS, setBS, setBS2CAGroup, closeBS, the pulse-id monitor) run with it
// released, each bounded by the holder's time-outs. Holder init, channel records, reconnect and
// the buffer-size setters run with it held. Every use of the holder, from a read's fill to the
// end of its conversion, runs under the object's bs_mutex (HolderUse), so threads sharing one
// object never see each other's fills; arguments are converted before it is taken.
#include <ctime>

#include "bs/bs_reception.h"
#include "values/bs_classes.h"
#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"

namespace {

// Connects Python calls to the object's one BS holder, self->bsd: set-up calls give it channel
// names or start its stream, and getBS and getBSSlim refresh it and turn its contents into Python
// objects. Library operations go through release_call, which gives up the interpreter lock, so
// arguments are converted before it and results after it. The flags BSInitialized and isBSinCAOnly
// fix the order of calls: setBS or setBS2CA must set one before a read returns data, and closeBS
// clears both. Conversion failures travel as C++ exceptions to the entry points, which turn them
// into Python errors.
const char* const kIncorrectType = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";

// A list argument: exactly a list or None, else TypeError.
void check_list(PyObject* o, const char* name) {
    // List subclasses are refused as well as tuples. A tuple for pv gives "Argument 'pv' has
    // incorrect type (expected list, got tuple)".
    if (o == Py_None || PyList_CheckExact(o)) return;
    PyErr_Format(PyExc_TypeError, kIncorrectType, name, "list", Py_TYPE(o)->tp_name);
    throw PythonError();
}

// The names of a list (None cannot be iterated: TypeError).
std::vector<std::string> names_of(PyObject* pv) {
    PyRef it(PyObject_GetIter(pv));
    std::vector<std::string> out;
    while (PyRef e = PyRef::steal_or_null(PyIter_Next(it.get()))) out.push_back(library_name(e.get()));
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells
    // them apart. Without this test a failing iterator would pass for a shorter list.
    if (PyErr_Occurred()) throw PythonError();
    return out;
}

// Gives the holder the channels of the list pv (their names are taken before the holder is held).
void init_holder(CyZirvObject* self, PyObject* pv) {
    const std::vector<std::string> names = names_of(pv);
    HolderUse held(self->bs_mutex);
    self->bsd.init(names);
}

// Follows Python's numbers.Number, so int, float and bool count as numbers, while None, str and
// dict do not. setBS uses the answer to choose between one value for all names and a dict per
// name.
bool is_number(PyObject* o) {
    PyRef numbers(module_attr("numbers"));
    PyRef number(PyObject_GetAttrString(numbers.get(), "Number"));
    return check(PyObject_IsInstance(o, number.get())) == 1;
}

// Conversion cuts towards zero before the range tests in setBS: a modulo of 0.5 becomes 0 and is
// refused, while an offset of -0.5 becomes 0 and is accepted.
long int_of(PyObject* o) {
    PyRef i(PyNumber_Long(o));
    return to_int32(i.get());
}

// One library BS operation with the interpreter lock released.
template <class Op>
int release_call(CyZirvObject* self, Op op) {
    // The order of these two objects matters. They are destroyed in reverse, so the facade mutex
    // is dropped before the interpreter lock is taken back; swapped, this thread could wait for
    // the interpreter lock while its holder waits for the mutex. The op runs without the
    // interpreter lock and must not touch Python objects.
    ReleaseGil unlocked;
    FacadeUse use(self);
    return op(self->z());
}

// A channel's modulo or offset, by name.
using PerChannel = std::vector<std::pair<std::string, int32_t>>;

// Number given for modulo/offset over a list of names: int(number) for every name.
PerChannel expand(const std::vector<std::string>& names, PyObject* number) {
    PyRef value(PyNumber_Long(number));
    const int32_t n = to_int32(value.get());
    PerChannel out;
    for (const std::string& name : names) out.emplace_back(name, n);
    return out;
}

// A dict {name: value} (TypeError for a non-iterable), converted before the holder is touched:
// its keys and values may run Python code, which must not run while the holder is held.
PerChannel per_channel(PyObject* map) {
    PerChannel out;
    PyRef it(PyObject_GetIter(map));
    while (PyRef key = PyRef::steal_or_null(PyIter_Next(it.get()))) {
        std::string name = library_name(key.get());
        PyRef v(PyObject_GetItem(map, key.get()));
        out.emplace_back(std::move(name), to_int32(v.get()));
    }
    if (PyErr_Occurred()) throw PythonError();
    return out;
}

// A modulo or offset argument: None (nothing), a number (every name of the list) or a dict.
PerChannel settings_of(PyObject* arg, bool number, PyObject* pv, const std::vector<std::string>& names) {
    if (arg == Py_None) return {};
    if (number && pv != Py_None) return expand(names, arg);
    return per_channel(arg);
}

// One stream per object: true, and said, when the object's stream is set up already.
bool stream_taken(CyZirvObject* self) {
    if (self->BSInitialized != 1) return false;
    py_print({"Message from setBS: ONLY A SINGLE STREAM IS ALLOWED"});
    return true;
}

PyObject* setBS(PyObject* o, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"pv", "modulo", "offset", "timeoutMS", nullptr};
    PyObject *pv = Py_None, *modulo = Py_None, *offset = Py_None, *tmo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:setBS", const_cast<char**>(kwlist), &pv, &modulo, &offset,
                                     &tmo))
        return nullptr;
    CyZirvObject* self = cyzirv(o);
    try {
        check_list(pv, "pv");
        const int32_t timeoutMS = tmo ? to_int32(tmo) : 0;
        const bool moduloNumber = is_number(modulo), offsetNumber = is_number(offset);
        if (moduloNumber) {
            if (int_of(modulo) <= 0)
                return cyzirv_arg_error(self, PyExc_ValueError, "setBS", "modulo input argument must be positive!");
        } else if (modulo != Py_None && !PyDict_Check(modulo)) {
            return cyzirv_arg_error(self, PyExc_Exception, "setBS",
                                    "modulo input arg, should be of type <class 'numbers.Number'>, else <class 'dict'> "
                                    "{pv_name : modulo}");
        }
        if (offsetNumber) {
            if (int_of(offset) < 0)
                return cyzirv_arg_error(self, PyExc_ValueError, "setBS", "offset input argument cannot be negative!");
        } else if (offset != Py_None && !PyDict_Check(offset)) {
            return cyzirv_arg_error(self, PyExc_TypeError, "setBS",
                                    "offset input arg, should be of type <class 'numbers.Number'>, else <class 'dict'> "
                                    "{pv_name : offset} ");
        }
        // Checked again once the holder is held: another thread may have set a stream up meanwhile.
        if (stream_taken(self)) return PyLong_FromLong(1);
        std::vector<std::string> names;
        if (pv != Py_None) names = names_of(pv);
        const PerChannel mods = settings_of(modulo, moduloNumber, pv, names);
        const PerChannel offs = settings_of(offset, offsetNumber, pv, names);
        HolderUse held(self->bs_mutex);
        if (stream_taken(self)) return PyLong_FromLong(1);
        if (timeoutMS > 0) self->bsd.setTimeout(timeoutMS);
        if (pv != Py_None) self->bsd.init(names);
        for (const auto& m : mods) self->bsd.setBSModulo(m.first, m.second);
        for (const auto& m : offs) self->bsd.setBSOffset(m.first, m.second);
        release_call(self, [self](ZIRV& z) { return ZIRVBS::initBSwithCA(z, self->bsd); });
        release_call(self, [self](ZIRV& z) { return ZIRVBS::getBS(z, self->bsd); });
        const int status = release_call(self, [self](ZIRV& z) { return ZIRVBS::setBS(z, self->bsd); });
        if (status == IZIRV_NORMAL) {
            self->BSInitialized = 1;
            self->isBSinCAOnly = 0;
        }
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setBSInit(PyObject* o, PyObject* pv) {
    try {
        check_list(pv, "pv");
        init_holder(cyzirv(o), pv);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setBS2CA(PyObject* o, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"pv", nullptr};
    PyObject* pv = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:setBS2CA", const_cast<char**>(kwlist), &pv)) return nullptr;
    CyZirvObject* self = cyzirv(o);
    try {
        check_list(pv, "pv");
        std::vector<std::string> names;
        if (pv != Py_None) names = names_of(pv);
        HolderUse held(self->bs_mutex);
        if (pv != Py_None) self->bsd.init(names);
        release_call(self, [self](ZIRV& z) { return ZIRVBS::setBS2CAGroup(z, self->bsd); });
        self->isBSinCAOnly = 1;
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* initBSwithCA(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->bs_mutex);
    release_call(self, [self](ZIRV& z) { return ZIRVBS::initBSwithCA(z, self->bsd); });
    Py_RETURN_NONE;
}

PyObject* closeBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->bs_mutex);
    release_call(self, [self](ZIRV& z) { return ZIRVBS::closeBS(z, self->bsd); });
    self->BSInitialized = self->isBSinCAOnly = 0;
    Py_RETURN_NONE;
}

PyObject* reconnectBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->bs_mutex);
    self->bsd.reconnect();
    Py_RETURN_NONE;
}

PyObject* getTimeoutMSBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->bs_mutex);
    return PyLong_FromLong(self->bsd.timeoutMS);
}

PyObject* setTimeoutMSBS(PyObject* o, PyObject* v) {
    try {
        CyZirvObject* self = cyzirv(o);
        const int32_t ms = to_int32(v);
        HolderUse held(self->bs_mutex);
        self->bsd.setTimeout(ms);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* monitorPulseID(PyObject* o, PyObject*) {
    // The lambda returns 1 only because release_call must return an int; the value is not used.
    release_call(cyzirv(o), [](ZIRV& z) { ZIRVBS::monitorPulseID(z); return 1; });
    Py_RETURN_NONE;
}

PyObject* monitorStopPulseID(PyObject* o, PyObject*) {
    release_call(cyzirv(o), [](ZIRV& z) { ZIRVBS::monitorStopPulseID(z); return 1; });
    Py_RETURN_NONE;
}

// bufferSize as a signed 32-bit integer, handed over modulo 65536.
unsigned short buffer_size(PyObject* v) { return static_cast<unsigned short>(v ? to_int32(v) : 10); }

PyObject* setPulseIDBufferSize(PyObject* o, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"handlePV", "bufferSize", nullptr};
    PyObject *handlePV, *size = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:setPulseIDBufferSize", const_cast<char**>(kwlist), &handlePV,
                                     &size))
        return nullptr;
    CyZirvObject* self = cyzirv(o);
    try {
        const unsigned short n = buffer_size(size);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h)) {
        case Resolved::Error: return nullptr;
        case Resolved::WrongType:
            return cyzirv_arg_error(self, PyExc_Exception, "setPulseIDBufferSize",
                                    "First Input argument should be of type <class 'int'> if handle else <class "
                                    "'str'> if PV.");
        case Resolved::Ok: break;
        }
        ZIRVBS::setMapPulseIDBufferSize(h, n);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setPulseIDBufferSizeAll(PyObject* o, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"bufferSize", nullptr};
    PyObject* size = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:setPulseIDBufferSizeAll", const_cast<char**>(kwlist), &size))
        return nullptr;
    try {
        ZIRVBS::setMapPulseIDBufferSizeAll(buffer_size(size));
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// ---- reads ---------------------------------------------------------------------------------

PyRef date_list(const etsDate& d) {
    return PyRef(Py_BuildValue("[iiiiiik]", d.year, d.mon, d.day, d.hour, d.min, d.sec, d.nsec));
}

// Seconds since 1970 broken down in local time, with the given nanoseconds.
etsDate unix_date(uint32_t secs, uint32_t nsec) {
    time_t t = static_cast<time_t>(secs);
    struct tm p = {};
    localtime_r(&t, &p);
    etsDate d;
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year
    // 2024, month 1.
    d.year = p.tm_year + 1900, d.mon = p.tm_mon + 1, d.day = p.tm_mday;
    d.hour = p.tm_hour, d.min = p.tm_min, d.sec = p.tm_sec, d.nsec = nsec;
    return d;
}

PyRef str_list(const std::vector<std::string>& v) {
    PyRef out(PyList_New(0));
    // PyList_Append takes a reference of its own, so the temporary string can be dropped at the
    // end of the statement.
    for (const std::string& s : v) check(PyList_Append(out.get(), from_ascii(s).get()));
    return out;
}

// ---- values held in their own type ----

// The ints -128 to 255, made once (interpreter lock held) and kept: a list of a one-byte type's
// elements (a camera image) then takes one reference per element. Indexed by the value.
PyObject* const* byte_ints() {
    static PyObject* ints[384];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 384; ++i)
            if (!ints[i]) ints[i] = check(PyLong_FromLong(i - 128));
        made = true;
    }
    return ints + 128;
}

// The list of the elements, each made by make(element read as S).
template <class S, class Make>
PyRef list_of(const ZIRVBS::ChannelValues& v, Make make) {
    PyRef list(PyList_New(v.nelem));
    for (uint32_t i = 0; i < v.nelem; ++i) PyList_SET_ITEM(list.get(), i, check(make(v.at<S>(i))));
    return list;
}

// The value list of a channel's values, each element as the type its record holds it in gives
// it: floats for float64, float32, int64, uint64 and uint32, ints for the other integers.
PyRef values_list(const ZIRVBS::ChannelValues& v) {
    using ZIRVBS::StreamType;
    auto as_float = [](auto x) { return PyFloat_FromDouble(static_cast<double>(x)); };
    auto as_int = [](auto x) { return PyLong_FromLong(x); };
    switch (v.kind) {
    case StreamType::float64: return list_of<double>(v, as_float);
    case StreamType::float32: return list_of<float>(v, as_float);
    case StreamType::int64: return list_of<int64_t>(v, as_float);
    case StreamType::uint64: return list_of<uint64_t>(v, as_float);
    case StreamType::uint32: return list_of<uint32_t>(v, as_float);
    case StreamType::int32: return list_of<int32_t>(v, as_int);
    case StreamType::uint16: return list_of<uint16_t>(v, as_int);
    case StreamType::int16: return list_of<int16_t>(v, as_int);
    case StreamType::int8: {
        PyObject* const* ints = byte_ints();
        return list_of<int8_t>(v, [ints](int8_t x) { return Py_NewRef(ints[x]); });
    }
    case StreamType::uint8:
    case StreamType::boolean: {
        PyObject* const* ints = byte_ints();
        return list_of<uint8_t>(v, [ints](uint8_t x) { return Py_NewRef(ints[x]); });
    }
    case StreamType::string:
    case StreamType::unknown: break;  // never held in their own type
    }
    return PyRef(Py_BuildValue("[i]", 0));
}

// The pvdata of channel i, as PVDataHolderToStruct makes it of the record with every element in
// its cells (dt: "native" or none, both the held type). Values held in their own type go into the
// list straight from their buffer; the record, taken as its element 0, gives the rest.
PyRef channel_record(const ZIRVBS::BSDataHolder& h, size_t i, PyObject* dt) {
    const std::vector<ZIRVBS::ChannelValues>& values = *h.values;
    if (i >= values.size() || !values[i].held()) return PVDataHolderToStruct(h.pvd[i], dt);
    const ZIRVBS::ChannelValues& v = values[i];
    PVDataHolder first = h.pvd[i];  // shares the cells, of which element 0 is the first value
    first.setNelem(1);
    PyRef rec = pvdata_from_holder(first, dt);
    if (v.nelem > 1) {
        pvdata_set_field(rec.get(), PvDataField::value, values_list(v).release());
        as_pvdata(rec.get())->nelem = v.nelem;
    }
    return rec;
}

PyRef BSDataHolderToStruct(ZIRVBS::BSDataHolder holder) {
    PyRef rec = bsdata_new();
    BSDataObject* b = as_bsdata(rec.get());
    PyRef values(PyList_New(0)), channels(PyList_New(0));
    b->pulse_id = holder.pulse_id;
    value_set(b->pv, str_list(holder.pv).release());
    PyRef handles(PyList_New(0)), idx(PyDict_New());
    for (unsigned int h : holder.handle) check(PyList_Append(handles.get(), PyRef(PyLong_FromUnsignedLong(h)).get()));
    value_set(b->handle, handles.release());
    b->isBS = holder.isBS;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(b->pv); ++i)
        check(PyDict_SetItem(idx.get(), PyList_GET_ITEM(b->pv, i), PyRef(PyLong_FromSsize_t(i)).get()));
    value_set(b->pvIdx, idx.release());
    const etsNorm& g = holder.global_timestamp;
    value_set(b->global_timestamp, check(Py_BuildValue("[kk]", g.secPastEpoch, g.nsec)));
    value_set(b->gtsDate, date_list(unix_date(g.secPastEpoch, g.nsec)).release());
    b->nPV = holder.nPV, b->status = holder.overallStatus, b->timeoutMS = holder.timeoutMS, b->nhwm = holder.nhwm;
    ZIRVStatusCode codes;
    value_set(b->statusAsString, from_ascii(codes.msgIDAsString(holder.overallStatus)).release());
    // The records getPVDataV would give, without filling their cells from values held in their own type.
    PyRef native(PyUnicode_FromString("native"));
    for (size_t i = 0; i < holder.nPV; ++i) {
        PyRef p = channel_record(holder, i, native.get());
        PyRef ch = bschannel_new();
        const bool bs = holder.getBSChannel(static_cast<unsigned int>(i)).isBSEnabled() && b->isBS;
        const PVDataHolder& r = holder.pvd[i];
        // A copy: the date of a nanosecond count out of range is reported and zeroed in it, not in the holder.
        etsDate d = bs ? unix_date(r.ts.secPastEpoch, r.ts.nsec) : PVDataHolder(r).getEpicsTimeStampAsDate();
        as_bschannel(ch.get())->BSEnabled = bs;
        pvdata_set_field(p.get(), PvDataField::tsDate, date_list(d).release());
        check(PyList_Append(values.get(), p.get()));
        check(PyList_Append(channels.get(), ch.get()));
    }
    value_set(b->pvdata, values.release());
    value_set(b->BSChannel, channels.release());
    b->daqStop = 0;
    b->pGoodData = holder.pGoodData, b->nChannels = holder.nChannels, b->nNullData = holder.nNullData;
    return rec;
}

// Either flag is enough. When neither is set the callers return None after the printed hint
// instead of raising, so Python code must be ready for None.
bool bs_set_up(CyZirvObject* self) {
    if (self->BSInitialized || self->isBSinCAOnly) return true;
    py_print({"Message from getBS: BS stream not initialized;zirv.setBS(pvList) has first to be called."});
    return false;
}

PyObject* getBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    try {
        // Held from the fill to the end of the conversion: the record is of one pulse.
        HolderUse held(self->bs_mutex);
        if (!bs_set_up(self)) Py_RETURN_NONE;
        release_call(self, [self](ZIRV& z) { return ZIRVBS::getBS(z, self->bsd); });
        return BSDataHolderToStruct(self->bsd).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getBSSlim(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    try {
        HolderUse held(self->bs_mutex);
        if (!bs_set_up(self)) Py_RETURN_NONE;
        release_call(self, [self](ZIRV& z) { return ZIRVBS::getBS(z, self->bsd); });
        PyRef time(module_attr("time"));
        PyRef start(PyObject_CallMethod(time.get(), "time", nullptr));
        PyRef out(PyDict_New());
        const ZIRVBS::BSDataHolder& h = self->bsd;
        const size_t n = std::min<size_t>(h.nPV, h.handle.size());
        for (size_t i = 0; i < n; ++i) {
            PyRef key(PyLong_FromUnsignedLong(h.handle[i]));
            check(PyDict_SetItem(out.get(), key.get(), channel_record(h, i, nullptr).get()));
        }
        PyRef end(PyObject_CallMethod(time.get(), "time", nullptr));
        PyRef diff(PyNumber_Subtract(end.get(), start.get()));
        py_print({"diff in reading  BSDataHolderToStruc", diff});
        return out.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

#ifdef ZIRV_TEST_HOOKS
// Test builds: the pulse-id buffer size the library holds for a handle.
PyObject* test_pulseIDBufferSize(PyObject*, PyObject* h) {
    try {
        return PyLong_FromLong(ZIRVBS::getMapPulseIDBufferSize(to_uint32(h)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}
#endif

#define KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_VARARGS | METH_KEYWORDS
PyMethodDef cyzirv_bs_methods[] = {
    {"setBS", KW(setBS), "Sets the BS holder up and starts its stream; returns the status."},
    {"setBSInit", setBSInit, METH_O, "Gives the BS holder its channels (first call only)."},
    {"setBS2CA", KW(setBS2CA), "Reads the BS holder's channels over Channel Access as one group."},
    {"initBSwithCA", initBSwithCA, METH_NOARGS, "Sets the BS holder's channels up over Channel Access."},
    {"closeBS", closeBS, METH_NOARGS, "Closes the BS stream."},
    {"reconnectBS", reconnectBS, METH_NOARGS, "Closes the BS stream and asks for it again."},
    {"flushBS", reconnectBS, METH_NOARGS, "The same as reconnectBS."},
    {"getTimeoutMSBS", getTimeoutMSBS, METH_NOARGS, "The BS receive time-out in milliseconds."},
    {"setTimeoutMSBS", setTimeoutMSBS, METH_O, "Sets the BS receive time-out in milliseconds."},
    {"monitorPulseID", monitorPulseID, METH_NOARGS, "Starts the monitor of the pulse-id channel."},
    {"monitorStopPulseID", monitorStopPulseID, METH_NOARGS, "Stops the monitor of the pulse-id channel."},
    {"setPulseIDBufferSize", KW(setPulseIDBufferSize), "Sets a channel's pulse-id buffer size."},
    {"setPulseIDBufferSizeAll", KW(setPulseIDBufferSizeAll), "Sets every channel's pulse-id buffer size."},
    {"getBS", getBS, METH_NOARGS, "One BS read as a new BSData (None when no read was set up)."},
    {"getBSSlim", getBSSlim, METH_NOARGS, "One BS read as a dict {handle: pvdata}."},
#ifdef ZIRV_TEST_HOOKS
    {"_test_pulseIDBufferSize", test_pulseIDBufferSize, METH_O, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr}};
#undef KW
const CyZirvMethodsRegistrar bs_reg(cyzirv_bs_methods);

}  // namespace
