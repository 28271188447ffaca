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
    const Json::Value& shape = c["shape"];
    // Without a shape the default {1} stays: one element.
    if (shape.isNull()) return true;
    if (!shape.isArray() || shape.empty() || shape.size() > 8) return false;
    out.shape.clear();
    for (const Json::Value& d : shape) {
        // Dimensions of at least 1 keep the element count from becoming zero, and fillHolder's
        // clamp depends on that.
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

// Size of one element of a stream type, 0 for an unknown type ("string" is handled apart).
size_t elementSize(const std::string& t) {
    static const struct { const char* name; size_t size; } kTypes[] = {
        {"float64", 8}, {"float32", 4}, {"int64", 8}, {"uint64", 8}, {"int32", 4}, {"uint32", 4},
        {"int16", 2},   {"uint16", 2},  {"int8", 1},  {"uint8", 1},  {"bool", 1},
    };
    for (const auto& k : kTypes)
        if (t == k.name) return k.size;
    return 0;
}

// Element i of the frame, byte order fixed, written into one cell of the holder's type.
void unpack(const std::string& t, const char* p, bool swap, ZIRV_DATATYPE_UNION& cell) {
    char b[8];
    const size_t n = elementSize(t);
    // Only big-endian data is reversed, so the host is taken to be little-endian. No type is
    // larger than the 8 bytes of b.
    for (size_t k = 0; k < n; ++k) b[k] = swap ? p[n - 1 - k] : p[k];
    auto get = [&b](auto v) { std::memcpy(&v, b, sizeof v); return v; };
    // The member written here must be the one holderType names for the same type, or readers of
    // the cell pick the wrong one. 64-bit integers go through double and are exact only up to
    // 2^53.
    if (t == "float64") cell.d = get(double());
    else if (t == "float32") cell.f = get(float());
    else if (t == "int64") cell.d = static_cast<double>(get(int64_t()));
    else if (t == "uint64") cell.d = static_cast<double>(get(uint64_t()));
    else if (t == "uint32") cell.d = get(uint32_t());
    else if (t == "int32") cell.l = get(int32_t());
    else if (t == "uint16") cell.l = get(uint16_t());
    else if (t == "int16") cell.s = get(int16_t());
    else if (t == "int8") cell.s = get(int8_t());
    else cell.ch = get(uint8_t());  // uint8, bool
}

// Unknown types would also end up as ZIRV_DOUBLE, but fillHolder refuses them before it asks.
ZIRV_DATATYPE holderType(const std::string& t) {
    if (t == "string") return ZIRV_STRING;
    if (t == "float32") return ZIRV_FLOAT;
    if (t == "int32" || t == "uint16") return ZIRV_LONG;
    if (t == "int16" || t == "int8") return ZIRV_SHORT;
    if (t == "uint8" || t == "bool") return ZIRV_CHAR;
    return ZIRV_DOUBLE;  // float64, and the 64-bit and unsigned 32-bit integers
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

int fillHolder(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd, uint64_t& cellBytesLeft) {
    int status = IZIRV_NORMAL;
    const bool swap = c.encoding == "big";
    uint64_t nelem = 1;
    // Cutting each product at kMaxElements + 1 prevents overflow and still marks it as too large:
    // 100000 x 100000 becomes 8,388,609 and is refused below.
    for (int32_t d : c.shape) nelem = std::min<uint64_t>(nelem * static_cast<uint64_t>(d), kMaxElements + 1);
    const size_t esize = c.type == "string" ? 1 : elementSize(c.type);
    // Tested first, so a channel without data reports EZIRV_NODATA even if its type is unknown.
    if (c.data.empty())
        status = EZIRV_NODATA;
    else if (esize == 0 || c.compression != "none" || (!swap && c.encoding != "little") || nelem > kMaxElements)
        status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    else if (c.type != "string" && c.data.size() != nelem * esize)
        status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    const uint64_t cellBytes = (c.type == "string" ? 1 : nelem) * sizeof(ZIRV_DATATYPE_UNION);
    if (status == IZIRV_NORMAL && cellBytes > cellBytesLeft) status = EZIRV_KTLINK_PARSEFAIL_DATAHEADER;
    if (status != IZIRV_NORMAL) {
        pvd.status = status;
        return status;
    }
    // Taken off only after all checks, so a refused channel costs nothing. At 40 bytes a cell, a
    // channel of kMaxElements takes 335,544,320 of the 536,870,912 bytes, and a second one no
    // longer fits.
    cellBytesLeft -= cellBytes;
    const ZIRV_DATATYPE type = holderType(c.type);
    pvd.dataType = pvd.dataTypeNative = type;
    if (type == ZIRV_STRING) {
        pvd.setNelem(1);
        std::memset(pvd.val[0].str, 0, sizeof pvd.val[0].str);
        // Longer text is cut; the last byte stays zero from the memset, so the string is always
        // terminated.
        std::memcpy(pvd.val[0].str, c.data.data(), std::min(c.data.size(), sizeof pvd.val[0].str - 1));
    } else {
        pvd.setNelem(static_cast<unsigned int>(nelem));
        for (uint64_t i = 0; i < nelem; ++i) unpack(c.type, c.data.data() + i * esize, swap, pvd.val[i]);
    }
    pvd.ts.secPastEpoch = static_cast<epicsUInt32>(c.sec);
    // Limited before the narrowing: 5,000,000,000 becomes 999,999,999, where a bare cast would
    // give 705,032,704.
    pvd.ts.nsec = static_cast<epicsUInt32>(std::min<uint64_t>(c.nsec, 999999999));
    pvd.beamEventNo = pulse_id;
    // parseMessage takes no alarm from the message, so zeros replace what an earlier read may have
    // left.
    pvd.alarmStatus = pvd.alarmSeverity = 0;
    pvd.status = IZIRV_NORMAL;
    return IZIRV_NORMAL;
}

}  // namespace ZIRVBS
