// The type words, output kinds, text cells and element conversions of the reads (read_types.h).
#include "convert/read_types.h"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "frame/module_state.h"

namespace {

// The type words of `dt`, group by group in matching order; the first row holding the word
// decides. kNative marks the words that keep the channel's native type.
constexpr int kNative = -100;
struct TypeWord {
    const char* word;
    int code;
};
const TypeWord kTypeWords[] = {
    {"uchar", ZIRV_CHAR}, {"uint8", ZIRV_CHAR}, {"np.uint8", ZIRV_CHAR},
    {"ushort", ZIRV_ENUM}, {"uint16", ZIRV_ENUM}, {"np.ushort", ZIRV_ENUM}, {"np.uint16", ZIRV_ENUM},
    {"short", ZIRV_SHORT}, {"int16", ZIRV_SHORT}, {"int8", ZIRV_SHORT}, {"bool", ZIRV_SHORT},
    {"byte", ZIRV_SHORT}, {"np.short", ZIRV_SHORT}, {"np.int16", ZIRV_SHORT}, {"np.int8", ZIRV_SHORT},
    {"np.bool_", ZIRV_SHORT}, {"np.byte", ZIRV_SHORT},
    {"int", ZIRV_LONG}, {"int_", ZIRV_LONG}, {"uint", ZIRV_LONG}, {"int32", ZIRV_LONG},
    {"uint32", ZIRV_LONG}, {"np.intc", ZIRV_LONG}, {"np.int_", ZIRV_LONG}, {"np.long", ZIRV_LONG},
    {"np.int32", ZIRV_LONG}, {"np.uint32", ZIRV_LONG},
    {"double", ZIRV_DOUBLE}, {"float", ZIRV_DOUBLE}, {"float_", ZIRV_DOUBLE}, {"float64", ZIRV_DOUBLE},
    {"int64", ZIRV_DOUBLE}, {"uint64", ZIRV_DOUBLE}, {"np.float_", ZIRV_DOUBLE},
    {"np.float64", ZIRV_DOUBLE}, {"np.ulong", ZIRV_DOUBLE}, {"np.int64", ZIRV_DOUBLE},
    {"np.uint64", ZIRV_DOUBLE},
    {"float16", ZIRV_FLOAT}, {"float32", ZIRV_FLOAT}, {"np.float16", ZIRV_FLOAT}, {"np.float32", ZIRV_FLOAT},
    {"string", ZIRV_STRING}, {"str", ZIRV_STRING}, {"unicode", ZIRV_STRING}, {"string_", ZIRV_STRING},
    {"str_", ZIRV_STRING}, {"unicode_", ZIRV_STRING}, {"np.string", ZIRV_STRING}, {"np.str", ZIRV_STRING},
    {"np.unicode", ZIRV_STRING}, {"np.string_", ZIRV_STRING}, {"np.str_", ZIRV_STRING},
    {"np.unicode_", ZIRV_STRING},
    {"native", kNative}, {"", kNative},
};

// The output kinds of `art`, group by group.
struct ArtWord {
    const char* word;
    ArtKind kind;
};
const ArtWord kArtWords[] = {
    {"numpy", ArtKind::NumPy}, {"ndarray", ArtKind::NumPy}, {"numpy.ndarray", ArtKind::NumPy},
    {"np", ArtKind::NumPy}, {"np.ndarray", ArtKind::NumPy},
    {"memoryview", ArtKind::MemoryView}, {"mv", ArtKind::MemoryView}, {"memoryviewslice", ArtKind::MemoryView},
    {"array", ArtKind::Array}, {"array.array", ArtKind::Array},
    {"ctypes", ArtKind::CTypes}, {"ctype", ArtKind::CTypes},
};

// Whether o equals word by the interpreter's equality. An exact str compares as a whole, by its
// length too, so an embedded zero byte never cuts it short ("int\0zzz" is no "int"); a lone
// surrogate cannot equal an ASCII word. Any other object (a str subclass, bytes, a number, None)
// is asked through its own comparison, whose error propagates (PythonError). nullptr (argument
// not given) equals nothing.
bool word_equals(PyObject* o, std::string_view word) {
    if (!o) return false;
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {
            PyErr_Clear();
            return false;
        }
        return std::string_view(s, static_cast<size_t>(n)) == word;
    }
    PyRef w(PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size())));
    const int eq = PyObject_RichCompareBool(o, w.get(), Py_EQ);
    if (eq < 0) throw PythonError();
    return eq == 1;
}

