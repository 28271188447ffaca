#pragma once
// What the read methods of CyZirv (cyzirv_read*.cpp) share: the type words of `dt`, the
// output kinds of `art`, the native-type preamble, the failure report, text cells and the
// forwarders that call a read method through the object's attribute.
//
// Threads: everything here runs on a Python thread with the interpreter lock held. Functions
// that can fail set a Python error and throw PythonError (py_ref.h).
#include <Python.h>

#include <memory>
#include <vector>

#include "cyzirv/cyzirv.h"
#include "frame/py_ref.h"

// ---- Type words ---------------------------------------------------------------------------

// Refuses a `dt`/`art`/`pv_name` argument that is neither a str nor None:
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)".
// nullptr (argument not given) passes.
void require_str_or_none(PyObject* o, const char* name);

// Words are compared by the interpreter's equality: an exact str as a whole (an embedded zero
// byte is part of it, so "int\0zzz" is no known word), any other object through its own
// comparison, whose error propagates (PythonError).

// The element type a read delivers: the ZIRV_DATATYPE code of the first group of the word
// table that holds a word equal to `dt`; "native", "" and a missing argument (nullptr: the
// default "native") give `native`. Any other value, None included, prints the two hint lines
// and gives `native`.
int matched_type(PyObject* dt, int native);

// matched_type for the many holders of one call: the word is looked up once, at the first
// use, and each use then only maps the holder's type. Every use gives what matched_type gives
// and prints what it prints (the hint lines at each use of an unknown word). One call's object
// on one thread.
class TypeMatch {
public:
    explicit TypeMatch(PyObject* dt) : dt_(dt) {}
    int operator()(int native);

private:
    PyObject* dt_;
    bool looked_ = false;
    bool known_ = false;
    int code_ = 0;
};

// The DBR type a holder read of `dt` asks the server for: DBR_STRING for a text word (so the
// text is the server's own form); with `numbers`, the value type of a numeric word's code (the
// codes are the DBR value types; the library asks it of text channels only, so a number the
// server cannot make of a text is its refusal); else -1 (the native type: "native", "" and any
// other word). Prints nothing.
chtype requested_type(PyObject* dt, bool numbers = true);

// True when dt equals word.
bool dt_is(PyObject* dt, const char* word);

// True when dt equals one of the words of the null-terminated list.
bool dt_in(PyObject* dt, const char* const* words);

// ---- Output kinds -------------------------------------------------------------------------

enum class ArtKind { NumPy, MemoryView, Array, CTypes, Fallback };

// The output kind that `art` names (words compared as for `dt`: case-sensitive, whole); a
// missing argument (nullptr) is its default "numpy"; anything else, None included, is the
// fallback.
ArtKind art_kind(PyObject* art);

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

// A new list holding one None: the empty result of list and array reads.
PyObject* list_of_none();

// ---- Texts ------------------------------------------------------------------------------------

// Length of the text in a 40-byte string cell: up to its first zero byte, at most 39 characters
// (a cell the server filled to the brim is cut, never read past its end).
size_t cell_length(const char* cell);

// The text of a 40-byte string cell as a str, strict ASCII (UnicodeDecodeError otherwise).
PyRef cell_text(const char* cell);

// ---- Forwarders -------------------------------------------------------------------------------

// self.<method>(*args, **kwargs), looked up on the object at call time so that the decorated
// or a subclass's method is the one reached. Returns a new reference or nullptr.
PyObject* call_method(PyObject* self, const char* method, PyObject* args, PyObject* kwargs = nullptr);

// self.<method>(handlePV, word), both positional: the forms that fix the type word. Returns a
// new reference, or nullptr with a Python error set.
PyObject* call_with_word(PyObject* self, PyObject* handlePV, const char* method, const char* word);

// Python modules and callables the containers are built from, imported once and kept for the
// life of the process: numpy.empty, array.array, the ctypes module.
PyObject* numpy_empty();
PyObject* array_array();
PyObject* ctypes_module();

// ---- Handle lists and holders of the multi-channel reads and writes ---------------------------

// The handles of a list whose first item is a str: `list` must be exactly a list (else
// TypeError "Expected list, got <type>") and goes through checkForHandleList, which opens the
// names not open yet. A new list of ints, in order.
PyRef handles_of_names(CyZirvObject* self, PyObject* list);

// Each item of the sequence as an unsigned 32-bit handle, in order (TypeError/OverflowError as
// to_uint32 raises them).
std::vector<unsigned int> handle_vector(PyObject* seq, Fraction fraction = Fraction::truncated);

// A new list of the ints of v, in order.
PyRef int_list(const std::vector<int>& v);

// Element j of a filled holder as the Python value of data-type code `code`: 0 its text, 1 and 5
// an int, 4 an int (0..255 when `char_as_uint8`, else the element as a signed 32-bit integer),
// 2 and 6 a float, 3 the text when `is_enum` else an int, any other code the int 0.
// IndexError for j at or above the holder's size.
PyRef holder_element(PVHolder& holder, unsigned int j, unsigned int code, bool is_enum, bool char_as_uint8 = false);
// The first elements of a read of many channels, kept per thread for its next one: a list of a
// thousand channels then needs no fresh buffer. A read that starts while another on the same
// thread holds them (a print calling back into Python) takes a buffer of its own.
class ThreadElements {
public:
    ThreadElements() : v_(std::move(spare())) {}
    ~ThreadElements() {
        if (spare().capacity() < v_.capacity()) spare() = std::move(v_);
    }
    ThreadElements(const ThreadElements&) = delete;
    ThreadElements& operator=(const ThreadElements&) = delete;
    std::vector<FirstElement>& get() { return v_; }

private:
    static std::vector<FirstElement>& spare() {
        thread_local std::vector<FirstElement> kept;
        return kept;
    }
    std::vector<FirstElement> v_;
};

// One batch read of each channel's first element (ZIRV::getFirstElements, the interpreter lock
// released); `valueType` as requested_type gives it. The first status other than 1, else 1.
int first_elements_read(CyZirvObject* self, const std::vector<unsigned int>& v, std::vector<FirstElement>& out,
                        chtype valueType, bool asHolderRead = false);

// The same for a channel's first element taken out of its holder.
PyRef first_element_value(const FirstElement& e, unsigned int code, bool is_enum, bool char_as_uint8 = false);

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
