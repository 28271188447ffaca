// CyZirv record reads: one channel into a pvdata record (getPV, getPVCache and their typed
// forwarders) or into a pvctrl record with its control data (getCtrl, getCtrlCache).
//
// These reads have no native-type preamble: an unconnected or inaccessible channel shows only
// in the status of the library read, which for a channel that is not connected is its
// connection state (604 when down), as the preamble of the value reads gives it; a cache read
// keeps the values the cache holds. The holder is local to the call.
//
// Threads: Python threads. getPV and getCtrl release the interpreter lock around the server
// read only; the cache forms hold it throughout, however long the library's cache read waits.
#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"
#include "values/value_classes.h"

namespace {

const char* const kBadArgGetPVCache =
    "EXCEPTION RAISED IN PyZirv def getPVCache. \n \t\t\tFirst input argument, should be of type <class 'int'> if "
    "handle, else <class 'str'> if PV";
const char* const kBadArgGetCtrl =
    "EXCEPTION RAISED IN PyZirv def getCtrl. \nFirst input argument, should be of type <class 'int'> if handle, "
    "else <class 'str'> if PV";
const char* const kBadArgGetCtrlCache =
    "EXCEPTION RAISED IN PyZirv def getCtrlCache. \nFirst input argument, should be of type <class 'int'> if handle, "
    "else <class 'str'> if PV";

// What differs between the four record reads.
enum class Record { PV, PVCache, Ctrl, CtrlCache };
struct RecordRow {
    const char* name;     // method name, for argument parsing
    const char* source;   // _source of the ZirvException
    const char* bad_arg;  // fixed text of the plain Exception, or nullptr for the one-line form
    bool blank_failed;    // a failed read's record gets None in value[0]
};
const RecordRow kRecords[] = {
    {"getPV", "getPV", nullptr, true},
    {"getPVCache", "getPVCache(handlePV, str dt='native'", kBadArgGetPVCache, false},
    {"getCtrl", "getCtrl(handlePV,  str dt='native')", kBadArgGetCtrl, true},
    {"getCtrlCache", "getCtrlCache(handlePV, str dt='native')", kBadArgGetCtrlCache, true},
};

PyRef convert(PVDataHolder& holder, PyObject* dt) { return PVDataHolderToStruct(holder, dt); }
PyRef convert(PVCtrlHolder& holder, PyObject* dt) { return PVCtrlHolderToStruct(holder, dt); }

// After a read: a status other than 1 goes through the status idiom first (which raises
// ZirvException when exceptions are on), then the holder becomes the record.
template <class Holder>
PyRef to_record(CyZirvObject* self, const RecordRow& row, unsigned int h, int* status, Holder& holder, PyObject* dt) {
    if (*status != IZIRV_NORMAL && cyzirv_report_status(self, *status, row.source, h) < 0) throw PythonError();
    return convert(holder, dt);
}

// Reads the channel into a holder of the kind the record needs and converts it; status out.
PyRef read_record(CyZirvObject* self, Record r, unsigned int h, PyObject* dt, int* status) {
    const RecordRow& row = kRecords[static_cast<int>(r)];
    ZIRV& z = self->z();
    switch (r) {
    case Record::PV: {
        PVDataHolder holder(self->hh.getNelemNative(h));  // a count of 0 gives one element
        const chtype asked = requested_type(dt);
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            *status = z.Connect::get(h, holder, asked);
        }
        return to_record(self, row, h, status, holder, dt);
    }
    case Record::PVCache: {
        PVDataHolder holder;
        holder.setNelem(self->hh.getNelemToRetrieveFromCache(h));
        {
            FacadeUse use(self);
            *status = z.Connect::getCache(h, holder);
        }
        return to_record(self, row, h, status, holder, dt);
    }
    case Record::Ctrl: {
        PVCtrlHolder holder;
        holder.setNelem(self->hh.getNelemClientCtrl(h));
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            *status = z.getCtrl(h, holder);
        }
        return to_record(self, row, h, status, holder, dt);
    }
    default: {
        PVCtrlHolder holder;
        holder.setNelem(self->hh.getNelemToRetrieveFromCtrlCache(h));
        {
            FacadeUse use(self);
            *status = z.getCtrlCache(h, holder);
        }
        return to_record(self, row, h, status, holder, dt);
    }
    }
}

