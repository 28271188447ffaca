// Value holders: one channel's values with alarms and time stamp (PVDataHolder), its
// control data (PVCtrlHolder), and a group of data holders (PVGroup).
//
// The cells live in `val`, a reference-counted array shared by every copy of a holder:
// copying a holder copies no cells, and a copy sees writes through the source (and back)
// until one of them reallocates in setNelem. Everything else is copied.
// No locks: a holder (its converters are scratch) belongs to one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <cadef.h>  // chtype

#include "model/convert.h"
#include "model/name_tables.h"
#include "model/status_table.h"
#include "model/zirv_codes.h"

class PVHolder {
public:
    // The fields no read writes come first; the ones each read writes and converts (name, types,
    // counts, alarms, status, cells, and the converters) last, next to a data holder's time stamp,
    // so that a read of many holders touches a few adjacent lines of each (a holder is ~1.2 kB).
    char pvAlias[ZIRV_PVNAME_SIZE] = {};
    char device[ZIRV_PVNAME_SIZE] = {};
    char attrib[ZIRV_PVNAME_SIZE] = {};
    ZIRVDataTypeCode zirvDataTypeCode;
    ZIRVStatusCode zirvStatusCode;
    ZIRVGlobalAlarmCondition acond;
    ZIRVGlobalAlarmSeverity aseve;
    unsigned int userNo = 0;
    unsigned long long beamEventNo = 0;       // pulse id, 0 when none
    bool rule = true;
    char strs[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE] = {};

    // Typed caches, shared on copy; empty unless someone fills them.
    std::shared_ptr<std::vector<double>> ValVD_ptr;
    std::shared_ptr<std::vector<float>> ValVF_ptr;
    std::shared_ptr<std::vector<short>> ValVS_ptr;
    std::shared_ptr<std::vector<int>> ValVI_ptr;
    std::shared_ptr<std::vector<long>> ValVL_ptr;
    std::shared_ptr<std::vector<unsigned long>> ValVUL_ptr;
    std::shared_ptr<std::vector<long long>> ValVLL_ptr;
    std::shared_ptr<std::vector<unsigned long long>> ValVULL_ptr;
    std::shared_ptr<std::vector<unsigned char>> ValVC_ptr;
    std::shared_ptr<std::vector<unsigned short>> ValVUS_ptr;
    std::shared_ptr<std::vector<std::string>> ValVStr_ptr;
    std::shared_ptr<double[]> ValD_ptr;
    std::shared_ptr<float[]> ValF_ptr;
    std::shared_ptr<short[]> ValS_ptr;
    std::shared_ptr<int[]> ValI_ptr;
    std::shared_ptr<unsigned char[]> ValCh_ptr;
    std::shared_ptr<unsigned short[]> ValUS_ptr;
    std::shared_ptr<dbr_string_t[]> ValStr_ptr;

    ZIRVConvert<double> renderDouble;
    ZIRVConvert<float> renderFloat;
    ZIRVConvert<short> renderShort;
    ZIRVConvert<int> renderLong;
    ZIRVConvert<unsigned short> renderEnum;
    ZIRVConvert<unsigned char> renderUChar;
    ZIRVConvert<char[MAX_STRING_SIZE]> renderString;
    ZIRVConvert<char> renderChar;
    ZIRVConvert<unsigned int> renderULong;
    ZIRVConvert<long long> renderLongLong;
    ZIRVConvert<unsigned long long> renderULongLong;
    ZIRVConvert<int> renderInt;
    ZIRVConvert<unsigned int> renderUInt;

    char pv[ZIRV_PVNAME_SIZE] = {};
    ZIRV_DATATYPE dataTypeNative = ZIRV_NO_ACCESS;
    ZIRV_DATATYPE dataType = ZIRV_NO_ACCESS;  // type in which the cells are held
    chtype dbrDataType = 0;                   // DBR type of the request that filled the holder
    unsigned int size = 1;                    // cells allocated
    unsigned int nelem = 1;                   // valid elements
    short alarmStatus = 0;
    short alarmSeverity = 0;
    bool hasAlarm = true;
    int status = 1;
    short noStr = 0;                          // enumeration state strings in use (in strs)
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> val;  // `size` cells, shared on copy

    // Element `idx` read as `dataType`. Throw std::out_of_range when idx >= size
    // ("Exception! Index <idx> to PVHolder method is out of range. Valid range is from 0 to <size-1>").
    double getAsDouble(unsigned int idx);
    int getAsLong(unsigned int idx);
    std::string getAsString(unsigned int idx);
    // Element 0 (always present).
    double getAsDouble() { return *renderDouble.get(0, dataType, val.get()); }
    int getAsLong() { return *renderLong.get(0, dataType, val.get()); }
    char getAsChar() { return *renderChar.get(0, dataType, val.get()); }
    std::string getAsString() { return textOf(0); }
    // One given cell (a limit of a control holder), read as `dataType`.
    double getAsDouble(const ZIRV_DATATYPE_UNION& cell) { return *renderDouble.get(0, dataType, &cell); }

    std::string getStatusAsString() const { return zirvStatusCode.msgIDAsString(status); }
    std::string getAlarmStatusAsString() const { return acond.asString(alarmStatus); }
    std::string getAlarmSeverityAsString() const { return aseve.asString(alarmSeverity); }

    // Element 0; a text longer than 39 characters is cut at 39. `nelem` is left alone.
    void setString(const std::string& s);
    void setDouble(double d);
    void setInt(int i);
    // `nelem` = v.size(); the cells grow (fresh array, like setNelem) when v is longer
    // than `size`, so no element is ever written outside the cells. Texts cut at 39.
    void setVString(const std::vector<std::string>& v);
    void setVInt(const std::vector<int>& v);
    void setVDouble(const std::vector<double>& v);

