// Transpose<T>: read and write conversion between client element types and DBR buffers.
// See transpose.h for threads, locks and bounds.
#include "transfer/transpose.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <cvtFast.h>

#include "channel/table_access.h"
#include "model/element_convert.h"

#define LOCATION(sep, text) __FILE__ << sep << __LINE__ << sep << text

namespace {

// printf formats of the numeric client types when written to a DBR_STRING channel.
template <class T> constexpr const char* textFormat();
template <> constexpr const char* textFormat<short>() { return "%d"; }
template <> constexpr const char* textFormat<float>() { return "%f"; }
template <> constexpr const char* textFormat<unsigned short>() { return "%u"; }
template <> constexpr const char* textFormat<unsigned char>() { return "%c"; }
template <> constexpr const char* textFormat<int>() { return "%d"; }
template <> constexpr const char* textFormat<double>() { return "%.15f"; }

// What a read takes from the record: computed under the table lock, then acted on.
struct ReplyWindow {
    const void* values = nullptr;  // first value of the reply
    chtype bufferType = -1;        // DBR type of the data buffer
    chtype clientType = -1;
    unsigned int offset = 0;
    unsigned int count = 0;
    unsigned int tail = 0;         // elements after `count` that the caller asked for and no reply holds
    unsigned int oldOffset = 0;
    bool fixedUp = false;          // the zero-count fix-up ran
    bool bufferTypeOk = true;
    bool hasReply = true;          // the record holds a reply at all
};

// Elements the caller asked for past what the reply holds read as zero (empty texts), never as
// whatever the caller's array held before.
template <class P>
void zeroTail(P* val, const ReplyWindow& w)
{
    if (w.tail) memset(static_cast<void*>(val + w.count), 0, sizeof(P) * w.tail);
}

// Where a read takes its values from: the record's data buffer (cache and the older request
// steps) or the reply of the request itself.
struct ReplySource {
    const db_access_val* buf = nullptr;
    chtype type = -1;
    unsigned int count = 0;       // values in the reply
    unsigned int offset = 0;      // the client's offset (fresh) or the cache window's
    unsigned int countCache = 0;  // the cache window (cache reads)
    unsigned int wanted = 0;      // elements the caller asked for (before the room)
};

ReplySource recordSource(const Conduit& c, bool isCacheRequest)
{
    const ChannelRequestMetaData& meta = c.channelRequestMetaData;
    ReplySource s;
    s.buf = c.getDataBuffer();
    s.type = meta.dbrDataType;
    s.count = meta.nelem;
    s.offset = isCacheRequest ? meta.offset : c.channelRequestMetaDataClient.offset;
    s.countCache = meta.nelemCache;
    s.wanted = isCacheRequest ? meta.nelemCache : c.channelRequestMetaDataClient.nelem;
    return s;
}

ReplySource freshSource(const channel::ReplyView& v)
{
    ReplySource s;
    s.buf = static_cast<const db_access_val*>(v.dbr);
    s.type = v.type;
    s.count = static_cast<unsigned int>(v.count);
    s.offset = v.offset;
    s.wanted = v.wanted;
    return s;
}

// The window of a read (fresh: from the client offset to the end of the reply; cache: the cache
// window), clamped to the reply and to the caller's room. A zero-element reply gives no element.
ReplyWindow replyWindow(const ReplySource& src, chtype clientType, bool isCacheRequest, unsigned int room)
{
    ReplyWindow w;
    const unsigned int replyCount = src.count;
    // What the caller asked for: a server may send fewer (the current length of a variable array).
    const unsigned int wanted = std::min(room, std::max(src.wanted, 1u));
    w.clientType = clientType;
    w.bufferType = src.type;
    w.offset = src.offset;
    w.count = isCacheRequest ? src.countCache : (replyCount > w.offset ? replyCount - w.offset : 0);
    if (w.count == 0) {
        w.fixedUp = true;
        w.oldOffset = w.offset;
        w.offset = replyCount > 0 ? replyCount - 1 : 0;
        w.count = isCacheRequest ? src.countCache : (replyCount > 0 ? replyCount - w.offset : 0);
    }
    // Never past the reply, never past the caller's array.
    if (w.offset >= replyCount) w.count = 0;
    else if (w.count > replyCount - w.offset) w.count = replyCount - w.offset;
    if (w.count > room) w.count = room;
    w.tail = wanted > w.count ? wanted - w.count : 0;

    const db_access_val* buf = src.buf;
    if (!buf) {
        w.hasReply = false;                // no reply yet: nothing to copy (705)
        w.count = w.tail = 0;
        return w;
    }
    if (w.bufferType < DBR_STRING || w.bufferType > DBR_TIME_DOUBLE) {
        w.bufferTypeOk = false;            // a graphic or control record is no value reply (1023)
        w.count = w.tail = 0;
        return w;
    }
    w.values = w.bufferType <= DBR_DOUBLE ? static_cast<const void*>(buf) : dbr_value_ptr(buf, w.bufferType);
    return w;
}

void readAlarms(const db_access_val* buf, chtype type, short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts)
{
    if (!buf || type < DBR_STS_STRING || type > DBR_TIME_DOUBLE) return;
    // Every status and time record begins with status and severity; every time record then has its stamp.
    const dbr_sts_short* sts = reinterpret_cast<const dbr_sts_short*>(buf);
    alarmStatus = sts->status;
    alarmSeverity = sts->severity;
    if (type >= DBR_TIME_STRING) ts = reinterpret_cast<const dbr_time_short*>(buf)->stamp;
}

// Copy count values from offset on, of value type valueType, into a numeric client array.
template <class T>
void copyOut(const void* values, chtype valueType, unsigned int offset, unsigned int count, T* val)
{
    switch (valueType) {
    case DBR_STRING: {
        const dbr_string_t* s = static_cast<const dbr_string_t*>(values) + offset;
        for (unsigned int i = 0; i < count; ++i) val[i] = fromText<T>(s[i]);
        break;
    }
    case DBR_SHORT:  convertBlock(static_cast<const dbr_short_t*>(values) + offset, count, val); break;
    case DBR_FLOAT:  convertBlock(static_cast<const dbr_float_t*>(values) + offset, count, val); break;
    case DBR_ENUM:   convertBlock(static_cast<const dbr_enum_t*>(values) + offset, count, val); break;
    case DBR_CHAR:   convertBlock(static_cast<const dbr_char_t*>(values) + offset, count, val); break;
    case DBR_LONG:   convertBlock(static_cast<const dbr_long_t*>(values) + offset, count, val); break;
    case DBR_DOUBLE: convertBlock(static_cast<const dbr_double_t*>(values) + offset, count, val); break;
    }
}

// The text of a numeric value read into a string cell; enum values as their state text when the
// control reply names one. A number with a fraction as an EPICS server gives it as text, in the
// channel's display precision (`precision`, taken as the server takes it; kNoPrecision: not
// known, then as many digits as it holds).
constexpr int kNoPrecision = INT_MIN;
template <class S>
void renderText(S v, char out[40], int precision = kNoPrecision)
{
    if constexpr (std::is_floating_point_v<S>) {
        if (precision == kNoPrecision)
            snprintf(out, 40, std::is_same_v<S, float> ? "%.7g" : "%.15g", static_cast<double>(v));
        else if constexpr (std::is_same_v<S, float>)
            cvtFloatToString(v, out, static_cast<epicsUInt16>(precision));
        else
            cvtDoubleToString(v, out, static_cast<epicsUInt16>(precision));
    } else {
        snprintf(out, 40, "%ld", static_cast<long>(v));
    }
}

void copyOutStrings(const void* values, chtype valueType, unsigned int offset, unsigned int count,
                    char (*val)[40], const dbr_ctrl_enum* ctrl, int precision)
{
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int k = offset + i;
        switch (valueType) {
        case DBR_STRING: terminatedCopy(static_cast<const dbr_string_t*>(values)[k], val[i]); break;
        case DBR_SHORT:  renderText(static_cast<const dbr_short_t*>(values)[k], val[i]); break;
        case DBR_FLOAT:  renderText(static_cast<const dbr_float_t*>(values)[k], val[i], precision); break;
        case DBR_ENUM: {
            dbr_enum_t e = static_cast<const dbr_enum_t*>(values)[k];
            if (ctrl && e < ctrl->no_str && e < MAX_ENUM_STATES) {
                size_t n = strnlen(ctrl->strs[e], MAX_ENUM_STRING_SIZE - 1);
                memcpy(val[i], ctrl->strs[e], n);
                val[i][n] = '\0';
            } else {
                renderText(e, val[i]);
            }
            break;
        }
        case DBR_CHAR:   renderText(static_cast<const dbr_char_t*>(values)[k], val[i]); break;
        case DBR_LONG:   renderText(static_cast<const dbr_long_t*>(values)[k], val[i]); break;
        case DBR_DOUBLE: renderText(static_cast<const dbr_double_t*>(values)[k], val[i], precision); break;
        }
    }
}

