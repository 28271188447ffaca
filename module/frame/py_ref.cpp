// The RAII layer's out-of-line parts: the exit gate, exception translation, argument
// conversion, printing. Every function but the gate's runs with the interpreter lock held.
#include "frame/py_ref.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace {

// The exit gate. A thread counts itself in `g_retaking` before it looks at `g_gate_closed` and
// until it holds the interpreter lock; the hook sets `g_gate_closed` before it reads the count
// (both sequentially consistent), so every thread either sees the gate closed or is counted and
// waited for: none is still waiting for the lock when finalisation begins.
std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_retaking{0};
std::thread::id g_exiting;  // written before g_gate_closed is set, read after it is seen set
// How long the hook waits for the counted threads: they only need the lock it lets go of.
constexpr auto kGateWait = std::chrono::seconds(5);

void set_error(PyObject* type, const char* text) {
    // what() texts are not guaranteed to be UTF-8; a stray byte must not replace the error.
    PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (!msg) return;  // MemoryError is set instead
    // PyErr_SetObject takes its own reference to the message, so the one created above still has
    // to be released here.
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

[[noreturn]] void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw PythonError();
}

// The integer form of o as a new int: o itself when it is an int, else its __int__ (or, when
// a fraction is refused, its __index__: a number with only an __int__, a float, has a fraction).
PyRef integer_form(PyObject* o, Fraction fraction) {
    if (PyLong_Check(o)) return PyRef::borrow(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (fraction == Fraction::refused && nb && nb->nb_index) return PyRef(PyNumber_Index(o));
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
    if (fraction == Fraction::refused) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    PyRef r(nb->nb_int(o));
    if (!PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
        throw PythonError();
    }
    return r;
}

// Converts o to a long long within [lo, hi]; ctype names the target in the messages.
long long to_ranged(PyObject* o, long long lo, long long hi, bool is_unsigned, const char* ctype,
                    Fraction fraction = Fraction::truncated) {
    PyRef n = integer_form(o, fraction);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError();
    if (is_unsigned && (overflow < 0 || (!overflow && v < 0))) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", ctype);
        throw PythonError();
    }
    if (overflow || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", ctype);
        throw PythonError();
    }
    return v;
}

[[noreturn]] void expected_unicode(PyObject* o) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(o)->tp_name);
    throw PythonError();
}

}  // namespace

bool gil_gate_enter() noexcept {
    g_retaking.fetch_add(1);
    if (!g_gate_closed.load() || std::this_thread::get_id() == g_exiting) return true;
    g_retaking.fetch_sub(1);
    return false;
}

void gil_gate_leave() noexcept { g_retaking.fetch_sub(1); }

void gil_gate_forget_other_threads() noexcept { g_retaking.store(0); }

void gil_park() noexcept {
    for (;;) pause();  // a signal handler may wake it: it sleeps again
}

void gil_gate_close() noexcept {
    if (g_gate_closed.load()) return;
    g_exiting = std::this_thread::get_id();
    g_gate_closed.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kGateWait;
    while (g_retaking.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        PyThreadState* self = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(self);
    }
}

