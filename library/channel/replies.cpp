// Replies into records and holders: storing a DBR reply in the record's data buffer, and
// filling data and control holders from DBR records. Pure copies; the caller holds whatever
// lock guards the source.
#include <algorithm>
#include <cstring>

#include "channel/helper.h"
#include "channel/table.h"

namespace channel {

// Keeps the raw DBR record whole, header and values together, and sets the metadata that lets a
// later read interpret those bytes. Type, count and size must change together with the buffer,
// which is why the caller holds zirvMutex throughout.
void storeReply(Conduit& c, chid ch, chtype type, unsigned long count, const void* dbr, unsigned long asked)
{
    // The size takes in the header: a DBR_TIME_DOUBLE of 3 values is 24 bytes for the structure
    // with its first value plus 2 * 8, so 40.
    const size_t bytes = dbr_size_n(type, static_cast<long>(count));
    // Room comes before the copy and the metadata: if this throws, channelRequestMetaData still
    // has its former contents.
    c.ensureDataBytes(bytes);
    std::memcpy(c.dataBuffer, dbr, bytes);
    ChannelRequestMetaData& m = c.channelRequestMetaData;
    m.channelID = ch;
    m.dbrDataType = type;
    // DBR types run in classes of seven in the same value order, so the remainder is the plain
    // value type: DBR_TIME_DOUBLE, 20 % 7 = 6, DBR_DOUBLE.
    m.dataType = type % (DBR_DOUBLE + 1);
    m.zirvDbrType = Helper().convertToZIRVDbrTypeClass(type);
    m.nelem = static_cast<unsigned int>(count);
    m.byteSize = static_cast<unsigned int>(bytes);
    // The cache window follows the request: a server may send fewer elements than asked (the
    // rest then read as zero, as on the fresh read), but a cache read never takes more than the
    // request had.
    c.nelemCacheAsked = static_cast<unsigned int>(std::max(asked, count));
    // Runs last, once nelem and nelemCacheAsked both belong to this reply: asked 10 with 4 sent
    // gives 4 and 10; asked 0 with 4 sent gives 4 and 4.
    c.fitCacheWindow();
}

namespace {

// Converts a number to the union member that valueType selects, so a limit is read through the
// same member as the values. A string or unknown type leaves the cell as it was.
template <class V>
void setCell(ZIRV_DATATYPE_UNION& u, chtype valueType, V v)
{
    switch (valueType) {
    case DBR_SHORT: u.s = static_cast<dbr_short_t>(v); break;
    case DBR_FLOAT: u.f = static_cast<dbr_float_t>(v); break;
    case DBR_ENUM: u.us = static_cast<dbr_enum_t>(v); break;
    case DBR_CHAR: u.ch = static_cast<dbr_char_t>(v); break;
    case DBR_LONG: u.l = static_cast<dbr_long_t>(v); break;
    case DBR_DOUBLE: u.d = static_cast<dbr_double_t>(v); break;
    default: break;
    }
}

}  // namespace

// `values` is the first value, past any DBR header; i is not checked against the reply's count.
void copyCell(ZIRV_DATATYPE_UNION& u, chtype valueType, const void* values, unsigned long i)
{
    switch (valueType) {
    case DBR_STRING:
        std::memcpy(u.str, static_cast<const dbr_string_t*>(values)[i], MAX_STRING_SIZE);
        // A string may fill all its bytes without a terminator; the last one is given up for it.
        u.str[MAX_STRING_SIZE - 1] = '\0';
        break;
    case DBR_SHORT: u.s = static_cast<const dbr_short_t*>(values)[i]; break;
    case DBR_FLOAT: u.f = static_cast<const dbr_float_t*>(values)[i]; break;
    case DBR_ENUM: u.us = static_cast<const dbr_enum_t*>(values)[i]; break;
    case DBR_CHAR: u.ch = static_cast<const dbr_char_t*>(values)[i]; break;
    case DBR_LONG: u.l = static_cast<const dbr_long_t*>(values)[i]; break;
    case DBR_DOUBLE: u.d = static_cast<const dbr_double_t*>(values)[i]; break;
    default: break;
    }
}

namespace {

void copyCells(PVHolder& h, chtype valueType, const void* values, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) copyCell(h.val[i], valueType, values, i);
}

void setName(PVHolder& h, std::string_view pv)
{
    // A longer name is cut to leave room for the terminator, which a string_view does not bring.
    const size_t n = std::min<size_t>(pv.size(), ZIRV_PVNAME_SIZE - 1);
    std::memcpy(h.pv, pv.data(), n);
    h.pv[n] = '\0';
}

void setEnumStates(PVHolder& h, const dbr_ctrl_enum* e)
{
    if (!e) return;
    // The count comes from the reply and bounds the loop over fixed arrays, so it is clamped: -1
    // becomes 0, 20 becomes 16.
    h.noStr = std::min<short>(std::max<short>(e->no_str, 0), MAX_ENUM_STATES);
    for (short i = 0; i < h.noStr; ++i) {
        std::memcpy(h.strs[i], e->strs[i], MAX_ENUM_STRING_SIZE);
        h.strs[i][MAX_ENUM_STRING_SIZE - 1] = '\0';
    }
}

// The common head of a holder filled from a reply of `type` with `count` values.
void fillCommon(PVHolder& h, std::string_view pv, chtype type, unsigned long count, const void* dbr,
                chtype nativeType)
{
    const chtype valueType = type % (DBR_DOUBLE + 1);
    setName(h, pv);
    // A native type outside 0..6, such as -1 for a channel not connected, is stored as
    // ZIRV_TYPENOTCONN.
    h.dataTypeNative = static_cast<ZIRV_DATATYPE>(nativeType >= 0 && nativeType <= DBR_DOUBLE ? nativeType : static_cast<chtype>(ZIRV_TYPENOTCONN));
    h.dataType = static_cast<ZIRV_DATATYPE>(valueType);
    h.dbrDataType = type;
    // At least one element is requested even for an empty reply; nelem then takes the true count,
    // so such a holder reports 0. This precedes copyCells, which writes h.val.
    h.setNelem(static_cast<unsigned int>(std::max<unsigned long>(count, 1)));
    h.nelem = static_cast<unsigned int>(count);
    // Status and severity lead the status, time, graphic and control structures alike, so one cast
    // serves them. A plain reply has neither and leaves the holder's alarm fields alone.
    if (type >= DBR_STS_STRING) {
        const dbr_sts_short* sts = static_cast<const dbr_sts_short*>(dbr);
        h.alarmStatus = sts->status;
        h.alarmSeverity = sts->severity;
    }
    copyCells(h, valueType, dbr_value_ptr(dbr, type), count);
    h.status = ECA_NORMAL;
}

// A template because the control structures share field names but not field types.
template <class D>
void copyLimits(PVCtrlHolder& c, chtype valueType, const D* d)
{
    setCell(c.upperDispLimit, valueType, d->upper_disp_limit);
    setCell(c.lowerDispLimit, valueType, d->lower_disp_limit);
    setCell(c.upperAlarmLimit, valueType, d->upper_alarm_limit);
    setCell(c.upperWarningLimit, valueType, d->upper_warning_limit);
    setCell(c.lowerWarningLimit, valueType, d->lower_warning_limit);
    setCell(c.lowerAlarmLimit, valueType, d->lower_alarm_limit);
    setCell(c.upperCtrlLimit, valueType, d->upper_ctrl_limit);
    setCell(c.lowerCtrlLimit, valueType, d->lower_ctrl_limit);
    std::memcpy(c.units, d->units, MAX_UNITS_SIZE);
    c.units[MAX_UNITS_SIZE - 1] = '\0';
}

}  // namespace

