// CyZirv.setGroup: writes the members of a group in one library call.
//
// Threads: Python thread, interpreter lock held; released (under the facade lock) around the
// group attach and the group write. Every argument error is raised before anything is written.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include <cstring>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

const char* const kUnknownItem =
    "EXCEPTION RAISED IN PyZirv def setGroup. \nUnknown data input; should be one of of type <class 'int'> , "
    "<class 'str'>, <type 'float'> , <type 'list'>";

// An ASCII text of at most 39 characters for a string cell (ValueError when longer).
std::string cell_text(PyObject* o) {
    std::string s = group_text(o);
    if (s.size() >= MAX_STRING_SIZE) {
        PyErr_Format(PyExc_ValueError, "string of %zu characters is too long: at most 39 fit a 40-byte cell", s.size());
        throw PythonError();
    }
    return s;
}

// Refuses an item of no accepted kind: the "Unusual data type" line, then the Exception.
[[noreturn]] void unknown_item(PyObject* item, Py_ssize_t k) {
    py_print({"PyZirv def setGroup: Unusual data type for element", static_cast<long>(k), " : ",
              PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(item)))});
    PyErr_SetString(PyExc_Exception, kUnknownItem);
    throw PythonError();
}

// Stores one Python item into a member holder: str, float, int (32 bits) or a list of one
// kind chosen by its first entry. A scalar writes one element: the rest of a waveform member
// is left as the server has it rather than overwritten with whatever the holder held.
void fill(PVDataHolder& pvd, PyObject* item, Py_ssize_t k) {
    if (PyUnicode_Check(item) || PyFloat_Check(item) || PyLong_Check(item)) pvd.setNelem(1);
    if (PyUnicode_Check(item)) {
        pvd.setString(cell_text(item));
        pvd.dataType = ZIRV_STRING;
    } else if (PyFloat_Check(item)) {
        pvd.val[0].d = PyFloat_AS_DOUBLE(item);
        pvd.dataType = ZIRV_DOUBLE;
    } else if (PyLong_Check(item)) {
        pvd.val[0].l = to_int32(item);
        pvd.dataType = ZIRV_LONG;
    } else if (PyList_Check(item)) {
        const Py_ssize_t n = PyList_GET_SIZE(item);
        if (n == 0) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw PythonError();
        }
        PyObject* first = PyList_GET_ITEM(item, 0);
        if (PyUnicode_Check(first)) {
            std::vector<std::string> v;
            for (Py_ssize_t j = 0; j < n; ++j) v.push_back(cell_text(PyList_GET_ITEM(item, j)));
            pvd.setVString(v);
            return;
        }
        const bool isFloat = PyFloat_Check(first);
        if (!isFloat && !PyLong_Check(first)) unknown_item(item, k);  // nothing of use to write
        // Convert every entry before the holder changes, so a bad entry leaves it whole.
        std::vector<ZIRV_DATATYPE_UNION> cells(static_cast<size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject* e = PyList_GET_ITEM(item, j);
            if (isFloat) {
                cells[j].d = PyFloat_AsDouble(e);
                if (cells[j].d == -1.0 && PyErr_Occurred()) throw PythonError();
            } else {
                cells[j].l = to_int32(e);
            }
        }
        pvd.setNelem(static_cast<unsigned int>(n));
        std::memcpy(pvd.val.get(), cells.data(), cells.size() * sizeof(ZIRV_DATATYPE_UNION));
        pvd.dataType = isFloat ? ZIRV_DOUBLE : ZIRV_LONG;
    } else {
        unknown_item(item, k);
    }
}

PyObject* setGroup(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"ghandleName", "vectorList", nullptr};
    PyObject *ghandleName, *vectorList;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:setGroup", const_cast<char**>(kw), &ghandleName, &vectorList))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        group_require_exact(vectorList, &PyList_Type, "vectorList");
        unsigned int gh = 0;
        if (!group_resolve(self, ghandleName, "setGroup(self, ghandleName, list vectorList)",
                           "First input argument should be of type <class 'int'> if group handle, else <class 'str'> "
                           "if group name",
                           &gh))
            return nullptr;
        AttachedGroup ag;
        ag.attach(self, gh);
        if (vectorList == Py_None) {
            PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
            return nullptr;
        }
        const Py_ssize_t n = PyList_GET_SIZE(vectorList);
        if (n > static_cast<Py_ssize_t>(ag.pvg.npv)) {
            PyErr_Format(PyExc_Exception,
                         "EXCEPTION RAISED IN PyZirv def setGroup. Length of data list %zd exceeds the %u members "
                         "of the group",
                         n, ag.pvg.npv);
            return nullptr;
        }
        for (Py_ssize_t k = 0; k < n; ++k) fill(ag.pvg.pvdata[k], PyList_GET_ITEM(vectorList, k), k);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().groupSet(gh, ag.pvg);
        }
        PyRef statuses(PyList_New(0));
        if (status == ECA_NORMAL) {
            check(PyList_Append(statuses.get(), PyRef(PyLong_FromLong(1)).get()));
        } else {
            group_print_status(self, status);
            for (unsigned int i = 0; i < ag.pvg.npv; ++i)
                check(PyList_Append(statuses.get(), PyRef(PyLong_FromLong(ag.pvg.pvdata[i].status)).get()));
        }
        return Py_BuildValue("(iO)", status, statuses.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_group_write_methods[] = {
    {"setGroup", CYZIRV_KW(setGroup), "setGroup(ghandleName, vectorList) -> (status, statusList)."},
    {nullptr, nullptr, 0, nullptr}};

const CyZirvMethodsRegistrar reg(cyzirv_group_write_methods);

}  // namespace
