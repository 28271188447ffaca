// CyZirv collections, XML groups, device positions and widgets: loadGroupsFromXML,
// loadCollectionsFromXML, loadXQGroups, loadXQGroupsWithBase, collectionList,
// collectionMemberList, groupList, defineCollection / collectionDefine, devicePositionV,
// devicePositionMap, addWidget, removeWidget, getWidgets.
//
// Threads: Python threads with the interpreter lock held; it is released (under the facade
// lock) around the XML loads, the collection list, member list and definition. The library
// calls here never touch the network; the loads read one local file.
//
// Widgets: the library keeps bare addresses per handle. This file keeps one strong reference
// per (handle, object) registration, so a registered object stays alive even when the program
// drops it, and getWidgets only ever turns back into objects the addresses it holds a
// reference for. The count table is touched only with the interpreter lock held. Registrations
// outlive a channel's close; removeWidget still gives them back.
#include "cyzirv/cyzirv_group.h"  // Python.h first

#include <cadef.h>

#include <map>
#include <utility>

#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"

namespace {

// ---- names ---------------------------------------------------------------------------------

PyRef str_list(const std::vector<std::string>& names) {
    // PyList_Append takes its own reference, so the temporary made by from_ascii can go at the end
    // of each statement. No names gives an empty list, not None.
    PyRef list(PyList_New(0));
    for (const std::string& n : names) check(PyList_Append(list.get(), from_ascii(n).get()));
    return list;
}

// Common body of the two XML loaders. The file name becomes a C++ string while the interpreter
// lock is still held, because the call then runs without that lock and must not touch a Python
// object.
template <class Call>
PyObject* load(PyObject* pyself, PyObject* fileName, Call call) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::string name = group_text(fileName);
        {
            // Declaration order matters: destructors run in reverse, so the facade lock is given
            // up before the interpreter lock is taken back. The other order would wait for the
            // interpreter lock with the facade lock still held, while methods such as groupList
            // ask for the facade lock with the interpreter lock held.
            ReleaseGil unlocked;
            FacadeUse use(self);
            call(self->z(), name);
        }
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        // C++ exceptions must not unwind into the interpreter's C frames, so whatever the body
        // throws ends here as a Python error.
        return translate_exception();
    }
}

PyObject* loadGroupsFromXML(PyObject* self, PyObject* fileName) {
    // The pointer from c_str() stays valid for the whole call because load owns the string;
    // nothing here may keep it longer.
    return load(self, fileName, [](ZIRV& z, const std::string& n) { z.loadGroupsFromXML(n.c_str()); });
}

PyObject* loadCollectionsFromXML(PyObject* self, PyObject* fileName) {
    return load(self, fileName, [](ZIRV& z, const std::string& n) { z.loadCollectionsFromXML(n.c_str()); });
}

// Makes the same library call as loadXQGroupsWithBase, with the base fixed, and keeps the
// interpreter lock throughout.
PyObject* loadXQGroups(PyObject* pyself, PyObject*) {
    CyZirvObject* self = cyzirv(pyself);
    FacadeUse use(self);
    self->z().loadXQGroups(std::string("VA"));
    Py_RETURN_NONE;
}

PyObject* loadXQGroupsWithBase(PyObject* pyself, PyObject* base) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        // The type check comes before the conversion and the facade lock, so a refused base leaves
        // the library untouched.
        group_require_exact(base, &PyUnicode_Type, "VA");
        const std::string b = group_text(base);
        FacadeUse use(self);
        self->z().loadXQGroups(b);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* collectionList(PyObject* pyself, PyObject*) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        // Declared outside the inner block so that the names outlive it: the library fills plain
        // C++ strings without the interpreter lock, and str_list builds Python objects only once
        // the lock is back.
        std::vector<std::string> names;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            self->z().collectionList(names);
        }
        return str_list(names).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* collectionMemberList(PyObject* pyself, PyObject* cName) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::string name = group_text(cName);
        std::vector<std::string> members;
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            self->z().collectionMemberList(name.c_str(), members);
        }
        // A name for which the library adds no members comes back as an empty list.
        return str_list(members).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* groupList(PyObject* pyself, PyObject*) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        std::vector<std::string> names;
        // Only saves reallocations; it is no limit, and a 37th name simply makes the vector grow.
        names.reserve(36);
        {
            FacadeUse use(self);
            self->z().groupList(names);
        }
        return str_list(names).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// Shared by defineCollection and collectionDefine: every member is converted before the call,
