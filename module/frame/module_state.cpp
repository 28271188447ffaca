// The module's process-wide state (see module_state.h).
#include "frame/module_state.h"

// Holds the one shared state object and looks up module attributes through it, raising
// RuntimeError while its module pointer is null.
ModuleState module_state;

PyObject* module_attr(const char* name) {
    if (!module_state.module) {
        PyErr_SetString(PyExc_RuntimeError, "module 'PyZirv' is not initialised");
        return nullptr;
    }
    return PyObject_GetAttrString(module_state.module, name);
}
