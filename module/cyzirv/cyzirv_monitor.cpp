// CyZirv single-channel monitors: monitorStart (and its alias monitor), monitorStop,
// monitorStopAll, getMonitorIDs, getNoMonitors, getMonitorPolicyVector.
//
// Threads: Python threads, interpreter lock held, except around the library's monitor start
// and stop calls (released) and time.sleep (which releases it). Registry entries are written
// before the library starts a monitor, and removed only after the library has stopped it and
// a pause has let events already under way reach their callables.
//
// Besides the module's registries, every started monitor with a callable keeps one strong
// reference to it (event_dispatch.h), released only once the library no longer reports that
// monitor: the library holds the callable as a bare pointer, and a callable that only the
// caller referenced (a lambda) would otherwise be freed while events may still name it.
#include <Python.h>

#include <algorithm>
#include <vector>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "events/event_dispatch.h"
#include "model/holders.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"
#include "frame/zirv_exception.h"

namespace {

const char* const kStartSource =
    "monitorStart(handlePV, object cb=None,             DBR_TYPE dbr=DBR_TIME,             "
    "unsigned int mask=DBE_VALUE|DBE_LOG|DBE_ALARM)";
const char* const kStartWrongType =
    "First input argument, should be of type <class 'int'> if handle,                  else <class 'str'> if PV";
const char* const kStopSource = "monitorStop(handlePV, mpid=None)";
const char* const kHandleOrPv = "First input argument, should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const kBadSignature =
    "The signature of the monitor callback function \t\t    given by the user is not supported. Valid fns are:"
    "                     1) callback(handle) or 2) callback(pvdata, handle, pv_name) ";

// ZIRVNUM::DBR_TYPE from a Python integer; beyond 32 bits "value too large to convert to DBR_TYPE".
ZIRVNUM::DBR_TYPE to_dbr_type(PyObject* o) {
    int64_t v = to_int64(o);
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to DBR_TYPE");
        throw PythonError();
    }
    return static_cast<ZIRVNUM::DBR_TYPE>(v);
}

struct MonitorArgs {
    PyObject* handlePV = nullptr;
    PyObject* cb = Py_None;
    ZIRVNUM::DBR_TYPE dbr;
    unsigned int mask;
    unsigned short notify = 0;
};

// Parses the five arguments of monitorStart/monitor; false with an error set.
bool parse_monitor_args(PyObject* args, PyObject* kwds, const MonitorDefaults& d, MonitorArgs& a) {
    static const char* kw[] = {"handlePV", "cb", "dbr", "mask", "notify_milliseconds", nullptr};
    PyObject *dbr = nullptr, *mask = nullptr, *notify = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOO:monitorStart", const_cast<char**>(kw), &a.handlePV, &a.cb,
                                     &dbr, &mask, &notify))
        return false;
    a.dbr = dbr ? to_dbr_type(dbr) : static_cast<ZIRVNUM::DBR_TYPE>(d.dbr);
    a.mask = mask ? to_uint32(mask) : d.mask;
    a.notify = notify ? to_uint16(notify) : 0;
    return true;
}

// Number of parameters of cb as inspect.signature reports them.
Py_ssize_t parameter_count(PyObject* cb) {
    PyRef inspect = PyRef(module_attr("inspect"));
    PyRef sig(PyObject_CallMethod(inspect.get(), "signature", "O", cb));
    PyRef params(PyObject_GetAttrString(sig.get(), "parameters"));
    Py_ssize_t n = PyObject_Length(params.get());
    if (n < 0) throw PythonError();
    return n;
}

PyObject* raise_wrong_type(const char* source, const char* info) {
    return zirv_exception_raise("ZirvError", source, 0, nullptr, -1, nullptr, info);
}

// Deletes every key of `ids` from monDictGlobal that is there.
void forget_monitor_ids(const std::vector<unsigned int>& ids) {
    for (unsigned int id : ids) {
        PyRef key(PyLong_FromUnsignedLong(id));
        if (PyDict_DelItem(module_state.monDictGlobal, key.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError();
            PyErr_Clear();
        }
    }
}

// Deletes every hmd entry whose value equals handle.
void forget_hmd_handle(unsigned int handle) {
    PyRef h(PyLong_FromUnsignedLong(handle));
    PyRef items(PyDict_Items(module_state.hmd));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        int eq = check(PyObject_RichCompareBool(PyTuple_GET_ITEM(kv, 1), h.get(), Py_EQ));
        if (eq) check(PyDict_DelItem(module_state.hmd, PyTuple_GET_ITEM(kv, 0)));
    }
}

