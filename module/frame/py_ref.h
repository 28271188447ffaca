#pragma once
// The module's thin RAII layer over the CPython C API.
//
//   PyRef            one owning reference; built from a new reference it throws PythonError on
//                    NULL (a Python error is then set); PyRef::borrow takes its own reference;
//                    release() hands ownership to the caller. Method bodies never Py_DECREF.
//   PythonError      the C++ exception meaning "a Python error is already set".
//   ReleaseGil       scope guard: releases the interpreter lock (calling thread must hold it).
//   HoldGil          scope guard: takes the interpreter lock on any thread, Python's or not.
//   gil_gate_...     at exit, threads park instead of taking the interpreter lock back.
//   to_int32 ...     argument helpers: convert or set a Python error and throw PythonError.
//   translate_exception()   inside a catch block: turns the C++ exception in flight into the
//                    Python error it stands for and returns nullptr.
//   py_print         prints through builtins.print, so redirection of sys.stdout is followed.
//
// The usual shape of an entry point:
//
//     static PyObject* m(PyObject* self, PyObject* arg) {
//         try {
//             unsigned int h = to_uint32(arg);
//             int status;
//             { ReleaseGil unlocked; status = library_call(h); }
//             return PyRef(PyLong_FromLong(status)).release();
//         } catch (...) {
//             pass_thread_end();
//             return translate_exception();
//         }
//     }
//
// Threads: everything here except ReleaseGil's restore, HoldGil and the gate needs the
// interpreter lock.
//
// A thread ended by pthread_exit (the interpreter's end of a thread at exit) unwinds its stack
// with no C++ exception object, and the unwind must reach the top of the thread: every
// catch (...) that does not rethrow starts with pass_thread_end().
#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "frame/py_compat.h"  // C API calls of later Pythons, on older ones
#include "frame/interrupt_check.h"

// A Python error is set; whoever catches this returns the failure result of the C API
// (nullptr or -1) without touching the error.
struct PythonError {};