// so a bad one defines nothing.
PyObject* defineCollection(PyObject* pyself, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"cName", "cMembers", nullptr};
    PyObject *cName, *cMembers;
    // The text after the colon is the name used in argument errors, so a bad call through
    // collectionDefine is reported as defineCollection too.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:defineCollection", const_cast<char**>(kw), &cName, &cMembers))
        return nullptr;
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::string name = group_text(cName);
        std::vector<std::string> members;
        // Takes any iterable, not just a list. Iterating may run Python code, a generator for
        // instance, so it has to finish while the interpreter lock is held and before the facade
        // lock is taken.
        PyRef it(PyObject_GetIter(cMembers));
        while (PyRef item = PyRef::steal_or_null(PyIter_Next(it.get()))) members.push_back(group_text(item.get()));
        // PyIter_Next returns null both at the end and on an error; only the error indicator tells
        // them apart. Without this test an iterator that fails after two items would define a
        // collection of those two.
        if (PyErr_Occurred()) throw PythonError();
        {
            ReleaseGil unlocked;
            FacadeUse use(self);
            self->z().collectionDefine(name.c_str(), members);
        }
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* devicePositionV(PyObject* pyself, PyObject* cName) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::string name = group_text(cName);
        std::vector<std::string> devices;
        std::vector<float> positions;
        int status;
        {
            FacadeUse use(self);
            status = self->z().devicePositionV(name.c_str(), devices, positions);
        }
        // A status other than ECA_NORMAL is raised as a plain Exception that carries the number
        // and its code text, so the caller never gets partly filled lists.
        if (status != ECA_NORMAL) {
            const std::string code = self->statusTables().code(status);
            PyRef text(PyUnicode_FromFormat("%S devicePositionV status= %d %s %s", self->_exception_text, status,
                                            code.c_str(), code.c_str()));
            PyErr_SetObject(PyExc_Exception, text.get());
            return nullptr;
        }
        PyRef pos(PyList_New(0));
        // Widening float to double is exact, but it shows the float's rounding: a stored 0.1f
        // reads as 0.10000000149011612 in Python.
        for (float p : positions) check(PyList_Append(pos.get(), PyRef(PyFloat_FromDouble(p)).get()));
        // "N" passes the references on without adding one, which is why both lists are released
        // into the call; with "O" they would leak. Entry i of one list belongs to entry i of the
        // other.
        return Py_BuildValue("(NN)", str_list(devices).release(), pos.release());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* devicePositionMap(PyObject* pyself, PyObject* cName) {
    try {
        CyZirvObject* self = cyzirv(pyself);
        const std::string name = group_text(cName);
        // Keyed by position, so the map sorts ascending and holds one device per position.
        // Positions 2.5, 1.0, 2.5 give [1.0, 2.5] with two devices, so these lists can be shorter
        // than those of devicePositionV.
        std::map<float, std::string> byPosition;
        {
            FacadeUse use(self);
            self->z().devicePositionMap(name.c_str(), byPosition);
        }
        PyRef devices(PyList_New(0)), positions(PyList_New(0));
        for (const auto& e : byPosition) {
            check(PyList_Append(positions.get(), PyRef(PyFloat_FromDouble(e.first)).get()));
            check(PyList_Append(devices.get(), from_ascii(e.second).get()));
        }
        return Py_BuildValue("(NN)", devices.release(), positions.release());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// ---- widgets -------------------------------------------------------------------------------

// References this module holds, per (handle, object).
std::map<std::pair<uint32_t, PyObject*>, Py_ssize_t> widgetRefs;

// Fails in two ways: false means that argument parsing has already set the Python error, while a
// bad handle throws from to_uint32. Callers therefore need both the test and a surrounding try.
// The widget comes back as a borrowed reference, good only for the length of the call.
bool parse_widget(PyObject* args, PyObject* kwds, const char* format, uint32_t& h, PyObject*& widget) {
    static const char* kw[] = {"handle", "widget", nullptr};
    PyObject* handle;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kw), &handle, &widget)) return false;
    h = to_uint32(handle, Fraction::refused);
    return true;
}

