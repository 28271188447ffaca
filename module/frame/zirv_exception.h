#pragma once
// ZirvException, the module's exception: a plain record of seven read-only fields on top of
// Exception. Raisers always build it with keywords only, so a raised one has an empty `args`;
// its content is read through its attributes, show() and reveal().
//
// Threads: everything here needs the interpreter lock.
#include <Python.h>

// The class (borrowed; valid after the start-up has readied it, null before).
PyObject* zirv_exception_type();

// A new ZirvException built with keywords only, not raised. Texts are library texts (ASCII;
// nullptr gives None): _type, _source, _pv_name, _error_text, _error_info. Returns a new
// reference, or nullptr with an error set.
PyObject* zirv_exception_build(const char* type, const char* source, unsigned int handle, const char* pv_name,
                               int error_code, const char* error_text, const char* error_info);

// The same, raised: sets the error and returns nullptr (so `return zirv_exception_raise(...)`).
PyObject* zirv_exception_raise(const char* type, const char* source, unsigned int handle, const char* pv_name,
                               int error_code, const char* error_text, const char* error_info);

// Raises an exception object already built (e.g. by prepareZirvException); returns nullptr.
PyObject* zirv_exception_raise_object(PyObject* exc);
