// CyZirv groups: definition and membership (groupDefine, defineGroup, groupDefineFromCollection,
// groupMemberList, isGroup, isCollection, getHandleFromPVWithinGroup), opening and closing
// (groupOpen, groupClose), define-and-open (grouping), and the helpers of cyzirv_group.h.
//
// Threads: Python threads with the interpreter lock held; only the library's group open and
// close (and the attach of the helpers) run with it released, under the facade lock.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include "cyzirv/cyzirv_methods.h"
#include "events/event_dispatch.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "frame/zirv_exception.h"

// Carries Python calls to the library's group functions: arguments are converted to C++ names and
// handles first, the library is called, and a status, handle, bool or list goes back. The two
// definition calls print a failed status and return it, while opening and closing raise it as a
// ZirvException. grouping chains the others: define, then open_group, then check_members unless
// the open policy leaves the flush to the client. C++ exceptions are caught in each entry function
// and become Python errors there, so none crosses into the interpreter. The helpers ahead of the
// unnamed namespace also serve the other group method files.
const char* const kGroupFirstArg =
    "First input argument, should be of type <class 'int'> if group handle, else <class 'str'> if group name";

// ---- shared helpers ----------------------------------------------------------------------

std::string group_text(PyObject* o) { return library_name(o); }

std::vector<std::string> group_texts(PyObject* list) {
    // A list or tuple comes back as itself, any other iterable is copied into a list, and None
    // ends in a TypeError with this text.
    PyRef seq(PySequence_Fast(list, "argument must be iterable"));
    std::vector<std::string> out;
    // The size is read again on each turn because seq may be the caller's own list; the items are
    // borrowed from it.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        out.push_back(group_text(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return out;
}

// Folds the three outcomes into a bool. WrongType is the one that has no Python error yet, so it
// is raised here with the caller's own texts; for Error the exception is already set and must not
// be replaced.
bool group_resolve(CyZirvObject* self, PyObject* arg, const char* source, const char* info, unsigned int* g) {
    switch (cyzirv_resolve_group(self, arg, g)) {
    case Resolved::Ok: return true;
    case Resolved::WrongType: zirv_exception_raise("ZirvError", source, 0, nullptr, -1, nullptr, info); return false;
    case Resolved::Error: return false;
    }
    return false;
}

PyObject* group_raise_status(CyZirvObject* self, int status, const char* source, unsigned int handle,
                             const char* name) {
    // The texts are looked up inside the call expression, so strings returned as temporaries still
    // live while their c_str() pointers are used.
    return zirv_exception_raise("ZirvError", source, handle, name, status, self->statusTables().code(status).c_str(),
                                self->statusTables().info(status).c_str());
}

void group_print_status(CyZirvObject* self, int status) {
    // The status itself is not tested, so callers leave out ECA_NORMAL themselves.
    if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(status);
}

void AttachedGroup::attach(CyZirvObject* self, unsigned int groupHandle) {
    // The order of these two locals matters. The interpreter lock is given up before the facade
    // lock is waited for, and on the way out the facade lock goes first, so this thread never
    // waits for one lock while holding the other.
    ReleaseGil unlocked;
    FacadeUse use(self);
    self->z().groupAttach(groupHandle, pvg);
}

int AttachedGroup::attachAndRead(CyZirvObject* self, unsigned int groupHandle) {
    ReleaseGil unlocked;
    FacadeUse use(self);
    // Set before the library call, so that the destructor picks groupReleaseRead even when
    // groupAttachGet throws.
    readOnly = true;
    return self->z().groupAttachGet(groupHandle, pvg);
}

void group_require_exact(PyObject* o, PyTypeObject* type, const char* argname) {
    // Compares the type itself, so a subclass of str or list is refused although PyUnicode_Check
    // or PyList_Check would accept it.
    if (o == Py_None || Py_TYPE(o) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(o)->tp_name);
    // The exception only unwinds the C++ frames; the text is already in the interpreter's error
    // state.
    throw PythonError();
}

