// Opening channels, deferring and sending connection, group and monitor requests, and the
// connection-callback registrations.
//
// Threads: Python threads. The interpreter lock is released only around the library's opening,
// sending and waiting calls (and inside time.sleep); registration, look-ups and the completion
// poll run with it held. The facade's policy records are not guarded: one thread at a time per
// CyZirv object opens with callbacks or starts the monitor sends.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "frame/zirv_exception.h"

namespace {

PyObject* self_obj(CyZirvObject* self) { return reinterpret_cast<PyObject*>(self); }

// Looks the method up by name on the object itself, so an override in a Python subclass is the one
// that runs. Needs the interpreter lock; the result is a new reference, or null with the Python
// error set.
PyObject* call_method(CyZirvObject* self, const char* name, PyObject* arg) {
    PyRef n(PyUnicode_FromString(name));
    return PyObject_CallMethodOneArg(self_obj(self), n.get(), arg);
}

// Runs with the interpreter lock held on entry, so callers end their ReleaseGil scope first.
void sleep_for(double seconds) { check(cyzirv_sleep(seconds)); }

// Never returns: the throw ends in the calling method's catch (...), where translate_exception
// supplies the return value. Callers rely on this and put no return after the call.
[[noreturn]] void arg_error(CyZirvObject* self, PyObject* exc, const char* label, const char* message) {
    cyzirv_arg_error(self, exc, label, message);
    throw PythonError();
}
[[noreturn]] void arg_error_ol(CyZirvObject* self, PyObject* exc, const char* label, const char* message) {
    cyzirv_arg_error_ol(self, exc, label, message);
    throw PythonError();
}

const char* const pv_type_message = "Input argument, pv, should be of type <class 'str'>";
const char* const pv_list_message = "The pv name entered within list should be of type <class 'str'> or <class 'bytes'>";

// Turns a RuntimeError of the library's open into what open raises: the comma record
// "<text>,<pv>,<handle>,<code>,<text>,<info>[,...]" holding "ZIRVException" becomes a
// ZirvException (whatever the exception switch), any other text a plain Exception. Other
// errors pass unchanged. Throws PythonError in every case.
[[noreturn]] void open_failure(CyZirvObject* self, bool with_cb) {
    // The success path's own reset of the flag is skipped when the open throws, so it is done
    // here, ahead of the branches that leave by different throws.
    if (with_cb) self->z().channelCreatePolicy.setPyCallbackFlag(false);
    // The Python error is still pending at this point, so throwing PythonError alone passes it on
    // as it is.
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw PythonError();
    PyObject *et, *ev, *tb;
    // Fetching takes ownership of the three references and clears the error indicator, which must
    // not be set while the calls below run. Normalizing turns the value into a real exception
    // instance, so that its args can be read.
    PyErr_Fetch(&et, &ev, &tb);
    PyErr_NormalizeException(&et, &ev, &tb);
    PyRef type = PyRef::steal_or_null(et), value = PyRef::steal_or_null(ev), trace = PyRef::steal_or_null(tb);
    PyRef args(PyObject_GetAttrString(value.get(), "args"));
    if (PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 && PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
        PyObject* text = PyTuple_GET_ITEM(args.get(), 0);
        PyRef marker(PyUnicode_FromString("ZIRVException"));
        PyRef comma(PyUnicode_FromString(","));
        PyRef fields(PyUnicode_Split(text, comma.get(), -1));
        // Field 5 is the last one read, hence at least six fields. With the text "ZIRVException:
        // failed,PV1,7,192,Disconnected,none" the split gives PV1 as name, 7 as handle, 192 as
        // code, "Disconnected" as text and "none" as info; further fields are ignored.
        if (check(PyUnicode_Contains(text, marker.get())) && PyList_GET_SIZE(fields.get()) > 5) {
            PyObject* f = fields.get();
            // The split yields strings; handle and code are converted so that the exception
            // carries them as ints.
            PyRef handle(PyNumber_Long(PyList_GET_ITEM(f, 2)));
            PyRef code(PyNumber_Long(PyList_GET_ITEM(f, 3)));
            PyRef kw(PyDict_New());
            PyRef t(PyUnicode_FromString("ZirvError")), s(PyUnicode_FromString("open"));
            check(PyDict_SetItemString(kw.get(), "_type", t.get()));
            check(PyDict_SetItemString(kw.get(), "_source", s.get()));
            check(PyDict_SetItemString(kw.get(), "_pv_name", PyList_GET_ITEM(f, 1)));
            check(PyDict_SetItemString(kw.get(), "_handle", handle.get()));
            check(PyDict_SetItemString(kw.get(), "_error_code", code.get()));
            check(PyDict_SetItemString(kw.get(), "_error_text", PyList_GET_ITEM(f, 4)));
            check(PyDict_SetItemString(kw.get(), "_error_info", PyList_GET_ITEM(f, 5)));
            // The details travel as keywords only, so the positional tuple is empty.
            PyRef none(PyTuple_New(0));
            PyRef exc(PyObject_Call(zirv_exception_type(), none.get(), kw.get()));
            zirv_exception_raise_object(exc.get());
            throw PythonError();
        }
    }
    // Reached when args holds no text, when the marker is absent or when there are too few fields.
    // Only the old exception's text is carried over; its type and traceback are dropped.
    PyRef text(PyUnicode_FromFormat("%U %s \n%S", self->_exception_text, "open", value.get()));
    PyErr_SetObject(PyExc_Exception, text.get());
    throw PythonError();
}

// The library keeps bare pointers to connection callables (the create policy's handler and the
// channel records), and a later registration under the same key replaces the dictionary's
// reference. So every callable handed to the library as a pointer is also kept here, by
// identity, until the process ends: a callback thread never meets a freed callable.
void keep_alive(PyObject* cb) {
    // Created at the first call and deliberately never released. The interpreter lock, held by the
    // callers, guards it.
    static PyObject* kept = check(PyDict_New());
    // The address as key means that the callable need not be hashable and that registering it
    // twice takes one entry. A kept object is not freed, so its address cannot come to stand for
    // another callable.
    PyRef key(PyLong_FromVoidPtr(cb));
    check(PyDict_SetItem(kept, key.get(), cb));
}

// Goes through the Python method, so a subclass override sees the registration too.
// CyZirv_setPyCallbackConnect accepts only an exact str as name, which is why the callers convert
// theirs first.
void register_callback(CyZirvObject* self, PyObject* name, PyObject* cb) {
    PyRef r(PyObject_CallMethod(self_obj(self), "setPyCallbackConnect", "OO", name, cb));
}

PyObject* open_one(CyZirvObject* self, PyObject* pv, PyObject* cb) {
    // An own copy of the characters, so that the pointer given to z.open stays valid while the
    // interpreter lock is released.
    const std::string name = library_name(pv);
    PyRef text;  // the name as a plain str, for the callback dictionary
    // For bytes the str is needed only as the callback's dictionary key; without a callback, text
    // stays empty and is not used.
    if (PyBytes_Check(pv)) {
        if (cb != Py_None) text = PyRef(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
    } else {
        // An exact str comes back as itself, an instance of a str subclass as a plain str copy,
        // which register_callback needs.
        text = PyRef(PyUnicode_FromObject(pv));
    }
    const bool with_cb = cb != Py_None;
    ZIRV& z = self->z();
    // Registration and keep_alive come before the policy stores and the open, so the callable is
    // in the dictionary and held by a reference before the library gets its bare pointer. The
    // handler pointer stays in the policy after this call; only the flag is switched back.
    if (with_cb) {
        register_callback(self, text.get(), cb);
        keep_alive(cb);
        z.channelCreatePolicy.setPyCallbackFlag(true);
        z.channelCreatePolicy.setPyConnectHandler(cb);
    }
    unsigned int handle = 0;
    try {
        // The guard is destroyed while the stack unwinds, so the catch block below runs with the
        // interpreter lock held again and may use the Python API.
        ReleaseGil unlocked;
        z.open(name.c_str(), handle);
    } catch (...) {
        pass_thread_end();
        // Leaves the failure as a pending Python error, which open_failure then inspects. Its
        // return value is not needed, as open_failure always throws.
        translate_exception();
        open_failure(self, with_cb);
    }
    // Done before the pause, which can raise and lets other Python threads run.
    if (with_cb) z.channelCreatePolicy.setPyCallbackFlag(false);
    // A channel that is already connected gets a pause of 10 ms, an unconnected one 100 ms. The
    // handle is returned in both cases, so a returned handle does not mean a connected channel.
    sleep_for(z.isChannelConnected(handle) ? 0.01 : 0.1);
    return PyLong_FromUnsignedLong(handle);
}

// A list open's name (a str or bytes) as a str: a bytes object's decoded as UTF-8.
PyRef name_text(PyObject* e) {
    return PyBytes_Check(e) ? PyRef(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(e), PyBytes_GET_SIZE(e), nullptr))
                            : PyRef::borrow(e);
}

// A list open's name that list_name cannot take in place: the conversion of a single name (a
// bytes object's decoded first) raises its error.
[[noreturn]] void refuse_name(PyObject* e) {
    PyRef text = name_text(e);
    library_name(text.get());
    // Reached only if library_name accepts a name that list_name turned down. PythonError must not
    // be thrown without a Python error set, so one is set here.
    PyErr_SetString(PyExc_SystemError, "open: a name was neither taken nor refused");
    throw PythonError();
}

// The zero-terminated ASCII bytes of a list open's name e (a str or bytes), in place: a str's
// own (an ASCII str keeps them), a bytes object's buffer. A name of any other kind raises the
// list's TypeError; one of other than ASCII or with a zero inside, what library_name raises.
const char* list_name(CyZirvObject* self, PyObject* e) {
    const char* chars = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(e)) {
        // The test comes first because for an ASCII str the call below returns the object's own
        // buffer, with no separate UTF-8 copy made.
        if (!PyUnicode_IS_ASCII(e)) refuse_name(e);
        chars = PyUnicode_AsUTF8AndSize(e, &size);
        if (!chars) throw PythonError();
    } else if (PyBytes_Check(e)) {
        chars = PyBytes_AS_STRING(e);
        size = PyBytes_GET_SIZE(e);
        // The cast matters where char is signed: the byte 0xE9 would read as -23 there and pass a
        // plain comparison, while as unsigned char it is 233 and is refused.
        for (Py_ssize_t i = 0; i < size; ++i)
            if (static_cast<unsigned char>(chars[i]) >= 128) refuse_name(e);
    } else {
        arg_error(self, PyExc_TypeError, "open", pv_list_message);
    }
    // The search covers size bytes and so leaves out the terminator. A name such as "AB", zero,
    // "C" has size 4 and is refused, since a C string would end after "AB". An empty name passes.
    if (std::memchr(chars, 0, static_cast<size_t>(size))) refuse_name(e);
    return chars;
}