// Deletes the entries of handleMonDictGlobal whose callable no running monitor keeps any more:
// they only kept it alive for monitors that have ended.
void forget_unkept_group_data_callables() {
    PyRef keys(PyDict_Keys(module_state.handleMonDictGlobal));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
        PyObject* cb = PyList_GET_ITEM(keys.get(), i);
        if (!monitor_callable_kept(cb, ~0ULL)) check(PyDict_DelItem(module_state.handleMonDictGlobal, cb));  // kept now
    }
}

// Releases the kept callables of handle's monitors that the library no longer reports; returns
// their ids.
std::vector<unsigned int> release_stopped(CyZirvObject* self, unsigned int handle) {
    return monitor_release_stopped(handle, self->hh.getMonitorIDs(handle));
}

// Releases the kept callables of monitors the library no longer lists on any channel: those a
// close took with it, or whose deferred subscription failed on connection.
void sweep(CyZirvObject* self) {
    for (unsigned int h : monitor_kept_handles()) release_stopped(self, h);
}

void print_status(CyZirvObject* self, unsigned int handle, int status) {
    if (!print_level_reaches(module_state.PYZIRV_PRINT_LOW)) return;
    if (handle) self->z().printStatus(handle, status);
    else self->z().printStatusMessage(status);
}

// Registers cb for the policy's monitor and picks the handler by cb's parameter count.
// Throws PythonError (py_cb and the hmd entry stay as set) for an unsupported signature.
void register_callable(MonitorPolicy& mp, PyObject* cb, unsigned int handle) {
    PyRef h(PyLong_FromUnsignedLong(handle));
    check(PyDict_SetItem(module_state.hmd, cb, h.get()));
    mp.setUserArgs(reinterpret_cast<void*>(static_cast<uintptr_t>(mp.getID())));
    switch (parameter_count(cb)) {
    case 1: {
        mp.setPyHandler();
        PyRef id(PyLong_FromUnsignedLong(mp.getID()));
        check(PyDict_SetItem(module_state.monDictGlobal, id.get(), cb));
        break;
    }
    case 2: mp.setPyCyHandler(cb); break;
    case 3: mp.setPyCyHandlerData(module_state.py_cb); break;
    default: raise_wrong_type(kStartSource, kBadSignature); throw PythonError();
    }
    monitor_keep(mp.getID(), handle, cb);
}

PyObject* monitor_start(CyZirvObject* self, const MonitorArgs& a) {
    MonitorPolicy mp;  // takes the monitor id
    unsigned int handle = 0;
    switch (cyzirv_resolve_handle(self, a.handlePV, &handle)) {
    case Resolved::Ok: break;
    case Resolved::WrongType: return raise_wrong_type(kStartSource, kStartWrongType);
    case Resolved::Error: return nullptr;
    }
    PyObject* name = PyUnicode_Check(a.handlePV) ? a.handlePV : Py_None;
    if (!self->z().isValid(handle)) {
        const int s = EZIRV_INVALID_HANDLE;
        if (!self->_enable_exceptions) return PyLong_FromLong(s);
        PyRef source = from_ascii(kStartSource);
        PyRef exc(cyzirv_prepare_exception(self, s, source.get(), handle, name));
        return zirv_exception_raise_object(exc.get());
    }
    mp.setNotifyDeltaMilliSeconds(a.notify);
    mp.setMask(a.mask);
    self->z().getChannelInfo(handle, self->channelInfo);
    ZIRVNUM::DBR_TYPE dbr = a.dbr;
    if (static_cast<unsigned int>(dbr) > ZIRVNUM::DBR_CTRL) {
        py_print({"***Warning*** from monitorStart for handle=", a.handlePV});
        py_print({"dbr base type should be one of                   DBR_PLAIN, DBR_STS, DBR_TIME, DBR_GR, DBR_CTRL"});
        py_print({"Assuming DBR_TIME"});
        dbr = ZIRVNUM::DBR_TIME;
    }
    mp.setDataType(self->channelInfo.dataType);
    mp.setZirvDbrType(dbr);
    set_py_cb(a.cb);
    sweep(self);
    if (a.cb != Py_None) register_callable(mp, a.cb, handle);

    const unsigned int id = mp.getID();
    int status;
    {
        ReleaseGil unlocked;
        status = self->z().monitorStart(handle, mp);
    }
    monitor_started(id);
    if (status != 1) release_stopped(self, handle);  // a monitor the library did not keep calls nothing
    if (cyzirv_getMonitorWhenToFlushSendBuffer(self) == ZIRVNUM::FLUSH_NOW && cyzirv_sleep(0.01) < 0) return nullptr;
    if (status != 1) print_status(self, handle, status);
    return PyLong_FromUnsignedLong(id);
}