// Throws PythonError when a C API call reported failure (nullptr, or -1 for int results).
inline PyObject* check(PyObject* o) {
    if (!o) throw PythonError();
    return o;
}
inline int check(int rc) {
    if (rc == -1) throw PythonError();
    return rc;
}

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes ownership of a new reference; NULL means a Python error is set: throws.
    explicit PyRef(PyObject* new_ref) : p_(check(new_ref)) {}
    // Takes its own reference to a borrowed object (nullptr gives an empty PyRef).
    static PyRef borrow(PyObject* o) noexcept {
        PyRef r;
        Py_XINCREF(o);
        r.p_ = o;
        return r;
    }
    // Takes ownership of a new reference that may legitimately be NULL without an error
    // (e.g. PyDict_GetItemWithError's "not found" after Py_XINCREF, PyIter_Next at the end).
    static PyRef steal_or_null(PyObject* new_ref) noexcept {
        PyRef r;
        r.p_ = new_ref;
        return r;
    }
    PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference out; the PyRef is empty afterwards.
    PyObject* release() noexcept {
        PyObject* o = p_;
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---- The interpreter lock at exit ----------------------------------------------------------
// Once the interpreter finalises, a thread that takes its lock back is ended inside the
// interpreter (pthread_exit). That end unwinds the thread's C++ frames, which cannot all let it
// pass (a noexcept destructor aborts the process), and it can come while the thread is still
// inside the library. So the exit hook closes a gate before finalisation begins
// (gil_gate_close); from then on any thread but the exiting one that would take the lock back
// through these guards parks for good instead, holding no lock of ours (the guards end their
// brace block last), and the process ends around it, as later Pythons treat such threads
// themselves. Not for libca's threads: they never take the interpreter lock.

// Before taking the interpreter lock back on a thread Python knows: true when it may be taken
// (call gil_gate_leave once it is held), false once the gate is closed. Any thread, no lock.
bool gil_gate_enter() noexcept;
void gil_gate_leave() noexcept;
// A forked child, on its one thread: the threads of the parent that were waiting for the lock at
// the fork are not in the child, so the exit hook waits for none of them.
void gil_gate_forget_other_threads() noexcept;
// Blocks the calling thread for good (its stack and thread state are never touched again).
[[noreturn]] void gil_park() noexcept;
// The exit hook, interpreter lock held, before the interpreter finalises: closes the gate, then
// waits (lock released, at most a few seconds) until no thread that passed it is still waiting
// for the lock. The calling thread passes the gate afterwards.
void gil_gate_close() noexcept;

// Releases the interpreter lock for the enclosing brace block. Copy every Python argument into
// C++ values before, build Python results after: no Python object may be touched inside. Once
// the gate is closed (exit), the thread parks at the end of the block instead of taking the
// lock back. When Ctrl-C ended a library wait inside the block (interrupt_check.h), the SIGINT
// handler runs once the lock is back, and when it raises the block ends by throwing
// PythonError, so the KeyboardInterrupt wins over the call's result; use it only where a throw
// may leave (a method body's try).
class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    // May end the thread (pthread_exit) should the interpreter finalise without the gate closed:
    // not noexcept, so that the unwind passes.
    ~ReleaseGil() noexcept(false) {
        if (!gil_gate_enter()) gil_park();
        PyEval_RestoreThread(state_);
        gil_gate_leave();
        if (interrupt_pending && run_interrupt_handler()) throw PythonError();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for the enclosing brace block, from a thread Python knows or one
// it does not (that gets a thread state for the duration). Blocks until the lock is free. Once
// the gate is closed (exit), the thread parks instead.
class HoldGil {
public:
    HoldGil() noexcept : state_(take()) {}
    ~HoldGil() { PyGILState_Release(state_); }
    HoldGil(const HoldGil&) = delete;
    HoldGil& operator=(const HoldGil&) = delete;

private:
    static PyGILState_STATE take() noexcept {
        if (!gil_gate_enter()) gil_park();
        PyGILState_STATE s = PyGILState_Ensure();
        gil_gate_leave();
        return s;
    }
    PyGILState_STATE state_;
};

// ---- Exception translation ------------------------------------------------------------------

// First thing in a catch (...) that does not rethrow: lets the unwind of a thread being ended
// (pthread_exit) go on, which a swallowing catch would turn into an abort ("FATAL: exception not
// rethrown"). That unwind is the one exception in flight that carries no C++ object; testing
// for the object spares binding a reference to it (catching abi::__forced_unwind by reference
// binds one to null).
inline void pass_thread_end() {
    if (!std::current_exception()) throw;
}

// Call only inside a catch block. A pending Python error wins; otherwise the exception in
// flight is mapped:
//   std::bad_alloc -> MemoryError          std::bad_cast, std::bad_typeid -> TypeError
//   std::domain_error, std::invalid_argument -> ValueError
//   std::ios_base::failure -> OSError      std::out_of_range -> IndexError
//   std::overflow_error -> OverflowError   std::range_error, std::underflow_error -> ArithmeticError
//   other std::exception -> RuntimeError(what())     anything else -> RuntimeError("Unknown exception")
// Returns nullptr so that a method can `return translate_exception();`.
PyObject* translate_exception() noexcept;

// The same for slots that report failure as -1.
inline int translate_exception_int() noexcept {
    translate_exception();
    return -1;
}

// ---- Argument helpers ------------------------------------------------------------------------
// Each either returns the converted value or sets a Python error and throws PythonError.

// Integers: an int, or any object with an integer form (__int__; a float is truncated toward
// zero), else TypeError "an integer is required". With Fraction::refused only an int or an
// object standing for one (__index__: bool, NumPy integers) is taken; a float (any number with
// __int__ alone) raises the interpreter's TypeError "'float' object cannot be interpreted as an
// integer". Out of range: OverflowError "value too large to convert to int" (signed, either
// direction) / "can't convert negative value to unsigned int" and "value too large to convert
// to unsigned int"; the C type name follows the target (short, unsigned short, long long, ...).
enum class Fraction { truncated, refused };
int32_t to_int32(PyObject* o, Fraction fraction = Fraction::truncated);
uint32_t to_uint32(PyObject* o, Fraction fraction = Fraction::truncated);
int16_t to_int16(PyObject* o);
uint16_t to_uint16(PyObject* o);
int64_t to_int64(PyObject* o, Fraction fraction = Fraction::truncated);

// A float from a float, an int or anything with __float__/__index__; the interpreter's own
// TypeError otherwise.
double to_double(PyObject* o);

// Exactly a str (no subclass), else TypeError "Expected unicode, got <type name>"; its text
// encoded strictly as ASCII (UnicodeEncodeError for any other character). Embedded NULs are
// refused with ValueError "embedded null character".
std::string exact_str(PyObject* o);

// exact_str that must also fit a 40-byte string cell (39 characters and the terminating zero):
// a longer one raises ValueError "string of N characters is too long: at most 39 fit a 40-byte
// cell". Copies into cell (zero-filled) when given.
std::string exact_str_cell(PyObject* o, char* cell = nullptr, size_t cell_size = 40);

// The bytes of a text: a str must be ASCII (UnicodeEncodeError), bytes and bytearray (subclasses
// included) as they are. False, with nothing filled and no error set, for any other kind.
bool text_bytes(PyObject* o, std::string& out);

// The one conversion of every name handed to the library (channel, group, collection, BS
// channel, file): text_bytes of o, anything else TypeError "expected bytes, <type> found". The
// library takes names zero-terminated, so a name with a zero byte inside would be cut and reach
// another channel: it raises ValueError "embedded null character", as a value with one does.
std::string library_name(PyObject* o);

// Item 0 of a handle-or-name list argument, whose kind decides how the list is read (IndexError
// when empty, TypeError when o is no sequence). bytes, bytearray and memoryview yield ints when
// indexed yet are no lists of handles: for them None stands as item 0, so the caller's kind
// test refuses them with its own argument error.
PyRef list_head(PyObject* o);

// Checks that o is exactly a str or None, else TypeError "Expected unicode, got <type name>";
// returns o (borrowed).
PyObject* str_or_none(PyObject* o);

// A new str decoded strictly as ASCII from library text (UnicodeDecodeError on a byte >= 128).
// nullptr gives None.
PyRef from_ascii(const char* s);
PyRef from_ascii(const std::string& s);

// ---- Pickling refusal -------------------------------------------------------------------------

// The method body of __reduce__ (METH_NOARGS) and __setstate__ (METH_O) for classes that
// cannot be pickled or copied: raises TypeError "no default __reduce__ due to non-trivial
// __cinit__" and returns nullptr.
PyObject* refuse_pickling(PyObject* self, PyObject* unused);

// ---- Printing ----------------------------------------------------------------------------------

// One printed item: a borrowed object, a text (ASCII decoded; nullptr prints None) or a number.
class PrintItem {
public:
    PrintItem(PyObject* borrowed) : ref_(PyRef::borrow(borrowed ? borrowed : Py_None)) {}
    PrintItem(const PyRef& r) : ref_(r.get() ? r : PyRef::borrow(Py_None)) {}
    PrintItem(const char* s) : ref_(from_ascii(s)) {}
    PrintItem(const std::string& s) : ref_(from_ascii(s)) {}
    PrintItem(int v) : ref_(PyLong_FromLong(v)) {}
    PrintItem(long v) : ref_(PyLong_FromLong(v)) {}
    PrintItem(long long v) : ref_(PyLong_FromLongLong(v)) {}
    PrintItem(unsigned int v) : ref_(PyLong_FromUnsignedLong(v)) {}
    PrintItem(unsigned long v) : ref_(PyLong_FromUnsignedLong(v)) {}
    PrintItem(unsigned long long v) : ref_(PyLong_FromUnsignedLongLong(v)) {}
    PrintItem(double v) : ref_(PyFloat_FromDouble(v)) {}
    PyObject* get() const { return ref_.get(); }

private:
    PyRef ref_;
};

// builtins.print(*items) — the items of one line joined by single blanks, None as "None".
// `end` replaces print's "\n" when given. Throws PythonError when print raises (e.g. a
// replaced sys.stdout fails); lines already printed stay printed.
void py_print(std::initializer_list<PrintItem> items, const char* end = nullptr);