// The names are the list's own characters (list_name), kept by a tuple of the list's items while
// the library opens them without the interpreter lock: another thread may change the list.
PyObject* open_list(CyZirvObject* self, PyObject* pvs, PyObject* cb) {
    PyRef items(PyList_AsTuple(pvs));
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    std::vector<const char*> names(static_cast<size_t>(count));
    // All names are checked before a callback is registered or a channel opened, so one bad name
    // raises with nothing begun. This stands outside the try, so the error goes straight to
    // CyZirv_open and not through open_failure.
    for (Py_ssize_t i = 0; i < count; ++i) names[static_cast<size_t>(i)] = list_name(self, PyTuple_GET_ITEM(items.get(), i));
    const bool with_cb = cb != Py_None;
    ZIRV& z = self->z();
    std::vector<unsigned int> handles;
    PyRef result;
    try {
        // Registration is inside the try, so a failure part way through also ends in open_failure,
        // which clears the flag even if it was not yet set. Names registered up to then stay in
        // the dictionary.
        if (with_cb) {
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyRef text = name_text(PyTuple_GET_ITEM(items.get(), i));
                // Turns an instance of a str subclass into the exact str that setPyCallbackConnect
                // demands.
                PyRef plain(PyUnicode_FromObject(text.get()));
                register_callback(self, plain.get(), cb);
            }
            keep_alive(cb);
            z.channelCreatePolicy.setPyCallbackFlag(true);
            z.channelCreatePolicy.setPyConnectHandler(cb);
        }
        {
            ReleaseGil unlocked;
            z.open(names.data(), names.size(), handles);
        }
        // The pointers go before the items whose characters they point to. Swapping with an empty
        // vector frees the storage at once, which clear() would not promise.
        std::vector<const char*>().swap(names);
        items = PyRef();
        // The list starts with empty slots, and PyList_SET_ITEM hands each new int over to it. If
        // creating an int fails, the half-filled list can still be released.
        result = PyRef(PyList_New(static_cast<Py_ssize_t>(handles.size())));
        for (size_t i = 0; i < handles.size(); ++i)
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLong(handles[i])));
        std::vector<unsigned int>().swap(handles);
        // Asks through the Python method, with the new list of handles as argument. The answer
        // only picks the pause, 20 ms or 200 ms; callbacks still outstanding are no error.
        PyRef complete(call_method(self, "initCallbackComplete", result.get()));
        sleep_for(check(PyObject_IsTrue(complete.get())) ? 0.02 : 0.2);
    } catch (...) {
        pass_thread_end();
        translate_exception();
        open_failure(self, with_cb);
    }
    if (with_cb) z.channelCreatePolicy.setPyCallbackFlag(false);
    return result.release();
}