namespace {

const auto require_exact = group_require_exact;

// Both arguments are converted in full before the library is called, so one bad name in the list
// means nothing is defined. None passes the exact type test but is then refused by group_texts
// with a TypeError.
int define(CyZirvObject* self, PyObject* gname, PyObject* pvlist) {
    require_exact(pvlist, &PyList_Type, "_pvlist");
    const std::string name = group_text(gname);
    const std::vector<std::string> pvs = group_texts(pvlist);
    const int status = self->z().groupDefine(name.c_str(), pvs);
    // A failed status is printed here and returned as a number; raising is left to the open and
    // close calls.
    if (status != ECA_NORMAL) group_print_status(self, status);
    return status;
}

PyObject* groupDefine(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"gname", "_pvlist", nullptr};
    PyObject *gname, *pvlist;
    // Parsing stays outside the try block because it reports failure by its return value, with the
    // Python error already set.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:groupDefine", const_cast<char**>(kw), &gname, &pvlist))
        return nullptr;
    try {
        return PyLong_FromLong(define(cyzirv(self), gname, pvlist));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupDefineFromCollection(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"gname", "cname", "attrib", nullptr};
    PyObject *gname, *cname, *attrib;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:groupDefineFromCollection", const_cast<char**>(kw), &gname,
                                     &cname, &attrib))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // Both names are converted before attrib is looked at, so a bad name is reported ahead of
        // a bad attribute argument.
        const std::string g = group_text(gname), c = group_text(cname);
        std::vector<std::string> attributes;
        // The str test has to come before any treatment as a sequence: a str is iterable, and
        // group_texts would split "abc" into "a", "b" and "c".
        if (PyUnicode_Check(attrib)) {
            attributes.push_back(group_text(attrib));
        } else if (PyList_Check(attrib)) {
            // PyList_Check also lets list subclasses in; they stop here with a TypeError, while
            // any other wrong type gets the ZirvException below.
            require_exact(attrib, &PyList_Type, "attrib");
            attributes = group_texts(attrib);
        } else {
            return zirv_exception_raise("ZirvError", "groupDefineFromCollection", 0, nullptr, -1, nullptr,
                                        "Third input argument, should be of type <class 'str'> else <class 'list'> "
                                        "of <class 'str'>");
        }
        const int status = self->z().groupDefineFromCollection(g.c_str(), c.c_str(), attributes);
        if (status != ECA_NORMAL) group_print_status(self, status);
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupMemberList(PyObject* pyself, PyObject* gname) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        // Narrower than group_text: bytes and bytearray are refused here, though the conversion
        // itself would take them.
        require_exact(gname, &PyUnicode_Type, "gname");
        const std::string name = group_text(gname);
        std::vector<std::string> pvs;
        const int status = self->z().groupMemberList(name.c_str(), pvs);
        if (status != ECA_NORMAL) group_print_status(self, status);
        // The list is built whatever the status was, so a failure shows only in the printed
        // message and the caller gets the names the library filled in, possibly none.
        PyRef list(PyList_New(0));
        // PyList_Append takes its own reference, so the temporary str can be dropped at the end of
        // the statement.
        for (const std::string& pv : pvs) check(PyList_Append(list.get(), from_ascii(pv).get()));
        return list.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* isGroup(PyObject* self, PyObject* name) {
    try {
        // The temporary string lives until the library call has returned, which keeps its c_str()
        // pointer valid.
        return PyBool_FromLong(cyzirv(self)->z().isGroup(group_text(name).c_str()));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* isCollection(PyObject* self, PyObject* name) {
    try {
        return PyBool_FromLong(cyzirv(self)->z().isCollection(group_text(name).c_str()));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getHandleFromPVWithinGroup(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"pv", "ghandleName", nullptr};
    PyObject *pv, *ghandleName;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:getHandleFromPVWithinGroup", const_cast<char**>(kw), &pv,
                                     &ghandleName))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        require_exact(pv, &PyUnicode_Type, "pv");
        unsigned int g = 0;
        if (PyUnicode_Check(ghandleName)) {
            // The name is looked up in the handle table under the calling thread's current channel
            // access context. group_resolve, which opens the group for a name, is not used, so
            // this query does not go through an open.
            g = self->hh.getGroupHandleFromGroupName(group_text(ghandleName).c_str(), ca_current_context());
        } else if (!PyLong_Check(ghandleName)) {
            return zirv_exception_raise("ZirvError", "getHandleFromPVWithinGroup(pv. ghandleName)", 0, nullptr, -1,
                                        nullptr, kGroupFirstArg);
        }
        const std::string name = group_text(pv);
        // The int is converted only after pv, so a bad pv name is reported before a handle that
        // does not fit 32 bits. A bool counts as an int: True is handle 1.
        if (PyLong_Check(ghandleName)) g = to_uint32(ghandleName);
        return PyLong_FromUnsignedLong(self->hh.getHandleFromPVWithinGroup(name.c_str(), g));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The library's group open, lock released; raises for a throw (code 48) or a status other than 1.
PyObject* open_group(CyZirvObject* self, const std::string& name, const char* source) {
    // Starts at 0 so that an exception raised before the library has written a handle reports 0.
    unsigned int gh = 0;
    int status = ECA_NORMAL;
    bool threw = false;
    {
        ReleaseGil unlocked;
        FacadeUse use(self);
        // The throw is caught while the interpreter lock is still released, where no Python error
        // may be set. Only the flag leaves the block, and the exception is raised after the lock
        // is back.
        try {
            status = self->z().groupOpen(name.c_str(), gh);
        } catch (...) {
            pass_thread_end();
            threw = true;
        }
    }
    // After a throw status still has its starting value ECA_NORMAL, so it is replaced to give the
    // exception the code and info texts of a failure.
    if (threw) status = ECA_ALLOCMEM;
    if (threw || status != ECA_NORMAL) return group_raise_status(self, status, source, gh, name.c_str());
    return PyLong_FromUnsignedLong(gh);
}

PyObject* groupOpen(PyObject* self, PyObject* gname) {
    try {
        // The decoding is done for its error alone and the resulting str is dropped: a byte of
        // 0x80 or above, as in b"G\xc1", raises UnicodeDecodeError before the library is asked to
        // open anything.
        if (PyBytes_Check(gname) || PyByteArray_Check(gname)) {
            const std::string raw = group_text(gname);
            PyRef decoded(PyUnicode_DecodeASCII(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        }
        return open_group(cyzirv(self), group_text(gname), "groupOpen(char * gname)");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupClose(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"gHandleName", "keepGroupName", nullptr};
    static const char* const source = "groupClose(gHandleName)";
    PyObject *arg, *keep = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:groupClose", const_cast<char**>(kw), &arg, &keep))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // PyObject_IsTrue gives -1 when the object's truth test raises; check turns that into a
        // throw, so the group is not closed on an undecided flag.
        const bool keepName = check(PyObject_IsTrue(keep)) != 0;
        std::string name;
        const bool byName = PyUnicode_Check(arg);
        if (byName) name = group_text(arg);
        unsigned int gh = 0;
        // A group given by name may be opened by this step, only to be closed again below.
        if (!group_resolve(self, arg, source, kGroupFirstArg, &gh)) return nullptr;
        const char* errName = byName ? name.c_str() : nullptr;
        // Handle 0 stands for no group and is turned away before the library is called; this case
        // is printed as well as raised.
        if (gh == 0) {
            group_print_status(self, EZIRV_INVALID_GROUP_HANDLE);
            return group_raise_status(self, EZIRV_INVALID_GROUP_HANDLE, source, 0, errName);
        }
        // Has to be read before the close, while the group handle still leads to its members; the
        // list is needed afterwards to release their callables.
        const std::vector<unsigned int> members = self->hh.getHandlesFromWithinGroupV(gh);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().groupCloseKeepName(gh, keepName);
        }
        // The close stopped the group's monitors: their callables need not be kept any more.
        cyzirv_release_closed_monitors(self, &members);
        if (status != ECA_NORMAL) return group_raise_status(self, status, source, gh, errName);
        return PyLong_FromLong(1);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The member check of grouping: one getGroup, failures printed under the level gate.
void check_members(CyZirvObject* self, unsigned int gh, PyObject* gname, PyObject* pvlist) {
    PyRef h(PyLong_FromUnsignedLong(gh));
    PyRef name(PyUnicode_FromString("getGroup"));
    // getGroup is called as an attribute of the object, so an override in a Python subclass is
    // used.
    PyRef result(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(self), name.get(), h.get()));
    PyRef seq(PySequence_Fast(result.get(), "cannot unpack non-iterable object"));
    if (PySequence_Fast_GET_SIZE(seq.get()) != 3) {
        PyErr_Format(PyExc_ValueError, "expected 3 values to unpack, got %zd", PySequence_Fast_GET_SIZE(seq.get()));
        throw PythonError();
    }
    // The values are tested for their type only and not used; the check needs just the status and
    // the status list.
    require_exact(PySequence_Fast_GET_ITEM(seq.get(), 0), &PyList_Type, "values");
    PyObject* statusList = PySequence_Fast_GET_ITEM(seq.get(), 2);
    require_exact(statusList, &PyList_Type, "statusList");
    const int status = to_int32(PySequence_Fast_GET_ITEM(seq.get(), 1));
    // The unpacking and the type tests above run in any case; only the report depends on the
    // status and the print level.
    if (status == ECA_NORMAL || !print_level_reaches(module_state.PYZIRV_PRINT_LOW)) return;
    py_print({""});
    py_print({"Error in def grouping for group named", gname});
    self->z().printStatusMessage(status);
    py_print({"Analysing statusList[]..."});
    // None passes the exact type test above, so it has to be caught before the list macros touch
    // it.
    if (statusList == Py_None) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statusList); ++i) {
        const int s = to_int32(PyList_GET_ITEM(statusList, i));
        if (s == ECA_NORMAL) continue;
        // Statuses and names are paired by position. With two names and three statuses, the third
        // status is printed against None instead of reading past the end. pvlist is a real list
        // here, since define has already refused None.
        PyRef pv = i < PyList_GET_SIZE(pvlist) ? PyRef::borrow(PyList_GET_ITEM(pvlist, i)) : PyRef::borrow(Py_None);
        py_print({"PV", pv, "[", static_cast<long>(i), "]", " has error: "});
        self->z().printStatusMessage(s);
        py_print({""});
    }
}

PyObject* grouping(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"gname", "_pvlist", nullptr};
    PyObject *gname, *pvlist;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:grouping", const_cast<char**>(kw), &gname, &pvlist))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        // The status is dropped on purpose of the flow: define has printed a failure, and the open
        // is still tried and raises if it fails too. Only a bad argument ends the call at this
        // point.
        define(self, gname, pvlist);
        PyRef gh(open_group(self, group_text(gname), "grouping(char * gname, list _pvlist)"));
        // The check reads the group from the server, so it is skipped when flushing requests is
        // left to the client.
        if (self->z().channelOpenGroupPolicy.whenKind != ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT)
            check_members(self, to_uint32(gh.get()), gname, pvlist);
        // Failed members are only printed; the handle is returned all the same.
        return gh.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Entries with CYZIRV_KW take positional and keyword arguments, METH_O entries receive their one
// argument directly without a tuple. The null entry ends the table and must stay last.
PyMethodDef cyzirv_group_methods[] = {
    {"groupDefine", CYZIRV_KW(groupDefine), "groupDefine(gname, _pvlist) -> status."},
    {"defineGroup", CYZIRV_KW(groupDefine), "defineGroup(gname, _pvlist) -> status (same as groupDefine)."},
    {"groupDefineFromCollection", CYZIRV_KW(groupDefineFromCollection),
     "groupDefineFromCollection(gname, cname, attrib) -> status."},
    {"groupMemberList", groupMemberList, METH_O, "groupMemberList(gname) -> list of member PV names."},
    {"isGroup", isGroup, METH_O, "isGroup(gName) -> True when a group of that name is defined."},
    {"isCollection", isCollection, METH_O, "isCollection(cName) -> True when a collection of that name is known."},
    {"getHandleFromPVWithinGroup", CYZIRV_KW(getHandleFromPVWithinGroup),
     "getHandleFromPVWithinGroup(pv, ghandleName) -> member handle, 0 when none."},
    {"groupOpen", groupOpen, METH_O, "groupOpen(gname) -> group handle."},
    {"groupClose", CYZIRV_KW(groupClose), "groupClose(gHandleName, keepGroupName=False) -> 1."},
    {"grouping", CYZIRV_KW(grouping), "grouping(gname, _pvlist) -> group handle (defined and opened)."},
    {nullptr, nullptr, 0, nullptr}};

// Its constructor runs when the module is loaded and takes the table, so a method added above
// needs no other registration here.
const CyZirvMethodsRegistrar reg(cyzirv_group_methods);

}  // namespace
