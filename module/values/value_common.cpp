// What the value classes share: the refused pickling, readying a class from its spec, the
// date texts, the small Python-level helpers of their printers, and the value list that
// pvdata and pvctrl build from a holder.
//
// Threads: interpreter lock held throughout.
#include "values/value_classes.h"  // Python.h first

#include <cstring>
#include <ctime>

#include "model/holders.h"
#include "convert/read_types.h"  // holder_element: one element conversion for every record

PyObject* value_refuse_pickle(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

int value_ready_type(PyObject* module, PyType_Spec* spec, PyTypeObject** type) {
    PyObject* t = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (!t) return -1;
    const char* dot = std::strrchr(spec->name, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : spec->name, t) < 0) {
        Py_DECREF(t);
        return -1;
    }
    *type = reinterpret_cast<PyTypeObject*>(t);  // the module keeps it alive for the process
    Py_DECREF(t);
    return 0;
}

std::string value_date_text(uint32_t secs, uint32_t nsec, int year_shift) {
    time_t t = static_cast<time_t>(secs);
    struct tm parts;
    if (!localtime_r(&t, &parts)) std::memset(&parts, 0, sizeof parts);
    parts.tm_year += year_shift;
    char text[81];
    size_t n = std::strftime(text, sizeof text, "%b %d, %Y %T.", &parts);
    return std::string(text, n) + std::to_string(nsec);
}

PyRef value_item(PyObject* seq, Py_ssize_t i) {
    PyRef index(PyLong_FromSsize_t(i));
    return PyRef(PyObject_GetItem(seq, index.get()));
}

PyRef value_format(const char* pattern, std::initializer_list<PyObject*> args) {
    PyRef fmt(PyUnicode_FromString(pattern));
    PyRef method(PyObject_GetAttrString(fmt.get(), "format"));
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t k = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), k++, a);
    }
    return PyRef(PyObject_Call(method.get(), tuple.get(), nullptr));
}

PyRef value_percent(const char* pattern, PyObject* arg) {
    PyRef fmt(PyUnicode_FromString(pattern));
    PyRef tuple(PyTuple_Pack(1, arg));
    return PyRef(PyUnicode_Format(fmt.get(), tuple.get()));
}

bool value_equals(PyObject* o, long v) {
    PyRef n(PyLong_FromLong(v));
    return check(PyObject_RichCompareBool(o, n.get(), Py_EQ)) == 1;
}

void value_print_indexed(PyObject* element, Py_ssize_t i) {
    char index[32];
    std::snprintf(index, sizeof index, "[%zd]", i);
    py_print({element, index}, " ");
}

void value_print_elements(PyObject* value, PyObject* count) {
    const long long n = to_int64(count);
    for (long long i = 0; i < n; ++i) {
        PyRef first = value_item(value, 0);  // elements nested in value[0] stay there
        PyRef element = PyList_Check(first.get()) ? value_item(first.get(), i) : value_item(value, i);
        value_print_indexed(element.get(), i);
    }
}

