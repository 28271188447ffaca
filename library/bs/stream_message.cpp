// Parsing and unpacking BS stream messages (docs/bs-stream.md).
#include "bs/stream_message.h"

#include <algorithm>
#include <cstring>

#include "bs/json_text.h"

namespace ZIRVBS {

// Turns the raw frames of one stream message into a StreamMessage, then single channels of it into
// PVDataHolders. parseMessage reads the JSON header in the first frame and pairs each listed
// channel with its value and time-stamp frames, without copying value bytes; find then looks a
// channel up by name, the first match winning. fillHolder checks type, size and caps before it
// touches the holder's values, and converts element by element. The frames must therefore stay
// alive until the last fillHolder, and the fills of one read share one cellBytesLeft.
int StreamMessage::find(const std::string& name) const {
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].name == name) return static_cast<int>(i);
    return -1;
}

namespace {

bool asText(const Json::Value& obj, const char* key, std::string& out) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return true;  // optional: the default stays
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// False means a value of the wrong kind, such as a negative number or a fraction; an absent member
// counts as success and leaves `out` as it was.
bool asUInt64(const Json::Value& obj, const char* key, uint64_t& out) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return true;
    if (!v.isUInt64()) return false;
    out = v.asUInt64();
    return true;
}

bool parseChannel(const Json::Value& c, StreamChannel& out) {
    if (!c.isObject() || !c["name"].isString()) return false;
    out.name = c["name"].asString();
    if (!asText(c, "type", out.type) || !asText(c, "encoding", out.encoding) ||
        !asText(c, "compression", out.compression))
        return false;
    out.kind = streamTypeOf(out.type);
    const Json::Value& shape = c["shape"];
    if (shape.isNull()) return true;
    if (!shape.isArray() || shape.empty() || shape.size() > 8) return false;
    out.shape.clear();
    for (const Json::Value& d : shape) {
        if (!d.isInt() || d.asInt() < 1) return false;
        out.shape.push_back(d.asInt());
    }
    return true;
}