// The row of the type-word table holding a word equal to dt, or null. The words all differ, so
// an exact str is found by its text in one look-up (a text that is no valid UTF-8, a lone
// surrogate, equals no word); any other object is compared row by row, in order, as
// word_equals does.
const TypeWord* type_row(PyObject* dt) {
    if (!PyUnicode_CheckExact(dt)) {
        for (const TypeWord& t : kTypeWords)
            if (word_equals(dt, t.word)) return &t;
        return nullptr;
    }
    static const std::unordered_map<std::string_view, const TypeWord*> byWord = [] {
        std::unordered_map<std::string_view, const TypeWord*> m;
        for (const TypeWord& t : kTypeWords) m.emplace(t.word, &t);
        return m;
    }();
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(dt, &n);
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    auto it = byWord.find(std::string_view(text, static_cast<size_t>(n)));
    return it == byWord.end() ? nullptr : it->second;
}

// module.attr (or the module itself when attr is null), imported on first use and kept for the
// life of the process. A plain pointer rather than a C++ function-local static: the import may
// release the interpreter lock, and a second thread must not then wait on a C++ init guard
// while holding the lock. Two threads may both import; the first to finish wins.
PyObject* cached_import(PyObject*& slot, const char* module, const char* attr) {
    if (slot) return slot;
    PyRef m(PyImport_ImportModule(module));
    PyRef o = attr ? PyRef(PyObject_GetAttrString(m.get(), attr)) : m;
    if (!slot) slot = o.release();
    return slot;
}

PyObject* numpy_empty_slot = nullptr;
PyObject* array_array_slot = nullptr;
PyObject* ctypes_slot = nullptr;

}  // namespace

void require_str_or_none(PyObject* o, const char* name) {
    if (!o || o == Py_None || PyUnicode_Check(o)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 "str", Py_TYPE(o)->tp_name);
    throw PythonError();
}

int matched_type(PyObject* dt, int native) { return TypeMatch(dt)(native); }

int TypeMatch::operator()(int native) {
    if (!dt_) return native;  // argument not given: its default "native"
    if (!looked_) {
        const TypeWord* t = type_row(dt_);
        known_ = t != nullptr;
        code_ = t ? t->code : 0;
        looked_ = true;
    }
    if (known_) return code_ == kNative ? native : code_;
    py_print({"Valid input parameters for data type are variations of: 'int', 'float', 'str', or 'native'"});
    py_print({"Data to be presented in native data type"});
    return native;
}

chtype requested_type(PyObject* dt, bool numbers) {
    if (!dt) return -1;
    const TypeWord* t = type_row(dt);
    if (!t) return -1;
    return t->code == ZIRV_STRING || (numbers && t->code != kNative) ? static_cast<chtype>(t->code) : -1;
}

bool dt_is(PyObject* dt, const char* word) { return word_equals(dt, word); }

bool dt_in(PyObject* dt, const char* const* words) {
    for (; *words; ++words)
        if (word_equals(dt, *words)) return true;
    return false;
}

ArtKind art_kind(PyObject* art) {
    if (!art) return ArtKind::NumPy;  // argument not given: its default "numpy"
    for (const ArtWord& a : kArtWords)
        if (word_equals(art, a.word)) return a.kind;
    return ArtKind::Fallback;
}

PyObject* list_of_none() {
    PyRef l(PyList_New(1));
    Py_INCREF(Py_None);
    PyList_SET_ITEM(l.get(), 0, Py_None);
    return l.release();
}

size_t cell_length(const char* cell) {
    const void* end = std::memchr(cell, 0, MAX_STRING_SIZE - 1);
    return end ? static_cast<const char*>(end) - cell : MAX_STRING_SIZE - 1;
}