PyObject* record_method(PyObject* pself, PyObject* args, PyObject* kwargs, Record r) {
    const RecordRow& row = kRecords[static_cast<int>(r)];
    static const char* kw[] = {"handlePV", "dt", nullptr};
    PyObject *handlePV = nullptr, *dt = nullptr;
    const std::string format = std::string("O|O:") + row.name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &handlePV, &dt))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h)) {
        case Resolved::Ok: break;
        case Resolved::WrongType:
            if (row.bad_arg) {
                PyErr_SetString(PyExc_Exception, row.bad_arg);
                return nullptr;
            }
            return cyzirv_arg_error_ol(self, PyExc_Exception, row.name, cyzirv_msg::handle_or_pv_nc);
        case Resolved::Error: return nullptr;
        }
        int status = IZIRV_NORMAL;
        PyRef record = read_record(self, r, h, dt, &status);
        if (status != IZIRV_NORMAL && row.blank_failed) {
            // Only element 0 is replaced; an empty value list raises IndexError.
            PyObject* value = r == Record::PV || r == Record::PVCache
                                  ? pvdata_field(record.get(), PvDataField::value)
                                  : reinterpret_cast<PvCtrlObject*>(record.get())->value;
            check(PySequence_SetItem(value, 0, Py_None));
        }
        return record.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getPV(PyObject* s, PyObject* a, PyObject* k) { return record_method(s, a, k, Record::PV); }
PyObject* read_getPVCache(PyObject* s, PyObject* a, PyObject* k) { return record_method(s, a, k, Record::PVCache); }
PyObject* read_getCtrl(PyObject* s, PyObject* a, PyObject* k) { return record_method(s, a, k, Record::Ctrl); }
PyObject* read_getCtrlCache(PyObject* s, PyObject* a, PyObject* k) { return record_method(s, a, k, Record::CtrlCache); }

#define FORWARD(fn, target, word) \
    PyObject* read_##fn(PyObject* s, PyObject* h) { return call_with_word(s, h, target, word); }
FORWARD(getPVStr, "getPV", "str")
FORWARD(getPVInt, "getPV", "int")
FORWARD(getPVFloat, "getPV", "float")
FORWARD(getPVStrCache, "getPVCache", "str")
FORWARD(getPVIntCache, "getPVCache", "int")
FORWARD(getPVFloatCache, "getPVCache", "float")
#undef FORWARD

PyMethodDef cyzirv_read_record_methods[] = {
    {"getPV", CYZIRV_KW(read_getPV), "getPV(handlePV, dt='native'): the channel read from its server as a pvdata record"},
    {"getPVCache", CYZIRV_KW(read_getPVCache), "getPVCache(handlePV, dt='native'): the channel's cached data as a pvdata record"},
    {"getCtrl", CYZIRV_KW(read_getCtrl), "getCtrl(handlePV, dt='native'): the channel's control data as a pvctrl record"},
    {"getCtrlCache", CYZIRV_KW(read_getCtrlCache), "getCtrlCache(handlePV, dt='native'): the cached control data as a pvctrl record"},
    {"getPVStr", read_getPVStr, METH_O, "getPVStr(handlePV): getPV(handlePV, 'str')"},
    {"getPVInt", read_getPVInt, METH_O, "getPVInt(handlePV): getPV(handlePV, 'int')"},
    {"getPVFloat", read_getPVFloat, METH_O, "getPVFloat(handlePV): getPV(handlePV, 'float')"},
    {"getPVStrCache", read_getPVStrCache, METH_O, "getPVStrCache(handlePV): getPVCache(handlePV, 'str')"},
    {"getPVIntCache", read_getPVIntCache, METH_O, "getPVIntCache(handlePV): getPVCache(handlePV, 'int')"},
    {"getPVFloatCache", read_getPVFloatCache, METH_O, "getPVFloatCache(handlePV): getPVCache(handlePV, 'float')"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_record_methods);

}  // namespace
