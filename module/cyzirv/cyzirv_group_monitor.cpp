// CyZirv group monitors: groupMonitorStart (and its alias groupMonitor),
// groupMonitorStartWithCBList and groupMonitorStop.
//
// Threads: Python threads, interpreter lock held; released (under the facade lock) around the
// group attach and the library's group monitor start and stop. Registry entries are written
// before the library start call, so a member's callable is found by its first event. Each
// member monitor with a callable also keeps one strong reference to it (event_dispatch.h):
// taken only once every policy is built (a refused callable starts nothing and keeps nothing),
// released once the library no longer reports that monitor.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include <cstdint>
#include <memory>

#include "cyzirv/cyzirv_methods.h"
#include "events/event_dispatch.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "frame/zirv_exception.h"

namespace {

// Starts and stops monitors on all members of a group, with one callable shared by the members or
// a list holding one for each. A start resolves the group, attaches its record to learn the member
// count, builds a policy per member, and calls the library once with all of them. The parameter
// count of a callable decides how events reach it. The callables are kept between building and
// starting, and release_stopped lets go of them after a failed start or a stop. Library failures
// are not raised but returned as a tuple of status and status list.
const char* const kBadSignature =
    "The signature of the monitor callback function is not supported. \t\t\t\t\t\tSupported fns are:"
    "                                                 1) callback(handle) or 2) callback(pvdata, handle, pv_name) ";

// The texts that tell the two start methods apart.
struct StartTexts {
    // Names the method in a ZirvException; the other texts are only printed.
    const char* source;
    const char* warning;
    const char* sigLine1;
    const char* sigLine2;
    const char* idLabel;
};
const StartTexts kStart = {"groupMonitorStart(ghandleName, cb, dbr, mask)",
                           "***Warning*** from groupMonitorStart for handle(orPV)=", "============//1//", "SIGNATURE:",
                           "monitor id"};
const StartTexts kStartList = {"groupMonitorStartWithCBList(ghandleName, cb,dbr, mask, notify_milliseconds)",
                               "***Warning*** from groupMonitorStartWithCBList for handle(orPV)=", "============",
                               "SIGNATURE//2//:", "monitorid"};

// The object pointers are borrowed from the call's arguments and are good only while the call
// runs. A callable left out stays Py_None, which later code relies on: it is never a null pointer.
struct StartArgs {
    PyObject* ghandleName = nullptr;
    PyObject* cb = Py_None;
    // Kept in 64 bits so that parse can test the range before the value is narrowed to the enum.
    int64_t dbr = 2;
    unsigned int mask = 7;
    unsigned short notify = 0;
};

// Returns false when the interpreter's parser has failed and throws when a later conversion does;
// a Python error is set either way. The format strings differ only in the method name after the
// colon, and d holds that method's own defaults.
bool parse(PyObject* args, PyObject* kwds, const char* format, const MonitorDefaults& d, StartArgs& a) {
    static const char* kw[] = {"ghandleName", "cb", "dbr", "mask", "notify_milliseconds", nullptr};
    PyObject *dbr = nullptr, *mask = nullptr, *notify = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &a.ghandleName, &a.cb, &dbr, &mask,
                                     &notify))
        return false;
    a.dbr = dbr ? to_int64(dbr) : d.dbr;
    // Only the 32-bit range is tested here: 2147483648 raises OverflowError, while a smaller
    // number that is no known type passes and is replaced with DBR_TIME in start.
    if (a.dbr < INT32_MIN || a.dbr > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to DBR_TYPE");
        throw PythonError();
    }
    a.mask = mask ? to_uint32(mask) : d.mask;
    // Unlike dbr and mask, a missing notify time does not come from the defaults record but is 0.
    a.notify = notify ? to_uint16(notify) : 0;
    return true;
}

