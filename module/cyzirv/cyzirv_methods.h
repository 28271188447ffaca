#pragma once
// Method tables of CyZirv, one per concern file.
//
// Each cyzirv_*.cpp keeps its own static, null-terminated PyMethodDef array and registers it
// at load time:
//
//     static PyMethodDef cyzirv_read_methods[] = { {"get", ...}, ..., {nullptr, nullptr, 0, nullptr} };
//     static const CyZirvMethodsRegistrar reg(cyzirv_read_methods);
//
// The registrars run while the shared object is loaded, before the interpreter calls the
// module's init function; register_CyZirv() concatenates every registered array into the
// type's one method table when it readies the type. The arrays must live as long as the
// process (static storage). Registration order decides nothing: the same name in two tables
// is an error found when the type is readied.
#include <Python.h>

#include <vector>

// All registered tables, in registration order. Function-local static: no order problem
// between translation units.
inline std::vector<const PyMethodDef*>& cyzirv_method_tables() {
    static std::vector<const PyMethodDef*> tables;
    return tables;
}

// A method function of any signature as the PyCFunction a method table entry holds.
template <class F>
PyCFunction cyzirv_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The function and flags of a table entry for a method taking (self, args, kwargs).
#define CYZIRV_KW(f) cyzirv_cfunction(f), METH_VARARGS | METH_KEYWORDS

struct CyZirvMethodsRegistrar {
    explicit CyZirvMethodsRegistrar(const PyMethodDef* table) { cyzirv_method_tables().push_back(table); }
};
