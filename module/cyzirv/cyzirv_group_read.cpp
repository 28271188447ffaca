// CyZirv group reads: values (getGroup, getGroupCache and the typed getGroupStr/Int/Float) and
// records (getPVGroup, getPVGroupCache and the typed getPVGroupStr/Int/Float), and
// PVGroupValuesToList.
//
// Threads: Python threads, interpreter lock held; released (under the facade lock) around the
// group attach and the group read, and for getGroupCache around its whole cache read.
// getPVGroupCache reads the cache with the lock held. A group read that times out (80) hands
// over to the compound reads, looked up on the object.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include <iostream>
#include <vector>

#include "convert/read_types.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "values/value_classes.h"

namespace {

// Reads the members of a channel group in one library call and turns their holders into Python
// objects, as a (values, status, statusList) tuple or as a pvgroup record. The four main reads
// parse the arguments, resolve the group handle, attach the group to an AttachedGroup local to the
// call, read, and convert by dt in value_result or record_result. That order is fixed, since
// ag.pvg carries the data from step to step. A bad read status does not raise: it goes back with
// the result, except that a timeout of a live read is answered by a compound read. The typed forms
// go back through the object's own attributes.
const std::string kRule54(54, '=');
const std::string kRule14(14, '=');

// Both pointers are borrowed from the call's arguments, so they hold only while that call runs and
// are not released here.
struct ReadArgs {
    PyObject* ghandleName = nullptr;
    PyObject* dt = nullptr;  // str or None
};

// (ghandleName, dt='native'); false with an error set.
bool parse(PyObject* args, PyObject* kwds, const char* format, ReadArgs& a) {
    // The names stand in the order of the two objects in the "O|O" format. The cast is there
    // because the C API parameter is declared without const.
    static const char* kw[] = {"ghandleName", "dt", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &a.ghandleName, &a.dt)) return false;
    // Made once, on the first call, and kept for the life of the process. That is why a.dt can
    // point at it without taking a reference.
    static PyObject* native = PyUnicode_InternFromString("native");
    if (!a.dt) a.dt = native;
    group_require_exact(a.dt, &PyUnicode_Type, "dt");
    return true;
}

// Parses (ghandleName, dt), resolves the group and attaches its record; false with an error set.
bool begin(CyZirvObject* self, PyObject* args, PyObject* kwds, const char* format, const char* source, ReadArgs& a,
           unsigned int& gh, AttachedGroup& ag) {
    // The || keeps group_resolve from running on arguments that failed to parse. Either failure
    // returns before the attach, so ag stays untouched.
    if (!parse(args, kwds, format, a) || !group_resolve(self, a.ghandleName, source, kGroupFirstArg, &gh)) return false;
    ag.attach(self, gh);
    ag.readOnly = true;  // every read here only reads into the holders and converts them
    return true;
}

// Looks the method up by name on the object, so an override in a Python subclass is honoured. The
// closing nullptr ends the argument list and must stay last.
PyRef call_self(CyZirvObject* self, const char* method, PyObject* a, PyObject* b) {
    PyRef m(PyObject_GetAttrString(reinterpret_cast<PyObject*>(self), method));
    return PyRef(PyObject_CallFunctionObjArgs(m.get(), a, b, nullptr));
}

// Element j (or 0: single) of a member as a double, as its converter gives it; a double cell is
// read straight (the member's holders are only read here: their converters need not hold it).
double as_double(PVDataHolder& pvd, bool single, unsigned int j) {
    // Cell 0 of a single value is read without a bound test, while an index has to lie below size:
    // with size 5, j = 4 is read straight and j = 5 goes through the converter.
    if (pvd.dataType == ZIRV_DOUBLE && (single || j < pvd.size)) return pvd.val[single ? 0 : j].d;
    return single ? pvd.getAsDouble() : pvd.getAsDouble(j);
}

