// CyZirv reads of many channels in one library operation: getPVList (one pvdata record per
// channel) and its typed forwarders, and the scalar reads getScalarList and getScalarArray (one
// value per channel, with the overall status and one status per channel) and their forwarders.
//
// None of them raises for a failed channel: statuses come back in the results, and the
// per-channel failure lines are printed whatever the print level.
//
// Threads: Python threads. The live reads (one batch read of the whole list: one request per
// channel asking for one element, one flush, one wait) and the typed cache reads run with the
// interpreter lock released; the holder cache reads and every print hold it. No read changes a
// channel's shared element count. Values pass through per-call buffers, so two threads
// reading through one object never see each other's values.
#include <memory>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"
#include "values/value_classes.h"

namespace {

[[noreturn]] void raise_text(const char* text) {
    PyErr_SetString(PyExc_Exception, text);
    throw PythonError();
}

bool truth(PyObject* o) { return o && check(PyObject_IsTrue(o)) == 1; }
bool equals(PyObject* o, PyObject* v) { return check(PyObject_RichCompareBool(o, v, Py_EQ)) == 1; }

// ---- getPVList ------------------------------------------------------------------------------

const char* const kPVListKinds =
    "First input argument should be a 'list' of of type <class 'int'>                 if handles, else <class "
    "'str'> if PVs";

// One record of getPVList: each element by the code the matcher gives for the holder's own type.
PyRef pvlist_record(CyZirvObject* self, PVDataHolder& p, unsigned int h, PyObject* dt) {
    const unsigned int code = static_cast<unsigned int>(matched_type(dt, p.dataType));
    return pvdata_listed(p, code, code == ZIRV_ENUM && self->hh.isEnum(h));
}

PyObject* read_getPVList(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handleList", "dt", "cacheFlag", nullptr};
    PyObject *handleList, *dt = nullptr, *cacheFlag = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:getPVList", const_cast<char**>(kw), &handleList, &dt,
                                     &cacheFlag))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        PyRef list = PyRef::borrow(handleList);
        if (PyLong_Check(handleList) || PyUnicode_Check(handleList)) list = PyRef(Py_BuildValue("[O]", handleList));
        PyRef first(list_head(list.get()));  // IndexError when empty
        if (PyUnicode_Check(first.get())) {
            list = handles_of_names(self, list.get());
        } else if (!PyLong_Check(first.get())) {
            cyzirv_arg_error_ol(self, PyExc_Exception, "getPVList", kPVListKinds);
            throw PythonError();
        }
        const std::vector<unsigned int> v = handle_vector(list.get());
        const unsigned int n = static_cast<unsigned int>(v.size());
        int status;
        const chtype asked = requested_type(dt);
        const bool cached = truth(cacheFlag);
        // The holders are read into and converted only.
        PooledHolders pvd = cached ? holders_for(self, v, true) : [&] {
            const std::vector<unsigned int> native = self->hh.getNelemNativeV(v);
            return holders_read(self, v, native, native, asked, &status);
        }();
        if (cached) {
            FacadeUse use(self);
            status = self->z().getCache(v.data(), n, pvd.get());
        }
        if (status != IZIRV_NORMAL) {
            if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(status);
            for (unsigned int i = 0; i < n; ++i) {
                if (pvd[i].status == IZIRV_NORMAL) continue;
                py_print({"Handle=", v[i], "PV=", self->hh.getPVFromHandle(v[i])});
                py_print({"with error status=", pvd[i].status});
                self->z().printStatusMessage(status);  // the overall status, not the channel's
                py_print({""});
            }
        }
        PyRef records(PyList_New(n));
        for (unsigned int i = 0; i < n; ++i)
            PyList_SET_ITEM(records.get(), i, pvlist_record(self, pvd[i], v[i], dt).release());
        return Py_BuildValue("(Oi)", records.get(), status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// self.getPVList(handleList, dt=<word>)
PyObject* forward_getPVList(PyObject* self, PyObject* handleList, const char* word) {
    try {
        PyRef a(Py_BuildValue("(O)", handleList));
        PyRef k(Py_BuildValue("{ss}", "dt", word));
        return call_method(self, "getPVList", a.get(), k.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getPVStrList(PyObject* s, PyObject* h) { return forward_getPVList(s, h, "str"); }
PyObject* read_getPVIntList(PyObject* s, PyObject* h) { return forward_getPVList(s, h, "int"); }
PyObject* read_getPVFloatList(PyObject* s, PyObject* h) { return forward_getPVList(s, h, "float"); }

// ---- getScalarList, getScalarArray ----------------------------------------------------------------

// What tells the two scalar reads apart.
struct ScalarRow {
    const char* name;
    const char* not_list;      // Exception text: the argument is no list
    const char* wrong_kind;    // Exception text: the first item is neither int nor str
    const char* wait_error;    // printed before the wait's status when the wait failed
    const char* element_from;  // last item of the per-channel failure line
};
const ScalarRow kScalarList = {
    "getScalarList",
    "EXCEPTION RAISED IN PyZirv def getScalarList. \nFirst input argument, should be <type 'list'> of handles or PVs",
    "EXCEPTION RAISED IN PyZirv def getScalarList. \nFirst input argument, should be a 'list' of of type <class "
    "'int'> if handles or <class 'str'> if PVs",
    "Error in def getScalarList: ", " in PyZirv def getScalarList"};
const ScalarRow kScalarArray = {
    "getScalarArray",
    "EXCEPTION RAISED IN PyZirv def getScalarArray. \nFirst input argument, should be <type 'list'> of handles or PVs",
    "EXCEPTION RAISED IN PyZirv def getScalarArray. \nFirst input argument, should be a 'list' of of type <class "
    "'int'> if handles or <class 'str'> if PVs",
    "Error in def  getScalarArray: ", " in PyZirv def getScalarArray"};

// The Python side of a per-holder scalar read, made in one pass over the elements (a list of
// thousands does not fit the caches twice): each value by its own held type as `dt` matches it,
// the statuses (none unless `with_statuses`), and the channels whose status is not 1 and those
// that got no value type (0 entered), in order.
struct ScalarResults {
    PyRef values;
    PyRef statuses;
    std::vector<unsigned int> failed;
    std::vector<unsigned int> valueless;
};

ScalarResults scalar_results(CyZirvObject* self, const std::vector<unsigned int>& v,
                             const FirstElements& elems, PyObject* dt, bool with_statuses) {
    const unsigned int n = static_cast<unsigned int>(v.size());
    ScalarResults got{PyRef(PyList_New(n)), PyRef(PyList_New(with_statuses ? n : 0)), {}, {}};
    TypeMatch match(dt);
    for (unsigned int i = 0; i < n; ++i) {
        const FirstElement& e = elems[i];
        if (with_statuses) PyList_SET_ITEM(got.statuses.get(), i, check(PyLong_FromLong(e.status)));
        if (e.status != IZIRV_NORMAL) got.failed.push_back(i);
        const unsigned int c = static_cast<unsigned int>(match(e.dataType));
        if (c > ZIRV_DOUBLE) got.valueless.push_back(i);
        const bool is_enum = c == ZIRV_ENUM && self->hh.isEnum(v[i]);
        PyList_SET_ITEM(got.values.get(), i, first_element_value(e, c, is_enum).release());
    }
    return got;
}

// The body of getScalarList and getScalarArray (row tells them apart): one scalar per channel, its
// first element, live or from the cache, with the overall status and one status per channel.
PyObject* read_scalar_per_channel(PyObject* pself, PyObject* args, PyObject* kwargs, const ScalarRow& row) {
    const bool is_list = &row == &kScalarList;
    static const char* kwList[] = {"handleList", "dt", "cacheFlag", "dictFlag", nullptr};
    static const char* kwArray[] = {"handleList", "dt", "cacheFlag", nullptr};
    PyObject *handleList, *dt = nullptr, *cacheFlag = Py_False, *dictFlag = nullptr;  // dictFlag: accepted, unused
    if (is_list ? !PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:getScalarList", const_cast<char**>(kwList),
                                               &handleList, &dt, &cacheFlag, &dictFlag)
                : !PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:getScalarArray", const_cast<char**>(kwArray),
                                               &handleList, &dt, &cacheFlag))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        if (!PyList_Check(handleList)) raise_text(row.not_list);
        PyRef list = PyRef::borrow(handleList);
        PyRef first(PySequence_GetItem(list.get(), 0));  // IndexError when empty
        if (PyUnicode_Check(first.get()))
            list = handles_of_names(self, list.get());
        else if (!PyLong_Check(first.get()))
            raise_text(row.wrong_kind);
        const std::vector<unsigned int> v = handle_vector(list.get());  // nothing changed if this fails
        // getScalarList compares with False and True (None reads the cache, then neither applies);
        // getScalarArray takes the flag's truth.
        const bool live = is_list ? equals(cacheFlag, Py_False) : !truth(cacheFlag);
        const bool cache_true = is_list ? equals(cacheFlag, Py_True) : !live;
        // Each request asks for one element: the channels' shared counts are not touched.
        std::vector<int> vStatus;
        int status = IZIRV_NORMAL;
        const unsigned int code = static_cast<unsigned int>(matched_type(dt, ZIRV_NOT_REQUESTED));
        if (PyRef values = typed_path(self, code, v, vStatus, &status, live)) {
            if (live) print_wait_error(self, status, row.wait_error);
            PyRef statuses = int_list(vStatus);
            return Py_BuildValue("(OiO)", values.get(), status, statuses.get());
        }
        // Per holder: each value by its own held type. A live read takes each channel's first
        // element out of one holder; a cache read fills a holder per channel.
        const unsigned int n = static_cast<unsigned int>(v.size());
        ThreadElements kept;
        FirstElements& elems = kept.get();
        int statusNoWait;
        if (live) {
            status = first_elements_read(self, v, elems, requested_type(dt, false));
            print_wait_error(self, status, row.wait_error);
            statusNoWait = status;
        } else {
            PooledHolders pvd = holders_for(self, v);
            for (unsigned int i = 0; i < n; ++i) pvd[i].setNelem(1);
            {
                FacadeUse use(self);
                statusNoWait = self->z().getCachePVArrayNoWait(v, pvd.get());
            }
            elems.resize(n);
            for (unsigned int i = 0; i < n; ++i) elems[i].takeFrom(pvd[i], pvd[i].status);
        }
        // The statuses are given back after a live read and a cache read asked for with True;
        // the lines of the failed channels are printed after the values are made, in order.
        ScalarResults got = scalar_results(self, v, elems, dt, live || cache_true);
        int statusLocal = IZIRV_NORMAL;
        if (is_list || cache_true) {
            for (unsigned int i : got.failed) {
                const int s = elems[i].status;
                py_print({"Error in Element ", i, " from ", n, row.element_from});
                py_print({"Handle= ", v[i], " PV=", self->hh.getPVFromHandle(v[i])});
                py_print({"with error status=", s});
                self->z().printStatusMessage(s);
                if (statusLocal == IZIRV_NORMAL) statusLocal = s;
            }
        }
        if (print_level_reaches(module_state.PYZIRV_PRINT_HIGH)) {
            for (unsigned int i : got.valueless) {
                py_print({is_list ? "def getScalarList:" : "def getScalarArray:"});
                py_print({"Entering 0 for element", i, "as channel is not connected!"});
            }
        }
        const int overall = cache_true ? statusLocal : is_list ? statusNoWait : status;
        return Py_BuildValue("(OiO)", got.values.get(), overall, got.statuses.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getScalarList(PyObject* s, PyObject* a, PyObject* k) {
    return read_scalar_per_channel(s, a, k, kScalarList);
}
PyObject* read_getScalarArray(PyObject* s, PyObject* a, PyObject* k) {
    return read_scalar_per_channel(s, a, k, kScalarArray);
}

// self.getScalarList(handleList, dt=<word>)
PyObject* forward_getScalarList(PyObject* self, PyObject* handleList, const char* word) {
    try {
        PyRef a(Py_BuildValue("(O)", handleList));
        PyRef k(Py_BuildValue("{ss}", "dt", word));
        return call_method(self, "getScalarList", a.get(), k.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getStrScalarList(PyObject* s, PyObject* h) { return forward_getScalarList(s, h, "str"); }
PyObject* read_getIntScalarList(PyObject* s, PyObject* h) { return forward_getScalarList(s, h, "int"); }
PyObject* read_getFloatScalarList(PyObject* s, PyObject* h) { return forward_getScalarList(s, h, "float"); }

PyMethodDef cyzirv_read_many_methods[] = {
    {"getPVList", CYZIRV_KW(read_getPVList),
     "getPVList(handleList, dt='native', cacheFlag=False) -> ([pvdata, ...], status)"},
    {"getPVStrList", read_getPVStrList, METH_O, "getPVStrList(handleList): getPVList(handleList, dt='str')"},
    {"getPVIntList", read_getPVIntList, METH_O, "getPVIntList(handleList): getPVList(handleList, dt='int')"},
    {"getPVFloatList", read_getPVFloatList, METH_O, "getPVFloatList(handleList): getPVList(handleList, dt='float')"},
    {"getScalarList", CYZIRV_KW(read_getScalarList),
     "getScalarList(handleList, dt='native', cacheFlag=False, dictFlag=False) -> (values, status, statusList)"},
    {"getScalarArray", CYZIRV_KW(read_getScalarArray),
     "getScalarArray(handleList, dt='native', cacheFlag=False) -> (values, status, statusList)"},
    {"getStrScalarList", read_getStrScalarList, METH_O, "getStrScalarList(handleList): getScalarList(handleList, dt='str')"},
    {"getIntScalarList", read_getIntScalarList, METH_O, "getIntScalarList(handleList): getScalarList(handleList, dt='int')"},
    {"getFloatScalarList", read_getFloatScalarList, METH_O,
     "getFloatScalarList(handleList): getScalarList(handleList, dt='float')"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_many_methods);

}  // namespace