void printFixUp(const ReplyWindow& w)
{
    std::cout << LOCATION("//", "Transpose<CTYPE>::get()") << std::endl;
    std::cout << "Something funny with the offset; hence will read last element only!" << std::endl;
    std::cout << "Changing offset from=" << w.oldOffset << " to=" << w.offset << std::endl;
}

void printBadClientType(chtype clientType)
{
    std::cout << LOCATION("/", "Transpose<CTYPE>::get()") << std::endl;
    std::cout << "Datatype requested " << dbr_type_to_text(clientType) << " is not within allowed range: " << std::endl;
    std::cout << "DBR_STRING <= dataType <= DBR_DOUBLE" << std::endl;
    std::cout << "ZIRV ERROR: EZIRV_INVALID_SWITCH_CASE" << std::endl;
}

// The enum state texts of a control reply, copied into a converter's stig; the count of states
// (0 when there is no control reply; never more than 16).
short copyStates(const db_access_val* ctrlBuffer, char stig[16][26])
{
    if (!ctrlBuffer) return 0;
    const dbr_ctrl_enum* ctrl = reinterpret_cast<const dbr_ctrl_enum*>(ctrlBuffer);
    for (int j = 0; j < 16; ++j) {
        memcpy(stig[j], ctrl->strs[j], 26);
        stig[j][25] = '\0';
    }
    short n = ctrl->no_str;
    return n > 16 ? 16 : n;
}