// One element of a member in the type dtcheck names (None for a code outside 0..6).
PyRef element(PVDataHolder& pvd, uint32_t dtcheck, bool onEnum, bool single, unsigned int j) {
    // The switch follows the requested type, not the one the holder has, so the holder's
    // converters do the change. Each branch gives a new object that the caller places in a list.
    switch (dtcheck) {
    case ZIRV_STRING: return from_ascii(single ? pvd.getAsString() : pvd.getAsString(j));
    case ZIRV_ENUM:
        // An enum is shown as its text only when the channel itself is an enum. If dt asks for
        // enum on another kind of channel, the plain number is returned instead.
        if (onEnum) return from_ascii(single ? pvd.getAsString() : pvd.getAsString(j));
        return PyRef(PyLong_FromLong(single ? pvd.getAsLong() : pvd.getAsLong(j)));
    case ZIRV_CHAR:
        // Going through unsigned char keeps the result in 0..255: a byte of 0xC8 gives 200, where
        // a signed char would give -56.
        if (single) return PyRef(PyLong_FromLong(static_cast<unsigned char>(pvd.getAsChar())));
        return PyRef(PyLong_FromLong(pvd.getAsLong(j)));
    case ZIRV_SHORT:
    case ZIRV_LONG: return PyRef(PyLong_FromLong(single ? pvd.getAsLong() : pvd.getAsLong(j)));
    case ZIRV_FLOAT:
    case ZIRV_DOUBLE: return PyRef(PyFloat_FromDouble(as_double(pvd, single, j)));
    default: return PyRef::borrow(Py_None);
    }
}

// (values, status, statusList) of an attached and read group.
PyObject* value_result(CyZirvObject* self, AttachedGroup& ag, unsigned int gh, int status, PyObject* dt) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(ag.pvg.npv);
    // Both lists start with empty slots, and the loop must fill slot i of each before they are
    // handed out. If a conversion throws midway, the PyRefs drop the half-filled lists.
    PyRef values(PyList_New(n)), statuses(PyList_New(n));
    // One matcher serves the whole group but is asked again for each member, because the members
    // of a group can differ in data type.
    TypeMatch match(dt);
    // The members' handles in member order, asked for once an enum test needs them: a holder
    // keeps only the first 59 characters of its channel name, too few to find a longer one by.
    std::vector<unsigned int> members;
    bool membersAsked = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PVDataHolder& pvd = ag.pvg.pvdata[i];
        const uint32_t dtcheck = static_cast<uint32_t>(match(static_cast<int>(pvd.dataType)));
        // PyList_SET_ITEM takes over the reference it is given, so the new int is not released
        // here. The same holds for the release() calls below.
        PyList_SET_ITEM(statuses.get(), i, check(PyLong_FromLong(pvd.status)));
        bool onEnum = false;
        if (dtcheck == ZIRV_ENUM) {
            // A flag of its own, and not members.empty(), records that the question was put, so an
            // empty answer is not asked for again at every enum member.
            if (!membersAsked) {
                members = self->hh.getHandlesFromWithinGroupV(gh);
                membersAsked = true;
            }
            // Position i is trusted only when there is one handle for each member. With 3 handles
            // for 4 members the positions could be shifted, so the member is looked up by its name
            // instead.
            const unsigned int h = members.size() == static_cast<size_t>(n)
                                       ? members[static_cast<size_t>(i)]
                                       : self->hh.getHandleFromPVWithinGroup(pvd.pv, gh);
            onEnum = self->hh.isEnum(h);
        }
        // One element gives a bare value and other counts give a list, so a member with nelem 0
        // appears as an empty list.
        if (pvd.nelem == 1) {
            PyList_SET_ITEM(values.get(), i, element(pvd, dtcheck, onEnum, true, 0).release());
            continue;
        }
        PyRef list(PyList_New(pvd.nelem));
        for (unsigned int j = 0; j < pvd.nelem; ++j)
            PyList_SET_ITEM(list.get(), j, element(pvd, dtcheck, onEnum, false, j).release());
        PyList_SET_ITEM(values.get(), i, list.release());
    }
    // "O" takes references of its own, so the two PyRefs can let go of theirs on return.
    return Py_BuildValue("(OiO)", values.get(), status, statuses.get());
}

