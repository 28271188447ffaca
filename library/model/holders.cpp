// Value holders: cell access with bounds checks, bounded text writes, time-stamp
// conversions and the holders' dumps on standard output.
#include "model/holders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace {

// Holds values in an array of 40-byte union cells under one type code, and turns cells, time
// stamps and fixed-size text fields into C++ values or printed text. The setters write cells and
// then set dataType, which the getters and dumps use to pick the union member to read. size counts
// allocated cells and nelem the elements in use, so the two can differ. Reads go through
// per-holder converters whose scratch result is copied out at once, so one holder serves one
// thread at a time.
const std::string kDashes42(42, '-');

// Writes `s` into a 40-byte cell: at most 39 characters, always terminated.
void putText(ZIRV_DATATYPE_UNION& cell, const std::string& s) {
    // One byte is kept back for the zero: a 60-character text is cut to 39, with the zero in
    // cell.str[39].
    size_t n = std::min(s.size(), sizeof cell.str - 1);
    std::memcpy(cell.str, s.data(), n);
    cell.str[n] = '\0';
}

// The length is bounded by the field, so a field filled to its last byte without a zero is still
// read only up to `size`.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::shared_ptr<ZIRV_DATATYPE_UNION[]> newCells(unsigned int n) {
    if (n == 1) {
        // The common case, one allocation for the cell and its count (a holder per channel of a
        // list read makes this the bulk of a read's allocations).
        auto one = std::make_shared<ZIRV_DATATYPE_UNION>();
        one->d = 0;  // first 8 bytes zero, as a fresh holder promises
        // Aliasing constructor: the result points at the single cell but shares ownership with
        // `one`, so the cell lives as long as any copy of the result.
        return std::shared_ptr<ZIRV_DATATYPE_UNION[]>(one, one.get());
    }
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells(new ZIRV_DATATYPE_UNION[n]);
    // Zeroes the first 8 bytes only. That is enough for each numeric member to read 0 and for the
    // text to read as empty; the remaining text bytes are indeterminate.
    for (unsigned int i = 0; i < n; ++i) cells[i].d = 0;
    return cells;
}

std::string formatLocal(time_t secs, int addYears, uint32_t nsec) {
    struct tm t;
    localtime_r(&secs, &t);
    t.tm_year += addYears;
    char buf[80];
    size_t n = std::strftime(buf, sizeof buf, "%b %d, %Y %T.", &t);
    // strftime returns 0 and leaves the buffer unspecified when the text does not fit; building
    // from `n` then gives an empty date part instead of stray bytes.
    return std::string(buf, n) + std::to_string(static_cast<int>(nsec));
}

void fillDate(etsDate& d, const struct tm& t, unsigned long nsec) {
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The
    // weekday and day of year below stay zero-based.
    d.year = t.tm_year + 1900;
    d.mon = t.tm_mon + 1;
    d.day = t.tm_mday;
    d.hour = t.tm_hour;
    d.min = t.tm_min;
    d.sec = t.tm_sec;
    d.nsec = nsec;
    d.wday = t.tm_wday;
    d.yday = t.tm_yday;
    d.isdst = t.tm_isdst;
}

}  // namespace

// ---------------------------------------------------------------- PVHolder

PVHolder::PVHolder(unsigned int n) {
    // At least one cell exists from here on and growTo does not shrink, which is why val[0] can be
    // used elsewhere without a check.
    if (n == 0) n = 1;
    size = nelem = n;
    val = newCells(n);
}

void PVHolder::checkIndex(unsigned int idx) const {
    // Checked against the allocated cells, not nelem: an index past the elements in use is
    // accepted while a cell exists there.
    if (idx < size) return;
    throw std::out_of_range("Exception! Index " + std::to_string(idx) +
                            " to PVHolder method is out of range. Valid range is from 0 to " +
                            std::to_string(static_cast<long long>(size) - 1));
}

std::string PVHolder::textOf(unsigned int i) {
    // State names are used only when the channel is natively an enumeration and was also read as
    // one. Otherwise an enumeration cell comes out as its number.
    if (dataTypeNative == ZIRV_ENUM && dataType == ZIRV_ENUM)
        return renderString.getStringFromEnum(i, noStr, val.get(), strs);
    return renderString.getString(i, dataType, val.get());
}

double PVHolder::getAsDouble(unsigned int idx) {
    checkIndex(idx);
    return *renderDouble.get(idx, dataType, val.get());
}

int PVHolder::getAsLong(unsigned int idx) {
    checkIndex(idx);
    // A text cell is parsed as a floating number first, so "3.9" gives 3 and a text without a
    // number gives 0.
    return *renderLong.get(idx, dataType, val.get());
}

std::string PVHolder::getAsString(unsigned int idx) {
    checkIndex(idx);
    return textOf(idx);
}

