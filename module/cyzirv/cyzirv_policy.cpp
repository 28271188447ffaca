// CyZirv request, cache and monitor policies, and the get and put completion callbacks:
// setChannelRequestPolicyGet, setCallbackGet, setCallbackPut, setGetCacheWaitPolicy(AllHandles),
// setGetActionWhenMonitorPolicy(AllHandles), setDbrBase, getDbrBase.
//
// Threads: Python threads with the interpreter lock held throughout: every library call here
// only copies or assigns a policy record under the library mutex, nothing waits on the network.
// The registries getDictGlobal and putDictGlobal are read by the completion callbacks on the
// dispatcher thread, also under the interpreter lock; an entry is replaced, never removed, so
// the completion of a request made with an earlier callable finds the current one.
#include <Python.h>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"

namespace {

// A policy kind from a Python integer: TypeError for a non-integer (a float included),
// OverflowError "value too large to convert to <kind>" for one beyond 32 bits.
template <class Kind>
Kind to_kind(PyObject* o, const char* kind) {
    int64_t v = 0;
    try {
        v = to_int64(o, Fraction::refused);
    } catch (const PythonError&) {
        // An integer beyond 64 bits already fails in to_int64 with a message of its own. That
        // error is cleared so the range check below can raise the one that names the kind; any
        // other error, such as the TypeError, goes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw;
        PyErr_Clear();
        // Stands for too large in either direction: both 2**70 and -2**70 end up here, and
        // INT64_MAX is certain to fail the 32-bit check.
        v = INT64_MAX;
    }
    // The check is made on the 64-bit value, before narrowing. Cut to 32 bits, 4294967296 would
    // become 0, which is a valid kind, and would pass unnoticed.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", kind);
        throw PythonError();
    }
    // Only the 32-bit range is assured here. Whether the number is one of the kind's named values
    // is left to the callers and to the records' checked setters.
    return static_cast<Kind>(v);
}

// Handle of a handle-or-name argument; false when it is of another kind (nothing set).
// Throws PythonError for an out-of-range handle or a failed open.
bool resolve(CyZirvObject* self, PyObject* handlePV, unsigned int* h) {
    // *h is meaningful only after true. A wrong type is reported by return value because each
    // caller words that error differently; an Error already has its Python exception set, so it is
    // only passed on.
    switch (cyzirv_resolve_handle(self, handlePV, h)) {
    case Resolved::Ok: return true;
    case Resolved::WrongType: return false;
    case Resolved::Error: throw PythonError();
    }
    return false;
}

// Files cb under the handle as a Python int, replacing any earlier entry for the same handle.
// PyDict_SetItem takes its own references, so key may be released on return and cb stays alive for
// as long as its entry does.
void set_registry(PyObject* dict, unsigned int handle, PyObject* cb) {
    PyRef key(PyLong_FromUnsignedLong(handle));
    check(PyDict_SetItem(dict, key.get(), cb));
}

PyObject* setChannelRequestPolicyGet(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "when", "wait", "method", "cb", nullptr};
    // The parsed objects are borrowed references, valid for the duration of the call. Leaving cb
    // out and passing None amount to the same thing.
    PyObject *handlePV, *when, *wait, *method, *cb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:setChannelRequestPolicyGet", const_cast<char**>(kw),
                                     &handlePV, &when, &wait, &method, &cb))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // All three kinds are converted before the handle is resolved, so a bad kind raises before
        // a PV name can cause a channel to be opened and before any policy is changed.
        auto w = to_kind<ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind>(when, "ChannelWhenToFlushSendBufferPolicyKind");
        auto b = to_kind<ZIRVNUM::ChannelWaitForResponsePolicyKind>(wait, "ChannelWaitForResponsePolicyKind");
        auto m = to_kind<ZIRVNUM::ChannelRequestPolicyKind>(method, "ChannelRequestPolicyKind");
        unsigned int h = 0;
        if (!resolve(self, handlePV, &h))
            return cyzirv_arg_error(self, PyExc_TypeError, "setChannelRequestPolicyGet", cyzirv_msg::handle_or_pv_type);
        ChannelRequestPolicy p;
        // The setter at the end writes the whole record, so the record must start from the
        // channel's present policy. With when=0, wait=2, method=0 only the wait kind is altered
        // and the rest is written back as read.
        self->ph.getChannelRequestPolicyGet(h, p);
        // A zero kind keeps what the channel has; the checked setters print an invalid one.
        if (w != 0) p.setWhenToFlushSendBuffer(w);
        if (b != 0) p.setWaitKind(b);
        if (m != 0) p.setMethodKind(m);
        if (cb != Py_None) {
            // The callable is registered before the policy that refers to the handler is written.
            // If the dict insertion fails, the exception skips the write and the channel's policy
            // stays as it was.
            set_registry(module_state.getDictGlobal, h, cb);
            p.setPyHandlerGet();
        }
        self->ph.setChannelRequestPolicyGet(h, p);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        // A C++ exception must not unwind into the interpreter's C code, so whatever was thrown
        // above ends here as a Python error.
        return translate_exception();
    }
}