// Dispatches on the type of pv: a list gives a list of handles, a str or bytes a single handle,
// and other types, tuples included, a TypeError. Errors from both paths end in the catch block
// here and become a null return.
PyObject* CyZirv_open(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"pv", "cb", nullptr};
    PyObject *pv, *cb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:open", const_cast<char**>(kwlist), &pv, &cb)) return nullptr;
    try {
        if (PyList_Check(pv)) return open_list(cyzirv(self), pv, cb);
        if (PyUnicode_Check(pv) || PyBytes_Check(pv)) return open_one(cyzirv(self), pv, cb);
        arg_error(cyzirv(self), PyExc_TypeError, "open", pv_type_message);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The prepare methods: two stores on one policy record, with the lock released as for any
// library call.
template <void (Connect::*prepare)()>
PyObject* CyZirv_prepare(PyObject* self, PyObject*) {
    {
        // The inner braces end the release before Py_RETURN_NONE, which needs the interpreter
        // lock.
        ReleaseGil unlocked;
        (cyzirv(self)->z().*prepare)();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_setPyCallbackConnect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"pv", "cb", nullptr};
    PyObject *pv = Py_None, *cb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:setPyCallbackConnect", const_cast<char**>(kwlist), &pv, &cb))
        return nullptr;
    if (pv != Py_None && !PyUnicode_CheckExact(pv)) {
        PyErr_Format(PyExc_TypeError, "Argument 'pv' has incorrect type (expected str, got %.200s)",
                     Py_TYPE(pv)->tp_name);
        return nullptr;
    }
    if (pv == Py_None) Py_RETURN_NONE;
    // An equality test, not just identity: it may run the callable's own __eq__, which can raise,
    // hence the check for a negative result. A cb of None stores nothing and leaves an earlier
    // registration in place.
    int none = PyObject_RichCompareBool(cb, Py_None, Py_EQ);
    if (none < 0) return nullptr;
    // The dictionary belongs to the module state and not to one CyZirv object. It holds both name
    // keys and the int handle keys of setPyConnectCallbackFn, which cannot collide because a str
    // never equals an int.
    if (!none && PyDict_SetItem(module_state.openDictGlobal, pv, cb) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Decorated: handlePV arrives as a valid handle.
PyObject* CyZirv_setPyConnectCallbackFn(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"handlePV", "cb", nullptr};
    PyObject *handlePV, *cb = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:setPyConnectCallbackFn", const_cast<char**>(kwlist),
                                     &handlePV, &cb))
        return nullptr;
    if (cb == Py_None) Py_RETURN_NONE;
    try {
        unsigned int h = to_uint32(handlePV);
        // Rebuilt from the converted value, so the key is a plain int whatever kind of integer was
        // passed.
        PyRef key(PyLong_FromUnsignedLong(h));
        // Must precede the call that gives the library its bare pointer. The dictionary entry
        // alone would not do, as a later registration for the same handle replaces it.
        keep_alive(cb);
        check(PyDict_SetItem(module_state.openDictGlobal, key.get(), cb));
        cyzirv(self)->hh.setPyConnectCallbackFn(h, cb);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

// ---- Sending and waiting ----

PyObject* CyZirv_openNow(PyObject* self, PyObject*) {
    try {
        ReleaseGil unlocked;
        cyzirv(self)->z().openNow();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

// A handle list element or argument of openNowAndWait: an int as it is, a str through the
// object's getHandleFromPVName (nothing is opened). False for any other type.
bool wait_handle(CyZirvObject* self, PyObject* o, std::vector<unsigned int>& out) {
    // Handles are appended in the order given, and duplicates are kept.
    if (PyLong_Check(o)) {
        out.push_back(to_uint32(o));
    } else if (PyUnicode_Check(o)) {
        PyRef h(call_method(self, "getHandleFromPVName", o));
        out.push_back(to_uint32(h.get()));
    } else {
        return false;
    }
    return true;
}

// The handle list that openNowAndWait is given: a list element by element, or one handle or name.
std::vector<unsigned int> wait_handles(CyZirvObject* self, PyObject* handlesPV) {
    std::vector<unsigned int> handles;
    if (!PyList_Check(handlesPV)) {
        if (!wait_handle(self, handlesPV, handles))
            arg_error_ol(self, PyExc_Exception, "openNowAndWait",
                         "Input argument, should be of type <class 'int'> if handle,                     else "
                         "<class 'str'> if pv name");
        return handles;
    }
    // The size is read again in each round and the element held by its own reference, because the
    // name look-up can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlesPV); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(handlesPV, i));
        if (!wait_handle(self, e.get(), handles))
            arg_error(self, PyExc_TypeError, "openNowAndWait",
                      "List input arguments, should be < type 'int' >if handle, else < type 'str' > if pv name");
    }
    return handles;
}

PyObject* CyZirv_openNowAndWait(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"timeout", "handlesPV", nullptr};
    PyObject *timeout_arg = nullptr, *handlesPV = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:openNowAndWait", const_cast<char**>(kwlist), &timeout_arg,
                                     &handlesPV))
        return nullptr;
    CyZirvObject* self = cyzirv(obj);
    try {
        ZIRV& z = self->z();
        double timeout = timeout_arg ? to_double(timeout_arg) : 0.0;
        // A timeout that is left out, zero or negative means the open policy's own timeout; a
        // positive one is used as given.
        if (timeout <= 0) timeout = z.channelOpenPolicy.getTimeout();
        std::vector<unsigned int> handles;
        if (handlesPV == Py_None) {
            {
                ReleaseGil unlocked;
                z.openNowAndWait(timeout);
            }
            std::vector<std::string> names;
            // With no handles named, the poll below covers the handles that getHandles reports;
            // the names it fills in are not needed.
            self->hh.getHandles(handles, names);
        } else {
            // Converted in full before the lock is released, as this uses Python objects. A wrong
            // element therefore raises before the requests are sent.
            handles = wait_handles(self, handlesPV);
            ReleaseGil unlocked;
            z.openNowAndWaitHandleV(handles, timeout);
        }
        // The initial connection callbacks follow the connections; give them up to ~0.1 s.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The callbacks may still be incomplete after 100 rounds; the method then returns None
            // all the same, so a caller who must know asks initCallbackComplete.
            if (z.initCallbackCompleteV(handles)) break;
            // Sleeping gives up the interpreter lock, which Python connection callbacks on other
            // threads need in order to run; a busy loop would hold them back.
            sleep_for(0.001);
        }
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_initCallbackComplete(PyObject* obj, PyObject* handlePV) {
    CyZirvObject* self = cyzirv(obj);
    try {
        ZIRV& z = self->z();
        if (PyList_Check(handlePV)) {
            std::vector<unsigned int> handles;
            // As in wait_handles, the size is reread and the element held, since the look-up below
            // can run Python code. List names go through the Python method getHandleFromPV, a
            // single name through cyzirv_checkForHandle.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlePV); ++i) {
                PyRef e = PyRef::borrow(PyList_GET_ITEM(handlePV, i));
                if (PyLong_Check(e.get())) {
                    handles.push_back(to_uint32(e.get()));
                } else if (PyUnicode_Check(e.get())) {
                    PyRef h(call_method(self, "getHandleFromPV", e.get()));
                    handles.push_back(to_uint32(h.get()));
                } else {
                    arg_error(self, PyExc_Exception, "initCallbackComplete",
                              "List input arguments, should be of type <class 'int'> if handleelse <class 'str'> if pvname");
                }
            }
            // One answer for the whole list, not one per handle.
            return PyBool_FromLong(z.initCallbackCompleteV(handles));
        }
        unsigned int h;
        if (PyLong_Check(handlePV)) {
            h = to_uint32(handlePV);
        } else if (PyUnicode_CheckExact(handlePV)) {
            PyRef r(cyzirv_checkForHandle(self, handlePV));
            h = to_uint32(r.get());
        } else if (PyUnicode_Check(handlePV)) {
            PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(handlePV)->tp_name);
            return nullptr;
        } else {
            arg_error(self, PyExc_Exception, "initCallbackComplete",
                      "Input argument should be of type <class 'int'> if handle,else <class 'str'> if pvname");
        }
        return PyBool_FromLong(z.initCallbackCompleteHandle(h));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* CyZirv_openGroupNowAndWait(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"timeout", nullptr};
    double timeout = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|d:openGroupNowAndWait", const_cast<char**>(kwlist), &timeout))
        return nullptr;
    try {
        ReleaseGil unlocked;
        cyzirv(self)->z().openGroupNowAndWait(timeout);  // passed as given, 0 or less included
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

// An int is taken as a handle, a str is looked up as a group name. The temporary string from
// library_name lives until the look-up has returned, so its pointer is valid for that call. False
// leaves the error message to the caller, which words it differently for a list element and a
// single argument.
bool group_handle(CyZirvObject* self, PyObject* o, std::vector<unsigned int>& out) {
    if (PyLong_Check(o))
        out.push_back(to_uint32(o));
    else if (PyUnicode_Check(o))
        out.push_back(self->hh.getGroupHandleFromGroupName(library_name(o).c_str()));
    else
        return false;
    return true;
}

PyObject* CyZirv_openGroupNowAndWaitForInputGroups(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"timeout", "groupHandles", nullptr};
    double timeout;
    PyObject* groups;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dO:openGroupNowAndWaitForInputGroups", const_cast<char**>(kwlist),
                                     &timeout, &groups))
        return nullptr;
    CyZirvObject* self = cyzirv(obj);
    const char* label = "openGroupNowAndWaitForInputGroups";
    try {
        std::vector<unsigned int> handles;
        if (PyList_Check(groups)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups); ++i) {
                PyRef e = PyRef::borrow(PyList_GET_ITEM(groups, i));
                if (!group_handle(self, e.get(), handles))
                    arg_error(self, PyExc_TypeError, label, cyzirv_msg::group_list);
            }
        } else if (!group_handle(self, groups, handles)) {
            arg_error(self, PyExc_TypeError, label,
                      "Second input argument (if not a list), should be of type <class 'int'> if group handle, else "
                      "<class 'str'> if group name");
        }
        // Taken only after all handles are converted, and held to the end of the try block. No
        // Python object may be touched from here on; a wrong element has already raised with
        // nothing sent.
        ReleaseGil unlocked;
        self->z().groupOpenNowAndWait(timeout, handles);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_openMonitorNow(PyObject* self, PyObject*) {
    try {
        {
            ReleaseGil unlocked;
            cyzirv(self)->z().openMonitorNow();  // flush by flushKind, then back to immediate sending
        }
        // Outside the inner block because the sleep is a Python call and needs the interpreter
        // lock back.
        sleep_for(0.01);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_openMonitorNowAndWait(PyObject* obj, PyObject* arg) {
    CyZirvObject* self = cyzirv(obj);
    try {
        double timeout = to_double(arg);
        // The minimum is a floor for small positive values too: with a minimum of 0.01, an
        // argument of 0.005 waits 0.01 without notice, while -1 also waits 0.01 but then raises
        // below.
        double t = std::max(self->_min_timeout, timeout);
        {
            ReleaseGil unlocked;
            self->z().openMonitorNowAndWait(t);  // waits t with ca_pend_event, then immediate sending again
        }
        // Checked only after the sending and waiting, so the subscriptions have already gone out
        // when the caller sees the error. UserWarning is raised here as an exception, not issued
        // through the warnings machinery, so warning filters do not affect it.
        if (timeout <= 0) {
            PyRef min(PyFloat_FromDouble(self->_min_timeout));
            PyRef text(PyUnicode_FromFormat("%U %s \n%s %S", self->_exception_text, "openMonitorNowAndWait(timeout)",
                                            "input argument, timeout, must be a positive number!\ntimeout reset to:",
                                            min.get()));
            PyErr_SetObject(PyExc_UserWarning, text.get());
            return nullptr;
        }
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

PyObject* CyZirv_getOpenDefaultPendTime(PyObject* self, PyObject*) {
    return PyFloat_FromDouble(cyzirv(self)->z().channelOpenPolicy.defaultTimeout);
}

PyObject* CyZirv_setOpenDefaultPendTime(PyObject* self, PyObject* arg) {
    try {
        double t = to_double(arg);
        // Returns what the policy reports back and not the argument, so a caller should go by the
        // result.
        return PyFloat_FromDouble(cyzirv(self)->z().channelOpenPolicy.setDefaultTimeout(t));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The flags must match the C signatures: functions taking kwargs need METH_KEYWORDS and the cast
// by cyzirv_cfunction, while METH_O functions get their one argument directly. The table has
// static storage because Python's method objects keep pointers into it, and the null entry marks
// its end.
PyMethodDef cyzirv_open_methods[] = {
    {"open", cyzirv_cfunction(CyZirv_open), METH_VARARGS | METH_KEYWORDS,
     "open(pv, cb=None) -> handle, or list of handles for a list of names."},
    {"openNoWait", CyZirv_prepare<&Connect::openNoWait>, METH_NOARGS,
     "Holds back the connection requests of following opens until openNow/openNowAndWait."},
    {"openPrepare", CyZirv_prepare<&Connect::openPrepare>, METH_NOARGS, "Same as openNoWait."},
    {"openGroupPrepare", CyZirv_prepare<&Connect::openGroupPrepare>, METH_NOARGS,
     "Holds back the connection requests of group opens."},
    {"openMonitorPrepare", CyZirv_prepare<&Connect::openMonitorPrepare>, METH_NOARGS,
     "Holds back monitor subscriptions until openMonitorNow/openMonitorNowAndWait."},
    {"setPyCallbackConnect", cyzirv_cfunction(CyZirv_setPyCallbackConnect), METH_VARARGS | METH_KEYWORDS,
     "setPyCallbackConnect(pv=None, cb=None): registers a connection callback under a PV name."},
    {"setPyConnectCallbackFn", cyzirv_cfunction(CyZirv_setPyConnectCallbackFn), METH_VARARGS | METH_KEYWORDS,
     "setPyConnectCallbackFn(handlePV, cb=None): registers a connection callback for a channel."},
    {"openNow", CyZirv_openNow, METH_NOARGS, "Sends the held-back connection requests."},
    {"openNowAndWait", cyzirv_cfunction(CyZirv_openNowAndWait), METH_VARARGS | METH_KEYWORDS,
     "openNowAndWait(timeout=0.0, handlesPV=None): sends held-back requests and waits for connections."},
    {"initCallbackComplete", CyZirv_initCallbackComplete, METH_O,
     "initCallbackComplete(handlePV) -> True when the initial connection callbacks have completed."},
    {"openGroupNowAndWait", cyzirv_cfunction(CyZirv_openGroupNowAndWait), METH_VARARGS | METH_KEYWORDS,
     "openGroupNowAndWait(timeout=0.0): sends the held-back group requests and waits."},
    {"openGroupNowAndWaitForInputGroups", cyzirv_cfunction(CyZirv_openGroupNowAndWaitForInputGroups),
     METH_VARARGS | METH_KEYWORDS, "openGroupNowAndWaitForInputGroups(timeout, groupHandles)."},
    {"openMonitorNow", CyZirv_openMonitorNow, METH_NOARGS, "Sends the held-back monitor subscriptions."},
    {"openMonitorNowAndWait", CyZirv_openMonitorNowAndWait, METH_O,
     "openMonitorNowAndWait(timeout): sends the held-back subscriptions and waits."},
    {"getOpenDefaultPendTime", CyZirv_getOpenDefaultPendTime, METH_NOARGS, "The open policy's default pend time."},
    {"setOpenDefaultPendTime", CyZirv_setOpenDefaultPendTime, METH_O,
     "setOpenDefaultPendTime(timeout) -> the default pend time in force."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Constructed during static initialization, when the binary is loaded and before its functions are
// called. The order between source files is not fixed then, so the table must not depend on static
// objects of other files that are set up at run time.
static const CyZirvMethodsRegistrar open_reg(cyzirv_open_methods);