void printStates(const char stig[16][26], short noStr)
{
    std::cout << "VALID STRING [ENUM] OPTIONS ARE: " << std::endl;
    for (short j = 0; j < noStr; ++j) std::cout << "'" << stig[j] << "' " << "[" << j << "]" << "; ";
    std::cout << std::endl;
}

// The read both converters share: under the table lock, find the record, take its reply window,
// note it in the converter's members and let copy(record, window) copy the values out; print and
// record the alarms after unlocking. X is a Transpose; hh its HandleHelper.
template <class X, class Copy>
int readReply(X& self, HandleHelper& hh, unsigned int handle, short& alarmStatus, short& alarmSeverity,
              epicsTimeStamp& ts, bool isCacheRequest, unsigned int room, const channel::ReplyView* fresh,
              chtype ownType, Copy copy)
{
    ReplyWindow w;
    {
        channel::Guard lock(zirvMutex);
        auto it = channel::find(handle);
        if (!channel::known(it)) {
            self.zirvStatus.report(EZIRV_INVALID_HANDLE);
            return EZIRV_INVALID_HANDLE;
        }
        const ReplySource src = fresh ? freshSource(*fresh) : recordSource(*it, isCacheRequest);
        w = replyWindow(src, fresh ? ownType : it->channelRequestMetaDataClient.dataType, isCacheRequest, room);
        self.PVDataL = const_cast<db_access_val*>(src.buf);
        self.offset = w.offset;
        self.nelem = w.count;
        self.given = w.count + w.tail;
        self.dbrTypeRequest_DataBuffer = w.bufferType;
        self._dataTypeClient = w.clientType;
        ts.secPastEpoch = 0;
        ts.nsec = 0;
        alarmStatus = -1;
        alarmSeverity = -1;
        if (w.clientType < DBR_STRING || w.clientType > DBR_DOUBLE || !w.bufferTypeOk || !w.hasReply) {
            // Nothing copied, nothing recorded.
        } else {
            readAlarms(self.PVDataL, w.bufferType, alarmStatus, alarmSeverity, ts);
            copy(*it, w);
        }
    }
    if (w.fixedUp) printFixUp(w);
    if (w.clientType < DBR_STRING || w.clientType > DBR_DOUBLE) {
        printBadClientType(w.clientType);
        return EZIRV_INVALID_SWITCH_CASE;
    }
    if (!w.bufferTypeOk) return EZIRV_INVALID_SWITCH_CASE;
    if (!w.hasReply) return IZIRV_CACHE_EMPTY;
    if (!isCacheRequest) hh.setSTS(handle, alarmStatus, alarmSeverity, ts);
    return IZIRV_NORMAL;
}

