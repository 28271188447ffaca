#pragma once
// What the read methods of CyZirv (cyzirv_read*.cpp) share: the type words of `dt`, the
// output kinds of `art`, the native-type preamble, the failure report, text cells and the
// forwarders that call a read method through the object's attribute.
//
// Threads: everything here runs on a Python thread with the interpreter lock held. Functions
// that can fail set a Python error and throw PythonError (py_ref.h).
#include <Python.h>

#include "cyzirv.h"
#include "py_ref.h"

// ---- Type words ---------------------------------------------------------------------------

// Refuses a `dt`/`art`/`pv_name` argument that is neither a str nor None:
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)".
// nullptr (argument not given) passes.
void require_str_or_none(PyObject* o, const char* name);

// The element type a read delivers: the ZIRV_DATATYPE code of the first group of the word
// table that holds `dt` exactly; "native", "" and a missing argument (nullptr: the default
// "native") give `native`. Any other value, None included, prints the two hint lines and gives
// `native`.
int matched_type(PyObject* dt, int native);

// True when dt is a str equal to word.
bool dt_is(PyObject* dt, const char* word);

// True when dt is a str equal to one of the words of the null-terminated list.
bool dt_in(PyObject* dt, const char* const* words);

// ---- Output kinds -------------------------------------------------------------------------

enum class ArtKind { NumPy, MemoryView, Array, CTypes, Fallback };

// The output kind that `art` names (exact, case-sensitive words); a missing argument (nullptr)
// is its default "numpy"; anything else, None included, is the fallback.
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

// Python modules and callables the containers are built from, imported once and kept for the
// life of the process: numpy.empty, array.array, the ctypes module.
PyObject* numpy_empty();
PyObject* array_array();
PyObject* ctypes_module();
