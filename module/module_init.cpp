// Module start-up, the composition root of the module: the module definition (multi-phase
// initialisation), its create step and its exec step. It sits in module/ itself, above every
// folder, since it is the one file that ties them together: the class registrations of frame/,
// values/ and cyzirv/ (frame/module_types.h), the event dispatcher of events/, the interrupt
// hook of frame/ and, in the test build, the functions over the library's test hooks. The
// start-up runs once per process, on the importing thread, with the interpreter lock held; it
// takes no lock of its own (the interpreter serialises imports).
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "frame/module_state.h"
#include "frame/module_types.h"
#include "events/event_dispatch.h"
#include "frame/interrupt_check.h"
#include "frame/py_ref.h"
#ifdef ZIRV_TEST_HOOKS
#include "channel/policy_helper.h"
#include "channel/test_hooks.h"
#endif

namespace {

// The classes, readied and published in this order.
struct ClassEntry {
    const char* name;
    int (*ready)(PyObject* module);
};
const ClassEntry kClasses[] = {
    {"CyZi", register_CyZi},
    {"channelInfo", register_channelInfo},
    {"pvctrl", register_pvctrl},
    {"ZirvException", register_ZirvException},
    {"monitorpolicy", register_monitorpolicy},
    {"pvdata", register_pvdata},
    {"pvgroup", register_pvgroup},
    {"bschannel", register_bschannel},
    {"BSData", register_BSData},
    {"XQDBPMData", register_XQDBPMData},
    {"CyZirv", register_CyZirv},
};

// Steps after the module attributes are bound: the name-or-handle decorator (binds
// verify_handlepv and wraps the decorated CyZirv methods), the event dispatcher's exit hook,
// then the library's interrupt hook (Ctrl-C during long waits).
const ClassEntry kDecorations[] = {
    {"verify_handlepv", decorate_CyZirv},
    {"event_dispatch", event_dispatch_install},
    {"interrupt_check", interrupt_check_install},
    {nullptr, nullptr},
};

// Type objects the module relies on: they must import and be types.
struct TypeCheck {
    const char* module;
    const char* name;
};
const TypeCheck kTypeChecks[] = {
    {"builtins", "type"},   {"builtins", "bool"},    {"builtins", "complex"}, {"numpy", "dtype"},
    {"numpy", "flatiter"},  {"numpy", "broadcast"},  {"numpy", "ndarray"},    {"numpy", "ufunc"},
    {"array", "array"},
};

// Module attributes bound from imports, in this order: `attr` = module, or = module.from.
struct Import {
    const char* attr;
    const char* module;
    const char* from;
};
const Import kImports[] = {
    {"array", "array", nullptr},   {"ctypes", "ctypes", nullptr},         {"inspect", "inspect", nullptr},
    {"numbers", "numbers", nullptr}, {"np", "numpy", nullptr},            {"os", "os", nullptr},
    {"sys", "sys", nullptr},       {"time", "time", nullptr},             {"timeit", "timeit", nullptr},
    {"OrderedDict", "collections", "OrderedDict"}, {"deepcopy", "copy", "deepcopy"},
};

// Source file name whose first part names the application in error texts.
const char* const kSourceName = "PyZirv.cpp";

int64_t g_interpreter_id = -1;  // the interpreter of the first create step

const char kDoc[] =
    "PyZirv: the Python interface to the ZIRV Channel Access client library.\n"
    "\n"
    "Example:\n"
    "    import PyZirv\n"
    "    zirv = PyZirv.CyZirv()\n"
    "    cyzi = PyZirv.CyZi()\n";

// Sets attribute `attr` of the module from attribute `from` of spec; skipped when spec lacks it
// (or, for __path__, when it is None).
void copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* attr, bool skip_none) {
    PyRef value = PyRef::steal_or_null(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
        PyErr_Clear();
        return;
    }
    if (skip_none && value.get() == Py_None) return;
    check(PyObject_SetAttrString(module, attr, value.get()));
}

