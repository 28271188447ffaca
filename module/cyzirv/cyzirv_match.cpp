// CyZirv set-and-match methods: setAndMatch, match, matchMany, setAndMatchMany, gameSetAndMatch.
//
// Each converts its arguments and resolves every handle-or-name (opening channels that are not
// open yet) with the interpreter lock held, then hands the whole operation to the library's
// set-and-match engine with the lock released. The engine blocks the calling thread until the
// readbacks match or the timeout passes; a timeout <= 0 ends the wait at once (status 1034).
// Any status but 1 raises a plain Exception, whatever the object's exception switch says.
//
// Threads: Python threads. Nothing here is shared between calls.
#include <string>
#include <vector>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "convert/write_values.h"
#include "frame/zirv_exception.h"

namespace {

// Lets Python write setpoints and wait until readbacks agree with them, each request being one
// blocking engine call. The methods share a course: parse to borrowed objects, convert limits and
// check lists, resolve channels to handles, run the engine with the interpreter lock released, and
// let engine_result turn the status into 1 or an exception. Everything that needs Python must be
// finished before the lock goes, so the engine receives only plain handles, doubles and strings.
// An argument error therefore ends the call before the engine has written anything, though
// channels may have been opened by then.
const char* const kSrcSetAndMatch =
    "setAndMatch(handlePVSet, double valSet,handlePVMatch, double tolerance,double timeout, bint printFlag)";
const char* const kSrcMatch = "match(double valSet,  handlePVMatch, double tolerance, double timeout, bint printFlag)";
const char* const kSrcMatchMany =
    "matchMany(list valSet,  list handlePVMatch, double tolerance, double timeout, bint printFlag)";
const char* const kSrcSetAndMatchMany = "setAndMatchMany(list handlePVSet, list valSet,  list handlePVMatch, double "
                                        "tolerance, double timeout, bint printFlag)";
const char* const kSrcGameSetAndMatch = "gameSetAndMatch(list handlePVSet, list valSet,  list handlePVMatch, double "
                                        "tolerance, double timeout, bint printFlag)";

const char* const kThirdArg = "Third input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV";
const char* const kMatchManyMember =
    "First input argument, should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const kSetMember = "ThandlePVSet list member  should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const kMatchMember = "handleMatch list member  should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const kActionMember =
    "handlePVAction list member  should be of type <class 'int'> if handle, else <class 'str'> if PV";

const char* const kMatchManyLengths = "EXCEPTION RAISED IN PyZirv def matchMany. \nLengths of first (handlePVSet) and "
                                      "third (handlePVMatch) input lists must match!";
const char* const kSetValLengths = "EXCEPTION RAISED IN PyZirv def setAndMatchMany. \nLengths of first (handlePVSet) "
                                   "and second (valSet) input lists must match!";
const char* const kSetMatchLengths = "EXCEPTION RAISED IN PyZirv def setAndMatchMany. \nLengths of first "
                                     "(handlePVSet) and third (handlePVMatch) input lists must match!";

// tolerance, timeout (Python's float conversion) and printFlag (truth value).
struct Limits {
    // Held as plain C++ values, so they can be read while the interpreter lock is released.
    double tolerance, timeout;
    bool printFlag;
};

// Converts in a fixed order, so with several bad arguments the error is that of the first:
// tolerance, then timeout, then printFlag.
Limits limits_of(PyObject* tolerance, PyObject* timeout, PyObject* printFlag) {
    Limits l;
    l.tolerance = to_double(tolerance);
    l.timeout = to_double(timeout);
    // PyObject_IsTrue gives -1 when the truth test itself raises, and check turns that into an
    // exception. Other objects count by Python's rules: 0 and an empty list are false, the text
    // 'no' is true.
    l.printFlag = check(PyObject_IsTrue(printFlag)) == 1;
    return l;
}

// A list argument: exactly a list, or None (which fails later, when its length is taken).
void require_list(PyObject* o, const char* name) {
    // Subclasses of list are refused, as the test is for the exact type. None is let through, and
    // length_of then raises the usual TypeError about a missing len().
    if (o == Py_None || PyList_CheckExact(o)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "list",
                 Py_TYPE(o)->tp_name);
    // PythonError only unwinds the C++ frames. The error the caller sees is the one set just
    // above, so it must be set before the throw.
    throw PythonError();
}

Py_ssize_t length_of(PyObject* o) {
    Py_ssize_t n = PyObject_Size(o);
    // A negative size means that PyObject_Size failed and has set the error already.
    if (n < 0) throw PythonError();
    return n;
}

void require_equal(Py_ssize_t a, Py_ssize_t b, const char* text) {
    if (a == b) return;
    // A plain Exception, not a ValueError, is what callers have to catch for lists of unequal
    // length.
    PyErr_SetString(PyExc_Exception, text);
    throw PythonError();
}

// One handle-or-name; a wrong kind raises the ZirvException of (source, info).
unsigned int resolve(CyZirvObject* self, PyObject* arg, const char* source, const char* info) {
    unsigned int h = 0;
    // Both failures leave through the throw at the end, so an error must be set by then: WrongType
    // sets it here, while Error arrives with one set. Only Ok returns a handle.
    switch (cyzirv_resolve_handle(self, arg, &h)) {
    case Resolved::Ok: return h;
    case Resolved::WrongType: zirv_exception_raise("ZirvError", source, 0, nullptr, -1, nullptr, info); break;
    case Resolved::Error: break;
    }
    throw PythonError();
}

// Every member of a list, in order. The list is read by index at each step: opening a channel
// runs Python code, which may change the list.
std::vector<unsigned int> resolve_list(CyZirvObject* self, PyObject* list, const char* source, const char* info) {
    std::vector<unsigned int> handles;
    // The reserved size is only a starting guess, since the loop asks for the list's size again on
    // every pass.
    handles.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        // Holds a reference of its own to the item. Opening a channel can run Python code that
        // removes it from the list, and the object has to survive until resolve is done.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        handles.push_back(resolve(self, item.get(), source, info));
    }
    return handles;
}