// Parse text into cell i of a numeric put buffer of N; on failure print the warning (name: the
// type's name in it, line: where the caller stands) and leave the cell as it was.
template <class N>
bool parseCell(std::istringstream& ss, db_access_val* putBuffer, unsigned int i, unsigned int nelem,
               const std::string& text, const char* name, int line)
{
    N v;
    if (ss >> v) {
        reinterpret_cast<N*>(putBuffer)[i] = v;
        return true;
    }
    std::cout << "Transpose<CTYPE>::putString" << line << std::endl;
    std::cout << "***WARNING*** NO STRING TO DBR_" << name << " CONVERSION for ELEMENT " << i << " of " << nelem << " !! " << std::endl;
    std::cout << "***WARNING*** COULD NOT CONVERT: " << text << " TO " << name << "; PUT REQUEST NOT MADE!" << std::endl;
    return false;
}

// Fill a put buffer of nelem cells of a native type 0..6 from 40-byte texts. Failed elements print
// their warning and leave their cell as it was; the others are written. Result 1, 1005, or 1032 when
// an enum number was out of range in this call (status then holds 1032).
int fillFromStrings(db_access_val* putBuffer, chtype native, unsigned int nelem, const char (*val)[40],
                    const db_access_val* ctrlBuffer, char stig[16][26], int& status)
{
    bool failed = false;
    std::istringstream ss;
    short noStr = 0;
    if (native == DBR_ENUM) noStr = copyStates(ctrlBuffer, stig);

    for (unsigned int i = 0; i < nelem; ++i) {
        const std::string text(val[i], strnlen(val[i], 40));
        ss.clear();
        ss.str(text);
        switch (native) {
        case DBR_STRING: {
            char* cell = reinterpret_cast<dbr_string_t*>(putBuffer)[i];
            size_t n = text.size() > 39 ? 39 : text.size();
            memcpy(cell, text.data(), n);
            cell[n] = '\0';
            break;
        }
        case DBR_SHORT:
            failed |= !parseCell<dbr_short_t>(ss, putBuffer, i, nelem, text, "SHORT", __LINE__);
            break;
        case DBR_FLOAT:
            failed |= !parseCell<dbr_float_t>(ss, putBuffer, i, nelem, text, "FLOAT", __LINE__);
            break;
        case DBR_LONG:
            failed |= !parseCell<dbr_long_t>(ss, putBuffer, i, nelem, text, "LONG", __LINE__);
            break;
        case DBR_DOUBLE:
            failed |= !parseCell<dbr_double_t>(ss, putBuffer, i, nelem, text, "DOUBLE", __LINE__);
            break;
        case DBR_CHAR: {
            char c;
            if (ss >> c) { reinterpret_cast<dbr_char_t*>(putBuffer)[i] = static_cast<dbr_char_t>(c); break; }
            if (!text.empty()) { reinterpret_cast<dbr_char_t*>(putBuffer)[i] = static_cast<dbr_char_t>(text[0]); break; }
            failed = true;
            std::cout << LOCATION("//", "Transpose<CTYPE>::putString") << std::endl;
            std::cout << "***WARNING*** NO STRING TO DBR_CHAR CONVERSION for ELEMENT index " << i << " in array of length "
                      << nelem << ", i.e., with index range [0-" << nelem - 1 << "] " << " !! " << std::endl;
            std::cout << "***WARNING*** COULD NOT CONVERT: " << text << " TO UNSIGNED CHAR; PUT REQUEST NOT MADE!" << std::endl;
            break;
        }
        case DBR_ENUM: {
            char trimmed[40];
            trimBlanks(val[i], trimmed);
            bool matched = false;
            for (short j = 0; j < noStr && !matched; ++j) {
                if (strcmp(trimmed, stig[j]) == 0) {
                    reinterpret_cast<dbr_enum_t*>(putBuffer)[i] = static_cast<dbr_enum_t>(j);
                    matched = true;
                }
            }
            if (matched) break;
            // No state text: the text read as an unsigned 16-bit number, the width of an enum
            // value, so a number beyond it is no number here (1005), not an index (1032).
            ss.clear();
            ss.str(trimmed);
            unsigned short n;
            if (ss >> n) {
                if (n == 0 || n < noStr) {
                    reinterpret_cast<dbr_enum_t*>(putBuffer)[i] = static_cast<dbr_enum_t>(n);
                    break;
                }
                status = EZIRV_INVALID_ENUM_INDEX;   // a number, but no state of this channel
            }
            failed = true;
            std::cout << "Transpose<CTYPE>::putString" << __LINE__ << std::endl;
            std::cout << "***WARNING*** NO STRING TO DBR_ENUM MATCHING for ELEMENT " << i << " of " << nelem << " !! " << std::endl;
            std::cout << "***WARNING*** COULD NOT CONVERT: '" << trimmed << "' TO A VALID ENUM; PUT REQUEST NOT MADE!" << std::endl;
            printStates(stig, noStr);
            break;
        }
        }
    }
    if (!failed) return IZIRV_NORMAL;
    return status == EZIRV_INVALID_ENUM_INDEX ? EZIRV_INVALID_ENUM_INDEX : EZIRV_NO_CONVERT;
}

