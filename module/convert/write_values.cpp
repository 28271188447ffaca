// Python values into write buffers (see write_values.h).
//
// The ctypes and NumPy type objects are looked up once, at first use, and kept for the life of
// the process: the kinds never change while the interpreter runs, and a write must not pay for
// building them again. Names that the NumPy in use lacks (aliases removed in newer versions)
// are skipped; every type they denoted is still reached under its remaining names.
//
// Threads: Python threads, interpreter lock held.
#include "convert/write_values.h"

#include <cstdint>
#include <cstring>

#include "frame/py_ref.h"

namespace {

[[noreturn]] void fail(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw PythonError();
}

const char* const kNoElement = "set: the value holds no element, so nothing would be written";
const char* const kZeroDimensions =
    "set: an array of 0 dimensions holds one element but no sequence of them, so it is not written; give its "
    "element as a scalar (item()) or the array with one dimension";
const char* const kTooLargeForInt = "value too large to convert to int";

// An attribute of a module, or nullptr when it has none (other errors propagate).
PyObject* optional_attr(PyObject* module, const char* name) {
    PyObject* o = PyObject_GetAttrString(module, name);
    if (!o && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    else if (!o) throw PythonError();
    return o;
}

PyObject* required_attr(PyObject* module, const char* name) { return check(PyObject_GetAttrString(module, name)); }

// A tuple of the module's types under these names (missing names skipped).
PyObject* family(PyObject* module, std::initializer_list<const char*> names) {
    PyRef list(PyList_New(0));
    for (const char* n : names) {
        PyRef t = PyRef::steal_or_null(optional_attr(module, n));
        if (t) check(PyList_Append(list.get(), t.get()));
    }
    return check(PyList_AsTuple(list.get()));
}

// The kinds the writes tell apart. Owned references, never released (process lifetime).
struct Kinds {
    PyObject *c_char, *c_float, *c_double, *c_longdouble;
    PyObject *ctypesInt, *ctypesLongLong, *ctypesShort, *ctypesUShort, *ctypesString, *ctypesUChar;
    PyObject *ctypes_array, *array_array;
    PyObject *ndarray, *np_integer, *np_floating, *np_bool, *np_int8, *np_int16, *np_uint16, *np_float16,
        *np_float32;
};

const Kinds& kinds() {
    static Kinds* k = nullptr;
    if (k) return *k;
    PyRef ct(PyImport_ImportModule("ctypes"));
    PyRef np(PyImport_ImportModule("numpy"));
    PyRef arr(PyImport_ImportModule("array"));
    Kinds n;
    PyObject* c = ct.get();
    n.c_char = required_attr(c, "c_char");
    n.c_float = required_attr(c, "c_float");
    n.c_double = required_attr(c, "c_double");
    n.c_longdouble = required_attr(c, "c_longdouble");
    // On 64-bit Linux c_long is also c_int64, c_longlong and c_ssize_t, and c_size_t is c_ulong:
    // both sit in ctypesInt, which is tested first.
    n.ctypesInt = family(c, {"c_int", "c_int32", "c_long", "c_size_t"});
    n.ctypesLongLong = family(c, {"c_uint", "c_uint32", "c_int64", "c_uint64", "c_ulong", "c_ulonglong",
                                  "c_longlong", "c_ssize_t", "c_void_p", "c_voidp"});
    n.ctypesShort = family(c, {"c_int16", "c_int8", "c_short", "c_byte"});
    n.ctypesUShort = family(c, {"c_uint16", "c_ushort"});
    n.ctypesString = family(c, {"c_wchar", "c_char_p", "c_wchar_p"});
    n.ctypesUChar = family(c, {"c_ubyte", "c_bool", "c_uint8"});
    n.ctypes_array = required_attr(c, "Array");
    n.array_array = required_attr(arr.get(), "array");
    PyObject* m = np.get();
    n.ndarray = required_attr(m, "ndarray");
    n.np_integer = required_attr(m, "integer");
    n.np_floating = required_attr(m, "floating");
    n.np_bool = required_attr(m, "bool_");
    n.np_int8 = required_attr(m, "int8");
    n.np_int16 = required_attr(m, "int16");
    n.np_uint16 = required_attr(m, "uint16");
    n.np_float16 = required_attr(m, "float16");
    n.np_float32 = required_attr(m, "float32");
    k = new Kinds(n);
    return *k;
}

bool is_instance(PyObject* v, PyObject* type_or_tuple) { return check(PyObject_IsInstance(v, type_or_tuple)) == 1; }

PyRef value_attr(PyObject* v) { return PyRef(PyObject_GetAttrString(v, "value")); }

unsigned char to_uint8(PyObject* o) {
    uint16_t v = to_uint16(o);
    if (v > 255) fail(PyExc_OverflowError, "value too large to convert to unsigned char");
    return static_cast<unsigned char>(v);
}

// An integer written as a double: exact or refused.
double exact_double(PyObject* o) {
    int64_t v = to_int64(o);
    double d = static_cast<double>(v);
    const double limit = 9007199254740992.0;  // 2^53: every integer up to here is exact
    if ((d > limit || d < -limit) && (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != v))
        fail(PyExc_OverflowError, "integer too large to be written exactly as a double");
    return d;
}

// ---- element classification of containers ----------------------------------------------------

enum class Elem { Text, Unknown, Double, Float, Long, Short, UShort };

bool is_np_type(PyObject* v, PyObject* t) { return reinterpret_cast<PyObject*>(Py_TYPE(v)) == t; }

Elem classify(PyObject* e, const Kinds& k) {
    if (PyUnicode_Check(e) || PyBytes_Check(e)) return Elem::Text;
    if (PyFloat_Check(e)) return Elem::Double;  // numpy.float64 included
    if (PyLong_Check(e)) return Elem::Long;     // bool included
    if (is_np_type(e, k.np_float32) || is_np_type(e, k.np_float16)) return Elem::Float;
    if (is_instance(e, k.np_floating)) return Elem::Double;
    if (is_np_type(e, k.np_int8) || is_np_type(e, k.np_int16)) return Elem::Short;
    if (is_np_type(e, k.np_uint16)) return Elem::UShort;
    if (is_instance(e, k.np_integer) || is_instance(e, k.np_bool)) return Elem::Long;
    return Elem::Unknown;
}

// One element type that holds every element exactly: floating beats integer; two different
// integer types meet in int32; a 32-bit float meeting anything else becomes a double.
Elem combine(Elem a, Elem b) {
    if (a == b) return a;
    if (a == Elem::Double || b == Elem::Double) return Elem::Double;
    if (a == Elem::Float || b == Elem::Float) return Elem::Double;
    return Elem::Long;
}

// A text element of a container: str as Latin-1, bytes and bytearray unchanged.
std::string element_text(PyObject* e) {
    std::string s;
    if (PyUnicode_Check(e)) {
        PyRef b(PyUnicode_AsLatin1String(e));
        s.assign(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
    } else if (PyBytes_Check(e)) {
        s.assign(PyBytes_AS_STRING(e), static_cast<size_t>(PyBytes_GET_SIZE(e)));
    } else if (PyByteArray_Check(e)) {
        s.assign(PyByteArray_AS_STRING(e), static_cast<size_t>(PyByteArray_GET_SIZE(e)));
    } else {
        PyErr_Format(PyExc_TypeError, "set: a text element must be str, bytes or bytearray, not %.200s",
                     Py_TYPE(e)->tp_name);
        throw PythonError();
    }
    check_cell_text(s);
    return s;
}

double element_double(PyObject* e, const Kinds& k) {
    if (PyFloat_Check(e)) return PyFloat_AS_DOUBLE(e);
    if (PyLong_Check(e) || is_instance(e, k.np_integer)) return exact_double(e);
    return to_double(e);
}

// ---- the buffer path: arrays of machine numbers, read in place --------------------------------

enum class Num { Signed, Unsigned, Bool, Floating, None };

// The number class of a one-letter struct format in native byte order; None sends the value
// down the element-by-element path.
Num number_class(const char* fmt) {
    if (!fmt) return Num::Unsigned;  // plain bytes
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;  // native order on the little-endian targets we serve
    if (!fmt[0] || fmt[1]) return Num::None;
    switch (fmt[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return Num::Signed;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return Num::Unsigned;
    case '?': return Num::Bool;
    case 'f': case 'd': return Num::Floating;
    default: return Num::None;
    }
}

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int64_t load_signed(const char* p, Py_ssize_t size) {
    switch (size) {
    case 1: return load<int8_t>(p);
    case 2: return load<int16_t>(p);
    case 4: return load<int32_t>(p);
    default: return load<int64_t>(p);
    }
}

uint64_t load_unsigned(const char* p, Py_ssize_t size) {
    switch (size) {
    case 1: return load<uint8_t>(p);
    case 2: return load<uint16_t>(p);
    case 4: return load<uint32_t>(p);
    default: return load<uint64_t>(p);
    }
}

// A NumPy array of 0 dimensions has no first element to take (IndexError, as indexing it gives);
// a memoryview of 0 dimensions cannot be indexed at all (TypeError, likewise).
[[noreturn]] void refuse_zero_dimensions(bool numpy) {
    fail(numpy ? PyExc_IndexError : PyExc_TypeError, kZeroDimensions);
}

// Releases the view only when it was filled: a failed request may leave b as it found it.
struct BufferGuard {
    Py_buffer b{};
    bool held = false;
    ~BufferGuard() {
        if (held) PyBuffer_Release(&b);
    }
};

// Fills out from v's buffer when v exports one of machine numbers; false leaves out untouched
// and the caller walks the elements instead.
bool buffer_values(PyObject* v, WriteValues& out, bool numpy) {
    if (!PyObject_CheckBuffer(v)) return false;
    BufferGuard g;
    if (PyObject_GetBuffer(v, &g.b, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        // A memoryview refuses only when released: it has no element, on every Python (walking
        // its elements would give none on some and raise ValueError on others).
        if (PyMemoryView_Check(v)) fail(PyExc_IndexError, kNoElement);
        return false;
    }
    g.held = true;
    const Py_buffer& b = g.b;
    if (b.ndim == 0) refuse_zero_dimensions(numpy);
    if (b.ndim > 1) {
        PyErr_Format(PyExc_TypeError, "set: an array of %d dimensions cannot be written; give it one", b.ndim);
        throw PythonError();
    }
    const Num cls = number_class(b.format);
    const Py_ssize_t size = b.itemsize;
    const bool int_size = size == 1 || size == 2 || size == 4 || size == 8;
    if (cls == Num::None || (cls == Num::Floating ? size != 4 && size != 8 : !int_size)) return false;
    const Py_ssize_t n = b.shape[0];
    if (n == 0) fail(PyExc_IndexError, kNoElement);
    const Py_ssize_t stride = b.strides ? b.strides[0] : size;
    const char* p = static_cast<const char*>(b.buf);

    if (cls == Num::Floating) {
        if (numpy && size == 4) {
            out.type = WriteType::Float;
            out.f.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) out.f[i] = load<float>(p + i * stride);
        } else {
            out.type = WriteType::Double;
            out.d.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                out.d[i] = size == 4 ? load<float>(p + i * stride) : load<double>(p + i * stride);
        }
        return true;
    }
    if (numpy && cls == Num::Signed && size <= 2) {
        out.type = WriteType::Short;
        out.h.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.h[i] = static_cast<short>(load_signed(p + i * stride, size));
        return true;
    }
    if (numpy && cls == Num::Unsigned && size == 2) {
        out.type = WriteType::UShort;
        out.u.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.u[i] = load<uint16_t>(p + i * stride);
        return true;
    }
    out.type = WriteType::Long;
    out.l.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* e = p + i * stride;
        if (cls == Num::Signed) {
            int64_t x = load_signed(e, size);
            if (x < INT32_MIN || x > INT32_MAX) fail(PyExc_OverflowError, kTooLargeForInt);
            out.l[i] = static_cast<int>(x);
        } else {
            uint64_t x = cls == Num::Bool ? (load<uint8_t>(e) != 0) : load_unsigned(e, size);
            if (x > INT32_MAX) fail(PyExc_OverflowError, kTooLargeForInt);
            out.l[i] = static_cast<int>(x);
        }
    }
    return true;
}

// ---- the element path ------------------------------------------------------------------------

void fill_elements(PyObject* seq, Elem type, WriteValues& out, const Kinds& k) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const size_t un = static_cast<size_t>(n);
    switch (type) {
    case Elem::Short:
        out.type = WriteType::Short;
        out.h.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.h.push_back(to_int16(items[i]));
        break;
    case Elem::UShort:
        out.type = WriteType::UShort;
        out.u.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.u.push_back(to_uint16(items[i]));
        break;
    case Elem::Float:
        out.type = WriteType::Float;
        out.f.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.f.push_back(static_cast<float>(to_double(items[i])));
        break;
    case Elem::Long:
        out.type = WriteType::Long;
        out.l.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.l.push_back(to_int32(items[i]));
        break;
    case Elem::Double:
        out.type = WriteType::Double;
        out.d.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.d.push_back(element_double(items[i], k));
        break;
    default:
        out.type = WriteType::String;
        out.s.reserve(un);
        for (Py_ssize_t i = 0; i < n; ++i) out.s.push_back(element_text(items[i]));
        break;
    }
}

}  // namespace

size_t WriteValues::size() const {
    switch (type) {
    case WriteType::String: return s.size();
    case WriteType::Short: return h.size();
    case WriteType::Float: return f.size();
    case WriteType::UShort: return u.size();
    case WriteType::UChar: return c.size();
    case WriteType::Long: return l.size();
    default: return d.size();
    }
}

bool is_text_like(PyObject* v) { return PyUnicode_Check(v) || PyBytes_Check(v); }

ValueShape value_shape(PyObject* v) {
    if (PyList_Check(v) || PyMemoryView_Check(v)) return ValueShape::Container;
    if (PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v)) return ValueShape::Other;
    const Kinds& k = kinds();
    if (is_instance(v, k.array_array) || is_instance(v, k.ndarray)) return ValueShape::Container;
    if (is_instance(v, k.ctypes_array)) {
        PyRef first(PySequence_GetItem(v, 0));  // IndexError when empty
        return PyBytes_Check(first.get()) ? ValueShape::CharArray : ValueShape::Container;
    }
    // A typed memoryview made by another extension module.
    return std::strstr(Py_TYPE(v)->tp_name, "_memoryviewslice") ? ValueShape::Container : ValueShape::Other;
}

