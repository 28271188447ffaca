// CyZirv list writes: setScalarList (one scalar per channel) and setCompoundList (a scalar or a
// list per channel, for a list of channels or the members of a group), each one library write
// of an array of holders.
//
// Every value is converted into the holders before anything is written, so a value that cannot
// be converted raises with nothing sent. A failed write never raises: it shows in the returned
// (status, statusList) and in the per-channel lines printed whatever the print level. Group
// members beyond a shorter value list are written as they are: their holders carry no value,
// nothing is sent for them and they succeed, as in setGroup.
//
// Threads: Python threads. Only the library write runs with the interpreter lock released; it
// blocks as each channel's put policy says.
#include <memory>
#include <string>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"
#include "convert/write_values.h"

namespace {

const char* const kScalarKinds =
    "EXCEPTION RAISED IN PyZirv def setScalarList. \n                First input argument, should be a 'list' of of "
    "type <class 'int'>                 if handles or <class 'str'> if PVs";
const char* const kCompoundNotList =
    "EXCEPTION RAISED IN PyZirv def setCompoundList. \nFirst input argument, should be <type 'list'> of handles or PVs";
const char* const kCompoundKinds =
    "EXCEPTION RAISED IN PyZirv def setCompoundList. \nFirst input argument, should be a 'list' of of type <class "
    "'int'> if handles or <class 'str'> if PVs";
const char* const kUnknownInput =
    "EXCEPTION RAISED IN PyZirv def setCompoundList. \nUnknown data input; should be one of of type <class 'int'> , "
    "<class 'str'>, <type 'float'> , <type 'list'>";

[[noreturn]] void raise_text(const char* text) {
    PyErr_SetString(PyExc_Exception, text);
    throw PythonError();
}

// The interpreter's check of an argument declared as a list: exactly a list, or None.
void require_list_or_none(PyObject* o, const char* name) {
    if (o == Py_None || PyList_CheckExact(o)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "list",
                 Py_TYPE(o)->tp_name);
    throw PythonError();
}

// The four-part length Exception: (text, handle count, text, value count).
[[noreturn]] void raise_lengths(const char* a, Py_ssize_t nh, const char* b, Py_ssize_t nv) {
    PyRef args(Py_BuildValue("(snsn)", a, nh, b, nv));
    PyErr_SetObject(PyExc_Exception, args.get());
    throw PythonError();
}

// The text of one string cell: a str strictly ASCII (UnicodeEncodeError), bytes or bytearray
// as they are; at most 39 characters and no zero byte (ValueError), so it is never cut.
std::string cell_string(PyObject* o) {
    std::string s;
    if (!text_bytes(o, s)) {
        PyErr_Format(PyExc_TypeError, "expected str, bytes or bytearray, got %.200s", Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    if (s.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        throw PythonError();
    }
    if (s.size() > MAX_STRING_SIZE - 1) {
        PyErr_Format(PyExc_ValueError, "string of %zu characters is too long: at most 39 fit a 40-byte cell", s.size());
        throw PythonError();
    }
    return s;
}

// A scalar item into element 0 of the holder, which then writes that one element: false when
// the item is no str, float or int (bool included).
bool fill_scalar(PVDataHolder& p, PyObject* item) {
    if (PyUnicode_Check(item))
        p.setString(cell_string(item));
    else if (PyFloat_Check(item))
        p.setDouble(PyFloat_AS_DOUBLE(item));
    else if (PyLong_Check(item))
        p.setInt(to_int32(item));
    else
        return false;
    p.setNelem(1);
    return true;
}

// A list item: its length as element count, its entries of the kind its first entry has
// (IndexError when empty). A first entry of another kind sets the count and nothing else; the
// holder then carries no value type and the library writes nothing for it.
void fill_list(PVDataHolder& p, PyObject* item) {
    const Py_ssize_t n = PyList_GET_SIZE(item);
    p.setNelem(static_cast<unsigned int>(n));
    PyRef first(PySequence_GetItem(item, 0));
    PyRef keep = PyRef::borrow(item);  // entries are read while the list may be changed by conversions
    if (PyUnicode_Check(first.get())) {
        std::vector<std::string> v;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j) v.push_back(cell_string(PyRef::borrow(PyList_GET_ITEM(item, j)).get()));
        p.setVString(v);
    } else if (PyFloat_Check(first.get())) {
        std::vector<double> v;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j) v.push_back(to_double(PyRef::borrow(PyList_GET_ITEM(item, j)).get()));
        p.setVDouble(v);
    } else if (PyLong_Check(first.get())) {
        std::vector<int> v;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j) v.push_back(to_int32(PyRef::borrow(PyList_GET_ITEM(item, j)).get()));
        p.setVInt(v);
    }
}