void printSwitchError(ZIRVStatus& zirvStatus, ZIRVDataTypeCode& codes, const char* what, chtype type)
{
    std::cout << "ERROR: " << LOCATION("/", "Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)") << std::endl;
    zirvStatus.report(EZIRV_INVALID_SWITCH_CASE);
    std::cout << what << type << std::endl;
    std::cout << codes.message(type) << std::endl;
    std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
    std::cout << "LIKELY THAT THE DATA_TYPE WAS NOT MADE KNOWN IN THE INPUT PARAMETERS" << std::endl;
}

// What a put takes from the record, copied under the table lock: the enum states (no_str 0 when
// the channel has none).
struct PutContext {
    dbr_ctrl_enum states{};
    const db_access_val* statesBuffer() const { return states.no_str > 0 ? reinterpret_cast<const db_access_val*>(&states) : nullptr; }
};

// Point a converter at the cells the put sends (`cells`: the request's own; null: the record's
// put buffer), their element count (none without a buffer: nothing can be written) and native
// type, and copy the enum states. False, with 1017 reported, for no record.
template <class X>
bool loadPutBuffer(X& self, unsigned int handle, const channel::PutCells* cells, PutContext& ctx)
{
    channel::Guard lock(zirvMutex);
    auto it = channel::find(handle);
    if (!channel::known(it)) {
        self.zirvStatus.report(EZIRV_INVALID_HANDLE);
        return false;
    }
    if (cells) {
        self.PVDataL = cells->buf;
        self.nelem = cells->buf ? cells->nelem : 0;
        self.dbrTypeRequest_DataBuffer = cells->type;
    } else {
        const ChannelRequestMetaData& prim = it->rareView().channelRequestMetaPrimitive;
        self.PVDataL = it->rareView().putBuffer;
        self.nelem = self.PVDataL ? prim.nelem : 0;
        self.dbrTypeRequest_DataBuffer = prim.dbrDataType;
    }
    if (const db_access_val* ctrl = it->ctrlBuffer) std::memcpy(&ctx.states, ctrl, sizeof ctx.states);
    return true;
}

// Write n elements of T into a put buffer of a numeric native type (1..6).
template <class N, class T>
void fillNumeric(db_access_val* putBuffer, const T* val, unsigned int n)
{
    N* cell = reinterpret_cast<N*>(putBuffer);
    for (unsigned int i = 0; i < n; ++i) cell[i] = convertValue<N>(val[i]);
}

} // namespace

// ---- read side ------------------------------------------------------------------------------

template <class T>
int Transpose<T>::get(unsigned int _handle, T* _val, short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts,
                      bool isCacheRequest, unsigned int room, const channel::ReplyView* fresh)
{
    return readReply(*this, handleHelper, _handle, alarmStatus, alarmSeverity, ts, isCacheRequest, room, fresh,
                     ClientType<T>::dbr, [&](const Conduit&, const ReplyWindow& w) {
                         copyOut(w.values, w.bufferType % 7, w.offset, w.count, _val);
                         zeroTail(_val, w);
                     });
}

template <class T>
int Transpose<T>::get(unsigned int _handle, T* _val, short& alarmStatus, short& alarmSeverity, bool isCacheRequest,
                      unsigned int room)
{
    alarmStatus = 0;
    alarmSeverity = 0;
    epicsTimeStamp ts;
    return get(_handle, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, room);
}

