// CyZirv compound and dictionary reads: getCompoundList reads many channels in one library
// operation, each channel giving a scalar (one element) or a list (several), and getDictionary
// returns such a read (or a scalar read) as an OrderedDict from PV name to value.
//
// Neither raises for a failed channel: statuses come back in the result (getDictionary maps a
// failed channel to None).
//
// Threads: Python threads. The live read (one batch read of the list) and the typed cache reads
// run with the interpreter lock released; the compound scan, the holder cache read (which does
// not wait), the dictionary building and every print hold it. The holders go back to the
// library's holder pool at the end of the call (its own short lock).
#include <algorithm>
#include <memory>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"

namespace {

const char* const kEmptyGroup =
    "EXCEPTION RAISED IN PyZirv def getCompoundList. \nFirst input argument should be <type 'list'> of handles or "
    "PVs\nelse <class 'str'> for ZIRV 'group' name";
const char* const kNotList =
    "EXCEPTION RAISED IN PyZirv def getCompoundList. \nFirst input argument, should be <type 'list'> of handles or PVs";
const char* const kListKinds =
    "EXCEPTION RAISED IN PyZirv def getCompoundList. \nFirst input argument, should be a 'list' of of type <class "
    "'int'> if handles or <class 'str'> if PVs";

const char* const kWaitError = "Error in def  getCompoundList: ";

[[noreturn]] void raise_text(const char* text) {
    PyErr_SetString(PyExc_Exception, text);
    throw PythonError();
}

bool truth(PyObject* o) { return o && check(PyObject_IsTrue(o)) == 1; }

// The handles of getCompoundList and getDictionary: a group name gives its members (looked up
// through the object's getHandlesFromWithinGroup; an empty group is refused), a list of names
// their handles (opened when unknown), a list of ints itself. A new list.
PyRef compound_handles(CyZirvObject* self, PyObject* arg) {
    if (PyUnicode_Check(arg)) {
        PyRef a(Py_BuildValue("(O)", arg));
        PyRef members(call_method(reinterpret_cast<PyObject*>(self), "getHandlesFromWithinGroup", a.get()));
        if (!truth(members.get())) raise_text(kEmptyGroup);
        return members;
    }
    if (!PyList_Check(arg)) raise_text(kNotList);
    PyRef first(PySequence_GetItem(arg, 0));  // IndexError when empty
    if (PyUnicode_Check(first.get())) return handles_of_names(self, arg);
    if (!PyLong_Check(first.get())) raise_text(kListKinds);
    return PyRef::borrow(arg);
}

// One channel's entry: a scalar for one element, else the list of its nelem elements.
PyRef compound_value(CyZirvObject* self, PVDataHolder& p, unsigned int h, TypeMatch& match) {
    const unsigned int code = static_cast<unsigned int>(match(p.dataType));
    const bool is_enum = code == ZIRV_ENUM && self->hh.isEnum(h);
    if (p.nelem == 1) return holder_element(p, 0, code, is_enum, true);
    PyRef list(PyList_New(p.nelem));
    for (unsigned int j = 0; j < p.nelem; ++j) PyList_SET_ITEM(list.get(), j, holder_element(p, j, code, is_enum).release());
    return list;
}

// Compound when a channel with two or more native elements comes before any channel whose count
// is not one (a count of 0 ends the scan unmarked).
bool is_compound(const std::vector<unsigned int>& native) {
    bool compound = false;
    for (unsigned int n : native) {
        compound = n >= 2;
        if (n != 1) break;
    }
    return compound;
}

bool all_ones(const std::vector<unsigned int>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](unsigned int c) { return c == 1; });
}