// setCallbackGet and setCallbackPut.
PyObject* set_callback(PyObject* pyself, PyObject* args, PyObject* kwds, bool put) {
    static const char* kw[] = {"handlePV", "cb", nullptr};
    PyObject *handlePV, *cb = Py_None;
    // The name after the colon is what Python puts into its argument errors, hence one format for
    // each public method.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, put ? "O|O:setCallbackPut" : "O|O:setCallbackGet",
                                     const_cast<char**>(kw), &handlePV, &cb))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        if (!resolve(self, handlePV, &h))
            return put ? cyzirv_arg_error_ol(self, PyExc_Exception, "setCallbackPut", cyzirv_msg::handle_or_pv_17)
                       : cyzirv_arg_error_ol(self, PyExc_Exception, "setCallbackGet", cyzirv_msg::handle_or_pv_nc_17);
        ChannelRequestPolicy p;
        // Get and put have separate policy records. The one read here must be the one written back
        // below, or the settings of one direction would overwrite those of the other.
        if (put) self->ph.getChannelRequestPolicyPut(h, p);
        else self->ph.getChannelRequestPolicyGet(h, p);
        // Without a callable only the method kind changes, and the registry keeps any earlier
        // entry for this handle. This differs from setChannelRequestPolicyGet, where a cb of None
        // leaves the method kind to its own argument.
        if (cb == Py_None) {
            p.methodKind = ZIRVNUM::WITH_CALLBACK_DEFAULT;  // the handler stays as read
        } else if (put) {
            // Puts and gets use separate dicts, so one handle can have a different callable for
            // each. As in setChannelRequestPolicyGet, the entry comes before the policy write.
            set_registry(module_state.putDictGlobal, h, cb);
            p.setPyHandlerPut();
        } else {
            set_registry(module_state.getDictGlobal, h, cb);
            p.setPyHandlerGet();
        }
        if (put) self->ph.setChannelRequestPolicyPut(h, p);
        else self->ph.setChannelRequestPolicyGet(h, p);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// A method table entry cannot carry an extra argument, so these two wrappers supply the put flag.
PyObject* setCallbackGet(PyObject* self, PyObject* args, PyObject* kwds) { return set_callback(self, args, kwds, false); }
PyObject* setCallbackPut(PyObject* self, PyObject* args, PyObject* kwds) { return set_callback(self, args, kwds, true); }

// The four warning lines of a kind above the largest.
void warn_kind(const char* first, const char* allowed, const char* kinds, PyObject* value, const char* assumed) {
    py_print({first});
    py_print({allowed});
    py_print({kinds});
    // value is the caller's own Python object, so the number is shown as entered. This function
    // only prints; replacing the kind is up to the caller.
    py_print({"The value entered was", value, assumed});
}

// These texts only announce the default. The value itself is assigned in cache_wait_policy and
// action_policy, so text and assignment have to be changed together.
const char* const kCacheAllowed = "Allowed ChannelGetCacheWaitPolicyKind are:";
const char* const kCacheAssumed = "hence assuming default value GET_CACHE_WAIT";
const char* const kActionAllowed = "Allowed ChannelGetActionWhenMonitorPolicyKind are:";
const char* const kActionAssumed = "hence assuming default value GET_FROM_IOC";