PyObject* pyzirv_create(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter_id == -1) g_interpreter_id = id;
    if (id != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (module_state.module) return PyRef::borrow(module_state.module).release();
    try {
        PyRef name(PyObject_GetAttrString(spec, "name"));
        PyRef module(PyModule_NewObject(name.get()));
        copy_spec_attr(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attr(spec, module.get(), "origin", "__file__", false);
        copy_spec_attr(spec, module.get(), "parent", "__package__", false);
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Version check: the running interpreter (major.minor) must be the one the module was built for.
void check_version(unsigned major, unsigned minor) {
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compiletime version %s of module '%.100s' does not match runtime version %u.%u",
                           Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION), "PyZirv", major, minor));
}

// The running version as Py_GetVersion() gives it ("3.12.1 (main, ..."), which every Python has.
void check_version() {
    unsigned major = 0, minor = 0;
    std::sscanf(Py_GetVersion(), "%u.%u", &major, &minor);
    check_version(major, minor);
}

void check_types() {
    for (const TypeCheck& t : kTypeChecks) {
        PyRef mod(PyImport_ImportModule(t.module));
        PyRef obj(PyObject_GetAttrString(mod.get(), t.name));
        if (!PyType_Check(obj.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", t.module, t.name);
            throw PythonError();
        }
        // Instance sizes are not checked: the module never reads these types' memory layouts.
    }
}

void bind_imports(PyObject* module) {
    for (const Import& i : kImports) {
        PyRef value(PyImport_ImportModule(i.module));
        if (i.from) {
            value = PyRef::steal_or_null(PyObject_GetAttrString(value.get(), i.from));
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %s", i.from);
                throw PythonError();
            }
        }
        check(PyObject_SetAttrString(module, i.attr, value.get()));
    }
}

void bind_names(PyObject* module) {
    PyRef pymodule = from_ascii(kSourceName);
    check(PyObject_SetAttrString(module, "_pymodule", pymodule.get()));
    PyRef parts(PyObject_CallMethod(pymodule.get(), "split", "s", "."));
    check(PyObject_SetAttrString(module, "_pymodule_parts", parts.get()));
    PyRef appname(PySequence_GetItem(parts.get(), 0));
    check(PyObject_SetAttrString(module, "_appname", appname.get()));
    PyRef sys(PyObject_GetAttrString(module, "sys"));
    PyRef version(PyObject_GetAttrString(sys.get(), "version_info"));
    check(PyObject_SetAttrString(module, "_python_version", version.get()));
}

// Replaces a private object by value (a new reference is taken).
void set_private(PyObject*& field, PyObject* value) {
    Py_INCREF(value);
    Py_XSETREF(field, value);
}

PyObject** private_dicts[] = {
    &module_state.openCallbackDictGlobal, &module_state.hmd,           &module_state.handleMonDictGlobal,
    &module_state.monDictGlobal,          &module_state.openDictGlobal, &module_state.getDictGlobal,
    &module_state.putDictGlobal,
};

#ifdef ZIRV_TEST_HOOKS
// Test builds only: reach the translation of C++ exceptions, the string-cell helper, the version
// check and the exec step, and hold the channel layer in states that otherwise last microseconds
// (channel/test_hooks.h).

int pyzirv_exec(PyObject* module);