void check_cell_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) fail(PyExc_ValueError, "embedded null character");
    size_t b = text.find_first_not_of(' ');
    size_t n = b == std::string::npos ? 0 : text.find_last_not_of(' ') - b + 1;
    if (n > 39) {
        PyErr_Format(PyExc_ValueError, "string of %zu characters is too long: at most 39 fit a 40-byte cell", n);
        throw PythonError();
    }
}


std::string write_text(PyObject* o) {
    std::string s;
    if (!text_bytes(o, s)) {
        PyErr_Format(PyExc_TypeError, "set: a text must be str, bytes or bytearray, not %.200s", Py_TYPE(o)->tp_name);
        throw PythonError();
    }
    check_cell_text(s);
    return s;
}

bool scalar_values(PyObject* v, WriteValues& out) {
    // The common kinds first: no ctypes or NumPy type is a subclass of these exact types.
    if (PyFloat_CheckExact(v)) {
        out.type = WriteType::Double;
        out.d.assign(1, PyFloat_AS_DOUBLE(v));
        return true;
    }
    if (PyLong_CheckExact(v)) {
        out.type = WriteType::Long;
        out.l.assign(1, to_int32(v));
        return true;
    }
    const Kinds& k = kinds();
    auto text = [&](PyObject* t) {
        out.type = WriteType::String;
        out.s.assign(1, write_text(t));
        return true;
    };
    auto as_long = [&](PyObject* x) {
        out.type = WriteType::Long;
        out.l.assign(1, to_int32(x));
        return true;
    };
    auto as_double = [&](PyObject* x) {
        out.type = WriteType::Double;
        out.d.assign(1, to_double(x));
        return true;
    };
    auto as_float = [&](PyObject* x) {
        out.type = WriteType::Float;
        out.f.assign(1, static_cast<float>(to_double(x)));
        return true;
    };

    if (is_instance(v, k.c_char)) {
        PyRef b = value_attr(v);
        PyRef s(PyUnicode_FromEncodedObject(b.get(), "utf-8", "strict"));
        return text(s.get());
    }
    if (is_instance(v, k.c_float)) return as_float(value_attr(v).get());
    if (is_instance(v, k.c_double) || is_instance(v, k.c_longdouble)) return as_double(value_attr(v).get());
    // Wide and unsigned integers are written only when they fit int32 (OverflowError otherwise).
    if (is_instance(v, k.ctypesInt) || is_instance(v, k.ctypesLongLong)) return as_long(value_attr(v).get());
    if (is_instance(v, k.ctypesShort)) {
        out.type = WriteType::Short;
        out.h.assign(1, to_int16(value_attr(v).get()));
        return true;
    }
    if (is_instance(v, k.ctypesUShort)) {
        out.type = WriteType::UShort;
        out.u.assign(1, to_uint16(value_attr(v).get()));
        return true;
    }
    if (is_instance(v, k.ctypesString)) return text(value_attr(v).get());
    if (is_instance(v, k.ctypesUChar)) {
        out.type = WriteType::UChar;
        out.c.assign(1, to_uint8(value_attr(v).get()));
        return true;
    }
    if (PyFloat_Check(v)) {
        out.type = WriteType::Double;
        out.d.assign(1, PyFloat_AS_DOUBLE(v));
        return true;
    }
    if (PyLong_Check(v)) return as_long(v);
    if (PyUnicode_Check(v)) return text(v);
    if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        PyRef s(PyUnicode_FromEncodedObject(v, "utf-8", "strict"));
        return text(s.get());
    }
    // NumPy scalars by their values, as their elements are written in a container: a number is
    // written whatever its real NumPy type (32-bit floats through the float write).
    if (is_np_type(v, k.np_float32) || is_np_type(v, k.np_float16)) return as_float(v);
    if (is_instance(v, k.np_floating)) return as_double(v);
    if (is_instance(v, k.np_integer) || is_instance(v, k.np_bool)) return as_long(v);
    return false;
}

