// Name tables of data types, alarms, months, week days and connection operations,
// each vocabulary spelled once as a row table and turned into one immutable map.
#include "model/name_tables.h"

#include <iomanip>
#include <iostream>

namespace {

// Turns integer codes into display names. Constant row arrays are converted by toMap into maps
// that are function-local statics inside the constructors, so objects of one class share one map
// and hold only a pointer to it. Plain name queries go through lookup, which answers a miss with a
// fixed text and prints nothing. The two alarm classes go through alarmName, which can also print
// the valid values. Nothing changes a map once it is built, so the queries need no lock.
struct NameRow {
    int key;
    const char* name;
};

// N is deduced from the array argument, so a row can be added to a table without updating a count
// anywhere.
template <size_t N>
ZirvNameMap toMap(const NameRow (&rows)[N]) {
    ZirvNameMap m;
    for (const NameRow& r : rows) m.emplace(r.key, r.name);
    return m;
}

// The texts are not always the spelling of the key: ZIRV_STRING reads "DBF_STRING", and
// ZIRV_NOT_SHOWN carries an extra remark. Code that compares names must use the text given here.
const NameRow kDataTypeRows[] = {
    {ZIRV_TYPENOTCONN, "ZIRV_TYPENOTCONN"}, {ZIRV_STRING, "DBF_STRING"},  {ZIRV_SHORT, "DBF_SHORT"},
    {ZIRV_FLOAT, "DBF_FLOAT"},              {ZIRV_ENUM, "DBF_ENUM"},      {ZIRV_CHAR, "DBF_CHAR"},
    {ZIRV_LONG, "DBF_LONG"},                {ZIRV_DOUBLE, "DBF_DOUBLE"},  {ZIRV_NO_ACCESS, "DBF_NO_ACCESS"},
    {ZIRV_INVALID_DATATYPE, "ZIRV_INVALID_DATATYPE"},
    {ZIRV_NOT_REQUESTED, "ZIRV_NOT_REQUESTED"},
    {ZIRV_NOT_SHOWN, "ZIRV_NOT_SHOWN (IN STOP MONITOR)"},
};

const NameRow kAlarmConditionRows[] = {
    {STAT_NO_ALARM, "NO_ALARM"}, {STAT_READ, "READ"},         {STAT_WRITE, "WRITE"},     {STAT_HIHI, "HIHI"},
    {STAT_HIGH, "HIGH"},         {STAT_LOLO, "LOLO"},         {STAT_LOW, "LOW"},         {STAT_STATE, "STATE"},
    {STAT_COS, "COS"},           {STAT_COMM, "COMM"},         {STAT_TIMEOUT, "TIMEOUT"}, {STAT_HWLIMIT, "HWLIMIT"},
    {STAT_CALC, "CALC"},         {STAT_SCAN, "SCAN"},         {STAT_LINK, "LINK"},       {STAT_SOFT, "SOFT"},
    {STAT_BAD_SUB, "BAD_SUB"},   {STAT_UDF, "UDF"},           {STAT_DISABLE, "DISABLE"}, {STAT_SIMM, "SIMM"},
    {STAT_READ_ACCESS, "READ_ACCESS"}, {STAT_WRITE_ACCESS, "WRITE_ACCESS"},
};

const NameRow kAlarmSeverityRows[] = {
    {SEV_NO_ALARM, "NO_ALARM"}, {SEV_MINOR, "MINOR"}, {SEV_MAJOR, "MAJOR"}, {SEV_INVALID, "INVALID"},
};

// Keys start at 1, whereas tm_mon of the standard struct tm starts at 0. Such a value needs 1
// added first: 0 would miss, and 11 would give "Nov" instead of "Dec".
const NameRow kMonthRows[] = {
    {1, "Jan"}, {2, "Feb"}, {3, "Mar"}, {4, "Apr"},  {5, "May"},  {6, "Jun"},
    {7, "Jul"}, {8, "Aug"}, {9, "Sep"}, {10, "Oct"}, {11, "Nov"}, {12, "Dec"},
};

// These keys match tm_wday of the standard struct tm, so that value can be used unchanged.
const NameRow kWdayRows[] = {
    {0, "Sun"}, {1, "Mon"}, {2, "Tue"}, {3, "Wed"}, {4, "Thu"}, {5, "Fri"}, {6, "Sat"},
};

const NameRow kCaOpRows[] = {
    {0, "CA_OP_GET"},       {1, "CA_OP_PUT"},         {2, "CA_OP_CREATE_CHANNEL"}, {3, "CA_OP_ADD_EVENT"},
    {4, "CA_OP_CLEAR_EVENT"}, {5, "CA_OP_OTHER"},     {6, "CA_OP_CONN_UP"},        {7, "CA_OP_CONN_DOWN"},
};

// Uses find because the map is const and a miss must not add an entry. The result is a copy,
// independent of the map.
std::string lookup(const ZirvNameMap& m, int key, const char* miss) {
    auto it = m.find(key);
    return it != m.end() ? it->second : std::string(miss);
}

// The listing printed when an alarm value has no name.
struct Listing {
    int firstDashes;
    const char* title;
    bool padKeys;  // a blank before keys below 10
};

std::string alarmName(const ZirvNameMap& m, int value, const Listing& l) {
    auto it = m.find(value);
    if (it != m.end()) return it->second;
    // The table is searched before this test, so -1 is silent only because it has no row.
    if (value != -1) {
        // The parentheses matter: they select the count-and-character constructor, while braces
        // would build a two-character string.
        std::cout << std::string(l.firstDashes, '-') << std::endl
                  << "INVALID ENUM VALUE: " << value << " VALID VALUES ARE: " << std::endl
                  << std::string(19, '-') << std::endl
                  << l.title << std::endl
                  << std::string(19, '-') << std::endl;
        // With padKeys, key 3 prints as " 3" and lines up with key 12.
        for (const auto& row : m)
            std::cout << (l.padKeys && row.first < 10 ? " " : "") << row.first << " " << row.second << std::endl;
        std::cout << std::string(18, '-') << std::endl << std::string(38, '-') << std::endl;
    }
    return "NO_DATA";
}

}  // namespace

