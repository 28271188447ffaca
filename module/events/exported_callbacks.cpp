// The twelve exported callback functions through which the library reports connection,
// monitor, get and put events, and the delivery of each to Python.
//
// The exported functions run on libca's threads (or on a Python thread inside a pend call)
// after the library has released its own locks. They take no interpreter lock: each copies its
// arguments into an Event and posts it (event_dispatch.h). deliver_event then does the
// function's work on the dispatcher thread, with the interpreter lock held, in arrival order.
#include <Python.h>

#include <string>
#include <unordered_map>

#include "model/holders.h"

#include "channel/exported_callbacks.h"

#include "events/event_dispatch.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"

#define ZIRV_EXPORT __attribute__((visibility("default")))

namespace {

const char* const kBannerHandle =
    " py_cb_handle_wrapper ====================================================+++++++++++++++++HANDLE+++++=  Handle :";
const char* const kBannerMonid =
    " py_cb_handle_monid_wrapper ====================================================+++++++++++++MONID++++++++++=  Handle:";
const char* const kBannerOpen =
    " py_cb_handle_open_wrapper ====================================================+++++++++++++OPEN++++++++++=  Handle/Status:";
const char* const kBannerConnect =
    " py_cb_handle_connect_wrapper ===========================+++CONNECT++++++++++=  Handle/PV/Status:";
const char* const kBannerPvData =
    " py_cb_wrapper ====================================================+++++++++++++++PVDATA++++++=  Handle/PVNAME :";

// Posting never lets an exception into the library: an event that cannot be copied (out of
// memory) is dropped.
template <class Fill>
void post(EventKind kind, Fill fill) noexcept {
    try {
        event_post(kind, fill);
    } catch (...) {  // libca's threads: Python never ends them
    }
}

PyRef py_handle(const Event& e) { return PyRef(PyLong_FromUnsignedLong(e.handle)); }
PyRef py_status(const Event& e) { return PyRef(PyLong_FromLong(e.status)); }

// The PV name of an event as str. A channel's events carry the same name one after another (the
// same text, Event::setName), so the str made for each handle's text is kept and handed out
// again while the event points to that text (str is immutable). Kept for the process's life;
// the table starts afresh when it grows past kNames handles. Interpreter lock held.
constexpr size_t kNames = 4096;
struct Name {
    std::shared_ptr<const std::string> text;  // held: its address stays its own
    PyObject* str = nullptr;  // owned
};
std::unordered_map<unsigned int, Name> g_names;

PyRef py_pvname(const Event& e) {
    auto it = g_names.find(e.handle);
    if (it != g_names.end() && it->second.text == e.pvname) return PyRef::borrow(it->second.str);
    static const std::string none;
    PyRef str = from_ascii(e.pvname ? *e.pvname : none);  // a name that is no ASCII is not kept: it raises each time
    if (it == g_names.end()) {
        if (g_names.size() >= kNames) {
            for (auto& n : g_names) Py_CLEAR(n.second.str);
            g_names.clear();
        }
        it = g_names.emplace(e.handle, Name{}).first;
    }
    it->second.text = e.pvname;
    Py_INCREF(str.get());
    Py_XSETREF(it->second.str, str.get());
    return str;
}

// cb(args...) with positional arguments through the vector call protocol (no argument tuple;
// the slot before the arguments lets a bound method prepend its object in place); the result
// is dropped, an error throws.
template <class... A>
void call(PyObject* cb, const A&... args) {
    PyRef keep = PyRef::borrow(cb);  // the callable may stop its own monitor meanwhile
    PyObject* argv[] = {nullptr, args.get()...};
    PyRef r(PyObject_Vectorcall(cb, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The registry value under key, or null (borrowed; valid while the lock is held and the
// registry is not changed).
PyObject* lookup(PyObject* dict, const PyRef& key) {
    PyObject* v = PyDict_GetItemWithError(dict, key.get());
    if (!v && PyErr_Occurred()) throw PythonError();
    return v;
}

// A connection callable whose pointer the library holds is one the connection registry still
// refers to (by PV name or by handle), or a monitor's callable kept since before the event.
bool connect_callable_kept(void* p, unsigned long long posted) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(module_state.openDictGlobal, &pos, &key, &value))
        if (value == p) return true;
    return monitor_callable_kept(p, posted);
}

void deliver_by_handle(const Event& e, PyObject* dict, const char* not_found) {
    PyRef h = py_handle(e);
    if (PyObject* cb = lookup(dict, h)) call(cb, h);
    else py_print({not_found, h});
}

}  // namespace

const char* event_context(EventKind kind) {
    switch (kind) {
    case EventKind::MonitorPointer: return "PyZirv.cy_event_handler_wrapper";
    case EventKind::MonitorData: return "PyZirv.cy_data_event_handler_wrapper";
    case EventKind::CtrlData: return "PyZirv.cy_ctrl_event_handler_wrapper";
    case EventKind::ConnectPointer: return "PyZirv.cy_connect_handler_wrapper";
    case EventKind::MonitorId: return "PyZirv.py_cb_handle_monid_wrapper";
    case EventKind::GetDone: return "PyZirv.py_cb_handle_get_wrapper";
    case EventKind::PutDone: return "PyZirv.py_cb_handle_put_wrapper";
    case EventKind::ConnectName: return "PyZirv.py_cb_handle_connect_wrapper";
    case EventKind::HandleOnly: return "PyZirv.py_cb_handle_wrapper";
    case EventKind::Open: return "PyZirv.py_cb_handle_open_wrapper";
    case EventKind::PvData: return "PyZirv.py_cb_wrapper";
    case EventKind::PvCtrl: return "PyZirv.py_cb_ctrl_wrapper";
    }
    return "PyZirv";
}

void deliver_event(Event& e) {
    PyObject* cb = static_cast<PyObject*>(e.callback);
    switch (e.kind) {
    case EventKind::MonitorPointer: {
        if (!monitor_callable_kept(cb, e.posted)) return;  // its monitor was stopped: the callable may be gone
        PyRef h = py_handle(e), pv = py_pvname(e);
        call(cb, h, pv);
        return;
    }
    case EventKind::MonitorData: {
        if (!monitor_callable_kept(cb, e.posted)) return;
        PyRef h = py_handle(e), pv = py_pvname(e);
        PyRef data = pvdata_from_holder(EventHolder(e).get());  // the slot's own copy
        // Asked again: making the arguments may run Python code (a collection's finalisers), in
        // which another thread can stop the monitor; py_cb must never take a callable let go of.
        if (!monitor_callable_kept(cb, e.posted)) return;
        set_py_cb(cb);
        call(cb, h, pv, data);
        return;
    }
    case EventKind::CtrlData: {
        if (!monitor_callable_kept(cb, e.posted)) return;
        PyRef h = py_handle(e), pv = py_pvname(e);
        PyRef data = PVCtrlHolderToStruct(*e.ctrl);
        call(cb, h, pv, data);
        return;
    }
    case EventKind::ConnectPointer: {
        if (!cb || !connect_callable_kept(cb, e.posted)) return;
        PyRef h = py_handle(e), pv = py_pvname(e), s = py_status(e);
        call(cb, h, pv, s);
        return;
    }
    case EventKind::MonitorId: {
        PyRef h = py_handle(e);
        py_print({kBannerMonid, h});
        PyRef id(PyLong_FromUnsignedLong(e.monid));
        if (PyObject* f = lookup(module_state.monDictGlobal, id)) call(f, h);
        else py_print({"CALLBACK NOT FOUND FOR handle/monid", h, id});
        return;
    }
    case EventKind::GetDone:
        deliver_by_handle(e, module_state.getDictGlobal, "GET CALLBACK NOT FOUND FOR handle");
        return;
    case EventKind::PutDone:
        deliver_by_handle(e, module_state.putDictGlobal, "PUT CALLBACK NOT FOUND FOR handle");
        return;
    case EventKind::ConnectName: {
        PyRef h = py_handle(e), pv = py_pvname(e), s = py_status(e);
        py_print({kBannerConnect, h, pv, s});
        PyRef items(PyDict_Items(module_state.openDictGlobal));  // a callable may change the dict
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.get(), i);
            py_print({PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)});
        }
        if (PyObject* f = lookup(module_state.openDictGlobal, pv)) call(f, h, pv, s);
        return;
    }
    case EventKind::HandleOnly: {
        PyRef h = py_handle(e);
        py_print({kBannerHandle, h});
        call(module_state.py_cb_handle, h);
        return;
    }
    case EventKind::Open: {
        PyRef h = py_handle(e), s = py_status(e);
        py_print({kBannerOpen, h, s});
        call(module_state.py_cb_handle_open, h, s);
        return;
    }
    case EventKind::PvData: {
        PyRef h = py_handle(e), pv = py_pvname(e);
        py_print({kBannerPvData, h, pv});
        PyRef data = pvdata_from_holder(EventHolder(e).get());  // the slot's own copy
        return;
    }
    case EventKind::PvCtrl: {
        PyRef data = PVCtrlHolderToStruct(*e.ctrl);
        return;
    }
    }
}