void fillHolder(PVDataHolder& pvd, std::string_view pv, chtype type, unsigned long count, const void* dbr,
                const void* enumCtrl, chtype nativeType)
{
    fillCommon(pvd, pv, type, count, dbr, nativeType);
    // The stamp lies at the same offset in every time structure, so dbr_time_short reads it for
    // all seven; other classes leave ts unchanged.
    if (type >= DBR_TIME_STRING && type <= DBR_TIME_DOUBLE) pvd.ts = static_cast<const dbr_time_short*>(dbr)->stamp;
    // State names come from a separate control record, since plain, status and time replies carry
    // only the state's number; null leaves the holder's states as they are.
    setEnumStates(pvd, static_cast<const dbr_ctrl_enum*>(enumCtrl));
}

void fillCtrlHolder(PVCtrlHolder& pvc, std::string_view pv, chtype type, unsigned long count, const void* dbr,
                    chtype nativeType)
{
    fillCommon(pvc, pv, type, count, dbr, nativeType);
    const chtype v = type % (DBR_DOUBLE + 1);
    switch (type) {
    case DBR_CTRL_SHORT: copyLimits(pvc, v, static_cast<const dbr_ctrl_short*>(dbr)); break;
    case DBR_CTRL_FLOAT: {
        const auto* d = static_cast<const dbr_ctrl_float*>(dbr);
        copyLimits(pvc, v, d);
        // Only the float and double control structures have a precision field.
        pvc.precision = d->precision;
        break;
    }
    // An enum's own control reply holds its state names, and no limits or units.
    case DBR_CTRL_ENUM: setEnumStates(pvc, static_cast<const dbr_ctrl_enum*>(dbr)); break;
    case DBR_CTRL_CHAR: copyLimits(pvc, v, static_cast<const dbr_ctrl_char*>(dbr)); break;
    case DBR_CTRL_LONG: copyLimits(pvc, v, static_cast<const dbr_ctrl_long*>(dbr)); break;
    case DBR_CTRL_DOUBLE: {
        const auto* d = static_cast<const dbr_ctrl_double*>(dbr);
        copyLimits(pvc, v, d);
        pvc.precision = d->precision;
        break;
    }
    default: break;  // strings carry no control data
    }
}

}  // namespace channel