// A pvgroup of an attached group: one pvdata per member, each made from its holder in place (the
// holders are the call's own and read no more).
PyObject* record_result(AttachedGroup& ag, PyObject* dt) {
    // Takes no status argument: a caller of the record forms learns how the read went from
    // groupStatus and from the members.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(ag.pvg.npv)));
    for (unsigned int i = 0; i < ag.pvg.npv; ++i)
        PyList_SET_ITEM(list.get(), i, pvdata_from_holder(ag.pvg.pvdata[i], dt).release());
    PyRef pg = pvgroup_new();
    PvGroupObject* p = as_pvgroup(pg.get());
    // release() hands the list over to the record, so it must not be used through list afterwards.
    value_set(p->pvdata, list.release());
    p->npv = ag.pvg.npv;
    // The name is stored as bytes, not str.
    value_set(p->name, check(PyBytes_FromString(ag.pvg.getNameAsString().c_str())));
    p->groupStatus = ag.pvg.statusGroup;
    p->groupHandle = ag.pvg.groupHandle;
    return pg.release();
}

int read_live(CyZirvObject* self, AttachedGroup& ag, unsigned int gh) {
    // The interpreter lock goes first and the facade is taken second, so waiting for the facade
    // does not stop other Python threads. The destructors run in reverse: the facade is given up
    // before the interpreter lock is taken back. No Python object may be touched in this scope.
    ReleaseGil unlocked;
    FacadeUse use(self);
    return self->z().groupGet(gh, ag.pvg);
}