// Builds the member's policy around its callable: the signature block, the registry entry and
// the handler by parameter count. Throws PythonError (ZirvException for an unsupported count).
void take_callable(MonitorPolicy& mp, PyObject* cb, unsigned int handle, const StartTexts& t) {
    PyRef inspect(module_attr("inspect"));
    // inspect.signature raises for an object that is not callable, which ends the start before the
    // library is reached. For a bound method it leaves out self, so a method written as cb(self,
    // handle) counts as one parameter.
    PyRef sig(PyObject_CallMethod(inspect.get(), "signature", "O", cb));
    PyRef params(PyObject_GetAttrString(sig.get(), "parameters"));
    PyRef values(PyObject_CallMethod(params.get(), "values", nullptr));
    PyRef items(PySequence_List(values.get()));
    py_print({t.sigLine1});
    py_print({t.sigLine2});
    py_print({sig});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) py_print({"Parameter:", PyList_GET_ITEM(items.get(), i)});
    // Parameters with default values count too: cb(handle, extra=0) has two and takes the second
    // case below.
    const Py_ssize_t n = PyObject_Length(params.get());
    if (n < 0) throw PythonError();
    py_print({"len1", static_cast<long>(PyObject_Length(values.get()))});
    py_print({"len2", static_cast<long>(n)});
    py_print({t.idLabel, mp.id});
    // The pointer carries the monitor id as a number and addresses nothing, so there is no storage
    // to keep alive for it.
    mp.setUserArgs(reinterpret_cast<void*>(static_cast<uintptr_t>(mp.id)));
    switch (n) {
    case 1: {
        PyRef id(PyLong_FromUnsignedLong(mp.id));
        // setPyHandler is given no callable, so this entry, keyed by monitor id, is what links the
        // monitor to it.
        check(PyDict_SetItem(module_state.monDictGlobal, id.get(), cb));
        mp.setPyHandler();
        break;
    }
    // The callable goes straight into the policy, without a registry entry.
    case 2: mp.setPyCyHandler(cb); break;
    case 3: {
        PyRef h(PyLong_FromUnsignedLong(handle));
        // Keyed by the callable with the handle as value, the other way round from the
        // one-parameter case, so the callable must be hashable.
        check(PyDict_SetItem(module_state.handleMonDictGlobal, cb, h.get()));
        mp.setPyCyHandlerData(cb);
        break;
    }
    // Reached for no parameters or more than three. The raise call only sets the Python error; the
    // throw is what abandons the start.
    default: zirv_exception_raise("ZirvError", t.source, 0, nullptr, -1, nullptr, kBadSignature); throw PythonError();
    }
}

PyObject* status_tuple(int status, const std::vector<int>& statusV) {
    PyRef list(PyList_New(0));
    for (int s : statusV) check(PyList_Append(list.get(), PyRef(PyLong_FromLong(s)).get()));
    // The "O" format takes its own reference to the list, so the local one can be dropped on
    // return.
    return Py_BuildValue("(iO)", status, list.get());
}

// Releases the kept callables of the members' monitors that the library no longer reports.
void release_stopped(CyZirvObject* self, const std::vector<unsigned int>& handles) {
    // The ids the library still reports for the member are passed along, so a second monitor
    // running on the same handle keeps its callable.
    for (unsigned int h : handles) monitor_release_stopped(h, self->hh.getMonitorIDs(h));
}