PyObject* addWidget(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        uint32_t h;
        PyObject* w;
        if (!parse_widget(args, kwds, "OO:addWidget", h, w)) return nullptr;
        const int status = cyzirv(pyself)->hh.addWidget(h, w);
        // Only a registration the library kept holds a reference: a refused one would never be
        // given back.
        if (status == ECA_NORMAL) {
            Py_INCREF(w);
            // A new pair starts from zero. If the library accepts the same pair twice, the count
            // is 2 and two removeWidget calls are needed to give both references back.
            ++widgetRefs[{h, w}];
        }
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* removeWidget(PyObject* pyself, PyObject* args, PyObject* kwds) {
    try {
        uint32_t h;
        PyObject* w;
        if (!parse_widget(args, kwds, "OO:removeWidget", h, w)) return nullptr;
        const int status = cyzirv(pyself)->hh.removeWidget(h, w);
        // Looked up whatever the status was, so the reference can still be given back after the
        // library has dropped the handle. A pair that was never counted is left alone, as there is
        // no reference to return.
        auto it = widgetRefs.find({h, w});
        if (it != widgetRefs.end()) {
            // The entry must go at zero, not stay with a zero count: getWidgets takes the mere
            // presence of the key as proof that the object is alive.
            if (--it->second == 0) widgetRefs.erase(it);
            Py_DECREF(w);  // may run w's finaliser; the table is consistent already
        }
        return PyLong_FromLong(status);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* getWidgets(PyObject* pyself, PyObject* handle) {
    try {
        const uint32_t h = to_uint32(handle, Fraction::refused);
        std::vector<void*> addresses;
        addresses.reserve(2);
        cyzirv(pyself)->hh.getWidgets(h, addresses);
        PyRef list(PyList_New(0));
        // The key includes the handle, so an object counted only under another handle is left out.
        // The list takes its own references, so its objects survive a later removeWidget.
        for (void* a : addresses) {
            PyObject* o = static_cast<PyObject*>(a);
            // An address we hold no reference for is not known to be a live object.
            if (widgetRefs.count({h, o})) check(PyList_Append(list.get(), o));
        }
        return list.release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// METH_O entries get their single argument directly and accept no keywords. The CYZIRV_KW ones
// parse by the names in their kw arrays, so renaming an entry there changes the Python interface.
PyMethodDef cyzirv_collection_methods[] = {
    {"loadGroupsFromXML", loadGroupsFromXML, METH_O, "loadGroupsFromXML(fileName): defines the file's groups."},
    {"loadCollectionsFromXML", loadCollectionsFromXML, METH_O,
     "loadCollectionsFromXML(fileName): defines the file's collections."},
    {"loadXQGroups", loadXQGroups, METH_NOARGS, "loadXQGroups(): loads the group base \"VA\"."},
    {"loadXQGroupsWithBase", loadXQGroupsWithBase, METH_O, "loadXQGroupsWithBase(VA): loads the group base VA."},
    {"collectionList", collectionList, METH_NOARGS, "collectionList() -> list of collection names."},
    {"collectionMemberList", collectionMemberList, METH_O, "collectionMemberList(cName) -> list of devices."},
    {"groupList", groupList, METH_NOARGS, "groupList() -> list of defined group names."},
    {"defineCollection", CYZIRV_KW(defineCollection), "defineCollection(cName, cMembers): defines a collection."},
    {"collectionDefine", CYZIRV_KW(defineCollection), "collectionDefine(cName, cMembers): as defineCollection."},
    {"devicePositionV", devicePositionV, METH_O,
     "devicePositionV(collectionName) -> (devices, positions) in collection order."},
    {"devicePositionMap", devicePositionMap, METH_O,
     "devicePositionMap(collectionName) -> (devices, positions) by ascending position."},
    {"addWidget", CYZIRV_KW(addWidget), "addWidget(handle, widget) -> status; keeps widget alive."},
    {"removeWidget", CYZIRV_KW(removeWidget), "removeWidget(handle, widget) -> status."},
    {"getWidgets", getWidgets, METH_O, "getWidgets(handle) -> list of registered objects."},
    {nullptr, nullptr, 0, nullptr}};
// Constructed during static initialisation, which is how the table gets registered. The table has
// to keep static storage, since CPython's method objects point at their PyMethodDef entries
// instead of copying them.
const CyZirvMethodsRegistrar reg(cyzirv_collection_methods);

}  // namespace
