// Channel metadata and descriptions of a channel: precision, units, description, alarms, time
// stamps, enum states and their conversions, data types, the facts of the latest event callback,
// the name's device and attribute parts; getChannelInfo, getWFAsString(Cache),
// getChannelDataStore, getContext and attachContext.
//
// Threads: Python threads with the interpreter lock held; the queries only copy from the channel
// table under the library mutex. The lock is released only around the two calls that go to the
// network: getDescription's supplement and the live getWFAsString read.
#include "cyzirv/cyzirv.h"  // Python.h first

#include <string>
#include <vector>

#include "cyzirv/cyzirv_methods.h"
#include "model/text_constants.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"
#include "frame/zirv_exception.h"

namespace {

// Casting through void (*)() lets a function with a third, keyword argument fit a PyCFunction
// field. The interpreter goes by the flags of the table entry, so such a function must be listed
// with METH_VARARGS | METH_KEYWORDS; with METH_O it would be called with too few arguments.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyObject* self_obj(CyZirvObject* self) { return reinterpret_cast<PyObject*>(self); }

// A str's text for the library, strictly ASCII (UnicodeEncodeError otherwise).
std::string ascii_of(PyObject* text) {
    PyRef b(PyUnicode_AsASCIIString(text));
    // The length is passed explicitly, so a zero character inside the str is copied too and does
    // not end the text. The copy is complete before b gives up the bytes object.
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

// ---- decorated: the first argument arrives as a valid handle ----

// The ten decorated queries without further arguments share one shape.
template <PyObject* (*Query)(CyZirvObject*, unsigned int)>
PyObject* decorated(PyObject* self, PyObject* handle) {
    // Query is a template argument, so each query becomes a plain two-argument function that a
    // METH_O entry can hold. The conversion of the handle sits inside the try as well, because no
    // C++ exception may unwind into the interpreter's C frames.
    try {
        return Query(cyzirv(self), to_uint32(handle));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* precision(CyZirvObject* self, unsigned int h) {
    // The library's result is not looked at: 0 is what the caller gets if p is left unwritten.
    short p = 0;
    self->hh.getPrecision(h, p);
    return PyLong_FromLong(p);
}

PyObject* alarm_status_severity(CyZirvObject* self, unsigned int h) {
    // Both values start at -1, so a pair the library does not fill reads (-1, -1) and not as
    // status 0, severity 0.
    short alarm[2] = {-1, -1};
    self->hh.getAlarmStatusSeverity(h, alarm);
    return Py_BuildValue("(hh)", alarm[0], alarm[1]);
}

PyObject* has_alarm(CyZirvObject* self, unsigned int h) { return PyBool_FromLong(self->hh.hasAlarmStatusSeverity(h)); }

PyObject* units(CyZirvObject* self, unsigned int h) {
    std::string u;
    self->hh.getUnits(h, u);
    return from_ascii(u).release();
}

PyObject* has_description(CyZirvObject* self, unsigned int h) { return PyBool_FromLong(self->hh.hasDescription(h)); }

// A description the library lacks is fetched first (blocks for at most the supplement's wait).
PyObject* description(CyZirvObject* self, unsigned int h) {
    if (!self->hh.hasDescription(h)) {
        // Declaration order matters: use is destroyed before unlocked, so the facade use has ended
        // by the time this thread waits for the interpreter lock again. Nothing in this block may
        // touch a Python object.
        ReleaseGil unlocked;
        FacadeUse use(self);
        self->z().supplementHandlesV(std::vector<unsigned int>{h});
    }
    // Read only after the block has closed, since from_ascii creates a Python object and needs the
    // lock. If the supplement brought nothing, d is returned as getDescription leaves it, without
    // an error of its own.
    std::string d;
    self->hh.getDescription(h, d);
    return from_ascii(d).release();
}

PyObject* is_enum(CyZirvObject* self, unsigned int h) { return PyBool_FromLong(self->z().handleHelper.isEnum(h)); }

PyObject* enum_strings(CyZirvObject* self, unsigned int h) {
    const std::vector<std::string> states = self->hh.getEnumStrings(h);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(states.size())));
    // PyList_SET_ITEM takes over the reference, hence release(). Should a conversion throw
    // halfway, the list is dropped with its remaining slots still null, which list deallocation
    // accepts.
    for (size_t i = 0; i < states.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_ascii(states[i]).release());
    return list.release();
}

PyObject* time_stamp(CyZirvObject* self, unsigned int h) {
    const etsNorm ts = self->hh.getEpicsTimeStampAsUInt32(h);
    // The square brackets make a list, not a tuple: [seconds, nanoseconds]. The casts are required
    // because "k" reads an unsigned long from the variable arguments, where nothing converts a
    // narrower integer.
    return Py_BuildValue("[kk]", static_cast<unsigned long>(ts.secPastEpoch), static_cast<unsigned long>(ts.nsec));
}

PyObject* time_stamp_as_date(CyZirvObject* self, unsigned int h) {
    const etsDate d = self->hh.getEpicsTimeStampAsDate(h);
    // A list of seven: six ints and then the nanoseconds as unsigned long. The format letters must
    // follow the field types of etsDate exactly, as the compiler does not convert variable
    // arguments to match them.
    return Py_BuildValue("[iiiiiik]", d.year, d.mon, d.day, d.hour, d.min, d.sec, d.nsec);
}

PyObject* getStringFromEnum(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "enumValue", nullptr};
    // enumValue stays null when the caller omits it, which is told apart from any passed object
    // and later read as state 0.
    PyObject *handlePV, *enumValue = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:getStringFromEnum", const_cast<char**>(kw), &handlePV, &enumValue))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = to_uint32(handlePV);
        const unsigned short value = enumValue ? to_uint16(enumValue) : 0;
        const std::string state = self->hh.getStringFromEnum(h, value);
        // The library reports a value without a state by a fixed text, not by a status. The
        // comparison turns that into a ValueError, and does so whether or not _enable_exceptions
        // is set.
        if (state == INVALID_ENUM_RETURN_STRING) {
            // "%U" takes a Python str object, so _exception_text must be one. For value 7 the
            // second line of the message begins "ENUM value: 7 is not a valid option."
            PyRef text(PyUnicode_FromFormat("%U %s \n%s %u %s \n%s", self->_exception_text, "getStringFromEnum",
                                            "ENUM value:", static_cast<unsigned int>(value), "is not a valid option. ",
                                            "Execute getEnumStrings(handlePV) to view enumerated values"));
            PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        return from_ascii(state).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getEnumFromString(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "enumString", nullptr};
    PyObject *handlePV, *enumString;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:getEnumFromString", const_cast<char**>(kw), &handlePV, &enumString))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = to_uint32(handlePV);
        // Checked by hand so that the TypeError names the argument and the type received. It also
        // guarantees a str for ascii_of and for the "%U" in the error text below.
        if (!PyUnicode_Check(enumString)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "enumString", "str", Py_TYPE(enumString)->tp_name);
            return nullptr;
        }
        const short index = self->hh.getEnumFromString(h, ascii_of(enumString));
        // -1 is the library's mark for a text that matches no state, so it never reaches the
        // caller as an index. As in getStringFromEnum, the ValueError does not depend on
        // _enable_exceptions.
        if (index == -1) {
            PyRef text(PyUnicode_FromFormat("%U %s \n%s %U %s \n%s", self->_exception_text, "getEnumFromString",
                                            "ENUM string value:", enumString, "not recognized! ",
                                            "Execute getEnumStrings(handlePV) to view enumerated values"));
            PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
        return PyLong_FromLong(index);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// ---- own resolution ----

const char* const kM2 =
    "First input argument, should be of type <class 'int'> if handle,                else <class 'str'> if PV";

// One undecorated query: its name, its argument-error form and message, and the query itself
// on the resolved handle (0 included: the library answers as for any handle it does not hold).
struct TypeQuery {
    const char* name;
    // Picks the helper that builds the wrong-type error: true for cyzirv_arg_error, false for
    // cyzirv_arg_error_ol.
    bool lineBreak;
    const char* message;
    PyObject* (*query)(CyZirvObject*, unsigned int);
};

// A reference as template argument needs an object with static storage, which is why the TypeQuery
// records below stand at namespace scope. Their fields are read only when a method is called, long
// after load-time initialisation has filled them.
template <const TypeQuery& Q>
PyObject* own(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        // Error means a Python exception is already set, so null is returned as it is. WrongType
        // leaves the raising to this function, which does it with the query's own name and
        // message.
        switch (cyzirv_resolve_handle(self, handlePV, &h, true)) {
        case Resolved::Ok: return Q.query(self, h);
        case Resolved::Error: return nullptr;
        case Resolved::WrongType:
            return Q.lineBreak ? cyzirv_arg_error(self, PyExc_Exception, Q.name, Q.message)
                               : cyzirv_arg_error_ol(self, PyExc_Exception, Q.name, Q.message);
        }
        return nullptr;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* native_type(CyZirvObject* self, unsigned int h) {
    // The start value -1 is what Python sees if the library does not write a type for this handle;
    // request_type does the same.
    long type = -1;
    self->hh.getDataTypeNative(h, type);
    return PyLong_FromLong(type);
}
PyObject* request_type(CyZirvObject* self, unsigned int h) {
    long type = -1;
    self->hh.getDataTypeRequest(h, type);
    return PyLong_FromLong(type);
}
PyObject* cb_type(CyZirvObject* self, unsigned int h) { return PyLong_FromLong(self->hh.getDataTypeCB(h)); }
PyObject* cb_dbr_type(CyZirvObject* self, unsigned int h) { return PyLong_FromLong(self->hh.getDbrDataTypeCB(h)); }
PyObject* cb_dbr_base(CyZirvObject* self, unsigned int h) { return PyLong_FromLong(self->hh.getZirvDbrTypeCB(h)); }
// monitorStart stores the monitor's id as the user argument of a monitor that has a callable, and
// here it is read back as a number. The unsigned conversion keeps ids above 2147483647 positive.
PyObject* cb_monitor_id(CyZirvObject* self, unsigned int h) { return PyLong_FromUnsignedLong(self->hh.getUsrArgsAsUInt(h)); }

// Dynamically initialised at load time, from texts that are constant-initialised.
const TypeQuery kNative{"getDataTypeNative", false, cyzirv_msg::handle_or_pv_17, native_type};
// Uses kM2, whose text carries a long run of spaces, where its neighbours use a shared message.
// Callers see that text in the exception, so the two are not interchangeable.
const TypeQuery kRequest{"getDataTypeRequest", false, kM2, request_type};
const TypeQuery kCbType{"getDataTypeInCallback", false, cyzirv_msg::handle_or_pv_17, cb_type};
const TypeQuery kCbDbrType{"getDbrDataTypeInCallback", true, cyzirv_msg::handle_or_pv, cb_dbr_type};
const TypeQuery kCbDbrBase{"getDbrBaseInCallback", true, cyzirv_msg::handle_or_pv, cb_dbr_base};
const TypeQuery kCbMonitorId{"getMonitorIDInCallback", false, cyzirv_msg::handle_or_pv_17, cb_monitor_id};

// The device (piece 0) or attribute (piece 1) of a channel's name. A name that is not open is
// split here and nothing is opened.
PyObject* name_piece(PyObject* pyself, PyObject* handlePV, bool attribute) {
    const char* label = attribute ? "getChannelAttribute" : "getChannelDevice";
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        // The last argument is false here, where own() passes true: asking for part of a name must
        // not open a channel. A name that is not open therefore arrives below with h still 0.
        switch (cyzirv_resolve_handle(self, handlePV, &h, false)) {
        case Resolved::Ok: break;
        case Resolved::Error: return nullptr;
        case Resolved::WrongType: return cyzirv_arg_error_ol(self, PyExc_Exception, label, cyzirv_msg::handle_or_pv_17);
        }
        // Stays empty, and is returned as "", for the integer handle 0 and for an unopened name
        // without a colon.
        std::string piece;
        if (h != 0) {
            if (attribute) self->hh.getChannelAttribute(h, piece);
            else self->hh.getChannelDevice(h, piece);
        } else if (PyUnicode_Check(handlePV)) {
            const std::string name = ascii_of(handlePV);
            // Example: in "ABC-DEV:ATTR:X" colon is 7 and next is 12. The device is the first 7
            // characters, "ABC-DEV"; the attribute starts at 8 and has 12 - 7 - 1 = 4 characters,
            // "ATTR".
            const size_t colon = name.find(':');
            if (colon != std::string::npos) {
                const size_t next = name.find(':', colon + 1);
                // Without a second colon, next is npos, which as a count means the rest of the
                // name. For "DEV:" the start equals the length, which substr allows, and the
                // attribute is empty.
                piece = attribute ? name.substr(colon + 1, next == std::string::npos ? next : next - colon - 1)
                                  : name.substr(0, colon);
            }
        }
        return from_ascii(piece).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getChannelDevice(PyObject* self, PyObject* handlePV) { return name_piece(self, handlePV, false); }
PyObject* getChannelAttribute(PyObject* self, PyObject* handlePV) { return name_piece(self, handlePV, true); }

// ---- channel info, waveform text, data store, contexts ----

// Decorated. With exceptions off a failed refill shows the scratch record as it stood.
PyObject* getChannelInfo(PyObject* pyself, PyObject* handle) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = to_uint32(handle);
        // channelInfo belongs to the object and is overwritten by each such call, monitorStart's
        // included. The struct returned below is therefore built before the interpreter lock can
        // pass to another thread's refill.
        const int status = self->z().getChannelInfo(h, self->channelInfo);
        if (status != IZIRV_NORMAL && self->_enable_exceptions) {
            PyRef source(PyUnicode_FromString("getChannelInfo(handlePV)"));
            PyRef exc(cyzirv_prepare_exception(self, status, source.get(), h));
            return zirv_exception_raise_object(exc.get());
        }
        return channelRegaliaToStruct(ChannelRegalia(self->channelInfo)).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Decorated. The text is the waveform's bytes up to the first zero, one character per byte.
PyObject* getWFAsString(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "cache", nullptr};
    PyObject *handle, *cache = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:getWFAsString", const_cast<char**>(kw), &handle, &cache))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        const unsigned int h = to_uint32(handle);
        // Evaluated before the lock is released, because a truth test may run Python code. check()
        // turns the -1 of a failing test into an exception.
        const bool fromCache = check(PyObject_IsTrue(cache)) != 0;
        std::string text;
        int status;
        if (fromCache) {
            // The cached read does not wait for the network, so it keeps the interpreter lock and
            // marks only the facade use.
            FacadeUse use(self);
            status = self->z().getWFAsStringCache(h, text);
        } else {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().getWFAsString(h, text);
        }
        // With exceptions off a failure is at most printed, and the caller still gets a str:
        // whatever the library put into text, which began empty.
        if (status != IZIRV_NORMAL) {
            if (self->_enable_exceptions) {
                PyRef source(PyUnicode_FromString("getWFAsString"));
                PyRef exc(cyzirv_prepare_exception(self, status, source.get(), h));
                return zirv_exception_raise_object(exc.get());
            }
            if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(status);
        }
        // Latin-1 gives each byte 0 to 255 a character of its own, so no waveform content can make
        // the decoding fail, as bytes above 127 would under ASCII.
        return PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getWFAsStringCache(PyObject* self, PyObject* handlePV) {
    try {
        // Looked up as an attribute and not called directly, so an override in a Python subclass
        // takes effect here too. Errors from the built-in method carry the source text
        // "getWFAsString", not this method's name.
        PyRef method(PyObject_GetAttrString(self, "getWFAsString"));
        PyRef args(PyTuple_Pack(1, handlePV));
        PyRef kw(Py_BuildValue("{sO}", "cache", Py_True));
        return PyObject_Call(method.get(), args.get(), kw.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getChannelDataStore(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h, true)) {
        case Resolved::Ok: break;
        case Resolved::Error: return nullptr;
        case Resolved::WrongType:
            return cyzirv_arg_error_ol(self, PyExc_Exception, "getChannelDataStore", cyzirv_msg::handle_or_pv_nc_17);
        }
        // Unlike own(), which hands 0 on to the library, this stops here: the three calls below
        // need a real channel. The exception is raised regardless of _enable_exceptions.
        if (h == 0) {
            if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(EZIRV_INVALID_HANDLE);
            PyErr_SetString(PyExc_Exception, "EXCEPTION RAISED in PyZirv def getChannelDataStore");
            return nullptr;
        }
        // The resolved number is passed on, not the caller's argument, so a name is resolved once
        // and all three parts refer to the same channel.
        PyRef handle(PyLong_FromUnsignedLong(h));
        auto call = [&](const char* name) {
            PyRef n(PyUnicode_FromString(name));
            return PyRef(PyObject_CallMethodOneArg(self_obj(self), n.get(), handle.get()));
        };
        // The calls run in the order data, control, info, but the tuple is (info, data, control).
        // PyTuple_Pack takes references of its own, so the three PyRefs can let go on return.
        PyRef pvd = call("getPVCache");
        PyRef pvc = call("getCtrlCache");
        PyRef info = call("getChannelInfo");
        return PyTuple_Pack(3, info.get(), pvd.get(), pvc.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getContext(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        ca_client_context* ctx;
        // No resolver here: the handle or name goes straight to the library's lookup. bool is a
        // subclass of int, so True passes as handle 1.
        if (PyLong_Check(handlePV))
            ctx = self->hh.getContextFromHandle(to_uint32(handlePV));
        else if (PyUnicode_Check(handlePV))
            ctx = self->hh.getContextFromPV(library_name(handlePV).c_str());
        else
            return zirv_exception_raise("TypeError", "getContext", 0, nullptr, -1, nullptr, cyzirv_msg::handle_or_pv_nc);
        // The context is given as its address in an int; a null pointer becomes 0, not None. The
        // number does not keep the context alive.
        return PyLong_FromVoidPtr(ctx);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Acts on the calling thread (ca_attach_context), not on the object.
PyObject* attachContext(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        int status;
        // The std::string made by library_name lives until the end of the full statement, so the
        // c_str() pointer in the name branch holds for the whole call, but must not be stored
        // beyond it.
        if (PyLong_Check(handlePV))
            status = self->z().attachContextByHandle(to_uint32(handlePV));
        else if (PyUnicode_Check(handlePV))
            status = self->z().attachContextByPVName(library_name(handlePV).c_str());
        else
            return cyzirv_arg_error_ol(self, PyExc_Exception, "attachContext", cyzirv_msg::handle_or_pv_17);
        // The status is returned as it is: a failed attach raises nothing, even with
        // _enable_exceptions set, and the caller has to test the number.
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Flags and signature must agree in each entry: METH_O functions take (self, argument), while the
// three that go through as_cfunction take keywords too. The array needs static storage, as the
// registrar keeps only its address, and the null entry marks its end.
PyMethodDef cyzirv_metadata_methods[] = {
    {"getPrecision", decorated<precision>, METH_O, nullptr},
    {"getAlarmStatusSeverity", decorated<alarm_status_severity>, METH_O, nullptr},
    {"hasAlarmStatusSeverity", decorated<has_alarm>, METH_O, nullptr},
    {"getUnits", decorated<units>, METH_O, nullptr},
    {"hasDescription", decorated<has_description>, METH_O, nullptr},
    {"getDescription", decorated<description>, METH_O, nullptr},
    {"isEnum", decorated<is_enum>, METH_O, nullptr},
    {"getEnumStrings", decorated<enum_strings>, METH_O, nullptr},
    {"getStringFromEnum", as_cfunction(getStringFromEnum), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getEnumFromString", as_cfunction(getEnumFromString), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getTimeStamp", decorated<time_stamp>, METH_O, nullptr},
    {"getTimeStampAsDate", decorated<time_stamp_as_date>, METH_O, nullptr},
    {"getDataTypeNative", own<kNative>, METH_O, nullptr},
    {"getDataTypeRequest", own<kRequest>, METH_O, nullptr},
    {"getDataTypeInCallback", own<kCbType>, METH_O, nullptr},
    {"getDbrDataTypeInCallback", own<kCbDbrType>, METH_O, nullptr},
    {"getDbrBaseInCallback", own<kCbDbrBase>, METH_O, nullptr},
    {"getMonitorIDInCallback", own<kCbMonitorId>, METH_O, nullptr},
    {"getChannelDevice", getChannelDevice, METH_O, nullptr},
    {"getChannelAttribute", getChannelAttribute, METH_O, nullptr},
    {"getChannelInfo", getChannelInfo, METH_O, nullptr},
    {"getWFAsString", as_cfunction(getWFAsString), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getWFAsStringCache", getWFAsStringCache, METH_O, nullptr},
    {"getChannelDataStore", getChannelDataStore, METH_O, nullptr},
    {"getContext", getContext, METH_O, nullptr},
    {"attachContext", attachContext, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Its constructor adds the table at load time, before the type is readied. Nothing else names this
// object, so dropping it would still compile, but the methods above would be absent from the type.
const CyZirvMethodsRegistrar reg(cyzirv_metadata_methods);

}  // namespace