PyObject* getGroup(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        ReadArgs a;
        unsigned int gh = 0;
        // Does the first half of begin by itself, because attachAndRead below joins the attach and
        // the read in one step.
        if (!parse(args, kwds, "O|O:getGroup", a) ||
            !group_resolve(self, a.ghandleName, "getGroup(ghandleName, str dt='native')", kGroupFirstArg, &gh))
            return nullptr;
        AttachedGroup ag;
        const int status = ag.attachAndRead(self, gh);  // the holders without alarms and stamps
        if (status == ECA_TIMEOUT) {
            py_print({kRule54});
            self->z().printStatusMessage(ECA_TIMEOUT);
            py_print({"TIMEOUT in getGroup; switching to getCompoundList"});
            py_print({kRule54});
            // The compound read gets the group's name here, whereas getPVGroup passes the handle.
            // The temporary string lives until the full expression ends, so it outlasts the call.
            return call_self(self, "getCompoundList", from_ascii(ag.pvg.getNameAsString()).get(), a.dt).release();
        }
        if (status != ECA_NORMAL) group_print_status(self, status);
        // Reached for a failed read as well: the caller still gets a value for each member and can
        // tell from statusList which of them failed.
        return value_result(self, ag, gh, status, a.dt);
    } catch (...) {
        // No C++ exception may pass into the interpreter's C frames, so whatever was thrown ends
        // here and leaves as a Python error with a null result.
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getGroupCache(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        ReadArgs a;
        unsigned int gh = 0;
        AttachedGroup ag;
        if (!begin(self, args, kwds, "O|O:getGroupCache", "getGroupCache(self, ghandleName, str dt='native')", a, gh, ag))
            return nullptr;
        // Declared outside the block because it is needed after both locks have been given back. A
        // timeout status is returned like other failures here, with no compound read.
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().groupGetCache(gh, ag.pvg);
        }
        if (status != ECA_NORMAL) group_print_status(self, status);
        return value_result(self, ag, gh, status, a.dt);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getPVGroup(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        ReadArgs a;
        unsigned int gh = 0;
        AttachedGroup ag;
        if (!begin(self, args, kwds, "O|O:getPVGroup", "getPVGroup(ghandleName, str dt='native')", a, gh, ag))
            return nullptr;
        const int status = read_live(self, ag, gh);
        // This message depends on the print level, but the timeout lines below are printed at
        // every level.
        if (status != ECA_NORMAL && print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
            py_print({PyRef(PyUnicode_FromFormat("Error in PyZirv def getPVGroup. Status = %d", status))});
            self->z().printStatusMessage(status);
        }
        if (status == ECA_TIMEOUT) {
            py_print({kRule54});
            py_print({"TIMEOUT in getGroup; swithing to getCompoundPVGroup"});
            py_print({kRule54});
            // The handle is already resolved, so it is passed on as a Python int and the result of
            // the compound read is returned as it is.
            return call_self(self, "getCompoundPVGroup", PyRef(PyLong_FromUnsignedLong(gh)).get(), a.dt).release();
        }
        return record_result(ag, a.dt);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getPVGroupCache(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        ReadArgs a;
        unsigned int gh = 0;
        AttachedGroup ag;
        if (!begin(self, args, kwds, "O|O:getPVGroupCache", "getPVGroupCache", a, gh, ag))
            return nullptr;
        py_print({kRule14});
        py_print({"getPVGroupCache"});
        ag.pvg.showMax(1);
        int status;
        {
            FacadeUse use(self);
            status = self->z().groupGetCache(gh, ag.pvg);
        }
        ag.pvg.showMax(1);
        // std::cout has a buffer of its own. Flushing it puts text still waiting there ahead of
        // the lines py_print writes next.
        std::cout.flush();
        py_print({kRule14});
        py_print({status, ag.pvg.statusGroup});
        py_print({kRule14});
        if (status != ECA_NORMAL && print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
            py_print({PyRef(PyUnicode_FromFormat("Error in PyZirv def getPVGroupCache. Status = %d", status))});
            self->z().printStatusMessage(status);
        }
        // A timeout also ends here, with a record built from the holders as they stand.
        return record_result(ag, a.dt);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// getGroupStr/Int/Float: self.getGroup(ghandleName, word); the record forms pass dt=word.
PyObject* typed(PyObject* self, PyObject* ghandleName, const char* method, const char* word, bool keyword) {
    try {
        PyRef m(PyObject_GetAttrString(self, method));
        PyRef w(PyUnicode_FromString(word));
        // The word goes in by position, so getGroupInt(g) becomes getGroup(g, 'int'). The lookup
        // on self means that an overridden getGroup also changes the typed forms.
        if (!keyword) return PyObject_CallFunctionObjArgs(m.get(), ghandleName, w.get(), nullptr);
        PyRef pos(PyTuple_Pack(1, ghandleName));
        // The dict takes its own reference to the word, and both it and the tuple live until the
        // call below has returned.
        PyRef kw(Py_BuildValue("{s:O}", "dt", w.get()));
        return PyObject_Call(m.get(), pos.get(), kw.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getGroupStr(PyObject* self, PyObject* g) { return typed(self, g, "getGroup", "str", false); }
PyObject* getGroupInt(PyObject* self, PyObject* g) { return typed(self, g, "getGroup", "int", false); }
PyObject* getGroupFloat(PyObject* self, PyObject* g) { return typed(self, g, "getGroup", "float", false); }
PyObject* getPVGroupStr(PyObject* self, PyObject* g) { return typed(self, g, "getPVGroup", "str", true); }
PyObject* getPVGroupInt(PyObject* self, PyObject* g) { return typed(self, g, "getPVGroup", "int", true); }
PyObject* getPVGroupFloat(PyObject* self, PyObject* g) { return typed(self, g, "getPVGroup", "float", true); }

PyObject* PVGroupValuesToList(PyObject*, PyObject* pg) {
    try {
        // METH_O passes on whatever object it is given, so the type is tested before the cast.
        // Subclasses of pvgroup are accepted.
        if (!PyObject_TypeCheck(pg, pvgroup_Type)) {
            PyErr_Format(PyExc_TypeError, "Argument 'pg' has incorrect type (expected %.200s, got %.200s)",
                         pvgroup_Type->tp_name, Py_TYPE(pg)->tp_name);
            return nullptr;
        }
        PyRef out(PyList_New(0));
        const uint32_t npv = as_pvgroup(pg)->npv;
        for (uint32_t i = 0; i < npv; ++i) {
            PyRef idx(PyLong_FromUnsignedLong(i));
            // The member is fetched by index through the general protocol, so pvdata need not be a
            // list. The field is read anew on each pass, because the attribute and item calls can
            // run Python code. If pvdata is shorter than npv, the lookup raises.
            PyRef member(PyObject_GetItem(as_pvgroup(pg)->pvdata, idx.get()));
            PyRef value(PyObject_GetAttrString(member.get(), "value"));
            const Py_ssize_t n = PyObject_Length(value.get());
            // PyObject_Length has already set the error, and the PyRefs release what was built so
            // far.
            if (n < 0) return nullptr;
            // A value of length one is unwrapped and others become lists: member values (5,) and
            // (1, 2) give [5, [1, 2]]. An empty value gives an empty list, so positions still
            // match the members.
            if (n == 1) {
                check(PyList_Append(out.get(), value_item(value.get(), 0).get()));
                continue;
            }
            PyRef list(PyList_New(0));
            for (Py_ssize_t j = 0; j < n; ++j) check(PyList_Append(list.get(), value_item(value.get(), j).get()));
            check(PyList_Append(out.get(), list.get()));
        }
        return out.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// METH_O entries take exactly one positional argument, so the typed forms accept neither dt nor
// keywords. The row of nulls ends the table and must stay last.
PyMethodDef cyzirv_group_read_methods[] = {
    {"getGroup", CYZIRV_KW(getGroup), "getGroup(ghandleName, dt='native') -> (values, status, statusList)."},
    {"getGroupCache", CYZIRV_KW(getGroupCache),
     "getGroupCache(ghandleName, dt='native') -> (values, status, statusList) from the cache."},
    {"getGroupStr", getGroupStr, METH_O, "getGroupStr(ghandleName): getGroup with dt 'str'."},
    {"getGroupInt", getGroupInt, METH_O, "getGroupInt(ghandleName): getGroup with dt 'int'."},
    {"getGroupFloat", getGroupFloat, METH_O, "getGroupFloat(ghandleName): getGroup with dt 'float'."},
    {"getPVGroup", CYZIRV_KW(getPVGroup), "getPVGroup(ghandleName, dt='native') -> pvgroup."},
    {"getPVGroupCache", CYZIRV_KW(getPVGroupCache), "getPVGroupCache(ghandleName, dt='native') -> pvgroup (cache)."},
    {"getPVGroupStr", getPVGroupStr, METH_O, "getPVGroupStr(ghandleName): getPVGroup with dt 'str'."},
    {"getPVGroupInt", getPVGroupInt, METH_O, "getPVGroupInt(ghandleName): getPVGroup with dt 'int'."},
    {"getPVGroupFloat", getPVGroupFloat, METH_O, "getPVGroupFloat(ghandleName): getPVGroup with dt 'float'."},
    {"PVGroupValuesToList", PVGroupValuesToList, METH_O, "PVGroupValuesToList(pg) -> list of member values."},
    {nullptr, nullptr, 0, nullptr}};

// The constructor runs during static initialisation, so no function here has to be called for it.
// The table stands above it in the same unit and is therefore ready by then.
const CyZirvMethodsRegistrar reg(cyzirv_group_read_methods);

}  // namespace