// The result of a live read of scalars only, each read at one element: every channel's entry is
// its first element (none when its reply had none), as a holder of one element gives it. One
// batch read, the interpreter lock released.
PyObject* first_elements_result(CyZirvObject* self, const std::vector<unsigned int>& v, PyObject* dt, TypeMatch& match) {
    const unsigned int n = static_cast<unsigned int>(v.size());
    ThreadElements kept;
    FirstElements& elems = kept.get();
    const int status = first_elements_read(self, v, elems, requested_type(dt), true);
    print_wait_error(self, status, kWaitError);
    PyRef values(PyList_New(n));
    PyRef statuses(PyList_New(n));
    for (unsigned int i = 0; i < n; ++i) {
        const FirstElement& e = elems[i];
        const unsigned int c = static_cast<unsigned int>(match(e.dataType));
        const bool is_enum = c == ZIRV_ENUM && self->hh.isEnum(v[i]);
        PyList_SET_ITEM(values.get(), i,
                        (e.count ? first_element_value(e, c, is_enum, true) : PyRef(PyList_New(0))).release());
        PyList_SET_ITEM(statuses.get(), i, check(PyLong_FromLong(e.status)));
    }
    return Py_BuildValue("(OiO)", values.get(), status, statuses.get());
}

// The statuses of a cache read into holders, in order, with the failure line of each failed
// channel (printed whatever the print level). Gives the first failure, else 1.
int cache_statuses(CyZirvObject* self, const PooledHolders& pvd, const std::vector<unsigned int>& v,
                   std::vector<int>& holderStatus) {
    const unsigned int n = static_cast<unsigned int>(v.size());
    int statusLocal = IZIRV_NORMAL;
    for (unsigned int i = 0; i < n; ++i) {
        const int s = pvd[i].status;
        holderStatus.push_back(s);
        if (s == IZIRV_NORMAL) continue;
        py_print({"Error in Element ", i, " from ", n, " in PyZirv def getCompundList"});
        py_print({"Handle= ", v[i], " PV=", self->hh.getPVFromHandle(v[i])});
        py_print({"with error status=", s});
        self->z().printStatusMessage(s);
        if (statusLocal == IZIRV_NORMAL) statusLocal = s;
    }
    return statusLocal;
}

// The result per holder, at each channel's client count: one batch read (the interpreter lock
// released), or the cache without waiting (the lock held). The holders are read into and
// converted only.
PyObject* holders_result(CyZirvObject* self, const std::vector<unsigned int>& v, const std::vector<unsigned int>& native,
                         const std::vector<unsigned int>& clientCounts, PyObject* dt, TypeMatch& match, bool cached) {
    const unsigned int n = static_cast<unsigned int>(v.size());
    int status = IZIRV_NORMAL;
    PooledHolders pvd = cached ? holders_for(self, v, true)
                               : holders_read(self, v, native, clientCounts, requested_type(dt), &status);
    if (!cached) {
        print_wait_error(self, status, kWaitError);
    } else {
        for (unsigned int i = 0; i < n; ++i) pvd[i].setNelem(clientCounts[i]);
        FacadeUse use(self);
        self->z().getCachePVArrayNoWait(v, pvd.get());
    }
    std::vector<int> holderStatus;
    if (cached) status = cache_statuses(self, pvd, v, holderStatus);
    // The values, and a live read's statuses with them (one pass over the holders).
    PyRef values(PyList_New(n));
    PyRef statuses = cached ? int_list(holderStatus) : PyRef(PyList_New(n));
    for (unsigned int i = 0; i < n; ++i) {
        PyList_SET_ITEM(values.get(), i, compound_value(self, pvd[i], v[i], match).release());
        if (!cached) PyList_SET_ITEM(statuses.get(), i, check(PyLong_FromLong(pvd[i].status)));
    }
    return Py_BuildValue("(OiO)", values.get(), status, statuses.get());
}

