// Closing channels and reconnecting: close, closeChannels, closeHandles, closeChannelKeepHandle,
// closeDisconnectedChannelsWithinGroup, reconnect.
//
// Threads: Python threads. Every library close or reopen runs with the interpreter lock released
// and the facade lock held ({ ReleaseGil; FacadeUse }); argument handling, name resolution and
// the Python calls of reconnect run with the interpreter lock held. Library statuses are
// returned (closeDisconnectedChannelsWithinGroup: dropped), never printed or raised. After a
// close, with the interpreter lock held, the callables kept for the monitors it took with it
// are let go.
#include "cyzirv/cyzirv.h"  // Python.h first

#include <algorithm>
#include <utility>
#include <vector>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

PyObject* self_obj(CyZirvObject* self) { return reinterpret_cast<PyObject*>(self); }

// TypeError of an argument that must be exactly a list.
[[noreturn]] void not_a_list(PyObject* arg, const char* argname) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 "list", Py_TYPE(arg)->tp_name);
    throw PythonError();
}

[[noreturn]] void arg_error_ol(CyZirvObject* self, const char* label, const char* message) {
    cyzirv_arg_error_ol(self, PyExc_Exception, label, message);
    throw PythonError();
}

// Every element of a list converted to an unsigned 32-bit handle, in order; a float is no handle
// (TypeError), not the handle of its integer part.
std::vector<unsigned int> handles_of(PyObject* list) {
    std::vector<unsigned int> handles;
    handles.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(list, i));
        handles.push_back(to_uint32(e.get(), Fraction::refused));
    }
    return handles;
}

// One status from a library call on a handle array, with the interpreter lock released.
template <class Call>
int unlocked(CyZirvObject* self, Call&& call) {
    ReleaseGil unlocked;
    FacadeUse use(self);
    return call(self->z());
}

// The status of a close made by `unlocked`, after the callables of the monitors it took with it
// (from the `closed` channels; every channel: null) are let go: nothing calls them any more, and
// a callable a caller no longer holds would otherwise live (with all it refers to) until the
// next monitor start or stop.
template <class Call>
int closing(CyZirvObject* self, const std::vector<unsigned int>* closed, Call&& call) {
    const int status = unlocked(self, std::forward<Call>(call));
    cyzirv_release_closed_monitors(self, closed);
    return status;
}

using Resolver = Resolved (*)(CyZirvObject*, PyObject*, unsigned int*, bool);

// A handle (or group handle), a name, or a list of them, resolved with force through `resolve`.
// An element of another type raises the list message, a non-list of another type `single`.
std::vector<unsigned int> collect(CyZirvObject* self, PyObject* arg, Resolver resolve, const char* label,
                                  const char* single) {
    std::vector<unsigned int> out;
    auto one = [&](PyObject* e, const char* message) {
        unsigned int h = 0;
        switch (resolve(self, e, &h, true)) {
        case Resolved::Ok: out.push_back(h); return;
        case Resolved::Error: throw PythonError();
        case Resolved::WrongType: arg_error_ol(self, label, message);
        }
    };
    if (!PyList_Check(arg)) {
        one(arg, single);
        return out;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arg); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(arg, i));
        one(e.get(), cyzirv_msg::group_list);
    }
    return out;
}