// ---- the exported functions: any thread, no interpreter lock, never block on Python ----

extern "C" {

ZIRV_EXPORT void cy_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname) {
    post(EventKind::MonitorPointer, [&](Event& e) {
        e.callback = callback;
        e.handle = handle;
        e.setName(pvname);
    });
}

ZIRV_EXPORT void cy_data_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname,
                                               PVDataHolder pvd) {
    post(EventKind::MonitorData, [&](Event& e) {
        e.callback = callback;
        e.handle = handle;
        e.setName(pvname);
        e.setData(pvd);
    });
}

ZIRV_EXPORT void cy_ctrl_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname,
                                               PVCtrlHolder pvc) {
    post(EventKind::CtrlData, [&](Event& e) {
        e.callback = callback;
        e.handle = handle;
        e.setName(pvname);
        e.setCtrl(pvc);
    });
}

ZIRV_EXPORT void cy_connect_handler_wrapper(void* callback, unsigned int handle, std::string pvname, int status) {
    if (!callback) return;
    post(EventKind::ConnectPointer, [&](Event& e) {
        e.callback = callback;
        e.handle = handle;
        e.setName(pvname);
        e.status = status;
    });
}

ZIRV_EXPORT void py_cb_handle_monid_wrapper(unsigned int handle, unsigned long monid) {
    post(EventKind::MonitorId, [&](Event& e) {
        e.handle = handle;
        e.monid = monid;
    });
}

