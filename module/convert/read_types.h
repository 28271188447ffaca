#pragma once
// The pure conversions of the reads: the type words of `dt`, the output kinds of `art`, text
// cells, handle lists, and elements of the library's holders as Python values. Nothing here
// takes a CyZirv object or calls the facade, so the value classes (values/) use it as well as the
// read methods (cyzirv/); the read steps that do call the facade are in cyzirv/cyzirv_read_steps.h.
//
// Threads: everything here runs on a Python thread with the interpreter lock held and takes no
// lock. Functions that can fail set a Python error and throw PythonError (py_ref.h).
#include <Python.h>

#include <utility>
#include <vector>

#include "frame/py_ref.h"
#include "model/holders.h"  // PVHolder, FirstElement, the ZIRV_DATATYPE codes, chtype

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

// A new list holding one None: the empty result of list and array reads.
PyObject* list_of_none();

// ---- Texts ------------------------------------------------------------------------------------

// Length of the text in a 40-byte string cell: up to its first zero byte, at most 39 characters
// (a cell the server filled to the brim is cut, never read past its end).
size_t cell_length(const char* cell);

// The text of a 40-byte string cell as a str, strict ASCII (UnicodeDecodeError otherwise).
PyRef cell_text(const char* cell);

// Python modules and callables the containers are built from, imported once and kept for the
// life of the process: numpy.empty, array.array, the ctypes module.
PyObject* numpy_empty();
PyObject* array_array();
PyObject* ctypes_module();

// ---- Handle lists and elements of the multi-channel reads and writes --------------------------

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
// thousand channels then needs no fresh buffer. A larger list's buffer (88 B a channel) is let
// go after its read, so that the memory a channel costs does not grow by it; the heap's own free
// space gives it back at the next read, and it grows without being written (FirstElements). A
// read that starts while another on the same thread holds them (a print calling back into
// Python) takes a buffer of its own.
class ThreadElements {
public:
    static constexpr size_t kKeptMost = 4096;
    ThreadElements() : v_(std::move(spare())) {}
    ~ThreadElements() {
        if (v_.capacity() <= kKeptMost && spare().capacity() < v_.capacity()) spare() = std::move(v_);
    }
    ThreadElements(const ThreadElements&) = delete;
    ThreadElements& operator=(const ThreadElements&) = delete;
    FirstElements& get() { return v_; }

private:
    static FirstElements& spare() {
        thread_local FirstElements kept;
        return kept;
    }
    FirstElements v_;
};

// holder_element for a channel's first element, as ZIRV::getFirstElements gives it.
PyRef first_element_value(const FirstElement& e, unsigned int code, bool is_enum, bool char_as_uint8 = false);