// Parse, resolve the handles, then the first road that fits: a typed list read when no channel
// is compound and the word names a type; the first elements when every channel is a scalar read
// live at one element; else one holder per channel.
PyObject* read_getCompoundList(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handleList", "dt", "cacheFlag", nullptr};
    PyObject *handleList, *dt = nullptr, *cacheFlag = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:getCompoundList", const_cast<char**>(kw), &handleList, &dt,
                                     &cacheFlag))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        PyRef list = compound_handles(self, handleList);
        const std::vector<unsigned int> v = handle_vector(list.get());
        std::vector<unsigned int> native, clientCounts;
        self->hh.getNelemNativeClientV(v, native, clientCounts);
        const bool cached = truth(cacheFlag);
        TypeMatch match(dt);  // the word once for the call; each element then maps its own type
        const unsigned int code = static_cast<unsigned int>(match(ZIRV_NOT_REQUESTED));
        if (!is_compound(native)) {
            std::vector<int> vStatus;
            int status = IZIRV_NORMAL;
            if (PyRef values = typed_path(self, code, v, vStatus, &status, !cached)) {
                if (!cached) print_wait_error(self, status, kWaitError);
                PyRef statuses = int_list(vStatus);
                return Py_BuildValue("(OiO)", values.get(), status, statuses.get());
            }
        }
        if (!cached && all_ones(native) && all_ones(clientCounts)) return first_elements_result(self, v, dt, match);
        return holders_result(self, v, native, clientCounts, dt, match, cached);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getDictionary(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"pvhandleList", "dt", "cacheFlag", "scalarOnly", nullptr};
    PyObject *pvhandleList, *dt = nullptr, *cacheFlag = Py_False, *scalarOnly = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:getDictionary", const_cast<char**>(kw), &pvhandleList, &dt,
                                     &cacheFlag, &scalarOnly))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        PyRef handles = compound_handles(self, pvhandleList);
        PyRef word = dt ? PyRef::borrow(dt) : PyRef(PyUnicode_FromString("native"));
        PyRef a(Py_BuildValue("(OOO)", handles.get(), word.get(), cacheFlag));
        PyRef result(call_method(pself, truth(scalarOnly) ? "getScalarList" : "getCompoundList", a.get()));
        PyRef parts(PySequence_Fast(result.get(), "cannot unpack non-iterable object"));
        const Py_ssize_t np = PySequence_Fast_GET_SIZE(parts.get());
        if (np != 3) {
            PyErr_Format(PyExc_ValueError, np > 3 ? "too many values to unpack (expected 3)"
                                                  : "not enough values to unpack (expected 3, got %zd)", np);
            return nullptr;
        }
        PyObject* values = PySequence_Fast_GET_ITEM(parts.get(), 0);
        PyObject* statusList = PySequence_Fast_GET_ITEM(parts.get(), 2);
        PyRef ordered(module_attr("OrderedDict"));
        PyRef dict(PyObject_CallNoArgs(ordered.get()));
        const std::vector<unsigned int> v = handle_vector(handles.get());
        PyRef one(PyLong_FromLong(IZIRV_NORMAL));
        for (size_t i = 0; i < v.size(); ++i) {
            const Py_ssize_t k = static_cast<Py_ssize_t>(i);
            PyRef s(PySequence_GetItem(statusList, k));
            PyRef value = check(PyObject_RichCompareBool(s.get(), one.get(), Py_EQ)) == 1
                              ? PyRef(PySequence_GetItem(values, k))
                              : PyRef::borrow(Py_None);
            PyRef key = from_ascii(self->hh.getPVFromHandle(v[i]));
            check(PyObject_SetItem(dict.get(), key.get(), value.get()));
        }
        return dict.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_read_compound_methods[] = {
    {"getCompoundList", CYZIRV_KW(read_getCompoundList),
     "getCompoundList(handleList, dt='native', cacheFlag=False) -> (values, status, statusList); a list or a group "
     "name"},
    {"getDictionary", CYZIRV_KW(read_getDictionary),
     "getDictionary(pvhandleList, dt='native', cacheFlag=False, scalarOnly=False) -> OrderedDict {PV name: value}"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_compound_methods);

}  // namespace
