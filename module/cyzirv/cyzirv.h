#pragma once
// The CyZirv object: its C++ layout and what the method files of every concern share —
// the status idiom, the argument-error texts and handle-or-name resolution.
//
// Threads: every function here runs on a Python thread with the interpreter lock held,
// unless its comment says it releases the lock.
#include <Python.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <db_access.h>  // dbr_long_t

#include "bs/bs_holder.h"    // ZIRVBS::BSDataHolder
#include "frame/py_ref.h"    // ReleaseGil
#include "bs/dbpm_keeper.h"  // ZIRVBS::DBPMKeeper
#include "facade/zirv.h"  // ZIRV facade (Connect base), HandleHelper, PolicyHelper, ChannelRegalia, ZIRVStatus

// C++ members live inside the Python object: tp_new constructs them with placement new,
// tp_dealloc destroys them. Field order is the declared order of the object's record.
struct CyZirvObject {
    PyObject_HEAD
    std::unique_ptr<ZIRV> _c_zirv;  // the facade; never shared, never replaced; null only while half-built
    // The object's layout requires these six scratch fields; reads use per-call locals instead.
    double valFloat;
    dbr_long_t valInt;
    std::string valStr;
    std::vector<double> vFloat;
    std::vector<dbr_long_t> vInt;
    std::vector<std::string> vStr;
    PyObject* _exception_text;      // owned str, "Exception raised in PyZirv:"
    int _enable_exceptions;         // exception switch (0 off)
    double _min_timeout;            // lower bound of openMonitorNowAndWait's wait
    ZIRVStatus cs;                  // copy of the facade's status tables, taken once (see statusTables)
    HandleHelper hh;                // handle, name and group look-ups (library-wide table)
    PolicyHelper ph;                // timeouts and policies (library-wide)
    ChannelRegalia channelInfo;     // scratch record of the last channel's connection facts
    ZIRVBS::BSDataHolder bsd;       // the object's BS holder (its pvd array is never released)
    ZIRVBS::DBPMKeeper dbpm;        // the object's DBPM keeper (its pvd array is never released)
    int dbpmInitialized;            // BS/DBPM flags, owned by the BS and DBPM methods
    int BSInitialized;
    int isBSinCAOnly;
    std::recursive_mutex facade_mutex;  // held around every call into _c_zirv (see FacadeUse)
    std::mutex bs_mutex;            // held around every use of bsd and the BS flags (see HolderUse)
    std::mutex dbpm_mutex;          // held around every use of dbpm and dbpmInitialized (see HolderUse)
    bool _members_built;            // the C++ members above were constructed (tp_new), so dealloc destroys them
    // The list of live objects (interpreter lock held), through which a forked child makes the
    // three locks above anew (cyzirv.cpp): a thread of the parent that held one is not in the child.
    CyZirvObject* prevLive;
    CyZirvObject* nextLive;

    ZIRV& z() { return *_c_zirv; }
    // The object's status tables. The object's layout names the field cs, as the library names
    // its channel table; code reaches the tables by this name so that a reader never mistakes one
    // for the other.
    const ZIRVStatus& statusTables() const { return cs; }
};

inline CyZirvObject* cyzirv(PyObject* self) { return reinterpret_cast<CyZirvObject*>(self); }

// One of the object's locks (FacadeUse, HolderUse below), held for a scope; a forked child finds
// it free whoever held it at the fork (each object's locks are made anew there). Its holder may wait
// for the interpreter lock while it holds it (a long library wait asks for Ctrl-C once a slice,
// interrupt_check.h; a holder's reader converts what it holds with the interpreter lock taken
// back), so nobody may wait for it with the interpreter lock held: the constructor takes it at
// once when it is free, and otherwise waits with the interpreter lock released (when the calling
// thread holds it) and takes that back before returning. Blocks for at most the other caller's
// call (bounded by its timeouts).
template <class Mutex>
class ObjectLockUse {
public:
    explicit ObjectLockUse(Mutex& m) : lock_(m, std::try_to_lock) {
        if (lock_.owns_lock()) return;
        if (!this_thread_holds_gil()) {
            lock_.lock();
            return;
        }
        ReleaseGil unlocked;
        lock_.lock();
    }
    // The facade's lock of self (FacadeUse).
    explicit ObjectLockUse(CyZirvObject* self) : ObjectLockUse(self->facade_mutex) {}
    ObjectLockUse(const ObjectLockUse&) = delete;
    ObjectLockUse& operator=(const ObjectLockUse&) = delete;

private:
    std::unique_lock<Mutex> lock_;
};

// Held around every call into the object's facade: `FacadeUse use(self)`. The facade's engines
// keep per-call state, so two threads must never be inside one facade at once. Calls that go to
// the network take it after releasing the interpreter lock and drop it before taking the lock
// back (`{ ReleaseGil unlocked; FacadeUse use(self); ... }`); cache reads take it with the
// interpreter lock held.
using FacadeUse = ObjectLockUse<std::recursive_mutex>;

// Held around every use of one of the object's holders (bsd, dbpm): `HolderUse held(self->bs_mutex)`,
// from the library call that fills it to the last read of what it holds, so that no thread
// converts a holder that another thread's read is refilling (a record would mix two pulses). Its
// holder takes the interpreter lock back while holding it. Taken before FacadeUse, never inside
// it. No Python code of the caller's (argument conversions) runs while it is held: a call back
// into the same object from there would wait for itself.
using HolderUse = ObjectLockUse<std::mutex>;

