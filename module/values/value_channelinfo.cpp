// channelInfo: the read-only Python record of one channel's connection facts, and
// channelRegaliaToStruct, which fills one from the library's channel record.
//
// Threads: interpreter lock held throughout.
#include "values/value_classes.h"  // Python.h first

#include <structmember.h>

#include <cstdio>
#include <cstring>

#include "model/name_tables.h"
#include "model/records.h"

// Keeps one channel's connection facts in a Python object whose numbers are exposed as read-only
// members and whose texts are held as bytes and decoded on each read. The class object here is
// null until register_channelInfo readies it, so that call has to come before any conversion.
// channelRegaliaToStruct then creates an empty record through the class's own constructor and
// overwrites its defaults from the library's record. From there Python can only read the fields or
// print them with show.
PyTypeObject* channelInfo_Type = nullptr;

namespace {

ChannelInfoObject* as_info(PyObject* o) { return reinterpret_cast<ChannelInfoObject*>(o); }

// The five text fields, held as bytes and read back as ASCII text.
PyObject* ChannelInfoObject::* const kTexts[] = {
    &ChannelInfoObject::hostName, &ChannelInfoObject::dataTypeAsString, &ChannelInfoObject::className,
    &ChannelInfoObject::connectionStateAsString, &ChannelInfoObject::zirvConnectionStateAsString,
};

// Builds a record that reads as never connected. tp_alloc returns zeroed memory, so fields not set
// here, such as channelID, nelem and the access words, start at 0, and the text pointers start
// null.
PyObject* channelInfo_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Arguments are ignored: the module builds empty records and fills their fields.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    // Takes ownership at once, so the early return below also frees the half-built object.
    PyRef self = PyRef::steal_or_null(obj);
    ChannelInfoObject* p = as_info(obj);
    p->dataType = IZIRV_TYPENOTCONN;
    p->connectionState = IZIRV_CA_OP_CONN_DOWN;
    p->zirvConnectionState = IZIRV_CS_NEVER_CONN;
    // The chain stops at the first allocation that fails, leaving later text fields null. That
    // state never reaches Python, but the deallocator has to cope with it.
    if (!(p->hostName = PyBytes_FromString("")) || !(p->className = PyBytes_FromString("")) ||
        !(p->dataTypeAsString = PyBytes_FromString("IZIRV_TYPENOTCONN")) ||
        !(p->connectionStateAsString = PyBytes_FromString("IZIRV_CA_OP_CONN_DOWN")) ||
        !(p->zirvConnectionStateAsString = PyBytes_FromString("IZIRV_CS_NEVER_CONN")))
        return nullptr;
    return self.release();
}

// Also runs for records whose construction failed part way, hence Py_CLEAR, which accepts null
// fields. The type is read first because self is gone after tp_free. Instances of a heap type own
// a reference to it, so it is dropped last.
void channelInfo_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    for (auto m : kTexts) Py_CLEAR(as_info(self)->*m);
    type->tp_free(self);
    Py_DECREF(type);
}