    // n of 0 is taken as 1; nelem = n; when n > size a fresh array of n cells replaces
    // `val` (the old one stays with the holders that share it; values are not carried over).
    unsigned int setNelem(unsigned int n);

    // PV name as text (bounded by the 60-byte field).
    std::string getPVAsString() const;

protected:
    explicit PVHolder(unsigned int n);
    std::string textOf(unsigned int i);
    void checkIndex(unsigned int idx) const;
    void growTo(unsigned int n);
};

// The local calendar date of an EPICS time stamp; its nsec must be below 1e9 (the converter
// refuses larger ones, so callers clamp it first).
etsDate epicsTimeStampAsDate(const epicsTimeStamp& ts);

class PVDataHolder : public PVHolder {
public:
    epicsTimeStamp ts = {0, 0};
    bool hasTS = true;
    etsNorm _etsNorm;
    etsDate _etsDate;
    TMwdayText tmDay;
    TMmonthpText tmMonth;

    PVDataHolder() : PVDataHolder(1) {}
    explicit PVDataHolder(unsigned int n);

    void setHasAlarm(bool b) { hasAlarm = b; }
    void setHasTS(bool b) { hasTS = b; }

    etsNorm getEpicsTimeStampAsUInt32();
    // Local broken-down time of `ts`; a nanosecond count above 999999999 is reported and
    // set to 0 in the holder first.
    etsDate getEpicsTimeStampAsDate();
    // `n.secPastEpoch` taken as seconds since 1970, in local time; nsec from `ts`.
    etsDate getUnixTimeAsDate(etsNorm n);
    // "%b %d, %Y %T." and the nanoseconds; the EPICS form shifts the year by 20.
    std::string getEpicsTimeStampAsString();
    std::string getBSTimeStampAsString();

    void print() { print(nelem); }
    void print(unsigned int n);
};

class PVCtrlHolder : public PVHolder {
public:
    short precision = 0;
    char units[MAX_UNITS_SIZE] = {};
    ZIRV_DATATYPE_UNION RISC_pad = {};
    ZIRV_DATATYPE_UNION upperDispLimit = {};
    ZIRV_DATATYPE_UNION lowerDispLimit = {};
    ZIRV_DATATYPE_UNION upperAlarmLimit = {};
    ZIRV_DATATYPE_UNION upperWarningLimit = {};
    ZIRV_DATATYPE_UNION lowerWarningLimit = {};
    ZIRV_DATATYPE_UNION lowerAlarmLimit = {};
    ZIRV_DATATYPE_UNION upperCtrlLimit = {};
    ZIRV_DATATYPE_UNION lowerCtrlLimit = {};

    PVCtrlHolder() : PVHolder(1) {}

    std::string getUnits() const;  // bounded by the 8-byte field
    std::vector<std::string> getEnumStrings() const;

    double getUpperDispLimit_AsDouble() { return getAsDouble(upperDispLimit); }
    double getLowerDispLimit_AsDouble() { return getAsDouble(lowerDispLimit); }
    double getUpperAlarmLimit_AsDouble() { return getAsDouble(upperAlarmLimit); }
    double getUpperWarningLimit_AsDouble() { return getAsDouble(upperWarningLimit); }
    double getLowerWarningLimit_AsDouble() { return getAsDouble(lowerWarningLimit); }
    double getLowerAlarmLimit_AsDouble() { return getAsDouble(lowerAlarmLimit); }
    double getUpperCtrlLimit_AsDouble() { return getAsDouble(upperCtrlLimit); }
    double getLowerCtrlLimit_AsDouble() { return getAsDouble(lowerCtrlLimit); }
};

// Element 0 of a holder, taken out of it: its status, held type, first cell, and, for a cell held
// as an enumeration, the cell's text (the state name, which the cell alone cannot give).
// Trivially constructible, and made without being written (FirstElements): a read of thousands
// of channels fills every one it gives (takeFrom, or each field), so its buffer is not cleared
// first.
struct FirstElement {
    int status;
    ZIRV_DATATYPE dataType;
    unsigned int count;  // the holder's element count, at most 1 (0: the reply or the record had none)
    ZIRV_DATATYPE_UNION cell;
    char enumText[MAX_ENUM_STRING_SIZE];  // a state name's length at most, terminated; empty unless an enumeration

    void takeFrom(PVHolder& h, int holderStatus);
    // The cell's own fields, its text empty.
    void set(int s, ZIRV_DATATYPE type, unsigned int n, const ZIRV_DATATYPE_UNION& c)
    {
        status = s;
        dataType = type;
        count = n;
        cell = c;
        enumText[0] = '\0';
    }
};

// An allocator that makes its elements by default-initialisation: a vector of a trivially
// constructible type then grows without writing what it adds.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
static_assert(std::is_trivially_default_constructible_v<FirstElement>, "first elements are made unwritten");

// The first elements of a read of many channels, one per channel.
using FirstElements = std::vector<FirstElement, DefaultInitAllocator<FirstElement>>;

// Index-to-name map of a group's members.
class MemberMap {
public:
    std::map<long, std::string> mapNameIndex;
};

class PVGroup {
public:
    PVDataHolder* pvdata = nullptr;  // npv members, not owned: whoever sets it frees it
    unsigned int npv = 0;
    char name[ZIRV_GROUPNAME_SIZE] = {};
    int statusGroup = 1;
    unsigned int groupHandle = 0;
    MemberMap memberMap;

    void setPVData(PVDataHolder* p) { pvdata = p; }
    std::string getNameAsString() const;
    void print(unsigned int n);
    void showMax(unsigned int n) { print(n); }
};
