// Handle registry queries and listing: which handles exist under which names, which are
// connected, name <-> handle, group members, the table prints, and supplementing channels.
//
// Threads: Python threads with the interpreter lock held; the look-ups read the channel table
// without touching the network. Only the supplement calls go to the network, with the lock
// released. None of these methods reports a library status.
#include "cyzirv/cyzirv.h"  // Python.h first

#include <cadef.h>

#include <string>
#include <vector>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

// Handles are converted as unsigned, so 4294967295 stays positive instead of becoming -1. An empty
// vector gives an empty list.
PyRef handle_list(const std::vector<unsigned int>& v) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    // Each slot takes over the new integer's reference. If check throws midway, the list is freed
    // with its remaining slots still null, which Python allows for a list under construction.
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLong(v[i])));
    return list;
}

// Keeps the order of the vector, so index i here matches index i of a handle_list built from the
// same library call.
PyRef name_list(const std::vector<std::string>& v) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_ascii(v[i]).release());
    return list;
}

// A str argument for the library, strictly ASCII; a non-str raises the argument-type TypeError
// naming argname.
std::string str_arg(PyObject* o, const char* argname) {
    // Subclasses of str pass this test. The error text follows the form of an argument-type error,
    // with both names cut at 200 characters.
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected str, got %.200s)", argname,
                     Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    return library_name(o);
}

// Accepts None or an exact list; a tuple or a list subclass is refused. Because None passes, each
// caller has to deal with it before using list macros on the object, as handles_of and
// CyZirv_getChannelList do.
void require_list(PyObject* o, const char* argname) {
    if (o == Py_None || PyList_CheckExact(o)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected list, got %.200s)", argname,
                 Py_TYPE(o)->tp_name);
    throw PythonError();
}

