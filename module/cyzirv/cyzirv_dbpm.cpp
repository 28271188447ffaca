// CyZirv DBPM methods: building the object's DBPM keeper, its stream subscription, offsets and
// readings as XQDBPMData.
//
// Threads: Python threads. Only getXQdbpm releases the interpreter lock (around the read); the
// set-up, the dispatcher exchange and the offset read run with it held, each bounded by its
// time-outs (open policy, dispatcher time-out, 2 s for a read). Every use of the keeper, from a
// read's fill to the end of its conversion, runs under the object's dbpm_mutex (HolderUse), so
// threads sharing one object never see each other's fills.
#include <algorithm>

#include "bs/bs_reception.h"
#include "values/bs_classes.h"
#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/module_state.h"
#include "frame/py_ref.h"

namespace {

PyObject* prepareXQdbpm(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    try {
        std::vector<std::string> pv, device;
        std::vector<unsigned int> handle;
        std::vector<float> s;
        // The keeper lock is taken before the facade lock, here as in readXQdbpmOffsets and
        // getXQdbpm. Reversing the order in one of them could leave two threads each waiting for
        // the other's lock.
        HolderUse held(self->dbpm_mutex);
        FacadeUse use(self);
        ZIRVBS::prepareDBPM(self->z(), pv, handle, device, s);
        // The library fills the vectors on each call, but only the first call builds the keeper;
        // later ones leave it as it is, with its offsets and stream. The flag is set after the
        // assignment, so if building throws, the next call tries again.
        if (!self->dbpmInitialized) {
            self->dbpm = ZIRVBS::DBPMKeeper(pv, handle, device, s);
            self->dbpmInitialized = 1;
        }
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* setXQdbpmBS(PyObject* o, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"bsFlag", nullptr};
    PyObject* flag = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:setXQdbpmBS", const_cast<char**>(kwlist), &flag)) return nullptr;
    // An omitted flag means True and None means false; anything else goes by Python truth, so 0 is
    // false and [0] is true. A __bool__ that raises gives -1. This runs before the keeper lock is
    // taken because it may execute Python code.
    const int truth = flag == Py_None ? 0 : PyObject_IsTrue(flag);
    if (truth < 0) return nullptr;
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->dbpm_mutex);
    return PyBool_FromLong(self->dbpm.setBS(truth != 0));
}

PyObject* resetXQdbpmBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->dbpm_mutex);
    return PyBool_FromLong(self->dbpm.resetBS());
}

// Closes the stream only: dbpmInitialized stays set, so a later prepareXQdbpm keeps the existing
// keeper.
PyObject* closeXQdbpmBS(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    HolderUse held(self->dbpm_mutex);
    self->dbpm.closeBS();
    Py_RETURN_NONE;
}