void container_values(PyObject* v, WriteValues& out) {
    const Kinds& k = kinds();
    const bool numpy = !PyList_Check(v) && is_instance(v, k.ndarray);
    if (!PyList_Check(v) && buffer_values(v, out, numpy)) return;
    if (numpy) {
        PyRef nd(PyObject_GetAttrString(v, "ndim"));
        long dims = PyLong_AsLong(nd.get());
        if (dims == -1 && PyErr_Occurred()) throw PythonError();
        if (dims == 0) refuse_zero_dimensions(true);
        if (dims > 1) {
            PyErr_Format(PyExc_TypeError, "set: an array of %ld dimensions cannot be written; give it one", dims);
            throw PythonError();
        }
    }
    // A snapshot of the elements: Python code run by a conversion cannot change what is written.
    PyRef seq(PySequence_Fast(v, "set: the value is not a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n == 0) fail(PyExc_IndexError, kNoElement);
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    Elem type = classify(items[0], k);
    for (Py_ssize_t i = 0; i < n && type != Elem::Text; ++i) {
        Elem e = i == 0 ? type : classify(items[i], k);
        if (e == Elem::Unknown) {
            py_print({"PyZirv: We do not cater for type ", PyRef(PyObject_Type(items[i])), " and thus assume a string"});
            e = Elem::Text;
        }
        type = e == Elem::Text ? e : combine(type, e);
    }
    fill_elements(seq.get(), type, out, k);
}

void char_waveform_values(PyObject* v, WriteValues& out) {
    PyRef bytes = PyUnicode_Check(v) ? PyRef(PyUnicode_AsLatin1String(v)) : PyRef::borrow(v);
    const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get());
    if (n == 0) fail(PyExc_IndexError, kNoElement);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    out.type = WriteType::Long;
    out.l.assign(p, p + n);
}

std::vector<double> doubles_of(PyObject* list) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        out.push_back(to_double(item.get()));
    }
    return out;
}

std::vector<std::string> action_texts_of(PyObject* list) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        PyRef text = PyUnicode_Check(item.get()) ? item : PyRef(PyObject_Str(item.get()));
        PyRef b(PyUnicode_AsASCIIString(text.get()));
        std::string s(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
        check_cell_text(s);
        out.push_back(std::move(s));
    }
    return out;
}