ZIRVDataTypeCode::ZIRVDataTypeCode() {
    // Initialisation of a local static is thread-safe, so concurrent first constructions still
    // build one map. It must stay static, because mapDataType keeps its address after the
    // constructor returns.
    static const ZirvNameMap rows = toMap(kDataTypeRows);  // built once, on first use
    mapDataType = &rows;
}
std::string ZIRVDataTypeCode::message(int type) const { return lookup(*mapDataType, type, "ZIRV_DATATYPE_UNKNOWN"); }

ZIRVGlobalAlarmCondition::ZIRVGlobalAlarmCondition() {
    static const ZirvNameMap rows = toMap(kAlarmConditionRows);  // built once, on first use
    mapAlarmCondition = &rows;
}
std::string ZIRVGlobalAlarmCondition::asString(int value) const {
    return alarmName(*mapAlarmCondition, value, {36, "EPICS GLOBAL ALARM CONDITION LIST", true});
}

ZIRVGlobalAlarmSeverity::ZIRVGlobalAlarmSeverity() {
    static const ZirvNameMap rows = toMap(kAlarmSeverityRows);  // built once, on first use
    mapAlarmSeverity = &rows;
}
std::string ZIRVGlobalAlarmSeverity::asString(int value) const {
    return alarmName(*mapAlarmSeverity, value, {38, "EPICS GLOBAL ALARM SEVERITY LIST", false});
}

TMmonthpText::TMmonthpText() {
    static const ZirvNameMap rows = toMap(kMonthRows);  // built once, on first use
    mapDataType = &rows;
}
std::string TMmonthpText::message(int month) const { return lookup(*mapDataType, month, "NO_DATA"); }

TMwdayText::TMwdayText() {
    static const ZirvNameMap rows = toMap(kWdayRows);  // built once, on first use
    mapDataType = &rows;
}
std::string TMwdayText::message(int wday) const { return lookup(*mapDataType, wday, "NO_DATA"); }

CAOPCodes::CAOPCodes() {
    static const ZirvNameMap rows = toMap(kCaOpRows);  // built once, on first use
    mapDataType = &rows;
}
std::string CAOPCodes::message(int op) const { return lookup(*mapDataType, op, "ZIRV_DATATYPE_UNKNOWN"); }
