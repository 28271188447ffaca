#pragma once
// The class registration functions that start-up calls, in order, from its one table
// (module/module_init.cpp). Each readies its type and publishes it in the module under its own name;
// returns 0, or -1 with a Python error set. They run once, on the importing thread, with the
// interpreter lock held.
#include <Python.h>

int register_CyZi(PyObject* module);           // constants.cpp
int register_channelInfo(PyObject* module);    // value_channelinfo.cpp
int register_pvctrl(PyObject* module);         // value_pvctrl.cpp
int register_ZirvException(PyObject* module);  // zirv_exception.cpp
int register_monitorpolicy(PyObject* module);  // value_monitorpolicy.cpp
int register_pvdata(PyObject* module);         // value_pvdata.cpp
int register_pvgroup(PyObject* module);        // value_pvgroup.cpp
int register_bschannel(PyObject* module);      // bs_classes.cpp (also declared in bs_classes.h)
int register_BSData(PyObject* module);         // bs_classes.cpp
int register_XQDBPMData(PyObject* module);     // dbpm_classes.cpp
int register_CyZirv(PyObject* module);         // cyzirv.cpp (also declared in cyzirv.h)

// After the classes and the module attributes: binds verify_handlepv and wraps the decorated
// CyZirv methods (cyzirv_resolve.cpp; also declared in cyzirv.h).
int decorate_CyZirv(PyObject* module);