uint64_t readLE64(const char* p) {
    uint64_t v = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order: bytes 01
    // 02 and six zeros give 2 * 256 + 1 = 513. The unsigned cast stops bytes above 0x7f from
    // sign-extending over the others.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Byte order reversed; an element is read as the unsigned integer of its size.
inline uint8_t swapped(uint8_t v) { return v; }
inline uint16_t swapped(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swapped(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swapped(uint64_t v) { return __builtin_bswap64(v); }

template <size_t N> struct RawOf;
template <> struct RawOf<1> { using type = uint8_t; };
template <> struct RawOf<2> { using type = uint16_t; };
template <> struct RawOf<4> { using type = uint32_t; };
template <> struct RawOf<8> { using type = uint64_t; };

// Each of the n raw elements of S bytes at p, byte order reversed when Swap, as f(i, raw). One
// loop per size and byte order: no decision is left inside it, so the compiler unrolls and
// vectorises the loads and swaps.
template <size_t S, bool Swap, class F>
void forEachRaw(const char* p, uint64_t n, F f) {
    using Raw = typename RawOf<S>::type;
    for (uint64_t i = 0; i < n; ++i) {
        Raw r;
        std::memcpy(&r, p + i * S, S);
        if constexpr (Swap) r = swapped(r);
        f(i, r);
    }
}

// The n elements of type S at p (byte order reversed when Swap), each written into its cell by
// put(cell, value).
template <class S, bool Swap, class Put>
void unpackBlock(const char* p, uint64_t n, ZIRV_DATATYPE_UNION* cells, Put put) {
    forEachRaw<sizeof(S), Swap>(p, n, [&](uint64_t i, auto r) {
        S v;
        std::memcpy(&v, &r, sizeof v);
        put(cells[i], v);
    });
}

template <class S, class Put>
void unpackAll(const char* p, uint64_t n, bool swap, ZIRV_DATATYPE_UNION* cells, Put put) {
    if (swap)
        unpackBlock<S, true>(p, n, cells, put);
    else
        unpackBlock<S, false>(p, n, cells, put);
}

// The elements of a frame, byte order fixed, into the holder's cells of the type holderType gives.
void unpack(StreamType t, const char* p, uint64_t n, bool swap, ZIRV_DATATYPE_UNION* cells) {
    auto toD = [](ZIRV_DATATYPE_UNION& c, auto v) { c.d = static_cast<double>(v); };
    auto toL = [](ZIRV_DATATYPE_UNION& c, auto v) { c.l = v; };
    auto toS = [](ZIRV_DATATYPE_UNION& c, auto v) { c.s = v; };
    switch (t) {
    case StreamType::float64: unpackAll<double>(p, n, swap, cells, toD); break;
    case StreamType::float32: unpackAll<float>(p, n, swap, cells, [](ZIRV_DATATYPE_UNION& c, float v) { c.f = v; }); break;
    case StreamType::int64: unpackAll<int64_t>(p, n, swap, cells, toD); break;
    case StreamType::uint64: unpackAll<uint64_t>(p, n, swap, cells, toD); break;
    case StreamType::uint32: unpackAll<uint32_t>(p, n, swap, cells, toD); break;
    case StreamType::int32: unpackAll<int32_t>(p, n, swap, cells, toL); break;
    case StreamType::uint16: unpackAll<uint16_t>(p, n, swap, cells, toL); break;
    case StreamType::int16: unpackAll<int16_t>(p, n, swap, cells, toS); break;
    case StreamType::int8: unpackAll<int8_t>(p, n, swap, cells, toS); break;
    case StreamType::uint8:
    case StreamType::boolean:
        unpackAll<uint8_t>(p, n, swap, cells, [](ZIRV_DATATYPE_UNION& c, uint8_t v) { c.ch = v; });
        break;
    case StreamType::string:
    case StreamType::unknown: break;  // refused before any unpacking
    }
}

// Each stream type: its name, the size of one element (1 for a string, whose frame is its text)
// and the type its values are held in.
struct TypeFacts {
    const char* name;
    StreamType kind;
    size_t size;
    ZIRV_DATATYPE held;  // float64 and the 64-bit and unsigned 32-bit integers are held as doubles
};
const TypeFacts kTypes[] = {
    {"float64", StreamType::float64, 8, ZIRV_DOUBLE}, {"float32", StreamType::float32, 4, ZIRV_FLOAT},
    {"int64", StreamType::int64, 8, ZIRV_DOUBLE},     {"uint64", StreamType::uint64, 8, ZIRV_DOUBLE},
    {"int32", StreamType::int32, 4, ZIRV_LONG},       {"uint32", StreamType::uint32, 4, ZIRV_DOUBLE},
    {"int16", StreamType::int16, 2, ZIRV_SHORT},      {"uint16", StreamType::uint16, 2, ZIRV_LONG},
    {"int8", StreamType::int8, 1, ZIRV_SHORT},        {"uint8", StreamType::uint8, 1, ZIRV_CHAR},
    {"bool", StreamType::boolean, 1, ZIRV_CHAR},      {"string", StreamType::string, 1, ZIRV_STRING},
};

const TypeFacts* factsOf(StreamType t) {
    for (const TypeFacts& k : kTypes)
        if (k.kind == t) return &k;
    return nullptr;  // unknown
}

}  // namespace

int parseMessage(const std::vector<std::string_view>& frames, StreamMessage& out) {
    if (frames.empty()) return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    Json::Value h;
    if (!parseJson(frames[0].data(), frames[0].data() + frames[0].size(), h) || !h.isObject())
        return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    out = StreamMessage();
    const Json::Value& gts = h["global_timestamp"];
    if (!asText(h, "htype", out.htype) || !asText(h, "hash", out.hash) ||
        !asText(h, "dh_compression", out.dh_compression) || !h["pulse_id"].isUInt64() ||
        !(gts.isNull() || (gts.isObject() && asUInt64(gts, "sec", out.sec) && asUInt64(gts, "ns", out.nsec))) ||
        !h["channels"].isArray())
        return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    out.pulse_id = h["pulse_id"].asUInt64();
    const Json::Value& chans = h["channels"];
    // Three channels need 7 frames: the header, values at 1, 3, 5 and time stamps at 2, 4, 6. This
    // check keeps the indexing below in range and bounds the resize by the frames really received.
    if (frames.size() != 1 + 2 * static_cast<size_t>(chans.size())) return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    out.channels.resize(chans.size());
    for (Json::ArrayIndex i = 0; i < chans.size(); ++i) {
        StreamChannel& c = out.channels[i];
        if (!parseChannel(chans[i], c)) return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
        c.data = frames[1 + 2 * i];
        const std::string_view ts = frames[2 + 2 * i];
        // Both halves are little-endian whatever the channel's encoding says; an empty frame
        // leaves the stamp at zero.
        if (ts.size() == 16) {
            c.sec = readLE64(ts.data());
            c.nsec = readLE64(ts.data() + 8);
        } else if (!ts.empty()) {
            return EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
        }
    }
    return IZIRV_NORMAL;
}

StreamType streamTypeOf(const std::string& name) {
    for (const TypeFacts& k : kTypes)
        if (name == k.name) return k.kind;
    return StreamType::unknown;
}

namespace {

// What the checks of a fill found: 1, or the status the channel gets.
struct CheckedFill {
    int status = IZIRV_NORMAL;
    const TypeFacts* facts = nullptr;
    uint64_t nelem = 1;
    bool swap = false;
    bool text = false;
    uint64_t cellBytes = 0;  // what the fill takes off the read's budget
};

CheckedFill checkFill(const StreamChannel& c, uint64_t cellBytesLeft) {
    CheckedFill k;
    k.swap = c.encoding == "big";
    for (int32_t d : c.shape) k.nelem = std::min<uint64_t>(k.nelem * static_cast<uint64_t>(d), kMaxElements + 1);
    k.facts = factsOf(c.kind);
    k.text = c.kind == StreamType::string;
    if (c.data.empty())
        k.status = EZIRV_NODATA;
    else if (!k.facts || c.compression != "none" || (!k.swap && c.encoding != "little") || k.nelem > kMaxElements)
        k.status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    else if (!k.text && c.data.size() != k.nelem * k.facts->size)
        k.status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    k.cellBytes = (k.text ? 1 : k.nelem) * sizeof(ZIRV_DATATYPE_UNION);
    if (k.status == IZIRV_NORMAL && k.cellBytes > cellBytesLeft) k.status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    return k;
}

// A text value: its frame, cut to what one cell holds, in cell 0.
void putText(const StreamChannel& c, PVDataHolder& pvd) {
    pvd.setNelem(1);
    std::memset(pvd.val[0].str, 0, sizeof pvd.val[0].str);
    std::memcpy(pvd.val[0].str, c.data.data(), std::min(c.data.size(), sizeof pvd.val[0].str - 1));
}

// The rest of a filled record: held type, time stamp, pulse id, no alarm, status 1.
void stampRecord(const StreamChannel& c, unsigned long long pulse_id, ZIRV_DATATYPE held, PVDataHolder& pvd) {
    pvd.dataType = pvd.dataTypeNative = held;
    pvd.ts.secPastEpoch = static_cast<epicsUInt32>(c.sec);
    pvd.ts.nsec = static_cast<epicsUInt32>(std::min<uint64_t>(c.nsec, 999999999));
    pvd.beamEventNo = pulse_id;
    pvd.alarmStatus = pvd.alarmSeverity = 0;
    pvd.status = IZIRV_NORMAL;
}

// The n elements of size S at p into out, byte order reversed.
template <size_t S>
void copySwapped(const char* p, uint64_t n, unsigned char* out) {
    forEachRaw<S, true>(p, n, [&](uint64_t i, auto r) { std::memcpy(out + i * S, &r, S); });
}

void copyElements(const char* p, uint64_t n, size_t size, bool swap, unsigned char* out) {
    if (!swap || size == 1) {
        std::memcpy(out, p, n * size);
        return;
    }
    switch (size) {
    case 2: copySwapped<2>(p, n, out); break;
    case 4: copySwapped<4>(p, n, out); break;
    default: copySwapped<8>(p, n, out); break;
    }
}

// Room for `bytes` in values: the buffer it has when that is large enough, else a new one.
void makeRoom(ChannelValues& values, uint64_t bytes) {
    if (values.bytes && values.room >= bytes) return;
    std::unique_ptr<unsigned char[]> fresh(new unsigned char[std::max<uint64_t>(bytes, 1)]);  // may throw: nothing changed
    values.bytes = std::move(fresh);
    values.room = bytes;
}

}  // namespace

int fillHolder(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd, uint64_t& cellBytesLeft) {
    const CheckedFill k = checkFill(c, cellBytesLeft);
    if (k.status != IZIRV_NORMAL) return pvd.status = k.status;
    cellBytesLeft -= k.cellBytes;
    if (k.text) {
        putText(c, pvd);
    } else {
        pvd.setNelem(static_cast<unsigned int>(k.nelem));
        unpack(c.kind, c.data.data(), k.nelem, k.swap, pvd.val.get());
    }
    stampRecord(c, pulse_id, k.facts->held, pvd);
    return IZIRV_NORMAL;
}

int fillValues(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd, ChannelValues& values,
               uint64_t& cellBytesLeft) {
    const CheckedFill k = checkFill(c, cellBytesLeft);
    if (k.status != IZIRV_NORMAL) return pvd.status = k.status;
    if (k.text) {
        putText(c, pvd);
        values.clear();
    } else {
        makeRoom(values, k.nelem * k.facts->size);
        copyElements(c.data.data(), k.nelem, k.facts->size, k.swap, values.bytes.get());
        values.kind = c.kind;
        values.nelem = static_cast<uint32_t>(k.nelem);
        values.inCells = k.nelem == 1;
        pvd.setNelem(1);
        unpack(c.kind, reinterpret_cast<const char*>(values.bytes.get()), 1, false, pvd.val.get());
    }
    cellBytesLeft -= k.cellBytes;
    stampRecord(c, pulse_id, k.facts->held, pvd);
    return IZIRV_NORMAL;
}

void cellsFromValues(ChannelValues& values, PVDataHolder& pvd) {
    if (!values.held() || values.inCells) return;
    pvd.setNelem(values.nelem);  // a failed allocation leaves the holder as it was
    unpack(values.kind, reinterpret_cast<const char*>(values.bytes.get()), values.nelem, false, pvd.val.get());
    values.inCells = true;
}

}  // namespace ZIRVBS
