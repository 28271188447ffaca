// The CyZirv type: construction and release, init/terminate, the exception switch, the
// status idiom and the argument-error texts that every method file shares.
//
// Threads: Python threads with the interpreter lock held; terminate releases it around the
// library call. The object's locks are taken through the guards of cyzirv.h; the list of live
// objects is kept under the interpreter lock, and a forked child makes every object's locks anew.
#include "cyzirv/cyzirv.h"

#include <pthread.h>

#include <cerrno>
#include <new>
#include <set>
#include <string>

#include "bs/stream_receiver.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"
#include "frame/zirv_exception.h"

// Builds and frees the Python object that wraps one ZIRV facade, and supplies the error handling
// that its method files call. Registrar objects hand in the method arrays; register_CyZirv merges
// them into one table, makes the heap type from it and publishes it. An instance begins in
// CyZirv_new, which constructs the C++ members inside zero-filled memory, and ends in
// CyZirv_dealloc, which reads _members_built to learn whether they exist. A failing status goes
// through cyzirv_report_status, which raises what cyzirv_prepare_exception builds when the
// object's _enable_exceptions is on; withExceptions and the enableExceptions attribute write that
// switch.
PyTypeObject* CyZirv_Type = nullptr;

namespace cyzirv_msg {
// The handle-or-PV texts differ only in commas, capitals and runs of blanks. They are separate
// constants because a Python caller sees the exact text, so merging two of them would change some
// method's message.
const char* const handle_or_pv =
    "First input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV";
const char* const handle_or_pv_17 =
    "First input argument, should be of type <class 'int'> if handle,                 else <class 'str'> if PV";
const char* const handle_or_pv_nc_17 =
    "First input argument should be of type <class 'int'> if handle,                 else <class 'str'> if PV";
const char* const handle_or_pv_nc =
    "First input argument should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const handle_or_pv_type =
    "First Input argument  should be of type <class 'int'> if handle, else <class 'str'> if PV";
const char* const group_list =
    "List input arguments, should be of type <class 'int'>                         if group handle, else "
    "<class 'str'> if group name";
}  // namespace cyzirv_msg

// ---- Error reporting ----------------------------------------------------------------------

