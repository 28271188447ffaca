// Name tables of data types, alarm conditions and severities, months, week days and
// Channel Access connection operations. Same design as status_table.h: each object is a
// handle on one immutable per-process map, lookups are const, never throw, and may run
// on any thread.
#pragma once

#include "model/status_table.h"

// Name of a ZIRV_DATATYPE; "ZIRV_DATATYPE_UNKNOWN" silently on a miss.
class ZIRVDataTypeCode {
public:
    ZIRVDataTypeCode();
    std::string message(int type) const;
    const ZirvNameMap& rows() const { return *mapDataType; }

private:
    const ZirvNameMap* mapDataType;
};

// EPICS alarm condition name; -1 gives "NO_DATA" silently, any other miss prints the
// listing of valid values on standard output and gives "NO_DATA".
class ZIRVGlobalAlarmCondition {
public:
    ZIRVGlobalAlarmCondition();
    std::string asString(int value) const;
    const ZirvNameMap& rows() const { return *mapAlarmCondition; }

private:
    const ZirvNameMap* mapAlarmCondition;
};

// EPICS alarm severity name; the same miss rule with its own listing.
class ZIRVGlobalAlarmSeverity {
public:
    ZIRVGlobalAlarmSeverity();
    std::string asString(int value) const;
    const ZirvNameMap& rows() const { return *mapAlarmSeverity; }

private:
    const ZirvNameMap* mapAlarmSeverity;
};

// Month abbreviations, keys 1..12. Carried by data holders; nothing looks names up in it.
class TMmonthpText {
public:
    TMmonthpText();
    std::string message(int month) const;
    const ZirvNameMap& rows() const { return *mapDataType; }

private:
    const ZirvNameMap* mapDataType;
};

// Week-day abbreviations, keys 0..6 (Sunday first).
class TMwdayText {
public:
    TMwdayText();
    std::string message(int wday) const;
    const ZirvNameMap& rows() const { return *mapDataType; }

private:
    const ZirvNameMap* mapDataType;
};

// Channel Access connection operations 0..7 (CA_OP_GET .. CA_OP_CONN_DOWN);
// "ZIRV_DATATYPE_UNKNOWN" on a miss.
class CAOPCodes {
public:
    CAOPCodes();
    std::string message(int op) const;
    const ZirvNameMap& rows() const { return *mapDataType; }

private:
    const ZirvNameMap* mapDataType;
};