// The cache-wait record of kind k (above 2 after the warning: GET_CACHE_WAIT; negative: printed
// by the record's checked setter, GET_CACHE_NO_CHECK kept).
ChannelGetCacheWaitPolicy cache_wait_policy(PyObject* wpk, bool all) {
    auto k = to_kind<ZIRVNUM::ChannelGetCacheWaitPolicyKind>(wpk, "ChannelGetCacheWaitPolicyKind");
    if (k > ZIRVNUM::GET_CACHE_WAIT) {
        // The flag selects the wording of the warning and nothing else; the resulting record is
        // the same for one handle and for all.
        if (all)
            warn_kind("WARNING: PyZirv def setGetCacheWaitPolicyAllHandles(                 ChannelGetCacheWaitPolicyKind)",
                      kCacheAllowed, "GET_CACHE_NO_CHECK (0), GET_CACHE_NO_WAIT (1),                 GET_CACHE_WAIT (2)",
                      wpk, kCacheAssumed);
        else
            warn_kind("WARNING: PyZirv def setGetCacheWaitPolicy(handle/PV, ChannelGetCacheWaitPolicyKind)",
                      kCacheAllowed, "GET_CACHE_NO_CHECK (0), GET_CACHE_NO_WAIT (1),GET_CACHE_WAIT (2)", wpk,
                      kCacheAssumed);
        // An entry of 5, for example, is warned about and then goes on as 2; the call does not
        // fail because of it.
        k = ZIRVNUM::GET_CACHE_WAIT;
    }
    // Unlike the request policies, this record starts from its own defaults and not from the
    // channel's setting. An entry of -1 therefore does not preserve the channel's present policy:
    // the kept GET_CACHE_NO_CHECK is what gets written.
    ChannelGetCacheWaitPolicy p;
    p.setWaitKind(k);
    return p;
}

// Same scheme as cache_wait_policy, with GET_FROM_IOC (1) as the largest kind: an entry of 2 is
// warned about and becomes 1, while one that is not above the limit goes to the record's setter
// unchanged.
ChannelGetActionWhenMonitorPolicy action_policy(PyObject* wmpk, bool all) {
    auto k = to_kind<ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind>(wmpk, "ChannelGetActionWhenMonitorPolicyKind");
    if (k > ZIRVNUM::GET_FROM_IOC) {
        if (all)
            warn_kind("WARNING: PyZirv def setGetActionWhenMonitorPolicyAllHandles", kActionAllowed,
                      " GET_FROM_CACHE (0), GET_FROM_IOC (1)", wmpk, kActionAssumed);
        else
            warn_kind("WARNING: PyZirv def setGetActionWhenMonitorPolicy", kActionAllowed,
                      "GET_FROM_CACHE (0), GET_FROM_IOC (1)", wmpk, kActionAssumed);
        k = ZIRVNUM::GET_FROM_IOC;
    }
    ChannelGetActionWhenMonitorPolicy p;
    p.setActionKind(k);
    return p;
}

// The handle of a decorated method's first argument (the decorator hands over an int).
bool decorated_handle(CyZirvObject* self, PyObject* handlePV, const char* label, unsigned int* h) {
    // An out-of-range handle or a failed open does not return false: resolve throws past this
    // function into the calling method's catch block.
    if (resolve(self, handlePV, h)) return true;
    cyzirv_arg_error(self, PyExc_TypeError, label, cyzirv_msg::handle_or_pv);
    return false;
}

PyObject* setGetCacheWaitPolicy(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "wpk", nullptr};
    PyObject *handlePV, *wpk;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:setGetCacheWaitPolicy", const_cast<char**>(kw), &handlePV, &wpk))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // The policy is built first, so a bad wpk raises, or prints its warning, before handlePV
        // is looked at.
        ChannelGetCacheWaitPolicy p = cache_wait_policy(wpk, false);
        unsigned int h = 0;
        if (!decorated_handle(self, handlePV, "setGetCacheWaitPolicy", &h)) return nullptr;
        // The library's status is handed back as a Python int. A failing status raises nothing
        // here, so the Python caller has to look at it.
        return PyLong_FromLong(self->ph.setChannelGetCacheWaitPolicy(h, p));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Registered as METH_O, so wpk is the single positional argument itself and there is no tuple to