// A list argument of gameSetAndMatch's actions: a list as it is, anything else as a one-item list.
PyRef as_list(PyObject* o) {
    // Looser than require_list: subclasses of list are taken as they are. Other kinds are wrapped
    // whole, so 7 becomes [7], but the tuple (7, 8) becomes a list with one member, the tuple.
    if (PyList_Check(o)) return PyRef::borrow(o);
    PyRef list(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, and o is only borrowed from the caller. Without this
    // increment the object would be released once too often.
    Py_INCREF(o);
    PyList_SET_ITEM(list.get(), 0, o);
    return list;
}

PyObject* engine_result(CyZirvObject* self, int status, const char* method) {
    // Success is the Python int 1, not the library status passed through, and it prints nothing.
    if (status == IZIRV_NORMAL) return PyLong_FromLong(1);
    if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) self->z().printStatusMessage(status);
    // PyErr_Format always returns null, so its result can be returned directly as the method's
    // failure. A wait that timed out ends with "Status = 1034". The interpreter lock must be held
    // again when this runs.
    return PyErr_Format(PyExc_Exception, "EXCEPTION RAISED in PyZirv def %s. Status = %d", method, status);
}

// Returns from the method it is used in, so it stands ahead of the try block, where nothing is
// owned yet. It relies on the names args, kwargs and kw in that method.
#define PARSE(fmt, ...)                                                                                           \
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), __VA_ARGS__)) return nullptr