// Strict decoding: a byte above 127 in a stored text sets UnicodeDecodeError and returns null, so
// such a record can be built but that field cannot be read.
PyObject* decode(PyObject* bytes) {
    return PyUnicode_DecodeASCII(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict");
}

// Getter of a text field; the closure is its index in kTexts.
PyObject* get_text(PyObject* self, void* which) {
    return decode(as_info(self)->*kTexts[reinterpret_cast<size_t>(which)]);
}

// Prints one line per fact, so a failure midway leaves the earlier lines already printed. The type
// and state names come from the numeric codes, not from the stored text fields.
PyObject* channelInfo_show(PyObject* self, PyObject*) {
    try {
        ChannelInfoObject* p = as_info(self);
        // Names looked up afresh; the tables are handles on shared immutable maps.
        const ZIRVDataTypeCode cdt;
        const ZIRVStatusCode csc;
        const CAOPCodes caop;
        char line[160];
        // The id is printed in Python's hex form: 255 gives 0xff, and a negative id keeps its
        // sign, so -1 gives -0x1.
        PyRef id(PyLong_FromLongLong(p->channelID));
        PyRef hex(PyNumber_ToBase(id.get(), 16));
        py_print({value_percent("channelID           = %s", hex.get())});
        std::snprintf(line, sizeof line, "connectFlag         = %d", p->connectFlag ? 1 : 0);
        py_print({line});
        // The host name has no fixed length, so it is formatted by Python instead of going through
        // the 160-byte line buffer, which serves only short numeric lines.
        PyRef host(decode(p->hostName));
        py_print({value_percent("hostName            = %s", host.get())});
        std::snprintf(line, sizeof line, "nelem               = %u", p->nelem);
        py_print({line});
        py_print({"dataType            = " + cdt.message(p->dataType) + " (" + std::to_string(p->dataType) + ")"});
        std::snprintf(line, sizeof line, "accessRead          = %u", p->accessRead);
        py_print({line});
        std::snprintf(line, sizeof line, "accessWrite         = %u", p->accessWrite);
        py_print({line});
        PyRef cls(decode(p->className));
        py_print({value_percent("className           = %s", cls.get())});
        py_print({"connectionState     = " + caop.message(p->connectionState) + " (" +
                  std::to_string(p->connectionState) + ")"});
        py_print({"zirvConnectionState = " + csc.message(p->zirvConnectionState) + " (" +
                  std::to_string(p->zirvConnectionState) + ")"});
        Py_RETURN_NONE;
    } catch (...) {
        // No C++ exception may cross into the interpreter's C code, so everything thrown above
        // ends here and becomes a null return.
        pass_thread_end();
        return translate_exception();
    }
}

// Each type code must match the width of its struct field, since the interpreter reads raw memory
// at the offset. The text fields are left out because they would come back as bytes; they go
// through the getters below.
PyMemberDef channelInfo_members[] = {
    {"channelID", T_LONGLONG, offsetof(ChannelInfoObject, channelID), READONLY, nullptr},
    {"connectFlag", T_BOOL, offsetof(ChannelInfoObject, connectFlag), READONLY, nullptr},
    {"nelem", T_UINT, offsetof(ChannelInfoObject, nelem), READONLY, nullptr},
    {"dataType", T_INT, offsetof(ChannelInfoObject, dataType), READONLY, nullptr},
    {"accessRead", T_USHORT, offsetof(ChannelInfoObject, accessRead), READONLY, nullptr},
    {"accessWrite", T_USHORT, offsetof(ChannelInfoObject, accessWrite), READONLY, nullptr},
    {"connectionState", T_INT, offsetof(ChannelInfoObject, connectionState), READONLY, nullptr},
    {"zirvConnectionState", T_INT, offsetof(ChannelInfoObject, zirvConnectionState), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#define TEXT(i) reinterpret_cast<void*>(static_cast<size_t>(i))
// Each index must match the field's position in kTexts; reordering one table alone would make
// attributes return each other's text. The null setters make them read-only.
PyGetSetDef channelInfo_getset[] = {
    {"hostName", get_text, nullptr, nullptr, TEXT(0)},
    {"dataTypeAsString", get_text, nullptr, nullptr, TEXT(1)},
    {"className", get_text, nullptr, nullptr, TEXT(2)},
    {"connectionStateAsString", get_text, nullptr, nullptr, TEXT(3)},
    {"zirvConnectionStateAsString", get_text, nullptr, nullptr, TEXT(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TEXT

PyMethodDef channelInfo_methods[] = {
    {"show", channelInfo_show, METH_NOARGS, "Prints the channel's connection facts."},
    VALUE_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot channelInfo_slots[] = {
    {Py_tp_doc, const_cast<char*>("One channel's connection facts (read-only).")},
    {Py_tp_new, reinterpret_cast<void*>(channelInfo_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(channelInfo_dealloc)},
    {Py_tp_members, channelInfo_members},
    {Py_tp_getset, channelInfo_getset},
    {Py_tp_methods, channelInfo_methods},
    {0, nullptr},
};

// No garbage collector flag is needed: the object fields are bytes, which cannot form reference
// cycles. Python code may subclass the type.
PyType_Spec channelInfo_spec = {"PyZirv.channelInfo", sizeof(ChannelInfoObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, channelInfo_slots};

// The length is passed explicitly, so zeros inside the string are kept.
PyRef bytes_of(const std::string& s) {
    return PyRef(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

#ifdef ZIRV_TEST_HOOKS
// _test_channelinfo_from_regalia(*, channelID=0, connectFlag=False, hostName=b"", nelem=1,
//     dataType=-1, accessRead=0, accessWrite=0, className=b"", connectionState=7,
//     zirvConnectionState=600): builds a channel record (className taken up to its first
//     zero, at most 40 bytes, so bytes after a zero can be tested) and converts it.
PyObject* test_channelinfo_from_regalia(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kws[] = {"channelID", "connectFlag", "hostName", "nelem", "dataType", "accessRead",
                                "accessWrite", "className", "connectionState", "zirvConnectionState", nullptr};
    long long id = 0;
    int flag = 0, dataType = -1, accessRead = 0, accessWrite = 0, connectionState = CA_OP_CONN_DOWN;
    int zirvState = IZIRV_CS_NEVER_CONN;
    unsigned int nelem = 1;
    PyObject *host = nullptr, *cls = nullptr;
    // The $ makes every argument keyword-only. S yields borrowed references, so host and cls are
    // not released here.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|$LpSIiiiSii", const_cast<char**>(kws), &id, &flag, &host, &nelem,
                                     &dataType, &accessRead, &accessWrite, &cls, &connectionState, &zirvState))
        return nullptr;
    try {
        ChannelRegalia cr;
        cr.channelID = reinterpret_cast<chid>(static_cast<intptr_t>(id));
        cr.connectFlag = flag != 0;
        if (host) cr.hostName.assign(PyBytes_AS_STRING(host), PyBytes_GET_SIZE(host));
        cr.nelem = nelem;
        cr.dataType = static_cast<chtype>(dataType);
        // Narrowing keeps the low 16 bits: 65537 is stored as 1.
        cr.accessRead = static_cast<unsigned short>(accessRead);
        cr.accessWrite = static_cast<unsigned short>(accessWrite);
        // For example, b"ai\0xyz" is stored as "ai". The host name above is assigned at its full
        // length instead.
        if (cls)  // up to its first zero, at most the 40 bytes of a record type name
            cr.className.assign(PyBytes_AS_STRING(cls),
                                strnlen(PyBytes_AS_STRING(cls), std::min<size_t>(PyBytes_GET_SIZE(cls), sizeof(dbr_class_name_t))));
        cr.connectionState = connectionState;
        cr.zirvConnectionState = zirvState;
        return channelRegaliaToStruct(cr).release();
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyMethodDef test_hooks[] = {
    {"_test_channelinfo_from_regalia", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_channelinfo_from_regalia)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

}  // namespace

// Calling the class first means every text field already holds a default, which value_set releases
// as it is replaced. If a later conversion throws, rec drops the partly filled record.
PyRef channelRegaliaToStruct(const ChannelRegalia& cr) {
    PyRef rec(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(channelInfo_Type)));
    ChannelInfoObject* p = as_info(rec.get());
    // The channel id is a pointer; it is kept only as a signed number, which does not keep the
    // channel alive.
    p->channelID = static_cast<long long>(reinterpret_cast<intptr_t>(cr.channelID));
    p->connectFlag = cr.connectFlag;
    value_set(p->hostName, bytes_of(cr.getHostNameAsString()).release());
    p->nelem = cr.nelem;
    p->dataType = static_cast<int32_t>(cr.dataType);
    p->accessRead = cr.accessRead;
    p->accessWrite = cr.accessWrite;
    value_set(p->className, bytes_of(cr.getClassNameAsString()).release());  // up to its first zero
    p->connectionState = cr.connectionState;
    p->zirvConnectionState = cr.zirvConnectionState;
    // Reads p->dataType, so it must stay after that field is assigned above.
    value_set(p->dataTypeAsString, bytes_of(ZIRVDataTypeCode().message(p->dataType)).release());
    value_set(p->connectionStateAsString, bytes_of(cr.getConnectionStateAsString()).release());
    value_set(p->zirvConnectionStateAsString, bytes_of(cr.getZirvConnectionStateAsString()).release());
    return rec;
}

// Stores the class in channelInfo_Type and publishes it as channelInfo; test builds also add the
// hook function. A failure in either step returns -1 with the Python error left set.
int register_channelInfo(PyObject* module) {
    if (value_ready_type(module, &channelInfo_spec, &channelInfo_Type) < 0) return -1;
#ifdef ZIRV_TEST_HOOKS
    if (PyModule_AddFunctions(module, test_hooks) < 0) return -1;
#endif
    return 0;
}