// _test_check_version(major, minor): the version check as if the interpreter ran major.minor.
PyObject* test_check_version(PyObject*, PyObject* args) {
    unsigned int major = 0, minor = 0;
    if (!PyArg_ParseTuple(args, "II", &major, &minor)) return nullptr;
    try {
        check_version(major, minor);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// _test_exec(module): the exec step run again on module (the initialised module or another).
PyObject* test_exec(PyObject*, PyObject* module) {
    if (pyzirv_exec(module) < 0) return nullptr;
    Py_RETURN_NONE;
}

// _test_throw(kind, pending=False): throws the C++ exception named by kind ("bad_alloc",
// "bad_cast", ..., "exception", "other"); with pending, a KeyError is set first.
PyObject* test_throw(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    int pending = 0;
    if (!PyArg_ParseTuple(args, "s|p", &kind, &pending)) return nullptr;
    try {
        if (pending) PyErr_SetString(PyExc_KeyError, "pending");
        const std::string k = kind;
        if (k == "bad_alloc") throw std::bad_alloc();
        if (k == "bad_cast") throw std::bad_cast();
        if (k == "bad_typeid") throw std::bad_typeid();
        if (k == "domain_error") throw std::domain_error("domain");
        if (k == "invalid_argument") throw std::invalid_argument("invalid");
        if (k == "ios_failure") throw std::ios_base::failure("io");
        if (k == "out_of_range") throw std::out_of_range("range");
        if (k == "overflow_error") throw std::overflow_error("overflow");
        if (k == "range_error") throw std::range_error("range error");
        if (k == "underflow_error") throw std::underflow_error("underflow");
        if (k == "exception") throw std::runtime_error("plain");
        if (k == "python_error") throw PythonError();
        throw 42;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// _test_exact_str_cell(o): o as exact_str_cell accepts it.
PyObject* test_exact_str_cell(PyObject*, PyObject* o) {
    try {
        char cell[40];
        std::string s = exact_str_cell(o, cell);
        return from_ascii(cell).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// _test_pause_uses(ms): the request steps' gets, control gets and puts sleep ms milliseconds
// inside their channel's use, just before their libca call (0: not at all).
// _test_pause_connections(ms): every connection handler of a channel coming up sleeps ms
// milliseconds before its calls into libca (0: not at all).
// _test_extras_window(gets): at most that many connection extras out at a time (0: the
// library's own window).
template <void (*set_pause)(unsigned int)>
PyObject* test_pause(PyObject*, PyObject* ms) {
    try {
        set_pause(to_uint32(ms));
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// _test_use_pauses(): (begun, ended), the counts of those sleeps so far.
PyObject* test_use_pauses(PyObject*, PyObject*) {
    unsigned long begun = 0, ended = 0;
    channel::testhooks::usePauses(begun, ended);
    return Py_BuildValue("(kk)", begun, ended);
}

// _test_hold_table_lock(ms): a thread of its own holds the channel table's lock for ms
// milliseconds; returns once it holds it. _test_hold_other_table_locks(ms): the same for the
// locks of the group, collection and widget tables and the holder pool.
PyObject* hold_table_locks(TableMutex::Rank rank, PyObject* ms) {
    try {
        const unsigned int n = to_uint32(ms);
        ReleaseGil unlocked;
        channel::testhooks::holdTableLocks(rank, n);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}
PyObject* test_hold_table_lock(PyObject*, PyObject* ms) { return hold_table_locks(TableMutex::Rank::Outer, ms); }
PyObject* test_hold_other_table_locks(PyObject*, PyObject* ms) { return hold_table_locks(TableMutex::Rank::Leaf, ms); }

// _test_flushes(): how many times the library has called ca_flush_io so far.
PyObject* test_flushes(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(channel::testhooks::flushes()); }

// _test_set_get_timeout(handle, seconds): the channel's own get timeout, as no method of the
// module sets one for a single channel (setTimeout sets every channel's). The library's status.
PyObject* test_set_get_timeout(PyObject*, PyObject* args) {
    unsigned int h = 0;
    double seconds = 0;
    if (!PyArg_ParseTuple(args, "Id", &h, &seconds)) return nullptr;
    PolicyHelper policies;
    ChannelTimeoutPolicy p;
    int s = policies.getTimeoutPolicyGet(h, p);
    if (s == 1) {
        p.setTimeout(seconds);
        s = policies.setTimeoutPolicyGet(h, p);
    }
    return PyLong_FromLong(s);
}

PyMethodDef kTestFunctions[] = {
    {"_test_pause_uses", test_pause<channel::testhooks::setUsePause>, METH_O, nullptr},
    {"_test_use_pauses", test_use_pauses, METH_NOARGS, nullptr},
    {"_test_pause_connections", test_pause<channel::testhooks::setConnectionPause>, METH_O, nullptr},
    {"_test_extras_window", test_pause<channel::testhooks::setExtrasWindow>, METH_O, nullptr},
    {"_test_hold_table_lock", test_hold_table_lock, METH_O, nullptr},
    {"_test_hold_other_table_locks", test_hold_other_table_locks, METH_O, nullptr},
    {"_test_flushes", test_flushes, METH_NOARGS, nullptr},
    {"_test_set_get_timeout", test_set_get_timeout, METH_VARARGS, nullptr},
    {"_test_throw", test_throw, METH_VARARGS, nullptr},
    {"_test_exact_str_cell", test_exact_str_cell, METH_O, nullptr},
    {"_test_check_version", test_check_version, METH_VARARGS, nullptr},
    {"_test_exec", test_exec, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

#define STEP(statement) \
    do {                \
        line = __LINE__; \
        statement;      \
    } while (0)

void run_startup(PyObject* module, int& line) {
    STEP(check_version());
    // From here on the object is the initialised module.
    module_state.module = PyRef::borrow(module).release();
    module_state.dict = PyModule_GetDict(module);
    STEP({
        PyRef key = from_ascii("PyZirv");
        PyObject* modules = PyImport_GetModuleDict();
        if (!PyDict_GetItemWithError(modules, key.get())) {
            if (PyErr_Occurred()) throw PythonError();
            check(PyDict_SetItem(modules, key.get(), module));
        }
    });
    for (PyObject** d : private_dicts) set_private(*d, Py_None);
    set_private(module_state.py_cb, Py_None);
    set_private(module_state.py_cb_handle, Py_None);
    set_private(module_state.py_cb_handle_open, Py_None);
    set_private(module_state.cbobjt, Py_None);

    for (const ClassEntry& c : kClasses) STEP(check(c.ready(module)));
    STEP(check_types());
    STEP(bind_imports(module));
    STEP(bind_names(module));

    for (PyObject** d : private_dicts) {
        PyRef fresh(PyDict_New());
        Py_XSETREF(*d, fresh.release());
    }
    module_state.PYZIRV_PRINT_HIGH = 9;
    module_state.PYZIRV_PRINT_LOW = 1;
    module_state.PYZIRV_PRINT_LEVEL = 0;
    set_private(module_state.py_cb_handle, Py_None);
    set_private(module_state.py_cb_handle_open, Py_None);
    set_private(module_state.cbobjt, Py_None);

    for (const ClassEntry& d : kDecorations)
        if (d.ready) STEP(check(d.ready(module)));

#ifdef ZIRV_TEST_HOOKS
    STEP(check(PyModule_AddFunctions(module, kTestFunctions)));
#endif

    // Defaults of the monitor methods: DBR_TIME, and DBE_VALUE | DBE_LOG | DBE_ALARM.
    for (MonitorDefaults* m : {&module_state.groupMonitor, &module_state.groupMonitorStart,
                               &module_state.groupMonitorStartWithCBList, &module_state.monitor,
                               &module_state.monitorStart})
        *m = MonitorDefaults{2, 7};
}

int pyzirv_exec(PyObject* module) {
    if (module_state.module) {
        if (module_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'PyZirv' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    int line = __LINE__;
    try {
        run_startup(module, line);
        return 0;
    } catch (...) {
        pass_thread_end();
        translate_exception();
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init PyZirv");
        _PyTraceback_Add("init PyZirv", __FILE__, line);
        // Counts as not initialised again; steps already done stay done.
        module_state.dict = nullptr;
        Py_CLEAR(module_state.module);
        return -1;
    }
}

PyModuleDef_Slot pyzirv_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(pyzirv_create)},
    {Py_mod_exec, reinterpret_cast<void*>(pyzirv_exec)},
    {0, nullptr},
};

PyModuleDef pyzirv_module = {
    PyModuleDef_HEAD_INIT,
    "PyZirv",
    kDoc,
    0,        // no per-module state: all state is process-wide
    nullptr,  // no functions of its own
    pyzirv_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_PyZirv() { return PyModuleDef_Init(&pyzirv_module); }