PyRef cell_text(const char* cell) {
    return PyRef(PyUnicode_DecodeASCII(cell, static_cast<Py_ssize_t>(cell_length(cell)), "strict"));
}

PyObject* numpy_empty() { return cached_import(numpy_empty_slot, "numpy", "empty"); }
PyObject* array_array() { return cached_import(array_array_slot, "array", "array"); }
PyObject* ctypes_module() { return cached_import(ctypes_slot, "ctypes", nullptr); }

namespace {

// A handle: an int in range is taken as it is; anything else through to_uint32 (its conversions
// and its errors). A list of thousands of handles is read at every list read.
uint32_t handle_of(PyObject* o, Fraction fraction) {
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && v >= 0 && v <= static_cast<long long>(UINT32_MAX)) return static_cast<uint32_t>(v);
    }
    return to_uint32(o, fraction);
}

}  // namespace

std::vector<unsigned int> handle_vector(PyObject* seq, Fraction fraction) {
    PyRef fast(PySequence_Fast(seq, "a list of handles is required"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    std::vector<unsigned int> v(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = handle_of(items[i], fraction);
    return v;
}

PyRef int_list(const std::vector<int>& v) {
    PyRef l(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l.get(), i, check(PyLong_FromLong(v[i])));
    return l;
}

namespace {

// The Python value of cell j held as `type`, as data-type code `code` asks (see holder_element);
// text() gives the cell's text.
template <class Text>
PyRef cell_value(const ZIRV_DATATYPE_UNION* cells, unsigned int j, int type, unsigned int code, bool is_enum,
                 bool char_as_uint8, Text text) {
    switch (code) {
    case ZIRV_STRING: return from_ascii(text());
    case ZIRV_ENUM:
        if (is_enum) return from_ascii(text());
        return PyRef(PyLong_FromLong(*ZIRVConvert<int>().get(j, type, cells)));
    case ZIRV_CHAR:
        if (char_as_uint8)
            return PyRef(PyLong_FromLong(static_cast<unsigned char>(*ZIRVConvert<char>().get(j, type, cells))));
        return PyRef(PyLong_FromLong(*ZIRVConvert<int>().get(j, type, cells)));
    case ZIRV_SHORT:
    case ZIRV_LONG: return PyRef(PyLong_FromLong(*ZIRVConvert<int>().get(j, type, cells)));
    case ZIRV_FLOAT:
    case ZIRV_DOUBLE: return PyRef(PyFloat_FromDouble(*ZIRVConvert<double>().get(j, type, cells)));
    default: return PyRef(PyLong_FromLong(0));
    }
}

// A double cell asked for as a float or double: given as cell_value gives it, without the
// converter (the common case of a list of numbers).
bool double_as_is(int type, unsigned int code) {
    return type == ZIRV_DOUBLE && (code == ZIRV_DOUBLE || code == ZIRV_FLOAT);
}

}  // namespace

PyRef holder_element(PVHolder& holder, unsigned int j, unsigned int code, bool is_enum, bool char_as_uint8) {
    if (j >= holder.size) holder.getAsString(j);  // throws the holder's out-of-range error
    if (double_as_is(holder.dataType, code)) return PyRef(PyFloat_FromDouble(holder.val[j].d));
    return cell_value(holder.val.get(), j, holder.dataType, code, is_enum, char_as_uint8,
                      [&] { return holder.getAsString(j); });
}

PyRef first_element_value(const FirstElement& e, unsigned int code, bool is_enum, bool char_as_uint8) {
    if (double_as_is(e.dataType, code)) return PyRef(PyFloat_FromDouble(e.cell.d));
    return cell_value(&e.cell, 0, e.dataType, code, is_enum, char_as_uint8, [&] {
        if (e.dataType == ZIRV_ENUM) return std::string(e.enumText);
        return std::string(ZIRVConvert<char[MAX_STRING_SIZE]>().getString(0, e.dataType, &e.cell));
    });
}