PyObject* match_setAndMatch(PyObject* pself, PyObject* args, PyObject* kwargs) {
    // The names follow the order of the pointers given to PARSE. Every argument is required, and
    // all are taken as plain objects so that the conversions below decide the error and its order.
    static const char* kw[] = {"handlePVSet", "valSet", "handlePVMatch", "tolerance", "timeout", "printFlag", nullptr};
    PyObject *hSet, *val, *hMatch, *tol, *tmo, *pf;
    PARSE("OOOOOO:setAndMatch", &hSet, &val, &hMatch, &tol, &tmo, &pf);
    try {
        CyZirvObject* self = cyzirv(pself);
        // The numbers come before the handles, so a bad value raises before a channel is opened
        // for this call.
        const double v = to_double(val);
        const Limits l = limits_of(tol, tmo, pf);
        const unsigned int hs = resolve(self, hSet, kSrcSetAndMatch, cyzirv_msg::handle_or_pv);
        // The same source text as for the setpoint but another info text, so the error tells which
        // of the two channel arguments was of the wrong kind.
        const unsigned int hm = resolve(self, hMatch, kSrcSetAndMatch, kThirdArg);
        int status;
        {
            // The engine can block for the whole timeout, and other Python threads run meanwhile.
            // The block ends before engine_result because that creates Python objects: the facade
            // is let go first, then the interpreter lock is taken back.
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().instantDouble.setAndMatch(hs, DBR_DOUBLE, v, hm, l.tolerance, l.timeout, l.printFlag);
        }
        return engine_result(self, status, "setAndMatch");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* match_match(PyObject* pself, PyObject* args, PyObject* kwargs) {
    // There is no setpoint channel: valSet is only compared with the readback, and nothing is
    // written.
    static const char* kw[] = {"valSet", "handlePVMatch", "tolerance", "timeout", "printFlag", nullptr};
    PyObject *val, *hMatch, *tol, *tmo, *pf;
    PARSE("OOOOO:match", &val, &hMatch, &tol, &tmo, &pf);
    try {
        CyZirvObject* self = cyzirv(pself);
        const double v = to_double(val);
        const Limits l = limits_of(tol, tmo, pf);
        unsigned int hm = 0;
        // Spelled out here instead of calling resolve, because a wrong kind is reported
        // differently: cyzirv_arg_error is given TypeError and its result is returned, where the
        // other methods raise a ZirvException.
        switch (cyzirv_resolve_handle(self, hMatch, &hm)) {
        case Resolved::Ok: break;
        case Resolved::WrongType: return cyzirv_arg_error(self, PyExc_TypeError, kSrcMatch, cyzirv_msg::handle_or_pv_type);
        case Resolved::Error: return nullptr;
        }
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().instantDouble.match(DBR_DOUBLE, v, hm, l.tolerance, l.timeout, l.printFlag);
        }
        return engine_result(self, status, "match");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* match_matchMany(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"valSet", "handlePVMatch", "tolerance", "timeout", "printFlag", nullptr};
    PyObject *val, *hMatch, *tol, *tmo, *pf;
    PARSE("OOOOO:matchMany", &val, &hMatch, &tol, &tmo, &pf);
    try {
        CyZirvObject* self = cyzirv(pself);
        const Limits l = limits_of(tol, tmo, pf);
        require_list(val, "valSet");
        require_list(hMatch, "handlePVMatch");
        // Needs the list tests first, as length_of alone would also accept a tuple or a text. Two
        // empty lists pass, 0 being equal to 0, and the engine is then called with empty vectors.
        require_equal(length_of(val), length_of(hMatch), kMatchManyLengths);
        // Handles are resolved before the values are converted, so a bad entry in valSet is
        // reported only after the channels have been looked up.
        std::vector<unsigned int> hm = resolve_list(self, hMatch, kSrcMatchMany, kMatchManyMember);
        std::vector<double> v = doubles_of(val);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            // The vectors are moved into the call and must not be read after it.
            status = self->z().instantDouble.matchMany(DBR_DOUBLE, std::move(v), std::move(hm), l.tolerance, l.timeout,
                                                       l.printFlag);
        }
        return engine_result(self, status, "matchMany");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// The checks the two many-channel writes share: list kinds and the two length tests.
void check_set_lists(PyObject* hSet, PyObject* val, PyObject* hMatch) {
    // All three kinds are tested before a length is taken, so a wrong type is reported ahead of a
    // mismatch.
    require_list(hSet, "handlePVSet");
    require_list(val, "valSet");
    require_list(hMatch, "handlePVMatch");
    // The setpoint list is the measure for both others. With lengths 3, 3 and 2 the first test
    // passes and the second raises with the readback text.
    const Py_ssize_t n = length_of(hSet);
    require_equal(n, length_of(val), kSetValLengths);
    require_equal(n, length_of(hMatch), kSetMatchLengths);
}

PyObject* match_setAndMatchMany(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handlePVSet", "valSet", "handlePVMatch", "tolerance", "timeout", "printFlag", nullptr};
    PyObject *hSet, *val, *hMatch, *tol, *tmo, *pf;
    PARSE("OOOOOO:setAndMatchMany", &hSet, &val, &hMatch, &tol, &tmo, &pf);
    try {
        CyZirvObject* self = cyzirv(pself);
        const Limits l = limits_of(tol, tmo, pf);
        check_set_lists(hSet, val, hMatch);
        // Setpoints are resolved first, then readbacks, each list in its own order, so the first
        // member that cannot be resolved decides the error. The lists were checked above, which
        // lets resolve_list use the unchecked list macros.
        std::vector<unsigned int> hs = resolve_list(self, hSet, kSrcSetAndMatchMany, kSetMember);
        std::vector<unsigned int> hm = resolve_list(self, hMatch, kSrcSetAndMatchMany, kMatchMember);
        std::vector<double> v = doubles_of(val);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = self->z().setAndMatchMany(std::move(hs), std::move(v), std::move(hm), l.tolerance, l.timeout,
                                               l.printFlag);
        }
        return engine_result(self, status, "setAndMatchMany");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* match_gameSetAndMatch(PyObject* pself, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"handlePVSet", "valSet",    "handlePVAction", "valAction", "handlePVMatch",
                               "tolerance",   "timeout",   "printFlag",      nullptr};
    PyObject *hSet, *val, *hAction, *valAction, *hMatch, *tol, *tmo, *pf;
    PARSE("OOOOOOOO:gameSetAndMatch", &hSet, &val, &hAction, &valAction, &hMatch, &tol, &tmo, &pf);
    try {
        CyZirvObject* self = cyzirv(pself);
        const Limits l = limits_of(tol, tmo, pf);
        check_set_lists(hSet, val, hMatch);
        // Unlike the other three channel and value arguments, the actions may be single items. The
        // PyRefs keep a wrapped list alive until its contents have been converted below.
        PyRef actions = as_list(hAction);
        // A single text is wrapped whole, so 'ON' becomes ['ON'] and is not taken apart into
        // characters.
        PyRef texts = as_list(valAction);
        std::vector<unsigned int> hs = resolve_list(self, hSet, kSrcGameSetAndMatch, kSetMember);
        std::vector<unsigned int> hm = resolve_list(self, hMatch, kSrcGameSetAndMatch, kMatchMember);
        // Action channels are resolved after setpoints and readbacks. This order affects only
        // which error comes first, not the order of the arguments in the engine call.
        std::vector<unsigned int> ha = resolve_list(self, actions.get(), kSrcGameSetAndMatch, kActionMember);
        // Gives std::string copies, so the engine does not depend on Python text once the
        // interpreter lock is released.
        std::vector<std::string> va = action_texts_of(texts.get());
        std::vector<double> v = doubles_of(val);
        int status;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            // The vectors go in as setpoints, values, actions, action texts, readbacks. The three
            // handle vectors share one type, so the compiler would not notice two of them being
            // exchanged.
            status = self->z().gameSetAndMatch(std::move(hs), std::move(v), std::move(ha), std::move(va), std::move(hm),
                                               l.tolerance, l.timeout, l.printFlag);
        }
        return engine_result(self, status, "gameSetAndMatch");
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// All entries accept keywords, under the names in each method's kw array, so renaming one there
// changes the Python interface. The row of nulls ends the table.
PyMethodDef cyzirv_match_methods[] = {
    {"setAndMatch", CYZIRV_KW(match_setAndMatch),
     "setAndMatch(handlePVSet, valSet, handlePVMatch, tolerance, timeout, printFlag): writes valSet, waits until the "
     "readback lies within tolerance of it; 1, else raises Exception"},
    {"match", CYZIRV_KW(match_match),
     "match(valSet, handlePVMatch, tolerance, timeout, printFlag): waits until the readback lies within tolerance "
     "of valSet; 1, else raises Exception"},
    {"matchMany", CYZIRV_KW(match_matchMany),
     "matchMany(valSet, handlePVMatch, tolerance, timeout, printFlag): match for lists of values and readbacks"},
    {"setAndMatchMany", CYZIRV_KW(match_setAndMatchMany),
     "setAndMatchMany(handlePVSet, valSet, handlePVMatch, tolerance, timeout, printFlag): setAndMatch for lists"},
    {"gameSetAndMatch", CYZIRV_KW(match_gameSetAndMatch),
     "gameSetAndMatch(handlePVSet, valSet, handlePVAction, valAction, handlePVMatch, tolerance, timeout, "
     "printFlag): writes the setpoints, then the action texts, then waits for the readbacks"},
    {nullptr, nullptr, 0, nullptr}};

// Has to stay below the table: objects in one unit are initialised from top to bottom, and this
// one is given the table as its constructor argument.
const CyZirvMethodsRegistrar reg(cyzirv_match_methods);

}  // namespace