ZIRV_EXPORT void py_cb_handle_get_wrapper(unsigned int handle) {
    post(EventKind::GetDone, [&](Event& e) { e.handle = handle; });
}

ZIRV_EXPORT void py_cb_handle_put_wrapper(unsigned int handle) {
    post(EventKind::PutDone, [&](Event& e) { e.handle = handle; });
}

ZIRV_EXPORT void py_cb_handle_connect_wrapper(unsigned int handle, std::string pvname, int status) {
    post(EventKind::ConnectName, [&](Event& e) {
        e.handle = handle;
        e.setName(pvname);
        e.status = status;
    });
}

ZIRV_EXPORT void py_cb_handle_wrapper(unsigned int handle) {
    post(EventKind::HandleOnly, [&](Event& e) { e.handle = handle; });
}

ZIRV_EXPORT void py_cb_handle_open_wrapper(unsigned int handle, int status) {
    post(EventKind::Open, [&](Event& e) {
        e.handle = handle;
        e.status = status;
    });
}

ZIRV_EXPORT void py_cb_wrapper(PVDataHolder pvd, unsigned int handle, std::string pvname) {
    post(EventKind::PvData, [&](Event& e) {
        e.handle = handle;
        e.setName(pvname);
        e.setData(pvd);
    });
}

ZIRV_EXPORT void py_cb_ctrl_wrapper(PVCtrlHolder pvc, unsigned int handle, std::string pvname) {
    post(EventKind::PvCtrl, [&](Event& e) {
        e.handle = handle;
        e.setName(pvname);
        e.setCtrl(pvc);
    });
}

}  // extern "C"

#ifdef ZIRV_TEST_HOOKS
#include <cstring>
#include <thread>

// Test builds: calls the exported function named `kind` on a new thread that Python has never
// seen, as libca would, and joins that thread. Holders get one double cell of value 1.5.
extern "C" void call_exported_for_test(const char* kind, unsigned int handle, const char* pv, int status,
                                       unsigned long monid, void* cb) {
    std::string k = kind, name = pv;
    std::thread t([&] {
        PVDataHolder pvd;
        pvd.dataType = ZIRV_DOUBLE;
        pvd.val[0].d = 1.5;
        std::strncpy(pvd.pv, name.c_str(), sizeof pvd.pv - 1);
        PVCtrlHolder pvc;
        pvc.dataType = ZIRV_DOUBLE;
        pvc.val[0].d = 1.5;
        if (k == "cy_event_handler_wrapper") cy_event_handler_wrapper(cb, handle, name);
        else if (k == "cy_data_event_handler_wrapper") cy_data_event_handler_wrapper(cb, handle, name, pvd);
        else if (k == "cy_ctrl_event_handler_wrapper") cy_ctrl_event_handler_wrapper(cb, handle, name, pvc);
        else if (k == "cy_connect_handler_wrapper") cy_connect_handler_wrapper(cb, handle, name, status);
        else if (k == "py_cb_handle_monid_wrapper") py_cb_handle_monid_wrapper(handle, monid);
        else if (k == "py_cb_handle_get_wrapper") py_cb_handle_get_wrapper(handle);
        else if (k == "py_cb_handle_put_wrapper") py_cb_handle_put_wrapper(handle);
        else if (k == "py_cb_handle_connect_wrapper") py_cb_handle_connect_wrapper(handle, name, status);
        else if (k == "py_cb_handle_wrapper") py_cb_handle_wrapper(handle);
        else if (k == "py_cb_handle_open_wrapper") py_cb_handle_open_wrapper(handle, status);
        else if (k == "py_cb_wrapper") py_cb_wrapper(pvd, handle, name);
        else if (k == "py_cb_ctrl_wrapper") py_cb_ctrl_wrapper(pvc, handle, name);
    });
    t.join();
}
#endif
