// The status vocabulary: code texts, severities and explanations of every status the
// library reports, and the bundle of the three that prints status reports.
//
// Each table is a light handle on one immutable map built once per process from a single
// row table (status_table.cpp). Copies are independent for free, and a lookup writes
// nothing, so any table object may be looked up from several threads at once.
// No lookup fails or throws; a code without a row gives "INVALID ERROR CODE: <code>".
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "model/zirv_codes.h"

using ZirvNameMap = std::map<int, std::string>;

// Code text of a status: class word, ": ", symbol ("WARNING: ECA_TIMEOUT").
class ZIRVStatusCode {
public:
    ZIRVStatusCode();
    std::string message(int code) const;
    // The symbol after the first ": " (trailing blanks kept); the whole text when it has none.
    std::string msgIDAsString(int code) const;
    const ZirvNameMap& rows() const { return *mapStatusCode; }

private:
    const ZirvNameMap* mapStatusCode;
};

// "INFO", "WARN", "ERROR" or "FATAL".
class ZIRVStatusSeverity {
public:
    ZIRVStatusSeverity();
    std::string message(int code) const;
    const ZirvNameMap& rows() const { return *mapStatusSeverity; }

private:
    const ZirvNameMap* mapStatusSeverity;
};

// Explanation of a status: below 600 EPICS's own ca_message text, else the library's sentence.
class ZIRVStatusInfo {
public:
    ZIRVStatusInfo();
    std::string message(int code) const;
    const ZirvNameMap& rows() const { return *mapStatusInfo; }

private:
    const ZirvNameMap* mapStatusInfo;
};

class ZIRVStatus {
public:
    ZIRVStatusSeverity css;
    ZIRVStatusInfo csi;
    ZIRVStatusCode csc;

    std::string code(int c) const { return csc.message(c); }
    std::string info(int c) const { return csi.message(c); }
    std::string message(int c) const { return code(c) + " " + info(c); }
    // Prints 36 dashes, code text, info text, 36 dashes, one line each, flushed; returns std::cout.
    std::ostream& report(int c) const;
};

// The two-line status print of the facade (code text, then info text, via puts).
void printStatusMessage(const ZIRVStatus& status, int code);