// The CyZirv type (a heap type), set by register_CyZirv.
extern PyTypeObject* CyZirv_Type;

// Start-up: readies CyZirv from every registered method table (cyzirv_methods.h) and
// publishes it in the module as "CyZirv". Returns 0, or -1 with an error set.
int register_CyZirv(PyObject* module);

// Start-up, after register_CyZirv: readies the closure type of the decorator, binds
// "verify_handlepv" in the module and wraps, in their fixed order, those of the 28 decorated
// methods that the class has. Returns 0, or -1 with an error set.
int decorate_CyZirv(PyObject* module);

// ---- Error reporting ----------------------------------------------------------------------

// Slot 0: a new ZirvException object (not raised) for status, with _type "ZirvError", the given
// source, handle and name (None: looked up from the handle when the handle is not 0) and the
// code and info texts of status from self->statusTables(). Null with an error set on failure.
PyObject* cyzirv_prepare_exception(CyZirvObject* self, int status, PyObject* source, unsigned int handle,
                                   PyObject* pv_name = Py_None);

// The status idiom for a status other than 1: prints it when the print level reaches LOW
// (printStatus(h, s) for h != 0, else printStatusMessage(s)); then, when exceptions are on,
// raises the ZirvException of (status, label, handle) and returns -1. Returns 0 when nothing
// was raised (also for status 1): the caller then returns its failure result.
int cyzirv_report_status(CyZirvObject* self, int status, const char* label, unsigned int handle = 0);

// Argument errors. Both raise exc with a text built from _exception_text, label and message and
// return nullptr, so a method can `return cyzirv_arg_error(...)`.
//   line-break form "{} {} \n{}"   and   one-line form "{} {} {}"
PyObject* cyzirv_arg_error(CyZirvObject* self, PyObject* exc, const char* label, const char* message);
PyObject* cyzirv_arg_error_ol(CyZirvObject* self, PyObject* exc, const char* label, const char* message);

// The shared argument-error messages (each text spelled once).
namespace cyzirv_msg {
extern const char* const handle_or_pv;          // "First input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV"
extern const char* const handle_or_pv_17;       // "First input argument, should be of type <class 'int'> if handle,                 else <class 'str'> if PV"
extern const char* const handle_or_pv_nc_17;    // "First input argument should be of type <class 'int'> if handle,                 else <class 'str'> if PV"
extern const char* const handle_or_pv_nc;       // "First input argument should be of type <class 'int'> if handle, else <class 'str'> if PV"
extern const char* const handle_or_pv_type;     // "First Input argument  should be of type <class 'int'> if handle, else <class 'str'> if PV"
extern const char* const group_list;            // "List input arguments, should be of type <class 'int'> (25 blanks) if group handle, else <class 'str'> if group name"
}  // namespace cyzirv_msg

// Slot 1: the whenKind of the facade's channelMonitorPolicy (0 automatic, 1 designated to client).
int cyzirv_getMonitorWhenToFlushSendBuffer(CyZirvObject* self);

// ---- Handle-or-name resolution -------------------------------------------------------------

// Slots 2 to 4. Each first calls a method of the same name that a subclass (or the instance)
// defines in place of the built-in one. Results are new references.
//   checkForHandle: handle of an open channel named pv; not open: 0 when !force, else self.open(pv)
//   checkForHandleList: one handle per element of a list of str/bytes, opening unknown names
//   checkForGroupHandle: group handle of gName; not open: 0 when !force, else self.groupOpen(gName)
PyObject* cyzirv_checkForHandle(CyZirvObject* self, PyObject* pv, bool force = true);
PyObject* cyzirv_checkForHandleList(CyZirvObject* self, PyObject* pvList, bool force = true);
PyObject* cyzirv_checkForGroupHandle(CyZirvObject* self, PyObject* gName, bool force = true);

enum class Resolved { Ok, WrongType, Error };

// Resolution of a handle-or-name argument in undecorated methods: an int (bool included) is
// converted to an unsigned 32-bit handle (OverflowError when out of range; no validity check);
// an exact str goes through slot 2 (opening an unknown name when force); a str subclass raises
// TypeError "Expected unicode, got <type>". Ok: *h is set. Error: a Python error is set.
// WrongType: nothing is set and the caller raises its own argument error.
Resolved cyzirv_resolve_handle(CyZirvObject* self, PyObject* arg, unsigned int* h, bool force = true);

// The same for a group handle or group name, through slot 4.
Resolved cyzirv_resolve_group(CyZirvObject* self, PyObject* arg, unsigned int* g, bool force = true);

// After a close: releases the callables kept for monitors (event_dispatch.h) that the library
// no longer lists on the `closed` channels (every channel: null), those the close took with it,
// with the registry entries that held them: their ids in monDictGlobal, the `hmd` entries of a
// channel so left without monitors, and the handleMonDictGlobal entries of callables no monitor
// keeps any more. Interpreter lock held.
void cyzirv_release_closed_monitors(CyZirvObject* self, const std::vector<unsigned int>* closed = nullptr);

// Module `time.sleep(seconds)`, looked up at each call (it releases the interpreter lock).
// Returns 0, or -1 with an error set.
int cyzirv_sleep(double seconds);