PyObject* cyzirv_prepare_exception(CyZirvObject* self, int status, PyObject* source, unsigned int handle,
                                   PyObject* pv_name) {
    try {
        PyRef name = PyRef::borrow(pv_name ? pv_name : Py_None);
        if (handle != 0 && name.get() == Py_None) name = from_ascii(self->z().handleHelper.getPVFromHandle(handle));
        PyRef text = from_ascii(self->statusTables().code(status));
        PyRef info = from_ascii(self->statusTables().info(status));
        PyRef h(PyLong_FromUnsignedLong(handle));
        PyRef code(PyLong_FromLong(status));
        PyRef kw(PyDict_New());
        const std::pair<const char*, PyObject*> fields[] = {
            {"_type", nullptr},           {"_source", source},        {"_handle", h.get()},
            {"_error_code", code.get()},  {"_pv_name", name.get()},   {"_error_text", text.get()},
            {"_error_info", info.get()},
        };
        PyRef type_text(PyUnicode_FromString("ZirvError"));
        for (const auto& f : fields)
            check(PyDict_SetItemString(kw.get(), f.first, f.second ? f.second : type_text.get()));
        PyRef args(PyTuple_New(0));
        return PyObject_Call(zirv_exception_type(), args.get(), kw.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

int cyzirv_report_status(CyZirvObject* self, int status, const char* label, unsigned int handle) {
    if (status == IZIRV_NORMAL) return 0;
    if (print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
        if (handle != 0)
            self->z().printStatus(handle, status);
        else
            self->z().printStatusMessage(status);
    }
    if (!self->_enable_exceptions) return 0;
    try {
        PyRef source(PyUnicode_FromString(label));
        // With no handle the name is still the one the handle helper gives (the library's text
        // for handle 0), as every raiser of the idiom reports it.
        PyRef name = handle != 0 ? PyRef::borrow(Py_None) : from_ascii(self->z().handleHelper.getPVFromHandle(0));
        PyRef exc(cyzirv_prepare_exception(self, status, source.get(), handle, name.get()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    } catch (...) {
        pass_thread_end();
        translate_exception();
    }
    return -1;
}

// Each fmt must take one Python str (%U) and then two C strings (%s), in the order prefix, label,
// message; another order would make PyUnicode_FromFormat read the wrong argument types.
static PyObject* arg_error(CyZirvObject* self, PyObject* exc, const char* fmt, const char* label,
                           const char* message) {
    PyObject* text = PyUnicode_FromFormat(fmt, self->_exception_text, label, message);
    // If the text cannot be built, the error from formatting is already set and is left to stand
    // in place of exc.
    if (text) {
        PyErr_SetObject(exc, text);
        Py_DECREF(text);
    }
    return nullptr;
}

// With label "setBS" and message "bad", the text is "Exception raised in PyZirv: setBS ", a line
// break, then "bad".
PyObject* cyzirv_arg_error(CyZirvObject* self, PyObject* exc, const char* label, const char* message) {
    return arg_error(self, exc, "%U %s \n%s", label, message);
}

PyObject* cyzirv_arg_error_ol(CyZirvObject* self, PyObject* exc, const char* label, const char* message) {
    return arg_error(self, exc, "%U %s %s", label, message);
}

int cyzirv_getMonitorWhenToFlushSendBuffer(CyZirvObject* self) {
    return static_cast<int>(self->z().channelMonitorPolicy.whenKind);
}

int cyzirv_sleep(double seconds) {
    try {
        PyRef time(module_attr("time"));
        PyRef r(PyObject_CallMethod(time.get(), "sleep", "d", seconds));
        return 0;
    } catch (...) {
        pass_thread_end();
        translate_exception();
        return -1;
    }
}

// ---- Life ----------------------------------------------------------------------------------

namespace {

CyZirvObject* g_live = nullptr;  // the newest live object (interpreter lock held)

void link_live(CyZirvObject* self) {
    self->prevLive = nullptr;
    self->nextLive = g_live;
    if (g_live) g_live->prevLive = self;
    g_live = self;
}

void unlink_live(CyZirvObject* self) {
    if (self->prevLive) self->prevLive->nextLive = self->nextLive;
    else g_live = self->nextLive;
    if (self->nextLive) self->nextLive->prevLive = self->prevLive;
}

// In a forked child, on its one thread (the one that forked, which held the interpreter lock):
// every object's locks anew, free. A thread of the parent that was inside a call (holding one)
// is not in the child, and its copy of the lock could never be taken there. The old copies are
// not destroyed (one may be locked).
void renew_object_locks_in_child() {
    for (CyZirvObject* self = g_live; self; self = self->nextLive) {
        new (&self->facade_mutex) std::recursive_mutex();
        new (&self->bs_mutex) std::mutex();
        new (&self->dbpm_mutex) std::mutex();
    }
}

}  // namespace

static void CyZirv_dealloc(PyObject* obj) {
    auto* self = cyzirv(obj);
    PyTypeObject* type = Py_TYPE(obj);
    if (self->_members_built) {
        // Destroying the facade frees its members only: Channel Access stays up for the others.
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        try {
            self->_c_zirv.reset();
        } catch (...) {
            pass_thread_end();
        }
        PyErr_Restore(et, ev, tb);
        using std::string;
        using std::unique_ptr;
        using std::vector;
        self->_c_zirv.~unique_ptr<ZIRV>();
        self->valStr.~string();
        self->vFloat.~vector<double>();
        self->vInt.~vector<dbr_long_t>();
        self->vStr.~vector<string>();
        self->cs.~ZIRVStatus();
        self->hh.~HandleHelper();
        self->ph.~PolicyHelper();
        self->channelInfo.~ChannelRegalia();
        // A dropped object ends its streams: nothing can read them any more, and their receiver
        // threads would otherwise run on for the rest of the process (at most one poll period each).
        ZIRVBS::closeStream(self->bsd.context, self->bsd.subscriber, self->bsd.receiver);
        ZIRVBS::closeStream(self->dbpm.context, self->dbpm.subscriber, self->dbpm.receiver);
        self->bsd.~BSDataHolder();
        self->dbpm.~DBPMKeeper();
        self->facade_mutex.~recursive_mutex();
        self->bs_mutex.~mutex();
        self->dbpm_mutex.~mutex();
        unlink_live(self);
    }
    Py_CLEAR(self->_exception_text);
    type->tp_free(obj);
    Py_DECREF(type);
}

// Builds the members in declared order. A throw (allocation failure) leaves the members that
// were built undestroyed: only memory is lost, never a crash.
static void build_members(CyZirvObject* self) {
    new (&self->_c_zirv) std::unique_ptr<ZIRV>();
    self->valFloat = 0;
    self->valInt = 0;
    new (&self->valStr) std::string();
    new (&self->vFloat) std::vector<double>();
    new (&self->vInt) std::vector<dbr_long_t>();
    new (&self->vStr) std::vector<std::string>();
    self->_exception_text = nullptr;
    self->_enable_exceptions = 0;
    self->_min_timeout = 0;
    new (&self->cs) ZIRVStatus();
    new (&self->hh) HandleHelper();
    new (&self->ph) PolicyHelper();
    new (&self->channelInfo) ChannelRegalia();
    new (&self->bsd) ZIRVBS::BSDataHolder();
    new (&self->dbpm) ZIRVBS::DBPMKeeper();
    new (&self->facade_mutex) std::recursive_mutex();
    new (&self->bs_mutex) std::mutex();
    new (&self->dbpm_mutex) std::mutex();
    self->dbpmInitialized = self->BSInitialized = self->isBSinCAOnly = 0;
    self->_members_built = true;
    link_live(self);
}

static PyObject* CyZirv_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyRef obj(type->tp_alloc(type, 0));  // zero-filled: _members_built false, pointers null
    auto* self = cyzirv(obj.get());
    try {
        build_members(self);
        self->_c_zirv.reset(new ZIRV());
        self->cs = self->_c_zirv->zirvStatus;
        self->_exception_text = check(PyUnicode_FromString("Exception raised in PyZirv:"));
        self->_enable_exceptions = 0;
        self->_min_timeout = 0.001;
        self->_c_zirv->init();  // status ignored: a failed init leaves the object built
        self->dbpmInitialized = self->BSInitialized = self->isBSinCAOnly = 0;
        PyRef version(PyLong_FromLong(PY_VERSION_HEX));
        PyRef hex(PyNumber_ToBase(version.get(), 16));
        py_print({"PY_VERSION_HEX is ", hex});
        py_print({"USING PUBLIC PyZirv INTERFACE FOR CALLBACKS"});
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    return obj.release();
}

// ---- Python methods ------------------------------------------------------------------------

static PyObject* CyZirv_init(PyObject* self, PyObject*) {
    try {
        cyzirv(self)->z().init();  // with the lock held; status ignored
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

static PyObject* CyZirv_terminate(PyObject* self, PyObject*) {
    try {
        ReleaseGil unlocked;
        cyzirv(self)->z().terminate();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
    Py_RETURN_NONE;
}

static PyObject* CyZirv_withExceptions(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"exceptions", nullptr};
    PyObject* on = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:withExceptions", const_cast<char**>(kwlist), &on))
        return nullptr;
    // Any object with a truth value is accepted: withExceptions(0) and withExceptions([]) switch
    // raising off, and a call without an argument switches it on. A __bool__ that raises gives -1
    // and leaves the switch alone.
    int truth = PyObject_IsTrue(on);
    if (truth < 0) return nullptr;
    cyzirv(self)->_enable_exceptions = truth;
    return PyBool_FromLong(truth);
}

static PyObject* CyZirv_get_enableExceptions(PyObject* self, void*) {
    return PyBool_FromLong(cyzirv(self)->_enable_exceptions);
}

static int CyZirv_set_enableExceptions(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;  // the switch stays as it was
    cyzirv(self)->_enable_exceptions = truth;
    return 0;
}

#ifdef ZIRV_TEST_HOOKS
// Test build only: slot 0 and the status idiom reached from Python.
static PyObject* CyZirv_test_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"status", "source", "handle", "pv_name", nullptr};
    int status;
    PyObject *source, *handle = nullptr, *name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iO|OO", const_cast<char**>(kwlist), &status, &source, &handle,
                                     &name))
        return nullptr;
    try {
        unsigned int h = handle ? to_uint32(handle) : 0;
        return cyzirv_prepare_exception(cyzirv(self), status, source, h, str_or_none(name));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

static PyObject* CyZirv_test_report(PyObject* self, PyObject* args) {
    int status;
    const char* label;
    unsigned int handle = 0;
    if (!PyArg_ParseTuple(args, "is|I", &status, &label, &handle)) return nullptr;
    // Returns the status itself when nothing was raised, so a test can tell the two outcomes
    // apart.
    if (cyzirv_report_status(cyzirv(self), status, label, handle) < 0) return nullptr;
    return PyLong_FromLong(status);
}
#endif

static PyMethodDef cyzirv_life_methods[] = {
    {"init", CyZirv_init, METH_NOARGS, "Initialises Channel Access again through the facade."},
    {"terminate", CyZirv_terminate, METH_NOARGS, "Ends Channel Access."},
    {"withExceptions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CyZirv_withExceptions)),
     METH_VARARGS | METH_KEYWORDS, "Switches ZirvException raising on or off; returns the new setting."},
    {"__reduce__", refuse_pickling, METH_NOARGS, nullptr},
    {"__setstate__", refuse_pickling, METH_O, nullptr},
#ifdef ZIRV_TEST_HOOKS
    {"_test_prepareZirvException",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CyZirv_test_prepare)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"_test_reportStatus", CyZirv_test_report, METH_VARARGS, nullptr},
#endif
    {nullptr, nullptr, 0, nullptr}};
// Runs during static initialisation, so the array is already listed when register_CyZirv asks for
// the tables.
static const CyZirvMethodsRegistrar life_reg(cyzirv_life_methods);

static PyGetSetDef cyzirv_getset[] = {
    {"enableExceptions", CyZirv_get_enableExceptions, CyZirv_set_enableExceptions,
     "Whether failing methods raise ZirvException.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

int register_CyZirv(PyObject* module) {
    static const int forkHandler = pthread_atfork(nullptr, nullptr, renew_object_locks_in_child);
    if (forkHandler) {
        errno = forkHandler;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    // One method table from every concern's array; it must outlive the type.
    static std::vector<PyMethodDef> methods;
    methods.clear();
    std::set<std::string> names;
    for (const PyMethodDef* table : cyzirv_method_tables())
        for (const PyMethodDef* m = table; m->ml_name; ++m) {
            if (!names.insert(m->ml_name).second) {
                PyErr_Format(PyExc_RuntimeError, "CyZirv method %s is defined twice", m->ml_name);
                return -1;
            }
            methods.push_back(*m);
        }
    methods.push_back({nullptr, nullptr, 0, nullptr});

    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(CyZirv_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(CyZirv_dealloc)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, cyzirv_getset},
        {Py_tp_doc, const_cast<char*>("CyZirv() -> the Channel Access client object of PyZirv.")},
        {0, nullptr}};
    PyType_Spec spec = {"PyZirv.CyZirv", static_cast<int>(sizeof(CyZirvObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) return -1;
    CyZirv_Type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // CyZirv_Type keeps one reference for the life of the process
    if (PyModule_AddObject(module, "CyZirv", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}