PyObject* CyZirv_getHandles(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"asDict", nullptr};
    // Both the default and a parsed argument are borrowed references, so nothing is released on
    // the way out.
    PyObject* asDict = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:getHandles", const_cast<char**>(kwlist), &asDict)) return nullptr;
    try {
        // Any object is accepted and judged by its truth value: 0 gives the tuple, 1 gives the
        // dict. The truth test itself can fail with -1, which is why it goes through check before
        // the comparison with 0.
        bool as_dict = check(PyObject_IsTrue(asDict)) != 0;
        std::vector<unsigned int> handles;
        std::vector<std::string> names;
        cyzirv(self)->hh.getHandles(handles, names);
        PyRef h = handle_list(handles), n = name_list(names);
        // The tuple takes its own references, so h and n can drop theirs on return. If packing
        // fails, the nullptr passes through with the Python error set.
        if (!as_dict) return PyTuple_Pack(2, h.get(), n.get());
        PyRef d(PyDict_New());
        // Pairs the lists by index and stops at the shorter one. The handle is the key, so handles
        // 3 and 4 with the same name would remain two entries. The dict takes its own references
        // to the borrowed list items.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(h.get()) && i < PyList_GET_SIZE(n.get()); ++i)
            check(PyDict_SetItem(d.get(), PyList_GET_ITEM(h.get(), i), PyList_GET_ITEM(n.get(), i)));
        return d.release();
    } catch (...) {
        // No C++ exception may pass into the interpreter that called this function, so everything
        // thrown in the try block ends here and becomes a Python error.
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_getHandleStates(PyObject* self, PyObject*) {
    try {
        std::vector<unsigned int> handles;
        std::vector<std::string> names;
        std::vector<unsigned short> states;
        cyzirv(self)->hh.getHandleStates(handles, names, states);
        PyRef s(PyList_New(static_cast<Py_ssize_t>(states.size())));
        // The states are unsigned short and widen to long without loss. The three lists are
        // parallel: index i in each comes from index i of the library's vectors.
        for (size_t i = 0; i < states.size(); ++i)
            PyList_SET_ITEM(s.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromLong(states[i])));
        PyRef h = handle_list(handles), n = name_list(names);
        return PyTuple_Pack(3, h.get(), n.get(), s.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_getDisconnectedHandles(PyObject* self, PyObject*) {
    try {
        std::vector<unsigned int> handles;
        std::vector<std::string> names;
        cyzirv(self)->hh.getDisconnectedHandles(handles, names);
        PyRef h = handle_list(handles), n = name_list(names);
        // Always a tuple of two lists; when the library reports no disconnected channel, both are
        // empty rather than None.
        return PyTuple_Pack(2, h.get(), n.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_isValid(PyObject* self, PyObject* arg) {
    try {
        // The argument is converted before the table is asked, so one that cannot be converted
        // raises an error instead of giving False.
        return PyBool_FromLong(cyzirv(self)->z().isValid(to_uint32(arg)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_allConnected(PyObject* self, PyObject*) {
    return PyBool_FromLong(cyzirv(self)->z().allChannelsConnected());
}

// Decorated: the argument arrives as a valid handle.
PyObject* CyZirv_isConnected(PyObject* self, PyObject* arg) {
    try {
        return PyBool_FromLong(cyzirv(self)->z().isChannelConnected(to_uint32(arg)));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_getPVFromHandle(PyObject* self, PyObject* arg) {
    try {
        // A negative argument is accepted and wraps: -1 becomes 4294967295, the unsigned form of
        // the same handle.
        unsigned int h = static_cast<unsigned int>(to_int32(arg));  // same bits as the signed value
        return from_ascii(cyzirv(self)->z().getPVFromHandle(h)).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_getHandleFromPV(PyObject* self, PyObject* arg) {
    try {
        // The local string owns the characters that c_str points to, so it has to live until the
        // library call has returned.
        std::string name = str_arg(arg, "name");
        return PyLong_FromUnsignedLong(cyzirv(self)->z().getHandleFromPV(name.c_str()));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Decorated.
PyObject* CyZirv_printHandle(PyObject* self, PyObject* arg) {
    try {
        cyzirv(self)->z().printHandle(to_uint32(arg));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_printHandles(PyObject* self, PyObject*) {
    cyzirv(self)->z().printHandles();
    Py_RETURN_NONE;
}

PyObject* CyZirv_printDisconnectedHandles(PyObject* self, PyObject*) {
    cyzirv(self)->z().printDisconnectedHandles();
    Py_RETURN_NONE;
}

// The handles of a list of handles or of PV names (names resolved and opened through slot 3);
// the first element's type decides. An empty list raises IndexError.
std::vector<unsigned int> handles_of(CyZirvObject* self, PyObject* list, const char* label, const char* message) {
    // None has to be caught here, since require_list lets it through and the code below reads the
    // first element.
    if (list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw PythonError();
    }
    PyRef first(list_head(list));
    PyRef handles;
    // Names must come in an exact list, because the check is repeated here for callers that did
    // not make it themselves. Opening the names is done by cyzirv_checkForHandleList, which
    // returns the handles in their place.
    if (PyUnicode_Check(first.get())) {
        require_list(list, "pvList");
        handles = PyRef(cyzirv_checkForHandleList(self, list));
    } else if (PyLong_Check(first.get())) {
        // PySequence_List builds a new list, so the unchecked list macros below are valid whatever
        // kind of sequence came in, and the caller's object is not modified.
        handles = PyRef(PySequence_List(list));
    } else {
        cyzirv_arg_error_ol(self, PyExc_Exception, label, message);
        throw PythonError();
    }
    std::vector<unsigned int> v;
    // Only the first element was tested above, so the others are tested here. For [3, "X"] the
    // integer branch is chosen, 3 is stored and "X" raises TypeError. The partly filled vector is
    // discarded, and the caller's library call is never reached.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handles.get()); ++i) {
        PyObject* e = PyList_GET_ITEM(handles.get(), i);
        if (!PyLong_Check(e)) {
            PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(e)->tp_name);
            throw PythonError();
        }
        v.push_back(to_uint32(e));
    }
    return v;
}

PyObject* CyZirv_printHandlesV(PyObject* obj, PyObject* arg) {
    CyZirvObject* self = cyzirv(obj);
    try {
        // Refuses a single handle or name, which CyZirv_supplementHandlesV would wrap in a list.
        require_list(arg, "handleList");
        std::vector<unsigned int> v = handles_of(self, arg, "printHandlesV",
                                                 "First input argument, should be a 'list' of of type <class 'int'>  "
                                                 "               if handles, else <class 'str'> if PVs");
        self->hh.printHandlesV(v);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

// Decorated.
PyObject* CyZirv_supplementHandle(PyObject* self, PyObject* arg) {
    try {
        // The conversion reads a Python object, so it has to come before the lock is released.
        unsigned int h = to_uint32(arg);
        // The lock is taken back when the try block is left, also when the library call throws.
        // The handler below can therefore set a Python error, and the return of None, which
        // touches a reference count, runs with the lock held.
        ReleaseGil unlocked;
        cyzirv(self)->z().supplementHandle(h);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_supplementHandlesV(PyObject* obj, PyObject* arg) {
    CyZirvObject* self = cyzirv(obj);
    try {
        PyRef list = PyRef::borrow(arg);
        // A single item is wrapped: 5 becomes [5] and "X" becomes ["X"]. A str needs this because
        // it is itself a sequence, of its characters.
        if (PyLong_Check(arg) || PyUnicode_Check(arg)) {
            list = PyRef(PyList_New(1));
            // PyList_SET_ITEM takes over a reference while arg is only borrowed, so the list must
            // be given one of its own.
            Py_INCREF(arg);
            PyList_SET_ITEM(list.get(), 0, arg);
        }
        // All work on Python objects, including the resolving of names, is finished in this call.
        // What remains is a plain vector that can be used without the lock.
        std::vector<unsigned int> v = handles_of(self, list.get(), "supplementHandlesV",
                                                 "First input argument should be a 'list' of of type <class 'int'>  "
                                                 "               if handles, else <class 'str'> if PVs");
        ReleaseGil unlocked;
        self->z().supplementHandlesV(v);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_supplementHandles(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"handleList", nullptr};
    PyObject* handleList = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:supplementHandles", const_cast<char**>(kwlist), &handleList))
        return nullptr;
    CyZirvObject* self = cyzirv(obj);
    try {
        // An omitted argument and an explicit None are the same case. This is the only branch that
        // calls the library directly.
        if (handleList == Py_None) {
            ReleaseGil unlocked;
            self->z().supplementHandles();
        } else if (PyList_Check(handleList)) {
            // Calling through the object reaches a subclass's override. The returned None is held
            // in r just long enough to be released.
            PyRef r(PyObject_CallMethod(obj, "supplementHandlesV", "O", handleList));
        } else if (PyLong_Check(handleList) || PyUnicode_Check(handleList)) {
            // The call goes through the attribute because CyZirv_supplementHandle itself converts
            // only an integer. Its decorated form is what turns a name into a handle first.
            PyRef r(PyObject_CallMethod(obj, "supplementHandle", "O", handleList));
        } else {
            // Other types, a tuple among them, end here. Unlike the helpers that throw, this
            // returns the error function's result directly.
            return cyzirv_arg_error_ol(
                self, PyExc_Exception, "supplementHandles",
                "Input argument, if given, should be <type 'list'> if list of                 handles or PVs, else of "
                "type <class 'int'> if handle or <class 'str'> if                 PV. If no input argument, then all "
                "channels are supplemented.");
        }
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_getChannelList(PyObject* self, PyObject* arg) {
    try {
        require_list(arg, "listStrings");
        // None got past require_list and must stop here, since the loop below reads the object's
        // list size without a check.
        if (arg == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
            return nullptr;
        }
        std::vector<std::string> strings;
        // Every element is checked and copied before the library is asked, so one wrong element
        // means no query at all. An empty list passes on an empty vector.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(arg); ++i) {
            PyObject* e = PyList_GET_ITEM(arg, i);
            if (!PyUnicode_Check(e)) {
                PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(e)->tp_name);
                return nullptr;
            }
            strings.push_back(library_name(e));
        }
        return name_list(cyzirv(self)->z().getFromGlobalChannelList(strings)).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_getHandlesFromWithinGroup(PyObject* obj, PyObject* arg) {
    CyZirvObject* self = cyzirv(obj);
    try {
        unsigned int g;
        // An integer is taken as the group handle itself, with no look-up by name.
        if (PyLong_Check(arg)) {
            g = to_uint32(arg);
        } else if (PyUnicode_Check(arg)) {
            // The look-up is given the Channel Access context of the calling thread, so the thread
            // that makes the call matters for a name. The temporary string lives until the end of
            // the full expression, which keeps c_str valid during the call.
            g = self->hh.getGroupHandleFromGroupName(library_name(arg).c_str(), ca_current_context());
        } else {
            return cyzirv_arg_error(self, PyExc_Exception, "getHandlesFromWithinGroup",
                                    "First input argument, should be of type <class 'int'> if group handle,else "
                                    "<class 'str'> if group name");
        }
        return handle_list(self->hh.getHandlesFromWithinGroupV(g)).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// METH_O methods take exactly one positional argument and no keywords; the two entries with
// METH_KEYWORDS parse their own. Several names share one function, so a change to
// CyZirv_getPVFromHandle also changes getPVNameFromHandle. Python's method objects point into this
// table, so it needs static storage, and the null entry must stay last because it marks the end.
PyMethodDef cyzirv_registry_methods[] = {
    {"getHandles", cyzirv_cfunction(CyZirv_getHandles), METH_VARARGS | METH_KEYWORDS,
     "getHandles(asDict=False) -> (handles, names), or {handle: name}."},
    {"getHandleStates", CyZirv_getHandleStates, METH_NOARGS, "getHandleStates() -> (handles, names, states)."},
    {"getDisconnectedHandles", CyZirv_getDisconnectedHandles, METH_NOARGS,
     "getDisconnectedHandles() -> (handles, names) of the channels not connected."},
    {"isValid", CyZirv_isValid, METH_O, "isValid(handle) -> True when the channel table holds the handle."},
    {"allConnected", CyZirv_allConnected, METH_NOARGS, "allConnected() -> True when every channel is connected."},
    {"isConnected", CyZirv_isConnected, METH_O, "isConnected(handlePV) -> the channel's connect flag."},
    {"getPVFromHandle", CyZirv_getPVFromHandle, METH_O, "getPVFromHandle(handle) -> PV name."},
    {"getPVNameFromHandle", CyZirv_getPVFromHandle, METH_O, "Same as getPVFromHandle."},
    {"getHandleFromPVName", CyZirv_getHandleFromPV, METH_O, "getHandleFromPVName(name) -> handle, 0 when not open."},
    {"getHandleFromPV", CyZirv_getHandleFromPV, METH_O, "Same as getHandleFromPVName."},
    {"printHandle", CyZirv_printHandle, METH_O, "printHandle(handlePV): prints the channel's table entry."},
    {"printHandles", CyZirv_printHandles, METH_NOARGS, "Prints the channel table."},
    {"printDisconnected", CyZirv_printDisconnectedHandles, METH_NOARGS, "Prints the channels not connected."},
    {"printDisconnectedHandles", CyZirv_printDisconnectedHandles, METH_NOARGS, "Same as printDisconnected."},
    {"printHandlesV", CyZirv_printHandlesV, METH_O, "printHandlesV(handleList): prints the listed channels."},
    {"supplementHandle", CyZirv_supplementHandle, METH_O, "supplementHandle(handlePV)."},
    {"supplementHandlesV", CyZirv_supplementHandlesV, METH_O, "supplementHandlesV(handleList)."},
    {"supplementHandles", cyzirv_cfunction(CyZirv_supplementHandles), METH_VARARGS | METH_KEYWORDS,
     "supplementHandles(handleList=None): all channels when no argument."},
    {"getChannelList", CyZirv_getChannelList, METH_O, "getChannelList(listStrings) -> list of channel names."},
    {"getHandlesFromWithinGroup", CyZirv_getHandlesFromWithinGroup, METH_O,
     "getHandlesFromWithinGroup(gHandleName) -> member handles, [] for a group not open."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Constructed during static initialization, which runs in order of definition within a source
// file. It therefore has to stay below the table it receives.
static const CyZirvMethodsRegistrar registry_reg(cyzirv_registry_methods);