std::vector<unsigned int> member_handles(CyZirvObject* self, unsigned int gh) {
    PyRef g(PyLong_FromUnsignedLong(gh));
    PyRef name(PyUnicode_FromString("getHandlesFromWithinGroup"));
    // Called as an attribute of the object, so an override in a Python subclass decides the
    // handles.
    PyRef list(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(self), name.get(), g.get()));
    PyRef seq(PySequence_Fast(list.get(), "member handles must be a sequence"));
    std::vector<unsigned int> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        out.push_back(to_uint32(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return out;
}

// Both start methods; cbList is true for groupMonitorStartWithCBList.
PyObject* start(CyZirvObject* self, StartArgs& a, bool cbList) {
    const StartTexts& t = cbList ? kStartList : kStart;
    // None passes this test and is answered further down with a message of its own.
    if (cbList) group_require_exact(a.cb, &PyList_Type, "cb");
    unsigned int gh = 0;
    if (!group_resolve(self, a.ghandleName, t.source, kGroupFirstArg, &gh)) return nullptr;
    // An unknown type is not an error: it is reported and DBR_TIME is used, so the start goes on.
    if (a.dbr < ZIRVNUM::DBR_PLAIN || a.dbr > ZIRVNUM::DBR_CTRL) {
        py_print({t.warning, a.ghandleName});
        py_print({"dbr base type should be one of DBR_PLAIN, DBR_STS, DBR_TIME, DBR_GR, DBR_CTRL"});
        py_print({"Assuming DBR_TIME"});
        a.dbr = ZIRVNUM::DBR_TIME;
    }
    if (cbList && a.cb == Py_None) {
        PyErr_SetString(PyExc_Exception, "EXCEPTION RAISED IN PyZirv def groupMonitorStartWithCBList. \nInput cb should "
                                         "be of type<list> and give the list of cb objects");
        return nullptr;
    }
    AttachedGroup ag;
    ag.attach(self, gh);
    const unsigned int npv = ag.pvg.npv;
    // The list must match the group exactly, since callables are paired with members by position:
    // three callables for four members raise here, before any policy is built. The size macro is
    // allowed because cb is an exact list by now.
    if (cbList && PyList_GET_SIZE(a.cb) != static_cast<Py_ssize_t>(npv)) {
        py_print({"No of group members is ", npv, " while list of callback objects is",
                  static_cast<long>(PyList_GET_SIZE(a.cb))});
        PyErr_SetString(PyExc_Exception, "EXCEPTION RAISED IN PyZirv def groupMonitorStartWithCBList. \nNo of group "
                                         "members doe not match the length of callback object list");
        return nullptr;
    }
    // The array form of unique_ptr frees the policies on every way out. Each policy must already
    // carry its id here, because the id serves as registry key before the library start.
    std::unique_ptr<MonitorPolicy[]> policies(self->z().createMonitorPolicyArray(npv));
    const std::vector<unsigned int> handles = member_handles(self, gh);
    std::vector<MonitorPolicy> mpV;
    // Notes what has to be kept once all policies are built. The callable is a borrowed pointer
    // here, so a throw in the loop below leaves no reference to undo.
    struct Kept {
        unsigned int id, handle;
        PyObject* cb;
    };
    std::vector<Kept> kept;
    for (unsigned int i = 0; i < npv; ++i) {
        MonitorPolicy& mp = policies[i];
        // The handles come from a separate query and may be fewer than the attached members; 0
        // then stands in for the missing one.
        const unsigned int h = i < handles.size() ? handles[i] : 0;
        mp.setMask(a.mask);
        mp.setZirvDbrType(static_cast<ZIRVNUM::DBR_TYPE>(a.dbr));
        mp.setNotifyDeltaMilliSeconds(a.notify);
        PyObject* cb = cbList ? PyList_GET_ITEM(a.cb, i) : a.cb;
        // None is false, so such a member gets its monitor without a callable and without a kept
        // reference.
        if (check(PyObject_IsTrue(cb))) {
            take_callable(mp, cb, h, t);
            kept.push_back({mp.id, h, cb});
        }
        // The policy is copied only after all its fields and its handler are set; later changes to
        // mp would not reach the library.
        mpV.push_back(mp);
    }
    for (const Kept& k : kept) monitor_keep(k.id, k.handle, k.cb);
    std::vector<int> statusV;
    statusV.reserve(npv);
    int status;
    {
        // With the interpreter lock released, an event that arrives during the start can run its
        // Python callable without waiting for this call to return.
        ReleaseGil unlocked;
        FacadeUse use(self);
        status = self->z().groupMonitorStart(gh, statusV, mpV);
    }
    // Done for every kept id whatever the status, and before release_stopped looks at which
    // monitors exist.
    for (const Kept& k : kept) monitor_started(k.id);
    if (status != ECA_NORMAL) {
        release_stopped(self, handles);  // a monitor the library did not keep calls nothing
        group_print_status(self, status);
    }
    // A failed start is returned like a good one; callers have to look at the status.
    return status_tuple(status, statusV);
}

PyObject* groupMonitorStart(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        StartArgs a;
        // Inside the try block, unlike a plain argument parse, because the number conversions in
        // parse throw.
        if (!parse(args, kwds, "O|OOOO:groupMonitorStart", module_state.groupMonitorStart, a)) return nullptr;
        return start(cyzirv(self), a, false);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupMonitorStartWithCBList(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        StartArgs a;
        if (!parse(args, kwds, "O|OOOO:groupMonitorStartWithCBList", module_state.groupMonitorStartWithCBList, a))
            return nullptr;
        return start(cyzirv(self), a, true);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupMonitor(PyObject* self, PyObject* args, PyObject* kwds) {
    try {
        StartArgs a;
        if (!parse(args, kwds, "O|OOOO:groupMonitor", module_state.groupMonitor, a)) return nullptr;
        // Goes through the attribute, so an override of groupMonitorStart in a subclass also
        // serves this alias.
        PyRef m(PyObject_GetAttrString(self, "groupMonitorStart"));
        PyRef dbr(PyLong_FromLongLong(a.dbr)), mask(PyLong_FromUnsignedLong(a.mask)), ms(PyLong_FromLong(a.notify));
        // All five values are passed, so the defaults used are those of groupMonitor and not of
        // groupMonitorStart. The null pointer ends the argument list, which is why an omitted
        // callable has to be Py_None.
        return PyObject_CallFunctionObjArgs(m.get(), a.ghandleName, a.cb, dbr.get(), mask.get(), ms.get(), nullptr);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupMonitorStop(PyObject* pyself, PyObject* ghandleName) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        unsigned int gh = 0;
        if (!group_resolve(self, ghandleName, "groupMonitorStop(ghandleName)",
                           "First input argument, should be of type <class 'int'>if group handle, else <class 'str'> "
                           "if group name",
                           &gh))
            return nullptr;
        // Attached for its member count, which sizes the status list.
        AttachedGroup ag;
        ag.attach(self, gh);
        std::vector<int> statusV;
        statusV.reserve(ag.pvg.npv);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().groupMonitorStop(gh, statusV);
        }
        // Must follow the library call: only then are the stopped monitors missing from the ids it
        // reports, which is what lets their callables go.
        release_stopped(self, self->hh.getHandlesFromWithinGroupV(gh));
        if (status != ECA_NORMAL) group_print_status(self, status);
        return status_tuple(status, statusV);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// groupMonitorStop takes its single argument directly and accepts no keywords; the null entry
// closes the table.
PyMethodDef cyzirv_group_monitor_methods[] = {
    {"groupMonitorStart", CYZIRV_KW(groupMonitorStart),
     "groupMonitorStart(ghandleName, cb=None, dbr=DBR_TIME, mask=DBE_VALUE|DBE_LOG|DBE_ALARM, notify_milliseconds=0)"
     " -> (status, statusList)."},
    {"groupMonitor", CYZIRV_KW(groupMonitor), "Same as groupMonitorStart."},
    {"groupMonitorStartWithCBList", CYZIRV_KW(groupMonitorStartWithCBList),
     "groupMonitorStartWithCBList(ghandleName, cb=None, dbr=DBR_TIME, mask=..., notify_milliseconds=0): one "
     "callable per member -> (status, statusList)."},
    {"groupMonitorStop", groupMonitorStop, METH_O, "groupMonitorStop(ghandleName) -> (status, statusList)."},
    {nullptr, nullptr, 0, nullptr}};

// Registers the table when the module is loaded.
const CyZirvMethodsRegistrar reg(cyzirv_group_monitor_methods);

}  // namespace