PyObject* value_show(PyObject* self, PyObject* cap, uint32_t size, void (*print)(PyObject* self, PyObject* count)) {
    try {
        PyRef all(PyLong_FromUnsignedLong(size));
        PyObject* count = !cap || check(PyObject_RichCompareBool(cap, all.get(), Py_GT)) ? all.get() : cap;
        print(self, count);
        Py_RETURN_NONE;
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

uint32_t value_requested_type(PVHolder& h, PyObject* dt) {
    // The held type travels as an unsigned 32-bit number, so -1 comes back as 4294967295
    // from an unknown or "native" word and lands in the "no element" branch like any code > 6.
    const uint32_t held = static_cast<uint32_t>(h.dataType);
    return dt && check(PyObject_IsTrue(dt)) ? getMatchedDataTypeCode(dt, held) : held;
}

PyRef value_list_from_holder(PVHolder& h, PyObject* dt) { return value_list_in(h, value_requested_type(h, dt)); }

namespace {

// The n cells as a list of make(cell): one loop with no conversion decision inside it.
template <class Make>
PyRef cells_list(const ZIRV_DATATYPE_UNION* cells, unsigned int n, Make make) {
    PyRef list(PyList_New(n));
    for (unsigned int i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, check(make(cells[i])));
    return list;
}

bool integer_code(uint32_t c) { return c == ZIRV_SHORT || c == ZIRV_LONG || c == ZIRV_CHAR; }
bool floating_code(uint32_t c) { return c == ZIRV_FLOAT || c == ZIRV_DOUBLE; }

// The common pairings of held type and asked-for code (an integer held type asked for as an
// integer, a floating one as a floating one), decided once for the whole list: the values
// holder_element gives, without its per-element checks and converters. Null for any other pairing.
PyRef same_kind_list(PVHolder& h, uint32_t requested, unsigned int n) {
    const ZIRV_DATATYPE_UNION* cells = h.val.get();
    if (integer_code(requested)) {
        switch (h.dataType) {
        case ZIRV_SHORT: return cells_list(cells, n, [](const ZIRV_DATATYPE_UNION& c) { return PyLong_FromLong(c.s); });
        case ZIRV_LONG: return cells_list(cells, n, [](const ZIRV_DATATYPE_UNION& c) { return PyLong_FromLong(c.l); });
        case ZIRV_CHAR: return cells_list(cells, n, [](const ZIRV_DATATYPE_UNION& c) { return PyLong_FromLong(c.ch); });
        default: break;
        }
    } else if (floating_code(requested)) {
        switch (h.dataType) {
        case ZIRV_FLOAT: return cells_list(cells, n, [](const ZIRV_DATATYPE_UNION& c) { return PyFloat_FromDouble(c.f); });
        case ZIRV_DOUBLE: return cells_list(cells, n, [](const ZIRV_DATATYPE_UNION& c) { return PyFloat_FromDouble(c.d); });
        default: break;
        }
    }
    return PyRef();
}

}  // namespace

PyRef value_list_in(PVHolder& h, uint32_t requested) {
    if (requested > ZIRV_DOUBLE) return PyRef(Py_BuildValue("[i]", 0));
    // nelem never exceeds size (setNelem keeps it so); the range-checked getters guard anyway.
    const unsigned int n = h.nelem;
    if (n <= h.size)
        if (PyRef same = same_kind_list(h, requested, n)) return same;
    PyRef list(PyList_New(n));
    for (unsigned int i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, holder_element(h, i, requested, true).release());
    return list;
}

#ifdef ZIRV_TEST_HOOKS
void value_test_fill_cell(ZIRV_DATATYPE_UNION& cell, int dataType, PyObject* v) {
    switch (dataType) {
    case ZIRV_STRING: {
        std::memset(cell.str, 0, sizeof cell.str);
        if (PyBytes_Check(v)) {  // raw bytes: lets tests put non-ASCII text into a cell
            size_t n = std::min<size_t>(PyBytes_GET_SIZE(v), sizeof cell.str - 1);
            std::memcpy(cell.str, PyBytes_AS_STRING(v), n);
        } else {
            exact_str_cell(v, cell.str, sizeof cell.str);
        }
        break;
    }
    case ZIRV_SHORT: cell.s = static_cast<dbr_short_t>(to_int32(v)); break;
    case ZIRV_FLOAT: cell.f = static_cast<dbr_float_t>(to_double(v)); break;
    case ZIRV_ENUM: cell.us = static_cast<dbr_enum_t>(to_uint32(v)); break;
    case ZIRV_CHAR: cell.ch = static_cast<dbr_char_t>(to_uint32(v)); break;
    case ZIRV_LONG: cell.l = to_int32(v); break;
    case ZIRV_DOUBLE: cell.d = to_double(v); break;
    default: break;
    }
}

void value_test_fill_enums(PVHolder& h, PyObject* enums) {
    if (enums == Py_None) return;
    PyRef es(PySequence_Fast(enums, "enumStrings must be a sequence"));
    h.noStr = static_cast<short>(std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(es.get()), MAX_ENUM_STATES));
    for (short i = 0; i < h.noStr; ++i) {
        ZIRV_DATATYPE_UNION cell;
        value_test_fill_cell(cell, ZIRV_STRING, PySequence_Fast_GET_ITEM(es.get(), i));
        std::memcpy(h.strs[i], cell.str, std::min<size_t>(std::strlen(cell.str), MAX_ENUM_STRING_SIZE - 1));
    }
}
#endif