PyObject* monitorStart(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        MonitorArgs a;
        if (!parse_monitor_args(args, kwds, module_state.monitorStart, a)) return nullptr;
        return monitor_start(cyzirv(self), a);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* monitor(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        MonitorArgs a;
        if (!parse_monitor_args(args, kwds, module_state.monitor, a)) return nullptr;
        PyRef method(PyObject_GetAttrString(self, "monitorStart"));
        PyRef dbr(PyLong_FromLong(a.dbr)), mask(PyLong_FromUnsignedLong(a.mask)), ms(PyLong_FromLong(a.notify));
        return PyObject_CallFunctionObjArgs(method.get(), a.handlePV, a.cb, dbr.get(), mask.get(), ms.get(), nullptr);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* monitorStop(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "mpid", nullptr};
    PyObject *handlePV = nullptr, *mpid = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:monitorStop", const_cast<char**>(kw), &handlePV, &mpid))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int handle = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &handle)) {
        case Resolved::Ok: break;
        case Resolved::WrongType: return raise_wrong_type(kStopSource, cyzirv_msg::handle_or_pv_17);
        case Resolved::Error: return nullptr;
        }
        int status;
        const int by_id = check(PyObject_IsTrue(mpid));
        unsigned int id = 0;
        if (by_id) {
            if (!PyLong_Check(mpid)) {
                PyErr_SetString(PyExc_Exception,
                                "EXCEPTION RAISED IN PyZirv def monitorStop. \n                     "
                                "monitorPolicy ID (mpid) should be of type <class 'int'>");
                return nullptr;
            }
            id = to_uint32(mpid);
            {
                ReleaseGil unlocked;
                status = self->z().monitorStop(handle, id);
            }
        } else {
            ReleaseGil unlocked;
            status = self->z().monitorStop(handle);
        }
        if (cyzirv_sleep(0.01) < 0) return nullptr;
        std::vector<unsigned int> stopped = release_stopped(self, handle);
        sweep(self);
        if (status == 1 && by_id) forget_monitor_ids({id});
        forget_hmd_handle(handle);
        if (status != 1) print_status(self, handle, status);
        else forget_monitor_ids(stopped);  // only the stopped: those still running keep their entries
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* monitorStopAll(PyObject* pyself, PyObject*) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        int status;
        {
            ReleaseGil unlocked;
            status = self->z().monitorStop();
        }
        if (cyzirv_sleep(0.2) < 0) return nullptr;
        PyDict_Clear(module_state.monDictGlobal);
        PyDict_Clear(module_state.handleMonDictGlobal);
        PyDict_Clear(module_state.hmd);
        if (status == 1) monitor_release_all();
        else sweep(self);
        if (status != 1) {
            print_status(self, 0, status);
            PyErr_Format(PyExc_Exception, "EXCEPTION RAISED in PyZirv def monitorStopAll. Status = %d", status);
            return nullptr;
        }
        return PyLong_FromLong(1);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Resolution for the query methods; false with an error set.
bool resolve_query(CyZirvObject* self, PyObject* handlePV, const char* source, unsigned int* h) {
    switch (cyzirv_resolve_handle(self, handlePV, h)) {
    case Resolved::Ok: return true;
    case Resolved::WrongType:
        if (source) raise_wrong_type(source, kHandleOrPv);
        else
            PyErr_Format(PyExc_Exception, "EXCEPTION RAISED IN PyZirv def getMonitorPolicyVector \n%s", kHandleOrPv);
        return false;
    case Resolved::Error: return false;
    }
    return false;
}

PyObject* getMonitorIDs(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", nullptr};
    PyObject* handlePV = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:getMonitorIDs", const_cast<char**>(kw), &handlePV)) return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        if (!resolve_query(self, handlePV, "getMonitorIDs(handlePV)", &h)) return nullptr;
        std::vector<unsigned int> ids = self->hh.getMonitorIDs(h);
        PyRef list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        for (size_t i = 0; i < ids.size(); ++i)
            PyList_SET_ITEM(list.get(), i, PyRef(PyLong_FromUnsignedLong(ids[i])).release());
        return list.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getNoMonitors(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", nullptr};
    PyObject* handlePV = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:getNoMonitors", const_cast<char**>(kw), &handlePV)) return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        if (!resolve_query(self, handlePV, "getNoMonitors(handlePV)", &h)) return nullptr;
        return PyLong_FromUnsignedLong(self->hh.getNmonitor(h));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getMonitorPolicyVector(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"handlePV", "_monid", nullptr};
    PyObject *handlePV = nullptr, *monid = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:getMonitorPolicyVector", const_cast<char**>(kw), &handlePV,
                                     &monid))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        if (!resolve_query(self, handlePV, nullptr, &h)) return nullptr;
        std::vector<MonitorPolicy> policies;
        self->hh.getMonitorPolicyVector(h, policies);
        for (const MonitorPolicy& mp : policies) {
            PyRef id(PyLong_FromUnsignedLong(mp.getID()));
            if (check(PyObject_RichCompareBool(id.get(), monid, Py_EQ))) return monitorPolicyToStruct(&mp).release();
        }
        return monitorPolicyToStruct(nullptr).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

#ifdef ZIRV_TEST_HOOKS
// Test builds: _test_post_event(kind, handle, pvname, status, monid, cb) calls the exported
// callback function of that name on a thread Python has never seen, as libca would, and
// waits for that thread (not for the delivery). `cb` is the raw callable pointer of the cy_...
// functions (not kept alive here). The holder kinds get a one-element double holder.
extern "C" void call_exported_for_test(const char* kind, unsigned int handle, const char* pv, int status,
                                       unsigned long monid, void* cb);

PyObject* test_post_event(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    const char* pv = "";
    unsigned int handle = 0;
    int status = 0;
    unsigned long monid = 0;
    PyObject* cb = Py_None;
    if (!PyArg_ParseTuple(args, "sI|yikO", &kind, &handle, &pv, &status, &monid, &cb)) return nullptr;
    std::string k = kind, name = pv;
    void* p = cb == Py_None ? nullptr : cb;
    {
        ReleaseGil unlocked;
        call_exported_for_test(k.c_str(), handle, name.c_str(), status, monid, p);
    }
    Py_RETURN_NONE;
}
#endif

PyMethodDef cyzirv_monitor_methods[] = {
    {"monitorStart", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(monitorStart)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"monitor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(monitor)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"monitorStop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(monitorStop)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"monitorStopAll", monitorStopAll, METH_NOARGS, nullptr},
    {"getMonitorIDs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(getMonitorIDs)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getNoMonitors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(getNoMonitors)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"getMonitorPolicyVector", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(getMonitorPolicyVector)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
#ifdef ZIRV_TEST_HOOKS
    {"_test_post_event", test_post_event, METH_VARARGS | METH_STATIC, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr},
};

const CyZirvMethodsRegistrar reg(cyzirv_monitor_methods);

}  // namespace

void cyzirv_release_closed_monitors(CyZirvObject* self, const std::vector<unsigned int>* closed) {
    for (unsigned int h : closed ? *closed : monitor_kept_handles()) {
        const std::vector<unsigned int> ended = release_stopped(self, h);
        if (ended.empty()) continue;
        // The registries let go of what the ended monitors held, as a stop of them does: the
        // one-parameter callables by their ids, and the callables by handle of a channel left
        // with no monitor.
        forget_monitor_ids(ended);
        if (self->hh.getMonitorIDs(h).empty()) forget_hmd_handle(h);
    }
    forget_unkept_group_data_callables();
}