template <class T>
int Transpose<T>::get(unsigned int _handle, T* _val, bool isCacheRequest, unsigned int room)
{
    short alarmStatus = 0, alarmSeverity = 0;
    epicsTimeStamp ts{0, 0};
    return get(_handle, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, room);
}

int Transpose<char[40]>::get(unsigned int _handle, char (*_val)[40], short& alarmStatus, short& alarmSeverity,
                             epicsTimeStamp& ts, bool isCacheRequest, unsigned int room,
                             const channel::ReplyView* fresh)
{
    return readReply(*this, handleHelper, _handle, alarmStatus, alarmSeverity, ts, isCacheRequest, room, fresh,
                     DBR_STRING, [&](const Conduit& c, const ReplyWindow& w) {
                         const chtype valueType = w.bufferType % 7;
                         short shown = 0;
                         const bool fraction = valueType == DBR_FLOAT || valueType == DBR_DOUBLE;
                         const int precision =
                             fraction && channel::displayPrecision(c.handle, shown) ? shown : kNoPrecision;
                         copyOutStrings(w.values, valueType, w.offset, w.count, _val,
                                        reinterpret_cast<const dbr_ctrl_enum*>(c.getCtrlBuffer()), precision);
                         zeroTail(_val, w);
                     });
}

int Transpose<char[40]>::get(unsigned int _handle, char (*_val)[40], short& alarmStatus, short& alarmSeverity,
                             bool isCacheRequest, unsigned int room)
{
    alarmStatus = 0;
    alarmSeverity = 0;
    epicsTimeStamp ts;
    return get(_handle, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, room);
}

int Transpose<char[40]>::get(unsigned int _handle, char (*_val)[40], bool isCacheRequest, unsigned int room)
{
    short alarmStatus = 0, alarmSeverity = 0;
    epicsTimeStamp ts{0, 0};
    return get(_handle, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, room);
}

// ---- write side -----------------------------------------------------------------------------