// parse.
PyObject* setGetCacheWaitPolicyAllHandles(PyObject* pyself, PyObject* wpk) {
    try {
        ChannelGetCacheWaitPolicy p = cache_wait_policy(wpk, true);
        return PyLong_FromLong(cyzirv(pyself)->ph.setChannelGetCacheWaitPolicyAll(p));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setGetActionWhenMonitorPolicy(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "wmpk", nullptr};
    PyObject *handlePV, *wmpk;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:setGetActionWhenMonitorPolicy", const_cast<char**>(kw), &handlePV,
                                     &wmpk))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // Kind before handle, as in setGetCacheWaitPolicy; the status is likewise returned and not
        // raised.
        ChannelGetActionWhenMonitorPolicy p = action_policy(wmpk, false);
        unsigned int h = 0;
        if (!decorated_handle(self, handlePV, "setGetActionWhenMonitorPolicy", &h)) return nullptr;
        return PyLong_FromLong(self->ph.setChannelGetActionWhenMonitorPolicy(h, p));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setGetActionWhenMonitorPolicyAllHandles(PyObject* pyself, PyObject* wmpk) {
    try {
        ChannelGetActionWhenMonitorPolicy p = action_policy(wmpk, true);
        return PyLong_FromLong(cyzirv(pyself)->ph.setChannelGetActionWhenMonitorPolicyAll(p));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setDbrBase(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "dbrBase", nullptr};
    PyObject *handlePV, *dbrBase;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:setDbrBase", const_cast<char**>(kw), &handlePV, &dbrBase))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        auto base = to_kind<ZIRVNUM::DBR_TYPE>(dbrBase, "DBR_TYPE");
        // Compared unsigned: a negative base is no class either.
        if (static_cast<unsigned int>(base) > ZIRVNUM::DBR_TIME) {
            warn_kind("WARNING: PyZirv def setDbrBase(handle/PV, DBR_TYPE)", "Allowed DBR_TYPEs are:",
                      "DBR_PLAIN (0), DBR_STS(1), DBR_TIME(2)", dbrBase, "hence assuming DBR_TIME");
            // A negative base is also replaced here, whereas a negative cache-wait kind is left to
            // its record's setter.
            base = ZIRVNUM::DBR_TIME;
        }
        unsigned int h = 0;
        if (!decorated_handle(self, handlePV, "setDbrBase", &h)) return nullptr;
        return PyLong_FromLong(self->hh.setZirvDbrType(h, base));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getDbrBase(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        if (!decorated_handle(self, handlePV, "getDbrBase", &h)) return nullptr;
        ZIRVNUM::DBR_TYPE base = ZIRVNUM::DBR_PLAIN;  // stays when the library does not fill it
        self->hh.getZirvDbrType(h, base);
        // The result uses the same numbers setDbrBase accepts: 0 plain, 1 with status, 2 with
        // time.
        return PyLong_FromLong(base);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Functions with keywords take three parameters but PyCFunction has two, so they are cast, by way
// of void (*)(), and METH_KEYWORDS makes the interpreter call them with all three. Flags and
// signature must agree for each row: a wrong flag compiles and then calls the function with the
// wrong arguments. The row of nulls ends the table.
PyMethodDef cyzirv_policy_methods[] = {
    {"setChannelRequestPolicyGet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setChannelRequestPolicyGet)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setCallbackGet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setCallbackGet)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setCallbackPut", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setCallbackPut)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setGetCacheWaitPolicy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setGetCacheWaitPolicy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setGetCacheWaitPolicyAllHandles", setGetCacheWaitPolicyAllHandles, METH_O, nullptr},
    {"setGetActionWhenMonitorPolicy",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setGetActionWhenMonitorPolicy)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"setGetActionWhenMonitorPolicyAllHandles", setGetActionWhenMonitorPolicyAllHandles, METH_O, nullptr},
    {"setDbrBase", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setDbrBase)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"getDbrBase", getDbrBase, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation, which hands the table over without an explicit call
// from elsewhere. A new method needs only a row above.
const CyZirvMethodsRegistrar reg(cyzirv_policy_methods);

}  // namespace
