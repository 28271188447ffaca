#pragma once
// The BS and DBPM value classes: bschannel, BSData (bs_classes.cpp) and XQDBPMData
// (dbpm_classes.cpp). Layouts are public so that the BS and DBPM methods fill fields directly,
// read-only ones included. Object fields never hold NULL once built (None stands in); assign
// them with value_set.
//
// Threads: interpreter lock held; no locks of their own.
#include <Python.h>

#include <cstdint>

#include "frame/py_ref.h"

struct BSChannelObject {
    PyObject_HEAD
    PyObject* name;  // bytes
    PyObject* type;  // bytes
    int32_t modulo;
    int32_t offset;
    uint32_t nelem;
    char BSEnabled;
};
extern PyTypeObject* bschannel_Type;
inline BSChannelObject* as_bschannel(PyObject* o) { return reinterpret_cast<BSChannelObject*>(o); }
PyRef bschannel_new();

struct BSDataObject {
    PyObject_HEAD
    PyObject* htype;  // bytes
    unsigned long long pulse_id;
    PyObject* BSChannel;         // list of bschannel
    PyObject* pv;                // list of str
    PyObject* pvIdx;             // dict or None
    PyObject* handle;            // list of int
    PyObject* global_timestamp;  // list [sec, nsec]
    PyObject* gtsDate;           // list of 7 ints
    char isBS;
    uint32_t nPV;
    uint32_t nBSEnabled;
    uint16_t nhwm;
    int32_t timeoutMS;
    uint32_t nChannels;
    uint32_t nNullData;
    float pGoodData;
    int32_t status;
    PyObject* statusAsString;  // str
    char daqStop;
    PyObject* hasNewData;      // list of int
    PyObject* pvdata;          // list of pvdata, or None
};
extern PyTypeObject* BSData_Type;
inline BSDataObject* as_bsdata(PyObject* o) { return reinterpret_cast<BSDataObject*>(o); }
PyRef bsdata_new();

struct XQDBPMDataObject {
    PyObject_HEAD
    PyObject* x;
    PyObject* y;
    PyObject* q;
    PyObject* Energy;
    PyObject* xStatus;
    PyObject* yStatus;
    PyObject* qStatus;
    PyObject* EnergyStatus;
    int isAllXOK;
    int isAllYOK;
    int isAllQOK;
    int isAllOK;
    PyObject* device;
    int status;
};
extern PyTypeObject* XQDBPMData_Type;
inline XQDBPMDataObject* as_xqdbpm(PyObject* o) { return reinterpret_cast<XQDBPMDataObject*>(o); }
PyRef xqdbpmdata_new();

// Start-up: ready and publish the classes. 0, or -1 with an error set.
int register_bschannel(PyObject* module);
int register_BSData(PyObject* module);
int register_XQDBPMData(PyObject* module);
