#pragma once
// The steps that the read methods of CyZirv (cyzirv_read*.cpp) share and that reach the object
// or its facade: the native-type preamble of the single-channel reads, the failure report, the
// forwarders that call a sibling method through the object's attribute, the handle lists of
// names, and the batch reads of many channels into first elements, typed lists and the library's
// pooled holders. The pure conversions they build on (type words, text cells, holder elements)
// are in convert/read_types.h.
//
// Threads: everything here runs on a Python thread with the interpreter lock held; a step that
// goes to the network releases it and holds FacadeUse for the library call (its comment says
// so). Functions that can fail set a Python error and throw PythonError (py_ref.h).
#include <Python.h>

#include <vector>

#include "convert/read_types.h"
#include "cyzirv/cyzirv.h"
#include "frame/py_ref.h"

// ---- Native-type preamble -------------------------------------------------------------------

struct Preamble {
    int status;             // 1: go on with `native`; else the status to report
    bool type_query_failed; // the status came from the native-type query itself
    int native;             // the channel's native ZIRV_DATATYPE code (valid on status 1)
};

// The check that starts the single-channel value reads: the native type; for a type of -1
// (not connected) or 7 (no access) the status 700 when the channel is connected anyway, else
// the channel's connection state (filling self->channelInfo). Library calls, lock held.
Preamble native_preamble(CyZirvObject* self, unsigned int h);

// The status of the preamble for a channel whose native type is unusable: 700 when the channel
// is connected anyway, else its connection state (600 never connected, 604 disconnected, ...;
// filling self->channelInfo). Library calls, lock held.
int unusable_type_status(CyZirvObject* self, unsigned int h);

// ---- Failure report -------------------------------------------------------------------------

// The status idiom for a read: prints when the print level allows, raises ZirvException
// (source `label`, handle h) when exceptions are on and returns nullptr; otherwise returns a
// new reference to `empty`.
PyObject* read_failure(CyZirvObject* self, int status, const char* label, unsigned int h, PyObject* empty);

// The print half of the status idiom alone: the status report of (h, status) when the print
// level reaches LOW.
void print_status_if_low(CyZirvObject* self, int status, unsigned int h);

// ---- Forwarders -------------------------------------------------------------------------------

// self.<method>(*args, **kwargs), looked up on the object at call time so that the decorated
// or a subclass's method is the one reached. Returns a new reference or nullptr.
PyObject* call_method(PyObject* self, const char* method, PyObject* args, PyObject* kwargs = nullptr);

// self.<method>(handlePV, word), both positional: the forms that fix the type word. Returns a
// new reference, or nullptr with a Python error set.
PyObject* call_with_word(PyObject* self, PyObject* handlePV, const char* method, const char* word);

// ---- Batch reads of many channels -------------------------------------------------------------

// The handles of a list whose first item is a str: `list` must be exactly a list (else
// TypeError "Expected list, got <type>") and goes through checkForHandleList, which opens the
// names not open yet. A new list of ints, in order.
PyRef handles_of_names(CyZirvObject* self, PyObject* list);

// One batch read of each channel's first element (ZIRV::getFirstElements, the interpreter lock
// released); `valueType` as requested_type gives it. The first status other than 1, else 1.
int first_elements_read(CyZirvObject* self, const std::vector<unsigned int>& v, FirstElements& out,
                        chtype valueType, bool asHolderRead = false);

// A holder array of the library for the length of a call, then handed back for reuse. `readOnly`:
// the call only reads into the holders (one read each, as holderpool::giveRead allows) and
// converts them, so the next taker resets less of them.
class PooledHolders {
public:
    PooledHolders(PVDataHolder* h, unsigned int count, bool readOnly = false) : holders_(h), n_(count), read_(readOnly) {}
    PooledHolders(PooledHolders&& o) noexcept : holders_(o.holders_), n_(o.n_), read_(o.read_) { o.holders_ = nullptr; }
    PooledHolders(const PooledHolders&) = delete;
    PooledHolders& operator=(const PooledHolders&) = delete;
    PooledHolders& operator=(PooledHolders&&) = delete;
    ~PooledHolders() {
        if (read_) Connect::releasePVDataRead(holders_, n_);
        else Connect::releasePVData(holders_, n_);
    }
    PVDataHolder& operator[](size_t i) const { return holders_[i]; }
    PVDataHolder* get() const { return holders_; }

private:
    PVDataHolder* holders_;
    unsigned int n_;
    bool read_;
};

// The library's holder array for a list of handles (one holder per handle, at the channel's
// native element count), handed back when the call ends (`readOnly` as PooledHolders has it).
PooledHolders holders_for(CyZirvObject* self, const std::vector<unsigned int>& v, bool readOnly = false);

// The typed path of a multi-channel read: every channel's value in one library call (lock
// released), as a list of str (code 0), int (1, 4, 5) or float (2, 6); statusV and *status get
// the read's statuses. `live`: one batch read from the servers (each request one element), else
// each channel's cache. An empty PyRef for any other code (nothing is read).
PyRef typed_path(CyZirvObject* self, unsigned int code, const std::vector<unsigned int>& v,
                 std::vector<int>& statusV, int* status, bool live = false);

// The live holder path of a multi-channel read: one batch read (lock released) into holders of
// the library's pool, holder i as holders_for makes it at native[i] elements (the channels' native
// counts), given setNelem(counts[i]) and read with that many elements of `valueType` (as
// requested_type gives it); handed back when the call ends, as only read into. *status: the
// read's overall status.
PooledHolders holders_read(CyZirvObject* self, const std::vector<unsigned int>& v, const std::vector<unsigned int>& native,
                           const std::vector<unsigned int>& counts, chtype valueType, int* status);

// Prints `wait_error` and the status texts when a live read's status is not 1 and the print
// level reaches LOW.
void print_wait_error(CyZirvObject* self, int status, const char* wait_error);