void PVHolder::setString(const std::string& s) {
    // Changes cell 0 and the type for the whole holder; nelem keeps its value, and further cells
    // will be read under the new type.
    putText(val[0], s);
    dataType = ZIRV_STRING;
}

void PVHolder::setDouble(double d) {
    val[0].d = d;
    dataType = ZIRV_DOUBLE;
}

void PVHolder::setInt(int i) {
    val[0].l = i;
    dataType = ZIRV_LONG;
}

void PVHolder::growTo(unsigned int n) {
    if (n <= size) return;
    // Old values are not carried over. Another owner of the former array keeps it, while this
    // holder moves on to the new one.
    val = newCells(n);  // first: a failed allocation leaves the holder as it was
    size = n;
}

unsigned int PVHolder::setNelem(unsigned int n) {
    if (n == 0) n = 1;
    // Grows before nelem changes, so a throwing allocation leaves both counts untouched.
    growTo(n);
    nelem = n;
    return n;
}

void PVHolder::setVString(const std::vector<std::string>& v) {
    // Cells are reused when they suffice: after three values and then two, nelem is 2 but size
    // stays 3, and index 2 still reads the earlier cell. An empty vector sets nelem to 0 and
    // leaves the cells alone.
    growTo(static_cast<unsigned int>(v.size()));
    nelem = static_cast<unsigned int>(v.size());
    for (size_t i = 0; i < v.size(); ++i) putText(val[i], v[i]);
    dataType = ZIRV_STRING;
}

void PVHolder::setVInt(const std::vector<int>& v) {
    growTo(static_cast<unsigned int>(v.size()));
    nelem = static_cast<unsigned int>(v.size());
    for (size_t i = 0; i < v.size(); ++i) val[i].l = v[i];
    dataType = ZIRV_LONG;
}

void PVHolder::setVDouble(const std::vector<double>& v) {
    growTo(static_cast<unsigned int>(v.size()));
    nelem = static_cast<unsigned int>(v.size());
    for (size_t i = 0; i < v.size(); ++i) val[i].d = v[i];
    dataType = ZIRV_DOUBLE;
}

std::string PVHolder::getPVAsString() const { return fieldText(pv, sizeof pv); }

// ---------------------------------------------------------------- PVDataHolder

void FirstElement::takeFrom(PVHolder& h, int holderStatus) {
    set(holderStatus, h.dataType, h.nelem ? 1 : 0, h.val[0]);
    // Only enumerations need the text taken now, since the state names live in the holder and not
    // in the copied cell.
    if (dataType != ZIRV_ENUM) return;
    const std::string text = h.getAsString();
    const size_t n = std::min(text.size(), sizeof enumText - 1);  // a state name fits
    std::memcpy(enumText, text.data(), n);
    enumText[n] = '\0';
}

PVDataHolder::PVDataHolder(unsigned int n) : PVHolder(n) {
    // Until a read fills the holder it reports no data, with -1 marking both alarm fields as
    // unset.
    status = EZIRV_NODATA;
    alarmStatus = -1;
    alarmSeverity = -1;
}

etsNorm PVDataHolder::getEpicsTimeStampAsUInt32() {
    _etsNorm.secPastEpoch = ts.secPastEpoch;
    _etsNorm.nsec = ts.nsec;
    return _etsNorm;
}

etsDate epicsTimeStampAsDate(const epicsTimeStamp& ts) {
    // Zeroed so that the fields are defined even if the conversion does not fill them.
    struct tm t = {};
    unsigned long nsec = 0;
    epicsTimeToTM(&t, &nsec, &ts);
    etsDate d;
    fillDate(d, t, ts.nsec);
    return d;
}

etsDate PVDataHolder::getEpicsTimeStampAsDate() {
    // 999999999 is the largest valid nanosecond count. A larger one is set to 0 in ts itself, so
    // later calls see the corrected stamp too.
    if (ts.nsec > 999999999u) {
        std::cout << "OVERFLOW IN gets.nsec CORRECTED for epicsTime converter " << std::endl;
        ts.nsec = 0;
    }
    return _etsDate = epicsTimeStampAsDate(ts);
}

etsDate PVDataHolder::getUnixTimeAsDate(etsNorm n) {
    // Overwrites the same member that getEpicsTimeStampAsUInt32 fills.
    _etsNorm = n;
    time_t secs = n.secPastEpoch;
    struct tm t;
    localtime_r(&secs, &t);
    fillDate(_etsDate, t, ts.nsec);
    return _etsDate;
}

std::string PVDataHolder::getEpicsTimeStampAsString() { return formatLocal(ts.secPastEpoch, 20, ts.nsec); }

std::string PVDataHolder::getBSTimeStampAsString() { return formatLocal(ts.secPastEpoch, 0, ts.nsec); }

