// CyZirv array reads: getArray (from the server) and getArrayCache (from the library's cache)
// into a NumPy array, a memoryview, an array.array, a ctypes array or a list of texts, and
// their typed forwarders.
//
// A numeric NumPy result (and a memoryview over one) is filled in place by the typed library
// read. Every other result is built from one temporary element buffer, copied once: a block
// copy wherever the element types agree, a single pass without Python objects for texts into
// NumPy and for the NumPy types narrowed to 8 bits.
// The "typed memoryview" is the standard memoryview over a new NumPy array, which exports
// the formats "h", "i", "f" and "d".
//
// getArrayCache sizes its result by the cache window before the read; a reply that narrows the
// window meanwhile (another thread's scalar read) shortens the result to the window the read
// used, so it holds exactly what the cache held, never zeros no server sent.
//
// Threads: Python threads. getArray releases the interpreter lock around the server read only;
// getArrayCache holds it throughout, the cache read and any wait inside it included.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cyzirv/cyzirv.h"
#include "cyzirv/cyzirv_methods.h"
#include "frame/py_ref.h"
#include "cyzirv/cyzirv_read_steps.h"

namespace {

// The element branches of an array read: what the buffer holds and what it becomes.
enum Branch { STRING, SHORT, LONG, FLOAT, DOUBLE };
struct BranchRow {
    size_t size;           // bytes per element
    const char* dtype;     // NumPy dtype of the plain result
    const char* typecode;  // array.array type code
    const char* ctype;     // ctypes element type
};
const BranchRow kBranches[] = {
    {MAX_STRING_SIZE, "U40", nullptr, "c_char_p"},
    {sizeof(short), "int16", "h", "c_int16"},
    {sizeof(int), "int32", "i", "c_int32"},
    {sizeof(float), "float32", "f", "c_float"},
    {sizeof(double), "float64", "d", "c_double"},
};
static_assert(sizeof(int) == 4 && sizeof(short) == 2, "array.array 'i' and 'h' hold 32- and 16-bit items");

// The branch of a matched type code; false above 6 (nothing to read).
bool branch_of(int code, Branch* b) {
    switch (code) {
    case ZIRV_STRING:
    case ZIRV_ENUM: *b = STRING; return true;
    case ZIRV_SHORT:
    case ZIRV_CHAR: *b = SHORT; return true;
    case ZIRV_LONG: *b = LONG; return true;
    case ZIRV_FLOAT: *b = FLOAT; return true;
    case ZIRV_DOUBLE: *b = DOUBLE; return true;
    default: return false;
    }
}

// One typed read of up to `room` elements into buf; a cache read also gives in *window the
// elements it filled from the cache window it read by (a live read leaves it alone). Lock: as
// the caller arranges.
int branch_read(ZIRV& z, Branch b, bool cache, unsigned int h, void* buf, unsigned int room, unsigned int* window) {
    switch (b) {
    case STRING: {
        auto* p = static_cast<dbr_string_t*>(buf);
        return cache ? z.getCacheDbrStringArray(h, p, room, window) : z.getDbrStringArray(h, p, room);
    }
    case SHORT: {
        auto* p = static_cast<short*>(buf);
        return cache ? z.getCacheShortArray(h, p, room, window) : z.getShortArray(h, p, room);
    }
    case LONG: {
        auto* p = static_cast<int*>(buf);
        return cache ? z.getCacheLongArray(h, p, room, window) : z.getLongArray(h, p, room);
    }
    case FLOAT: {
        auto* p = static_cast<float*>(buf);
        return cache ? z.getCacheFloatArray(h, p, room, window) : z.getFloatArray(h, p, room);
    }
    default: {
        auto* p = static_cast<double*>(buf);
        return cache ? z.getCacheDoubleArray(h, p, room, window) : z.getDoubleArray(h, p, room);
    }
    }
}

// A writable, contiguous view of a new container's storage, released on scope exit.
class Storage {
public:
    explicit Storage(PyObject* o) { check(PyObject_GetBuffer(o, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)); }
    ~Storage() { PyBuffer_Release(&view_); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    char* data() const { return static_cast<char*>(view_.buf); }
    size_t bytes() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_;
};

// Copies n elements of `size` bytes into the container's storage (which holds exactly that).
void block_copy(PyObject* container, const char* buf, unsigned int n, size_t size) {
    Storage s(container);
    std::memcpy(s.data(), buf, std::min(s.bytes(), n * size));
}

PyRef np_empty(unsigned int n, const char* dtype) {
    return PyRef(PyObject_CallFunction(numpy_empty(), "Is", n, dtype));
}

// The texts of n cells as a NumPy array of dtype U40 (4-byte code points), strict ASCII.
PyRef np_texts(const char* buf, unsigned int n) {
    PyRef arr = np_empty(n, "U40");
    Storage s(arr.get());
    auto* out = reinterpret_cast<uint32_t*>(s.data());
    std::memset(out, 0, s.bytes());
    for (unsigned int i = 0; i < n; ++i) {
        const char* cell = buf + size_t(i) * MAX_STRING_SIZE;
        const size_t len = cell_length(cell);
        for (size_t j = 0; j < len; ++j) {
            const auto c = static_cast<unsigned char>(cell[j]);
            if (c > 127) cell_text(cell);  // raises UnicodeDecodeError
            out[size_t(i) * MAX_STRING_SIZE + j] = c;
        }
    }
    return arr;
}

PyRef list_texts(const char* buf, unsigned int n) {
    PyRef list(PyList_New(n));
    for (unsigned int i = 0; i < n; ++i)
        PyList_SET_ITEM(list.get(), i, cell_text(buf + size_t(i) * MAX_STRING_SIZE).release());
    return list;
}

// (ctypes.<ctype> * n)()
PyRef ctypes_array(const char* ctype, unsigned int n) {
    PyRef element(PyObject_GetAttrString(ctypes_module(), ctype));
    PyRef count(PyLong_FromUnsignedLong(n));
    PyRef type(PyNumber_Multiply(element.get(), count.get()));
    return PyRef(PyObject_CallNoArgs(type.get()));
}

PyRef ctypes_texts(const char* buf, unsigned int n) {
    PyRef arr = ctypes_array("c_char_p", n);
    for (unsigned int i = 0; i < n; ++i) {
        const char* cell = buf + size_t(i) * MAX_STRING_SIZE;
        cell_text(cell);  // the same ASCII check as every text read
        PyRef bytes(PyBytes_FromStringAndSize(cell, static_cast<Py_ssize_t>(cell_length(cell))));
        check(PySequence_SetItem(arr.get(), i, bytes.get()));
    }
    return arr;
}

PyRef numeric_numpy(Branch b, const char* buf, unsigned int n) {
    PyRef arr = np_empty(n, kBranches[b].dtype);
    block_copy(arr.get(), buf, n, kBranches[b].size);
    return arr;
}

PyRef numeric_array(Branch b, const char* buf, unsigned int n) {
    PyRef arr(PyObject_CallFunction(array_array(), "s", kBranches[b].typecode));
    PyRef bytes(PyMemoryView_FromMemory(const_cast<char*>(buf), Py_ssize_t(n) * kBranches[b].size, PyBUF_READ));
    PyRef ignored(PyObject_CallMethod(arr.get(), "frombytes", "O", bytes.get()));
    return arr;
}

PyRef numeric_ctypes(Branch b, const char* buf, unsigned int n) {
    PyRef arr = ctypes_array(kBranches[b].ctype, n);
    block_copy(arr.get(), buf, n, kBranches[b].size);
    return arr;
}

PyRef memoryview_of(PyRef arr) { return PyRef(PyMemoryView_FromObject(arr.get())); }

// The NumPy result of getArray, whose dtype `dt` may narrow or reinterpret: a SHORT read as
// int8 or uint8 (the low 8 bits of each value), a LONG read as uint32 (the same bit patterns).
const char* const kInt16Words[] = {"np.short", "np.int16", "short", "int16", nullptr};
const char* const kInt8Words[] = {"np.int8", "np.bool_", "np.byte", "bool", "byte", "int8", nullptr};
const char* const kUInt8Words[] = {"uchar", "np.uint8", "uint8", nullptr};
const char* const kUInt32Words[] = {"np.uint32", "uint32", nullptr};

PyRef refined_numpy(Branch b, PyObject* dt, const char* buf, unsigned int n) {
    if (b == SHORT && !dt_in(dt, kInt16Words)) {
        const bool as_signed = dt_in(dt, kInt8Words);
        if (as_signed || dt_in(dt, kUInt8Words)) {
            PyRef arr = np_empty(n, as_signed ? "int8" : "uint8");
            Storage s(arr.get());
            const auto* in = reinterpret_cast<const short*>(buf);
            auto* out = reinterpret_cast<uint8_t*>(s.data());
            for (unsigned int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] & 0xff);
            return arr;
        }
    }
    if (b == LONG && dt_in(dt, kUInt32Words)) {
        PyRef arr = np_empty(n, "uint32");
        block_copy(arr.get(), buf, n, sizeof(int));
        return arr;
    }
    return numeric_numpy(b, buf, n);
}

void print_fallback(PyObject* art, bool text_branch) {
    py_print({text_branch ? "Unknown array type in user request for art='" : "Unknow array type in user request for art='",
              art, "'. Possible types are:"});
    py_print({"memoryview, numpy, array, ctypes"});
    py_print({"Returning memoryview"});
}

// The container of a successful read, by branch and output kind.
PyRef build_container(Branch b, bool cache, PyObject* dt, PyObject* art, const char* buf, unsigned int n) {
    const ArtKind kind = art_kind(art);
    if (b == STRING) {
        if (cache) return list_texts(buf, n);
        switch (kind) {
        case ArtKind::NumPy: return np_texts(buf, n);
        case ArtKind::Array:
            py_print({"PyZirv getArray, 'array' type does not support array of strings; returning list"});
            return list_texts(buf, n);
        case ArtKind::CTypes: return ctypes_texts(buf, n);
        case ArtKind::Fallback: print_fallback(art, true); return memoryview_of(np_texts(buf, n));
        default: return memoryview_of(np_texts(buf, n));
        }
    }
    switch (kind) {
    case ArtKind::NumPy: return cache ? numeric_numpy(b, buf, n) : refined_numpy(b, dt, buf, n);
    case ArtKind::Array: return numeric_array(b, buf, n);
    case ArtKind::CTypes: return numeric_ctypes(b, buf, n);
    case ArtKind::Fallback: print_fallback(art, false); return memoryview_of(numeric_numpy(b, buf, n));
    default: return memoryview_of(numeric_numpy(b, buf, n));
    }
}

// The dtype of a NumPy result that the read can fill in place, bit for bit: the branch's own,
// or uint32 for a LONG read that `dt` asks for unsigned (getArray only). Null when `dt` narrows
// a SHORT read to 8 bits, which needs a pass of its own.
const char* in_place_dtype(Branch b, bool cache, PyObject* dt) {
    if (cache) return kBranches[b].dtype;
    if (b == SHORT && (dt_in(dt, kInt8Words) || dt_in(dt, kUInt8Words)) && !dt_in(dt, kInt16Words)) return nullptr;
    if (b == LONG && dt_in(dt, kUInt32Words)) return "uint32";
    return kBranches[b].dtype;
}

// The read straight into the storage of a new NumPy array of n > 0 elements: no buffer and no
// copy of our own. Nothing else can see the array while the lock is released. A cache read
// whose window was narrowed after the sizing (another thread's reply) gives the window's
// elements only: a copy of that head. Returns the array, or a memoryview over it when as_view.
PyObject* read_in_place(CyZirvObject* self, unsigned int h, Branch b, bool cache, const char* dtype,
                        unsigned int n, bool as_view, const char* source) {
    PyRef arr = np_empty(n, dtype);
    int status;
    unsigned int window = n;
    {
        Storage s(arr.get());
        ZIRV& z = self->z();
        if (cache) {
            FacadeUse use(self);
            status = branch_read(z, b, true, h, s.data(), n, &window);
        } else {
            ReleaseGil unlocked;
            FacadeUse use(self);
            status = branch_read(z, b, false, h, s.data(), n, nullptr);
        }
    }
    if (status != IZIRV_NORMAL) {
        PyRef empty(list_of_none());
        return read_failure(self, status, source, h, empty.get());
    }
    if (window < n) {
        PyRef head(PySequence_GetSlice(arr.get(), 0, window));
        arr = PyRef(PyObject_CallMethod(head.get(), "copy", nullptr));
    }
    return as_view ? memoryview_of(arr).release() : arr.release();
}

// The common body of both methods once the handle is known.
PyObject* array_read(CyZirvObject* self, unsigned int h, PyObject* dt, PyObject* art, bool cache) {
    const char* source = cache ? "getArrayCache" : "getArray";
    const Preamble p = native_preamble(self, h);
    if (p.status != IZIRV_NORMAL) {
        PyRef empty(list_of_none());
        return read_failure(self, p.status, source, h, empty.get());
    }
    unsigned int n = 0;
    if (cache) n = self->hh.getNelemToRetrieveFromCache(h);
    Branch b;
    const bool readable = branch_of(matched_type(dt, p.native), &b);
    if (!cache) n = self->hh.getNelemClient(h);
    if (!readable) Py_RETURN_NONE;

    // NumPy results and memoryviews over them are filled in place.
    const ArtKind kind = art_kind(art);
    if (n > 0 && b != STRING && (kind == ArtKind::NumPy || kind == ArtKind::MemoryView)) {
        const char* dtype = kind == ArtKind::NumPy ? in_place_dtype(b, cache, dt) : kBranches[b].dtype;
        if (dtype) return read_in_place(self, h, b, cache, dtype, n, kind == ArtKind::MemoryView, source);
    }

    const unsigned int room = std::max(n, 1u);
    std::unique_ptr<char[]> buf(new char[room * kBranches[b].size]);
    ZIRV& z = self->z();
    int status;
    unsigned int window = n;  // a cache read: what the window it read by filled
    if (cache) {
        FacadeUse use(self);
        status = branch_read(z, b, true, h, buf.get(), room, &window);
    } else {
        ReleaseGil unlocked;
        FacadeUse use(self);
        status = branch_read(z, b, false, h, buf.get(), room, nullptr);
    }
    if (status != IZIRV_NORMAL) {
        PyRef empty(list_of_none());
        return read_failure(self, status, source, h, empty.get());
    }
    return build_container(b, cache, dt, art, buf.get(), std::min(n, window)).release();
}

const char* kw_array[] = {"handlePV", "dt", "art", nullptr};

PyObject* read_getArray(PyObject* pself, PyObject* args, PyObject* kwargs) {
    PyObject *handlePV = nullptr, *dt = nullptr, *art = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:getArray", const_cast<char**>(kw_array), &handlePV, &dt, &art))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        require_str_or_none(art, "art");
        unsigned int h = 0;
        h = to_uint32(handlePV);
        return array_read(cyzirv(pself), h, dt, art, false);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

PyObject* read_getArrayCache(PyObject* pself, PyObject* args, PyObject* kwargs) {
    PyObject *handlePV = nullptr, *dt = nullptr, *art = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:getArrayCache", const_cast<char**>(kw_array), &handlePV, &dt,
                                     &art))
        return nullptr;
    try {
        require_str_or_none(dt, "dt");
        require_str_or_none(art, "art");
        CyZirvObject* self = cyzirv(pself);
        unsigned int h = 0;
        switch (cyzirv_resolve_handle(self, handlePV, &h)) {
        case Resolved::Ok: break;
        case Resolved::WrongType:
            return cyzirv_arg_error_ol(self, PyExc_Exception, "getArrayCache", cyzirv_msg::handle_or_pv_nc);
        case Resolved::Error: return nullptr;
        }
        return array_read(self, h, dt, art, true);
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

// self.<target>(handlePV, dt=<word>, art=art)
PyObject* forward_array(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, const char* target,
                        const char* word) {
    static const char* kw[] = {"handlePV", "art", nullptr};
    PyObject *handlePV = nullptr, *art = nullptr;
    std::string format = std::string("O|O:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &handlePV, &art))
        return nullptr;
    try {
        require_str_or_none(art, "art");
        PyRef a(PyTuple_Pack(1, handlePV));
        PyRef k(art ? Py_BuildValue("{s:s,s:O}", "dt", word, "art", art) : Py_BuildValue("{s:s}", "dt", word));
        return call_method(self, target, a.get(), k.get());
    } catch (...) {
        pass_thread_end();
        return translate_exception();
    }
}

#define FORWARD(fn, target, word) \
    PyObject* read_##fn(PyObject* s, PyObject* a, PyObject* k) { return forward_array(s, a, k, #fn, target, word); }
FORWARD(getStrArray, "getArray", "str")
FORWARD(getIntArray, "getArray", "int")
FORWARD(getFloatArray, "getArray", "float")
FORWARD(getStrArrayCache, "getArrayCache", "str")
FORWARD(getIntArrayCache, "getArrayCache", "int")
FORWARD(getFloatArrayCache, "getArrayCache", "float")
#undef FORWARD

PyMethodDef cyzirv_read_array_methods[] = {
    {"getArray", CYZIRV_KW(read_getArray), "getArray(handlePV, dt='native', art='numpy'): all elements in a container"},
    {"getArrayCache", CYZIRV_KW(read_getArrayCache), "getArrayCache(handlePV, dt='native', art='numpy'): the same from cache"},
    {"getStrArray", CYZIRV_KW(read_getStrArray), "getStrArray(handlePV, art='numpy'): getArray(handlePV, dt='str', art=art)"},
    {"getIntArray", CYZIRV_KW(read_getIntArray), "getIntArray(handlePV, art='numpy'): getArray(handlePV, dt='int', art=art)"},
    {"getFloatArray", CYZIRV_KW(read_getFloatArray), "getFloatArray(handlePV, art='numpy'): getArray(handlePV, dt='float', art=art)"},
    {"getStrArrayCache", CYZIRV_KW(read_getStrArrayCache), "getStrArrayCache(handlePV, art='numpy'): getArrayCache, dt='str'"},
    {"getIntArrayCache", CYZIRV_KW(read_getIntArrayCache), "getIntArrayCache(handlePV, art='numpy'): getArrayCache, dt='int'"},
    {"getFloatArrayCache", CYZIRV_KW(read_getFloatArrayCache), "getFloatArrayCache(handlePV, art='numpy'): getArrayCache, dt='float'"},
    {nullptr, nullptr, 0, nullptr},
};
const CyZirvMethodsRegistrar reg(cyzirv_read_array_methods);

}  // namespace
