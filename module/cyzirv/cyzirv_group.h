#pragma once
// What the group method files (cyzirv_group*.cpp) share: name conversion, group-argument
// resolution, the status exception of the group methods and the attached group record.
//
// Threads: interpreter lock held, but for the attach, which releases it around the library.
// The release of an attached record takes only the holder pool's short lock.
#include <Python.h>

#include <string>
#include <vector>

#include "cyzirv/cyzirv.h"
#include "model/holders.h"

// "First input argument, should be of type <class 'int'> if group handle, else <class 'str'> if group name"
extern const char* const kGroupFirstArg;

// A name for the library: library_name of py_ref.h (an ASCII str, bytes or bytearray; a zero
// byte inside raises ValueError). Throws PythonError.
std::string group_text(PyObject* o);
// The same for every item of a list (TypeError for None or a non-list is the caller's test).
std::vector<std::string> group_texts(PyObject* list);

// The interpreter's test of a parameter declared with an exact type (None passes): TypeError
// "Argument '<argname>' has incorrect type (expected <type>, got <type>)". Throws PythonError.
void group_require_exact(PyObject* o, PyTypeObject* type, const char* argname);

// The group handle of a group argument: an int (bool included) as unsigned 32 bits; an exact
// str through checkForGroupHandle (opening the group); anything else raises ZirvException
// (_type "ZirvError", `source`, `info`) whatever the exception switch says. False with a
// Python error set.
bool group_resolve(CyZirvObject* self, PyObject* arg, const char* source, const char* info, unsigned int* g);

// Raises the ZirvException of a failed status: handle, name (nullptr: None) and the code and
// info texts of status from self->statusTables(). Returns nullptr.
PyObject* group_raise_status(CyZirvObject* self, int status, const char* source, unsigned int handle,
                             const char* name);

// Prints the status with Connect::printStatusMessage when the print level reaches LOW.
void group_print_status(CyZirvObject* self, int status);

// A group record attached for the length of a call; its member holders go back to the
// library with it (ZIRV::groupRelease: for the next attach, never shared meanwhile).
// attach() releases the interpreter lock around ZIRV::groupAttach, attachAndRead() around
// ZIRV::groupAttachGet.
struct AttachedGroup {
    PVGroup pvg;
    // The holders are only read into (one read each) and converted, as holderpool::giveRead
    // allows: the next attach resets less of them. Set by the group reads.
    bool readOnly = false;
    AttachedGroup() = default;
    AttachedGroup(const AttachedGroup&) = delete;
    AttachedGroup& operator=(const AttachedGroup&) = delete;
    ~AttachedGroup() {
        if (readOnly) ZIRV::groupReleaseRead(pvg);
        else ZIRV::groupRelease(pvg);
    }
    void attach(CyZirvObject* self, unsigned int groupHandle);
    // Attaches and reads the group's values in one (ZIRV::groupAttachGet, lock released), for a
    // read whose holders are then only converted. The read's status.
    int attachAndRead(CyZirvObject* self, unsigned int groupHandle);
};