void PVDataHolder::print(unsigned int n) {
    std::ostream& out = std::cout;
    const std::string pvName = fieldText(pv, sizeof pv);
    if (pvName.empty()) {
        out << "Process Variable NOT ASSIGNED!" << std::endl
            << "Variable has not been applied to a get operation!" << std::endl;
        return;
    }
    const std::string alias = fieldText(pvAlias, sizeof pvAlias);
    out << kDashes42 << std::endl << "processVariable= " << pvName << std::endl;
    if (!alias.empty() && alias != pvName) out << "pvAlias        = " << alias << std::endl;
    out << "device         = " << fieldText(device, sizeof device) << std::endl
        << "attrib         = " << fieldText(attrib, sizeof attrib) << std::endl
        << "dataType       = " << zirvDataTypeCode.message(dataType) << " (" << dataType << ") " << std::endl
        << "dbrTypeRequest = " << dbr_type_to_text(dbrDataType) << " (" << dbrDataType << ") " << std::endl
        << "nelem          = " << nelem << std::endl;
    if (!rule) out << "rule (0=false) = " << 0 << std::endl;
    // Relies on the DBR codes being consecutive: the status types come first, then the time types,
    // and only the latter print a stamp.
    if (dbrDataType >= DBR_STS_STRING && dbrDataType <= DBR_TIME_DOUBLE) {
        out << "alarmStatus    = " << acond.asString(alarmStatus) << " (" << alarmStatus << ")" << std::endl
            << "alarmSeverity  = " << aseve.asString(alarmSeverity) << " (" << alarmSeverity << ")" << std::endl;
        if (dbrDataType >= DBR_TIME_STRING)
            out << "timeStamp      = " << ts.secPastEpoch << " sec. and " << ts.nsec << " nsec" << std::endl;
    }
    if (beamEventNo != 0) out << "pulseID        = " << beamEventNo << std::endl;
    out << "status         = " << zirvStatusCode.message(status) << " (" << status << ") " << std::endl;
    out << "value(s)       = ";
    if (dataType >= ZIRV_STRING && dataType <= ZIRV_DOUBLE) {
        // Bounded by all three counts: a request for 10 with nelem 3 and size 5 prints 3 values,
        // and no cell past the array is read.
        const unsigned int m = std::min({n, nelem, size});
        for (unsigned int i = 0; i < m; ++i) {
            const ZIRV_DATATYPE_UNION& c = val[i];
            switch (dataType) {
            case ZIRV_STRING: out << fieldText(c.str, sizeof c.str); break;
            case ZIRV_SHORT: out << c.s; break;
            case ZIRV_FLOAT: out << c.f; break;
            case ZIRV_ENUM: out << getAsString(i) << " (" << c.us << ")"; break;
            // Widened so that the stream prints the number: 65 appears as 65, not as A.
            case ZIRV_CHAR: out << static_cast<unsigned int>(c.ch); break;
            case ZIRV_LONG: out << c.l; break;
            default: out << c.d; break;
            }
            out << " [" << i << "] ";
        }
    } else if (dataType == ZIRV_NO_ACCESS) {
        out << "DATA_TYPE NOT YET DEFINED " << std::endl;
    }
    out << std::endl << kDashes42 << std::endl;
}

// ---------------------------------------------------------------- PVCtrlHolder

std::string PVCtrlHolder::getUnits() const { return fieldText(units, sizeof units); }

std::vector<std::string> PVCtrlHolder::getEnumStrings() const {
    // Clamped before use: a negative count would turn into a huge size in reserve, and one above
    // the maximum would read past strs.
    const int n = std::max(0, std::min<int>(noStr, MAX_ENUM_STATES));
    std::vector<std::string> out;
    out.reserve(n);
    for (int j = 0; j < n; ++j) out.push_back(fieldText(strs[j], sizeof strs[j]));
    return out;
}

// ---------------------------------------------------------------- PVGroup

std::string PVGroup::getNameAsString() const { return fieldText(name, sizeof name); }

void PVGroup::print(unsigned int n) {
    // A request larger than the group is cut to npv, so pvdata is not indexed past its members.
    const unsigned int m = std::min(n, npv);
    const std::string groupName = getNameAsString();
    std::cout << "------------ PVGroup Handle = " << groupHandle << " ------------ " << std::endl
              << "PVGROUP: " << groupName << " HAS " << npv << " MEMBERS " << std::endl
              << "PRINTING THE REQUESTED " << m << " MEMBERS " << std::endl
              << "OVERALL STATUS OF GROUP REPORTS " << statusGroup << std::endl;
    if (statusGroup != IZIRV_NORMAL) ZIRVStatus().report(statusGroup);
    // A group without member data still gets its heading and status printed.
    if (pvdata == nullptr) return;
    for (unsigned int i = 0; i < m; ++i) {
        std::cout << kDashes42 << std::endl
                  << "Element [" << i << "] of " << m << " in group: " << groupName << std::endl;
        pvdata[i].print();
    }
}
