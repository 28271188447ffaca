// CyZirv non-blocking reads and the waits for their replies: getNonBlocking and waitForGetEvent
// (one channel), getAsyn and waitForBundledEvents (a list of channels), and printStatusIfError,
// which prints the library's report for the failed entries of a status list. After the wait the
// values are in the client-side cache, where the cache reads take them.
//
// Threads: Python threads. The sends and the waits run with the interpreter lock released (a wait
// blocks for at most the channels' get timeouts); printStatusIfError holds it while the library
// prints.
#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"

namespace {

const char* const kListKinds =
    "First input argument should be a 'list' of of type <class 'int'> if handles or <class 'str'> if PVs";
const char* const kWaitNotList =
    "EXCEPTION RAISED IN PyZirv def waitForBundledEvents. \nFirst input argument, should be <type 'list'> of "
    "handles or PVs";
const char* const kWaitListKinds =
    "EXCEPTION RAISED IN PyZirv def waitForBundledEvents. \nFirst input argument, should be a 'list' of of type "
    "<class 'int'> if handles or <class 'str'> if PVs";

[[noreturn]] void raise_text(PyObject* exc, const char* text) {
    PyErr_SetString(exc, text);
    throw PythonError();
}

// The handle list of getAsyn, waitForBundledEvents and printStatusIfError: one int or str stands
// for a list of one; the first item decides between names (resolved, opened when unknown) and
// handles (taken as they are, any sequence). `method` names the caller in the one-line error
// texts; waitForBundledEvents (`wait`) has fixed texts of its own and takes lists only.
std::vector<unsigned int> bundle_handles(CyZirvObject* self, PyObject* arg, const char* method, bool wait = false) {
    PyRef list = PyRef::borrow(arg);
    if (PyLong_Check(arg) || PyUnicode_Check(arg)) list = PyRef(Py_BuildValue("[O]", arg));
    if (wait && !PyList_Check(list.get())) raise_text(PyExc_Exception, kWaitNotList);
    PyRef first(list_head(list.get()));  // IndexError when empty
    if (PyUnicode_Check(first.get())) {
        list = handles_of_names(self, list.get());
    } else if (!PyLong_Check(first.get())) {
        if (wait) raise_text(PyExc_Exception, kWaitListKinds);
        cyzirv_arg_error_ol(self, PyExc_Exception, method, kListKinds);
        throw PythonError();
    }
    return handle_vector(list.get());
}

PyObject* read_getNonBlocking(PyObject* pself, PyObject* handle) {
    try {
        CyZirvObject* self = cyzirv(pself);
        const unsigned int h = to_uint32(handle);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().get(h);  // stays in the send buffer until the program flushes
        }
        if (status != IZIRV_NORMAL) {
            print_status_if_low(self, status, h);
            if (self->_enable_exceptions) {
                PyErr_Format(PyExc_Exception, "EXCEPTION RAISED in PyZirv def getNonBlocking.                     Status = %d",
                             status);
                return nullptr;
            }
        }
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_waitForGetEvent(PyObject* pself, PyObject* handle) {
    try {
        CyZirvObject* self = cyzirv(pself);
        const unsigned int h = to_uint32(handle);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().waitForGetEvent(h);
        }
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getAsyn(PyObject* pself, PyObject* handleList) {
    try {
        CyZirvObject* self = cyzirv(pself);
        const std::vector<unsigned int> v = bundle_handles(self, handleList, "getAsyn");
        std::vector<int> statusV;
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().getV(v, statusV);  // every request, then one flush
        }
        if (status != IZIRV_NORMAL && print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
            py_print({"Error/Warning from def getAsyn: "});
            FacadeUse use(self);
            self->z().printStatusMessage(status);
        }
        PyRef statuses = int_list(statusV);
        return Py_BuildValue("(iO)", status, statuses.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_waitForBundledEvents(PyObject* pself, PyObject* handleList) {
    try {
        CyZirvObject* self = cyzirv(pself);
        const std::vector<unsigned int> v = bundle_handles(self, handleList, "waitForBundledEvents", true);
        std::vector<int> statusV;
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().waitForBundledEvents(v, statusV);
        }
        if (status == IZIRV_NORMAL) {
            PyRef statuses = int_list(statusV);
            return Py_BuildValue("(iO)", status, statuses.get());
        }
        if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
            py_print({"Error in def  waitForBundledEvents: "});
            FacadeUse use(self);
            self->z().printStatusMessage(status);
        }
        return PyLong_FromLong(status);  // the overall status alone, not a tuple
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The statuses of printStatusIfError: one int stands for a list of one; a list must start with
// an int or a float; each entry as a 32-bit int (a float truncated toward zero).
std::vector<int> status_vector(CyZirvObject* self, PyObject* arg) {
    PyRef list = PyRef::borrow(arg);
    if (PyLong_Check(arg)) list = PyRef(Py_BuildValue("[O]", arg));
    if (!PyList_Check(list.get())) {
        cyzirv_arg_error_ol(self, PyExc_Exception, "printStatusIfError",
                            "Second input argument should be <type 'list'> of of type <class 'int'>");
        throw PythonError();
    }
    PyRef first(PySequence_GetItem(list.get(), 0));  // IndexError when empty
    if (!PyLong_Check(first.get()) && !PyFloat_Check(first.get())) {
        cyzirv_arg_error_ol(self, PyExc_Exception, "printStatusIfError",
                            "Second input argument should be a <type 'list'> of of type <class 'int'>");
        throw PythonError();
    }
    std::vector<int> s;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
        s.push_back(to_int32(e.get()));
    }
    return s;
}

PyObject* read_printStatusIfError(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handleList", "statusList", nullptr};
    PyObject *handleList, *statusList;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:printStatusIfError", const_cast<char**>(kw), &handleList,
                                     &statusList))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pself);
        const std::vector<unsigned int> v = bundle_handles(self, handleList, "printStatusIfError");
        const std::vector<int> s = status_vector(self, statusList);
        {
            FacadeUse use(self);
            self->z().printStatusIfError(v, s);  // pairs by position
        }
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef cyzirv_read_nonblocking_methods[] = {
    {"getNonBlocking", read_getNonBlocking, METH_O,
     "getNonBlocking(handlePV) -> status: sends the read request without flushing"},
    {"waitForGetEvent", read_waitForGetEvent, METH_O,
     "waitForGetEvent(handlePV) -> status: waits for the reply to the channel's pending read"},
    {"getAsyn", read_getAsyn, METH_O,
     "getAsyn(handleList) -> (status, statusList): sends the read requests of all channels, one flush"},
    {"waitForBundledEvents", read_waitForBundledEvents, METH_O,
     "waitForBundledEvents(handleList) -> (1, statusList), or the overall status when a reply is missing"},
    {"printStatusIfError", CYZIRV_KW(read_printStatusIfError),
     "printStatusIfError(handleList, statusList): prints the report of every entry whose status is not 1"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_nonblocking_methods);

}  // namespace