PyObject* translate_exception() noexcept {
    if (PyErr_Occurred()) return nullptr;  // a pending Python error wins
    try {
        throw;
    } catch (const PythonError&) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");  // thrown without an error set
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        set_error(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        set_error(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        set_error(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        set_error(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (...) {  // the unwind of a thread being ended never gets here
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
    return nullptr;
}

int32_t to_int32(PyObject* o, Fraction fraction) {
    return static_cast<int32_t>(to_ranged(o, INT32_MIN, INT32_MAX, false, "int", fraction));
}
uint32_t to_uint32(PyObject* o, Fraction fraction) {
    return static_cast<uint32_t>(to_ranged(o, 0, UINT32_MAX, true, "unsigned int", fraction));
}
int16_t to_int16(PyObject* o) { return static_cast<int16_t>(to_ranged(o, INT16_MIN, INT16_MAX, false, "short")); }
uint16_t to_uint16(PyObject* o) {
    return static_cast<uint16_t>(to_ranged(o, 0, UINT16_MAX, true, "unsigned short"));
}
int64_t to_int64(PyObject* o, Fraction fraction) {
    return to_ranged(o, INT64_MIN, INT64_MAX, false, "long long", fraction);
}

double to_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError();
    return v;
}

std::string exact_str(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) expected_unicode(o);
    PyRef bytes(PyUnicode_AsASCIIString(o));
    const char* s = PyBytes_AS_STRING(bytes.get());
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    // strlen stops at the first zero byte while n counts them all: "a\0b" gives 1 against 3 and is
    // refused.
    if (std::strlen(s) != n) raise(PyExc_ValueError, "embedded null character");
    return std::string(s, n);
}

bool text_bytes(PyObject* o, std::string& out) {
    if (PyUnicode_Check(o)) {
        PyRef b(PyUnicode_AsASCIIString(o));
        // Copies by explicit length, so zero bytes survive and the caller must test for them. The
        // copy also outlives the temporary bytes object. A non-ASCII str throws on the line above
        // rather than returning false.
        out.assign(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
    } else if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    } else if (PyByteArray_Check(o)) {
        out.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
    } else {
        return false;
    }
    return true;
}

std::string library_name(PyObject* o) {
    std::string s;
    if (!text_bytes(o, s)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    if (s.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character");
    return s;
}

PyRef list_head(PyObject* o) {
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) return PyRef::borrow(Py_None);
    return PyRef(PySequence_GetItem(o, 0));
}

std::string exact_str_cell(PyObject* o, char* cell, size_t cell_size) {
    std::string s = exact_str(o);
    // The extra 1 is the terminating zero: with a 40-byte cell, 39 characters need 40 and fit, 40
    // need 41 and are refused. Testing before the copy leaves the cell untouched on failure.
    if (s.size() + 1 > cell_size) {
        PyErr_Format(PyExc_ValueError, "string of %zu characters is too long: at most %zu fit a %zu-byte cell",
                     s.size(), cell_size - 1, cell_size);
        throw PythonError();
    }
    if (cell) {
        // Clearing the whole cell first supplies the terminator and removes leftovers of a longer
        // earlier text, since the copy writes only the characters.
        std::memset(cell, 0, cell_size);
        std::memcpy(cell, s.data(), s.size());
    }
    return s;
}

PyObject* str_or_none(PyObject* o) {
    if (o != Py_None && !PyUnicode_CheckExact(o)) expected_unicode(o);
    return o;
}

PyRef from_ascii(const char* s) {
    if (!s) return PyRef::borrow(Py_None);
    return PyRef(PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(std::strlen(s)), "strict"));
}

PyRef from_ascii(const std::string& s) {
    // Passes the stored size, so a zero byte inside the string is kept, whereas the pointer
    // overload ends at the first one.
    return PyRef(PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

PyObject* refuse_pickling(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

void py_print(std::initializer_list<PrintItem> items, const char* end) {
    // Looked up at each call: a program may replace builtins.print as well as sys.stdout, and
    // a callback thread has no frame whose builtins could be asked.
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef print(PyObject_GetAttrString(builtins.get(), "print"));
    PyRef args(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const PrintItem& item : items) {
        // PyTuple_SET_ITEM steals a reference while the PrintItem keeps and later releases its
        // own, so the tuple needs an extra one.
        Py_INCREF(item.get());
        PyTuple_SET_ITEM(args.get(), i++, item.get());
    }
    // Stays empty without an end text; PyObject_Call accepts the resulting null as "no keyword
    // arguments".
    PyRef kwargs;
    if (end) {
        kwargs = PyRef(PyDict_New());
        PyRef e = from_ascii(end);
        check(PyDict_SetItemString(kwargs.get(), "end", e.get()));
    }
    // The returned object is not used, but wrapping it releases it and turns a failed print into
    // PythonError.
    PyRef result(PyObject_Call(print.get(), args.get(), kwargs.get()));
}