template <class T>
int Transpose<T>::put(unsigned int handle, const T* _val, chtype dbrType, const channel::PutCells* cells)
{
    status = IZIRV_NORMAL;
    PutContext ctx;
    if (!loadPutBuffer(*this, handle, cells, ctx)) return EZIRV_INVALID_HANDLE;
    const chtype own = ClientType<T>::dbr;

    if (dbrTypeRequest_DataBuffer < DBR_STRING || dbrTypeRequest_DataBuffer > DBR_DOUBLE) {
        printSwitchError(zirvStatus, zirvDataTypeCode, "SWITCH STATMENT NOT MEANT FOR DATATYPE=", dbrTypeRequest_DataBuffer);
        return EZIRV_INVALID_SWITCH_CASE;
    }
    // Only T's own type or 40-byte strings can be read from val without reading past it.
    if (dbrType != own && dbrType != DBR_STRING) {
        printSwitchError(zirvStatus, zirvDataTypeCode, "SWITCH STATMENT NOT MEANT FOR ZIRV DATATYPE=", dbrType);
        return EZIRV_INVALID_SWITCH_CASE;
    }

    // A NaN has no integer value: writing 0 in its place would report corrupted data as success.
    if constexpr (std::is_floating_point_v<T>) {
        const bool integerNative = dbrTypeRequest_DataBuffer != DBR_STRING && dbrTypeRequest_DataBuffer != DBR_FLOAT &&
                                   dbrTypeRequest_DataBuffer != DBR_DOUBLE;
        for (unsigned int i = 0; integerNative && dbrType == own && i < nelem; ++i) {
            if (!std::isnan(_val[i])) continue;
            std::cout << LOCATION("//", "Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)") << std::endl;
            zirvStatus.report(EZIRV_NO_CONVERT);
            std::cout << "ELEMENT " << i << " IS NaN: NO " << dbr_type_to_text(dbrTypeRequest_DataBuffer)
                      << " VALUE; PUT REQUEST NOT MADE!" << std::endl;
            status = EZIRV_NO_CONVERT;
            return status;
        }
    }

    if (dbrTypeRequest_DataBuffer == DBR_ENUM && dbrType == own && nelem > 0) {
        short noStr = 0;
        if (const db_access_val* ctrl = ctx.statesBuffer())
            noStr = reinterpret_cast<const dbr_ctrl_enum*>(ctrl)->no_str;
        for (unsigned int i = 0; noStr > 0 && i < nelem; ++i) {
            if (convertValue<dbr_enum_t>(_val[i]) < static_cast<unsigned int>(noStr)) continue;
            short n = copyStates(ctx.statesBuffer(), stig);
            std::cout << LOCATION("//", "Transpose<CTYPE>::put(_handle,  CTYPE * val, const chtype cdt)") << std::endl;
            zirvStatus.report(EZIRV_INVALID_ENUM_INDEX);
            std::cout << _val[i] << " is not a a valid enum index " << std::endl;
            printStates(stig, n);
            status = EZIRV_INVALID_ENUM_INDEX;
            return status;
        }
    }

    if (dbrType == DBR_STRING) {
        const char (*texts)[40] = reinterpret_cast<const char (*)[40]>(_val);
        if (dbrTypeRequest_DataBuffer == DBR_STRING) {
            for (unsigned int i = 0; i < nelem; ++i) {
                char* cell = reinterpret_cast<dbr_string_t*>(PVDataL)[i];
                terminatedCopy(texts[i], cell);
            }
            return status;
        }
        status = putString(handle, texts, cells);
        return status;
    }

    switch (dbrTypeRequest_DataBuffer) {
    case DBR_STRING:
        for (unsigned int i = 0; i < nelem; ++i) {
            char* cell = reinterpret_cast<dbr_string_t*>(PVDataL)[i];
            if constexpr (std::is_floating_point_v<T>)
                snprintf(cell, MAX_STRING_SIZE, textFormat<T>(), static_cast<double>(_val[i]));
            else
                snprintf(cell, MAX_STRING_SIZE, textFormat<T>(), static_cast<int>(_val[i]));
        }
        break;
    case DBR_SHORT:  fillNumeric<dbr_short_t>(PVDataL, _val, nelem); break;
    case DBR_FLOAT:  fillNumeric<dbr_float_t>(PVDataL, _val, nelem); break;
    case DBR_ENUM:   fillNumeric<dbr_enum_t>(PVDataL, _val, nelem); break;
    case DBR_CHAR:   fillNumeric<dbr_char_t>(PVDataL, _val, nelem); break;
    case DBR_LONG:   fillNumeric<dbr_long_t>(PVDataL, _val, nelem); break;
    case DBR_DOUBLE: fillNumeric<dbr_double_t>(PVDataL, _val, nelem); break;
    }
    return status;
}

template <class T>
int Transpose<T>::putString(unsigned int handle, const char (*_val)[40], const channel::PutCells* cells)
{
    PutContext ctx;
    if (!loadPutBuffer(*this, handle, cells, ctx)) return EZIRV_INVALID_HANDLE;
    if (dbrTypeRequest_DataBuffer < DBR_STRING || dbrTypeRequest_DataBuffer > DBR_DOUBLE) {
        printSwitchError(zirvStatus, zirvDataTypeCode, "SWITCH STATMENT NOT MEANT FOR DATATYPE=", dbrTypeRequest_DataBuffer);
        return EZIRV_INVALID_SWITCH_CASE;
    }
    return fillFromStrings(PVDataL, dbrTypeRequest_DataBuffer, nelem, _val, ctx.statesBuffer(), stig, status);
}

int Transpose<char[40]>::putString(unsigned int handle, const char (*_val)[40], const channel::PutCells* cells)
{
    status = IZIRV_NORMAL;
    PutContext ctx;
    if (!loadPutBuffer(*this, handle, cells, ctx)) return EZIRV_INVALID_HANDLE;
    if (dbrTypeRequest_DataBuffer < DBR_STRING || dbrTypeRequest_DataBuffer > DBR_DOUBLE) {
        std::cout << "ERROR: " << LOCATION("/", "Transpose<char[40]>::putString(_handle, dbr_string_t * val)") << std::endl;
        zirvStatus.report(EZIRV_INVALID_SWITCH_CASE);
        return EZIRV_INVALID_SWITCH_CASE;
    }
    return fillFromStrings(PVDataL, dbrTypeRequest_DataBuffer, nelem, _val, ctx.statesBuffer(), stig, status);
}

template class Transpose<short>;
template class Transpose<float>;
template class Transpose<unsigned short>;
template class Transpose<unsigned char>;
template class Transpose<int>;
template class Transpose<double>;