PyObject* readXQdbpmOffsets(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    try {
        HolderUse held(self->dbpm_mutex);
        FacadeUse use(self);
        // Python gets just the status; the offsets stay in the keeper, where getXQdbpmOffs_x and
        // getXQdbpmOffs_y pick them up.
        return PyLong_FromLong(ZIRVBS::readDBPMOffsets(self->z(), self->dbpm));
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Builds a new list, so changes made to it in Python do not reach the keeper. The vector is passed
// by reference, so callers hold the keeper lock until the conversion is done.
PyObject* float_list(const std::vector<double>& v) {
    PyRef out(PyList_New(0));
    for (double d : v) check(PyList_Append(out.get(), PyRef(PyFloat_FromDouble(d)).get()));
    return out.release();
}

PyObject* getXQdbpmOffs_x(PyObject* o, PyObject*) {
    try {
        CyZirvObject* self = cyzirv(o);
        HolderUse held(self->dbpm_mutex);
        return float_list(self->dbpm.offs_x);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getXQdbpmOffs_y(PyObject* o, PyObject*) {
    try {
        CyZirvObject* self = cyzirv(o);
        HolderUse held(self->dbpm_mutex);
        return float_list(self->dbpm.offs_y);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Takes over new_ref: the list adds its own reference and the temporary drops the original, which
// would otherwise leak with each value.
void append(PyObject* list, PyObject* new_ref) { check(PyList_Append(list, PyRef(new_ref).get())); }

PyObject* getXQdbpm(PyObject* o, PyObject*) {
    CyZirvObject* self = cyzirv(o);
    try {
        // Held from the fill to the end of the conversion: the record is of one read.
        HolderUse held(self->dbpm_mutex);
        int status;
        {
            // Other Python threads can run during the read, but the keeper lock stays held, so one
            // that wants this object's keeper has to wait.
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = ZIRVBS::getDBPM(self->z(), self->dbpm);
        }
        ZIRVBS::DBPMKeeper& k = self->dbpm;
        // A status of 5000 or more gives one message for the whole read. A lower one that is not
        // normal, 4999 included, is reported per failing channel, and only at a sufficient print
        // level. Either way the record is still built and returned.
        if (status > 4999) {
            FacadeUse use(self);
            self->z().printStatusMessage(status);
        } else if (status != IZIRV_NORMAL && print_level_reaches(module_state.PYZIRV_PRINT_LOW)) {
            FacadeUse use(self);
            const size_t n = std::min<size_t>(k.nPV, k.handle.size());
            for (size_t i = 0; i < n; ++i)
                if (k.pvd[i].status != IZIRV_NORMAL) self->z().printStatus(k.handle[i], status);
        }
        PyRef rec = xqdbpmdata_new();
        XQDBPMDataObject* r = as_xqdbpm(rec.get());
        // Stops at the shortest vector so that each row is complete: sizes 16, 16, 16 and 15 give
        // 15 rows, and index i means the same row in all eight lists.
        const size_t n = std::min({k.x.size(), k.y.size(), k.q.size(), k.energy.size()});
        for (size_t i = 0; i < n; ++i) {
            append(r->x, PyFloat_FromDouble(k.x[i].getValue()));
            append(r->y, PyFloat_FromDouble(k.y[i].getValue()));
            append(r->q, PyFloat_FromDouble(k.q[i].getValue()));
            append(r->Energy, PyFloat_FromDouble(k.energy[i].getValue()));
            append(r->xStatus, PyLong_FromLong(k.x[i].getStatus()));
            append(r->yStatus, PyLong_FromLong(k.y[i].getStatus()));
            append(r->qStatus, PyLong_FromLong(k.q[i].getStatus()));
            append(r->EnergyStatus, PyLong_FromLong(k.energy[i].getStatus()));
        }
        // Copied from the keeper as the read left them, not worked out again from the rows above.
        r->isAllXOK = k.isAllXOK, r->isAllYOK = k.isAllYOK, r->isAllQOK = k.isAllQOK;
        r->isAllOK = k.isAllOK, r->status = k.status;
        return rec.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// setXQdbpmBS takes three arguments, unlike PyCFunction; the cast through void (*)() avoids a
// function-type warning, and METH_KEYWORDS makes CPython call it with all three.
PyMethodDef cyzirv_dbpm_methods[] = {
    {"prepareXQdbpm", prepareXQdbpm, METH_NOARGS, "Builds the DBPM keeper from the library's DBPM channels."},
    {"setXQdbpmBS", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setXQdbpmBS)),
     METH_VARARGS | METH_KEYWORDS, "Subscribes the DBPM keeper to its stream (or marks it not served)."},
    {"resetXQdbpmBS", resetXQdbpmBS, METH_NOARGS, "Closes the DBPM stream and asks for it again."},
    {"closeXQdbpmBS", closeXQdbpmBS, METH_NOARGS, "Closes the DBPM stream."},
    {"readXQdbpmOffsets", readXQdbpmOffsets, METH_NOARGS, "Reads the DBPM offsets; returns the status."},
    {"getXQdbpm", getXQdbpm, METH_NOARGS, "Reads all DBPM devices into a new XQDBPMData."},
    {"getXQdbpmOffs_x", getXQdbpmOffs_x, METH_NOARGS, "The horizontal offsets last read."},
    {"getXQdbpmOffs_y", getXQdbpmOffs_y, METH_NOARGS, "The vertical offsets last read."},
    {nullptr, nullptr, 0, nullptr}};
const CyZirvMethodsRegistrar dbpm_reg(cyzirv_dbpm_methods);

}  // namespace