PyObject* close(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h)) {
        case Resolved::Ok: break;
        case Resolved::Error: return nullptr;
        case Resolved::WrongType: return cyzirv_arg_error(self, PyExc_Exception, "close", cyzirv_msg::handle_or_pv);
        }
        const std::vector<unsigned int> closed{h};
        return PyLong_FromLong(closing(self, &closed, [h](ZIRV& z) { return z.close(h); }));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* closeChannels(PyObject* pyself, PyObject*) {
    try {
        return PyLong_FromLong(closing(cyzirv(pyself), nullptr, [](ZIRV& z) { return z.closeChannels(); }));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* closeHandles(PyObject* pyself, PyObject* handleList) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        if (handleList == Py_None) return PyLong_FromLong(IZIRV_NORMAL);
        if (!PyList_CheckExact(handleList)) not_a_list(handleList, "handleList");
        if (PyList_GET_SIZE(handleList) == 0) return PyLong_FromLong(IZIRV_NORMAL);
        // The first element decides how the list is read: names are looked up, never opened.
        PyObject* first = PyList_GET_ITEM(handleList, 0);
        PyRef list = PyRef::borrow(handleList);
        if (PyUnicode_Check(first))
            list = PyRef(cyzirv_checkForHandleList(self, handleList, false));
        else if (!PyLong_Check(first))
            arg_error_ol(self, "closeHandles",
                         "First input argument, should be a 'list' of of type <class 'int'>                 if "
                         "handles or <class 'str'> if PVs");
        if (!PyList_Check(list.get())) not_a_list(list.get(), "handleList");
        const std::vector<unsigned int> handles = handles_of(list.get());
        return PyLong_FromLong(closing(self, &handles, [&](ZIRV& z) {
            return z.closeHandles(handles.data(), static_cast<unsigned int>(handles.size()));
        }));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* closeChannelKeepHandle(PyObject* pyself, PyObject* handlePV) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::vector<unsigned int> handles =
            collect(self, handlePV, cyzirv_resolve_handle, "closeChannelKeepHandle",
                    "First input argument (if not list), should be of type <class 'int'>                 if handle, "
                    "else <class 'str'> if PV");
        return PyLong_FromLong(closing(self, &handles, [&](ZIRV& z) {
            return z.closeChannelsKeepHandles(handles.data(), static_cast<unsigned int>(handles.size()));
        }));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* closeDisconnectedChannelsWithinGroup(PyObject* pyself, PyObject* ghandleName) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::vector<unsigned int> groups =
            collect(self, ghandleName, cyzirv_resolve_group, "closeDisconnectedChannelsWithinGroup",
                    "First input argument (if not list), should be of type <class 'int'>                 if group "
                    "handle, else <class 'str'> if group name");
        for (unsigned int g : groups)
            closing(self, nullptr, [g](ZIRV& z) {
                const std::vector<unsigned int> down = z.handleHelper.getDisconnectedHandlesFromWithinGroupV(g);
                return down.empty() ? IZIRV_NORMAL
                                    : z.closeChannelsKeepHandles(down.data(), static_cast<unsigned int>(down.size()));
            });
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

void call_method(CyZirvObject* self, const char* name, PyObject* arg = nullptr) {
    PyRef n(PyUnicode_FromString(name));
    PyRef r(arg ? PyObject_CallMethodOneArg(self_obj(self), n.get(), arg) : PyObject_CallMethodNoArgs(self_obj(self), n.get()));
}

// Stops the channels' monitors, closes them with their handles kept and reopens them under the
// same handles. The monitors are not restarted. Blocks for 0.15 s of settling plus the waits of
// openMonitorNow and openNowAndWait.
PyObject* reconnect(PyObject* pyself, PyObject* handleList) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        if (handleList == Py_None) {
            PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
            return nullptr;
        }
        if (!PyList_CheckExact(handleList)) not_a_list(handleList, "handleList");
        const std::vector<unsigned int> handles = handles_of(handleList);
        const unsigned int n = static_cast<unsigned int>(handles.size());

        call_method(self, "openMonitorPrepare");
        for (unsigned int h : handles) {
            PyRef arg(PyLong_FromUnsignedLong(h));
            call_method(self, "monitorStop", arg.get());
        }
        call_method(self, "openMonitorNow");
        check(cyzirv_sleep(0.05));
        const int closeStatus = unlocked(self, [&](ZIRV& z) { return z.closeChannelsKeepHandles(handles.data(), n); });
        check(cyzirv_sleep(0.05));
        call_method(self, "openPrepare");
        const int openStatus = unlocked(self, [&](ZIRV& z) { return z.openChannelsWithHandles(handles.data(), n); });

        double timeout;
        {
            FacadeUse use(self);
            timeout = self->z().channelOpenPolicy.getTimeout();
        }
        PyRef t(PyFloat_FromDouble(timeout));
        PyRef list(PyList_New(n));
        for (unsigned int i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, check(PyLong_FromUnsignedLong(handles[i])));
        PyRef name(PyUnicode_FromString("openNowAndWait"));
        PyRef waited(PyObject_CallMethodObjArgs(self_obj(self), name.get(), t.get(), list.get(), nullptr));
        check(cyzirv_sleep(0.05));
        return PyLong_FromLong(std::max(closeStatus, openStatus));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_close_methods[] = {
    {"close", close, METH_O, nullptr},
    {"closeChannels", closeChannels, METH_NOARGS, nullptr},
    {"closeHandles", closeHandles, METH_O, nullptr},
    {"closeChannelKeepHandle", closeChannelKeepHandle, METH_O, nullptr},
    {"closeDisconnectedChannelsWithinGroup", closeDisconnectedChannelsWithinGroup, METH_O, nullptr},
    {"reconnect", reconnect, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const CyZirvMethodsRegistrar reg(cyzirv_close_methods);

}  // namespace