// Writes the first `given` holders (lock released) and reports: the overall status when the
// print level allows, then, whatever the level, four lines per failed channel. The holders past
// `given` (group members for which the value list holds nothing) carry no value: they are
// written as they are, which sends nothing and succeeds, as the group write does with them.
// Returns (status, statusList), one status per handle of v.
PyObject* write_and_report(CyZirvObject* self, const std::vector<unsigned int>& v, PVDataHolder* pvd, size_t given) {
    int status;
    {
        ReleaseGil unlocked;
        FacadeUse use(self);
        status = self->z().setPVArray(std::vector<unsigned int>(v.begin(), v.begin() + given), pvd);
    }
    for (size_t i = given; i < v.size(); ++i) pvd[i].status = IZIRV_NORMAL;
    if (status != IZIRV_NORMAL && print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(status);
    std::vector<int> statuses;
    for (size_t i = 0; i < v.size(); ++i) {
        const int s = pvd[i].status;
        statuses.push_back(s);
        if (s == IZIRV_NORMAL) continue;
        py_print({"Handle=", v[i], "PV=", self->hh.getPVFromHandle(v[i])});
        py_print({"with error status=", s});
        self->z().printStatusMessage(s);
        py_print({""});
    }
    PyRef list = int_list(statuses);
    return Py_BuildValue("(iO)", status, list.get());
}

PyObject* write_setScalarList(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handleList", "valList", nullptr};
    PyObject *handleList, *valList;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:setScalarList", const_cast<char**>(kw), &handleList, &valList))
        return nullptr;
    try {
        require_list_or_none(handleList, "handleList");
        require_list_or_none(valList, "valList");
        CyZirvObject* self = cyzirv(pself);
        PyRef list = PyRef::borrow(handleList);
        PyRef first(PySequence_GetItem(list.get(), 0));  // TypeError for None, IndexError when empty
        if (PyUnicode_Check(first.get()))
            list = handles_of_names(self, list.get());
        else if (!PyLong_Check(first.get()))
            raise_text(kScalarKinds);
        const Py_ssize_t nh = PyObject_Size(list.get());
        const Py_ssize_t nv = PyObject_Size(valList);  // TypeError for None
        if (nh < 0 || nv < 0) throw PythonError();
        if (nh != nv)
            raise_lengths("EXCEPTION RAISED IN PyZirv def setScalarList.                  Length of handle list ", nh,
                          " does not match                  the length of data list ", nv);
        const std::vector<unsigned int> v = handle_vector(list.get(), Fraction::refused);
        // Each holder carries the one element it writes; the write is that request's own and
        // leaves the channels' client counts as they are, so there is no count to put back (a
        // put-back would undo a count another thread set meanwhile).
        PooledHolders pvd = holders_for(self, v);
        for (size_t i = 0; i < v.size(); ++i) {
            pvd[i].setNelem(1);
            PyRef item = PyRef::borrow(PyList_GET_ITEM(valList, static_cast<Py_ssize_t>(i)));
            if (!fill_scalar(pvd[i], item.get()))
                py_print({"This line in PyZirv def setScalarList should never appear!"});
        }
        return write_and_report(self, v, pvd.get(), v.size());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* write_setCompoundList(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handleList", "vectorList", nullptr};
    PyObject *handleList, *vectorList;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:setCompoundList", const_cast<char**>(kw), &handleList,
                                     &vectorList))
        return nullptr;
    try {
        require_list_or_none(vectorList, "vectorList");
        CyZirvObject* self = cyzirv(pself);
        PyRef list;
        const bool group = PyUnicode_Check(handleList);
        if (group) {
            PyRef a(Py_BuildValue("(O)", handleList));
            list = PyRef(call_method(pself, "getHandlesFromWithinGroup", a.get()));  // the group is not opened
        } else if (PyList_Check(handleList)) {
            PyRef first(PySequence_GetItem(handleList, 0));  // IndexError when empty
            if (PyUnicode_Check(first.get()))
                list = handles_of_names(self, handleList);
            else if (PyLong_Check(first.get()))
                list = PyRef::borrow(handleList);
            else
                raise_text(kCompoundKinds);
        } else {
            raise_text(kCompoundNotList);
        }
        const Py_ssize_t nh = PyObject_Size(list.get());
        const Py_ssize_t nv = PyObject_Size(vectorList);  // TypeError for None
        if (nh < 0 || nv < 0) throw PythonError();
        if (group ? nv > nh : nv != nh)
            raise_lengths("EXCEPTION RAISED IN PyZirv def setCompoundList. Length of handle list ", nh,
                          " does not match the length of data list ", nv);
        const std::vector<unsigned int> v = handle_vector(list.get());
        PooledHolders pvd = holders_for(self, v);
        Py_ssize_t k = 0;
        for (; k < nv && k < PyList_GET_SIZE(vectorList); ++k) {
            PyRef item = PyRef::borrow(PyList_GET_ITEM(vectorList, k));
            if (PyList_Check(item.get())) {
                fill_list(pvd[k], item.get());
            } else if (!fill_scalar(pvd[k], item.get())) {
                py_print({"This line in PyZirv def setCompoundList should never appear!"});
                raise_text(kUnknownInput);
            }
        }
        // A group's members past the values are written as they are; a list of channels has a
        // value for each (a holder a conversion left unfilled is reported as such).
        return write_and_report(self, v, pvd.get(), group ? static_cast<size_t>(k) : v.size());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_write_list_methods[] = {
    {"setScalarList", CYZIRV_KW(write_setScalarList),
     "setScalarList(handleList, valList) -> (status, statusList): one scalar per channel in one write"},
    {"setCompoundList", CYZIRV_KW(write_setCompoundList),
     "setCompoundList(handleList, vectorList) -> (status, statusList): a scalar or a list per channel, or per "
     "group member"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_write_list_methods);

}  // namespace
