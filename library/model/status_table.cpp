// The status vocabulary, spelled once: one row per status code. Every table object is a
// handle on a map built from these rows on first use (thread-safe static initialisation)
// and never changed afterwards.
#include "model/status_table.h"

#include <cstdio>  // puts: std::cout is synchronised with stdio, so order is kept
#include <iostream>

#include <cadef.h>

namespace {

// Severity labels for the rows below. They are constant pointers to string literals and need no
// construction at run time, so the table can be read even while objects of other modules are still
// being initialised.
const char* const INFO = "INFO";
const char* const WARN = "WARN";
const char* const ERR = "ERROR";
const char* const FATAL = "FATAL";

// A row owns nothing: its texts are string literals that live as long as the program. A null
// pointer means that the code gets no entry in the map of that column, which is different from an
// entry with an empty text.
struct StatusRow {
    // Key in all three maps, so a code should have one row; a second row could only supply a
    // column that the first one left null.
    int code;
    const char* text;      // code text; null: the code has no code or severity row
    // One of the four labels above, or null together with text. It is chosen per row and cannot be
    // derived from the text: EZIRV_NODATA starts with "ZIRV ERROR" but has severity WARN.
    const char* severity;
    const char* info;      // explanation; null: Channel Access codes (EPICS gives it)
};

// A new row here is enough to make a code known to all three tables, and row order has no effect
// while the codes differ. Codes from 600 up need their info text here, because
// ZIRVStatusInfo::message asks Channel Access only below that. A code without a row, such as
// IZIRV_CA_OP_GET (800), gets the invalid-code text everywhere. EZIRV_INVALID_TYPE (1001) has an
// explanation only, so its code text and severity both read "INVALID ERROR CODE: 1001".
const StatusRow kStatusRows[] = {
    {ECA_NORMAL, "SUCCESS: IZIRV_NORMAL", INFO, nullptr},
    {ECA_ALLOCMEM, "WARNING: ECA_ALLOCMEM", WARN, nullptr},
    {ECA_TOLARGE, "WARNING: ECA_TOLARGE", WARN, nullptr},
    {ECA_TIMEOUT, "WARNING: ECA_TIMEOUT", WARN, nullptr},
    {ECA_BADTYPE, "ERROR: ECA_BADTYPE", ERR, nullptr},
    {ECA_INTERNAL, "FATAL: ECA_INTERNAL", FATAL, nullptr},
    {ECA_GETFAIL, "WARNING: ECA_GETFAIL", WARN, nullptr},
    {ECA_PUTFAIL, "WARNING: ECA_PUTFAIL", WARN, nullptr},
    {ECA_BADCOUNT, "WARNING: ECA_BADCOUNT", WARN, nullptr},
    {ECA_BADSTR, "ERROR: ECA_BADSTR", ERR, nullptr},
    {ECA_DISCONN, "WARNING: ECA_DISCONN", WARN, nullptr},
    {ECA_DBLCHNL, "WARNING: ECA_DBLCHNL", WARN, nullptr},
    {ECA_EVDISALLOW, "ERROR: ECA_EVDISALLOW", ERR, nullptr},
    {ECA_BADMONID, "ERROR: ECA_BADMONID", ERR, nullptr},
    {ECA_BADMASK, "ERROR: ECA_BADMASK", ERR, nullptr},
    {ECA_IODONE, "INFO: ECA_IODONE ", INFO, nullptr},
    {ECA_IOINPROGRESS, "INFO: ECA_IOINPROGRESS", INFO, nullptr},
    {ECA_BADSYNCGRP, "ERROR: ECA_BADSYNCGRP", ERR, nullptr},
    {ECA_PUTCBINPROG, "ERROR: ECA_PUTCBINPROG", ERR, nullptr},
    {ECA_NORDACCESS, "WARNING: ECA_NORDACCESS", WARN, nullptr},
    {ECA_NOWTACCESS, "WARNING: ECA_NOWTACCESS", WARN, nullptr},
    {ECA_ANACHRONISM, "ERROR: ECA_ANACHRONISM", ERR, nullptr},
    {ECA_NOSEARCHADDR, "WARNING: ECA_NOSEARCHADDR", WARN, nullptr},
    {ECA_NOCONVERT, "WARNING: ECA_NOCONVERT", WARN, nullptr},
    {ECA_BADCHID, "ERROR: ECA_BADCHID", ERR, nullptr},
    {ECA_BADFUNCPTR, "ERROR: ECA_BADFUNCPTR", ERR, nullptr},
    {ECA_ISATTACHED, "WARNING: ECA_ISATTACHED", WARN, nullptr},
    {ECA_UNAVAILINSERV, "WARNING: ECA_UNAVAILINSERV", WARN, nullptr},
    {ECA_CHANDESTROY, "WARNING: ECA_CHANDESTROY", WARN, nullptr},
    {ECA_BADPRIORITY, "ERROR: ECA_BADPRIORITY", ERR, nullptr},
    {ECA_NOTTHREADED, "ERROR: ECA_NOTTHREADED", ERR, nullptr},
    {ECA_16KARRAYCLIENT, "WARNING: ECA_16KARRAYCLIENT", WARN, nullptr},
    {ECA_CONNSEQTMO, "WARNING: ECA_CONNSEQTMO", WARN, nullptr},
    {ECA_UNRESPTMO, "WARNING: ECA_UNRESPTMO", WARN, nullptr},

    {IZIRV_CS_NEVER_CONN, "CHANNEL STATE: IZIRV_CS_NEVER_CONN", WARN, "Valid chid; server not found or unavailable "},
    {IZIRV_CS_PREV_CONN, "CHANNEL STATE: IZIRV_CS_PREV_CONN ", INFO, "Valid chid; previously connected to server "},
    {IZIRV_CS_CONN, "CHANNEL STATE: IZIRV_CS_CONN", INFO, "Valid chid; connected to server "},
    {IZIRV_CS_CLOSED, "CHANNEL STATE: IZIRV_CS_CLOSED", INFO, "Channel closed by user "},
    {IZIRV_CS_DISCONN, "CHANNEL STATE: IZIRV_CS_DISCONN", WARN, "Channel disconnected "},
    {IZIRV_CS_UNKNOWN, "CHANNEL STATE: IZIRV_CS_UNKNOWN", ERR, "Unknown state!!! "},
    {IZIRV_TYPENOTCONN, "CHANNEL FIELD TYPE: IZIRV_CFT_TYPENOTCONN", WARN, "ca_field_type() channel is disconnected "},
    {IZIRV_RULE_FALSE, "ZIRV INFO: IZIRV_RULE_FALSE", INFO, "ZIRV collection rule for channel set to false by user "},
    {IZIRV_BADCOUNT, "ZIRV INFO: IZIRV_BADCOUNT", WARN,
     "nelemClient exceeds nelemNative (max. allowed)! Set nelemClient/nelemRequest to nelemNative "},
    {IZIRV_CALLBACK_NOT_YET_INVOKED, "ZIRV INFO: IZIRV_CALLBACK_NOT_YET_INVOKED", WARN,
     "Callback for get/set operation has not yet been invoked "},
    {IZIRV_WAITING_FOR_PREV_CALLBACK, "ZIRV INFO: IZIRV_WAITING_FOR_PREV_CALLBACK", WARN,
     "Callback for previous get/set operation not yet invoked "},
    {IZIRV_CACHE_EMPTY, "ZIRV INFO:IZIRV_CACHE_EMPTY", WARN, "Data buffer is empty; get message to IOC not yet invoked"},
    {IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT, "ZIRV INFO: IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT", WARN,
     "User supplied callback function not provided when expected "},
    {IZIRV_MONITOR_DELAYED_AS_CONN_DOWN, "CHANNEL CONNECTION: IZIRV_MONITOR_DELAYED_AS_CONN_DOWN", WARN,
     "Channel disconnected. Monitor will be started on connection "},
    {IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE, "ZIRV INFO: IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE", INFO,
     "Handle has monitor, hence data retrieved from cache "},
    {IZIRV_SET_AND_GET_MISMATCH, "ZIRV INFO: IZIRV_SET_AND_GET_MISMATCH", WARN,
     "Set and Get values from SetAndGetMethod do not match "},
    {IZIRV_CA_OP_CONN_UP, "CHANNEL CONNECTION: IZIRV_CA_OP_CONN_UP", INFO, "Status of channel connection: channel UP "},
    {IZIRV_CA_OP_CONN_DOWN, "CHANNEL CONNECTION: IZIRV_CA_OP_CONN_DOWN", WARN,
     "Status of channel connection: channel DOWN! "},
    {IZIRV_DAQ_RUN, "ZIRV INFO: IZIRV_DAQ_RUN", INFO, "HLA DAQ in progress "},
    {IZIRV_DAQ_PAUSED, "ZIRV INFO: IZIRV_DAQ_PAUSED", INFO, "HLA DAQ has been paused "},
    {IZIRV_DAQ_STOPPED, "ZIRV INFO: IZIRV_DAQ_STOPPED", INFO, "HLA DAQ has been stopped "},
    {EZIRV_NODATA, "ZIRV ERROR: EZIRV_NODATA", WARN, "Requested data transfer is of zero length! "},
    {EZIRV_INVALID_TYPE, nullptr, nullptr, "Invalid data type! "},
    {EZIRV_BADCOUNT, "ZIRV ERROR: EZIRV_BADCOUNT", WARN,
     "nelemClient exceeds nelemNative (max. allowed)! Set nelemClient/nelemRequest to nelemNative "},
    {EZIRV_BADSTR, "ZIRV ERROR: EZIRV_BADSTR", ERR, "Empty string for process variable name! "},
    {EZIRV_BADTYPE, "ZIRV ERROR: EZIRV_BADTYPE", ERR, "Invalid datatype! "},
    {EZIRV_NO_CONVERT, "ZIRV ERROR: EZIRV_NO_CONVERT", WARN, "set()/get() cannot convert to/from native datatype! "},
    {EZIRV_NULLCONTEXT, "ZIRV ERROR: EZIRV_NULLCONTEXT", ERR, "Error: current context is null; CA not initialized. "},
    {EZIRV_NULLCHID, "ZIRV ERROR: EZIRV_NULLCHID", ERR, "Error: chid is null!!  "},
    {EZIRV_NULLEVID, "ZIRV ERROR: EZIRV_NULLEVID", ERR, "Monitor() evid is null! "},
    {EZIRV_UNKNOWN_COLLECTION, "ZIRV ERROR: EZIRV_UNKNOWN_COLLECTION", ERR,
     "ZIRV collection is unknown/unregistered or invalid! "},
    {EZIRV_EMPTY_COLLECTION, "ZIRV ERROR: EZIRV_EMPTY_COLLECTION", ERR, "ZIRV collection is empty; has no members! "},
    {EZIRV_COLLECTION_PREV_DEF, "ZIRV ERROR: EZIRV_COLLECTION_PREV_DEF", ERR,
     "ZIRV collection with this name already exists! "},
    {EZIRV_COLLECTION_INVALID_MEMBER, "ZIRV ERROR: EZIRV_COLLECTION_INVALID_MEMBER", ERR,
     "Device is not a member of the ZIRV collection! "},
    {EZIRV_RULE_FALSE, "ZIRV ERROR/INFO: EZIRV_RULE_FALSE", WARN, "ZIRV rule for channel set to false by user "},
    {EZIRV_UNKNOWN_GROUP, "ZIRV ERROR: EZIRV_UNKNOWN_GROUP", ERR, "ZIRV group is unknown/unregistered or invalid! "},
    {EZIRV_EMPTY_GROUP, "ZIRV ERROR: EZIRV_EMPTY_GROUP", ERR, "ZIRV group is empty; has no members! "},
    {EZIRV_GROUP_PREV_DEF, "ZIRV ERROR: EZIRV_GROUP_PREV_DEF", ERR, "ZIRV group with this name already exists! "},
    {EZIRV_INVALID_HANDLE, "ZIRV ERROR: EZIRV_INVALID_HANDLE", ERR, "Handle does not exist! "},
    {EZIRV_INVALID_GROUP_HANDLE, "ZIRV ERROR: EZIRV_INVALID_GROUP_HANDLE", ERR, "Group handle does not exist! "},
    {EZIRV_NORDACCESS, "ZIRV ERROR: EZIRV_NORDACCESS", WARN, "Channel does not have READ access!  "},
    {EZIRV_NOWTACCESS, "ZIRV ERROR: EZIRV_NOWTACCESS", WARN, "Channel does not have WRITE access! "},
    {EZIRV_TIMEOUT, "ZIRV ERROR: EZIRV_TIMEOUT", WARN, "Callback function not activated within specified timeout period "},
    {EZIRV_CANNOT_OPEN_FILE, "ZIRV ERROR: EZIRV_CANNOT_OPEN_FILE", ERR, "Cannot open file! "},
    {EZIRV_INVALID_SWITCH_CASE, "ZIRV ERROR: EZIRV_INVALID_SWITCH_CASE", ERR,
     "Internal ZIRV Error: Invalid option for switch case "},
    {EZIRV_PVALIAS_PREV_DEF, "ZIRV ERROR: EZIRV_PVALIAS_PREV_DEF", ERR, "Requested PVAlias already exists! "},
    {EZIRV_PVALIAS_INVALID, "ZIRV ERROR: EZIRV_PVALIAS_INVALID", ERR,
     "Requested PVAlias is another handle's PV name. Bizarre! "},
    {EZIRV_PVNAME_PREV_DEF_AS_PVALIAS, "ZIRV ERROR: EZIRV_PVNAME_PREV_DEF_AS_PVALIAS", ERR,
     "PVName clashes with previously defined PVAlias!"},
    {EZIRV_DEVICE_ATTRIB_NOT_FOUND, "ZIRV ERROR: EZIRV_DEVICE_ATTRIB_NOT_FOUND", ERR,
     "Deliminator - hence dev/attrib - not found in PV name"},
    {EZIRV_HASH_UNIQUEID_EXISTS, "ZIRV ERROR: EZIRV_HASH_UNIQUEID_EXISTS", ERR,
     "zirvConduit object already inserted (handle exists) "},
    {EZIRV_WRONG_CA_CONTEXT, "ZIRV ERROR: EZIRV_WRONG_CA_CONTEXT", ERR,
     "Operation cannot be carried out for this ca_client_context "},
    {EZIRV_INVALID_ZIRVNUM_POLICY_TYPE, "ZIRV ERROR: EZIRV_INVALID_ZIRVNUM_POLICY_TYPE", ERR,
     "Not a valid ZIRVNUM type for this policy. See policies "},
    {EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED, "ZIRV_ERROR: EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED", ERR,
     "See define to change the allowed maximum "},
    {EZIRV_INVALID_ENUM_INDEX, "ZIRV_ERROR: EZIRV_INVALID_ENUM_INDEX", ERR,
     "DBR_ENUM value exceeds the number of enum string options "},
    {EZIRV_PVGROUP_GROUPHANDLE_MISMATCH, "ZIRV ERROR:EZIRV_PVGROUP_GROUPHANDLE_MISMATCH", ERR,
     "PVGroup previously assigned to another group handle "},
    {EZIRV_TIMEOUT_SET_AND_MATCH, "ZIRV ERROR: ZIRV_TIMEOUT_SET_AND_MATCH", WARN,
     "Readback channel did not reach set value within specified timeout period "},
    {EZIRV_HANDLE_MISMATCH_SET_AND_MATCH, "ZIRV ERROR: ZIRV_HANDLE_MISMATCH_SET_AND_MATCH", ERR,
     "Number of set/readback handles do not match"},
    {EZIRV_INCONSISTENT_CONTAINER_CORRECTED, "ZIRV ERROR: EZIRV_INCONSISTENT_CONTAINER_CORRECTED", WARN,
     "Boost container required update after consistency check"},
    {EZIRV_LOAD_COLLECTION, "ZIRV ERROR: EZIRV_LOAD_COLLECTION", ERR,
     "ZIRV collection could not be loaded from xml configuration file "},
    {EZIRV_LOAD_GROUP, "ZIRV ERROR: EZIRV_LOAD_GROUP", ERR,
     "ZIRV group could not be loaded from group xml configuration file "},
    {EZIRV_BPM_DATA_IS_INVALID, "ZIRV_ERROR: EZIRV_BPM_DATA_IS_INVALID", WARN,
     "ZIRV BPM Service: Data Validity channel reports BPM data is INVALID "},
    {EZIRV_BITSHUFF_DECOMPRESS, "ZIRV_ERROR: EZIRV_BITSHUF_DECOMPRESS", ERR, "Bitshuffle decompress failed within ZIRV BS read"},
    {EZIRV_BITSHUFF_ALLOCMEM, "ZIRV_ERROR: EZIRV_BITSHUFF_ALLOCMEM", ERR,
     "Bitshuffle memory allocation failed within ZIRV BS read"},
    {EZIRV_BITSHUFF_REALLOCMEM, "ZIRV_WARN: EZIRV_BITSHUFF_REALLOCMEM", WARN,
     "Bitshuffle memory reallocation failed within ZIRV BS read"},
    {EZIRV_BITSHUFF_BADCOUNT, "ZIRV_ERROR: EZIRV_BITSHUFF_BADCOUNT", ERR,
     "Bitshuffle data size is too small (<KTLINK_PREBLOB_BYTES)"},
    {EZIRV_KTLINK_MULTIPART_MESS_NODATA, "ZIRV_WARN: EZIRV_KTLINK_MULTIPART_MESS_NODATA", WARN,
     "No data for this channel from BS read"},
    {EZIRV_KTLINK_PARSEFAIL_MAINHEADER, "ZIRV_ERROR: EZIRV_KTLINK_PARSEFAIL_MAINHEADER", ERR,
     "Main header in BS read could not be parsed"},
    {EZIRV_KTLINK_PARSEFAIL_DATAHEADER, "ZIRV_ERROR: EZIRV_KTLINK_PARSEFAIL_DATAHEADER", ERR,
     "Data header in BS read could not be parsed"},
    {EZIRV_KTLINK_ZMQSTREAM_NULL, "ZIRV_WARN: EZIRV_KTLINK_ZMQSTREAM_NULL", WARN,
     "ZMQ stream not created. Check configuration parameters"},
    {ERRNO_EINTR, "ZIRV_ERROR: ERRNO_EINTR", ERR, "C ERRNO CODE: Interrupted system call"},
    {ERRNO_EAGAIN, "ZIRV_WARN: ERRNO_EAGAIN", WARN, "C ERRNO CODE: Try again"},
    {ERRNO_EFAULT, "ZIRV_ERROR: ERRNO_EFAULT", ERR, "C ERRNO CODE: Bad address"},
    {ERRNO_EINVAL, "ZIRV_ERROR: ERRNO_EINVAL", ERR, "C ERROR CODE: Invalid argument"},
    {ERRNO_ENOTSOCK, "ZIRV_ERROR: ERRNO_ENOTSOCK", ERR, "C ERRNO CODE: Socket operation on non-socket"},
    {ERRNO_EPROTONOSUPPORT, "ZIRV_ERROR: ERRNO_EPROTONOSUPPORT", ERR, "C ERRNO CODE: Protocol not supported"},
};

// One column of the rows as a map; a key inserted twice keeps its first text.
ZirvNameMap column(const char* StatusRow::*field) {
    // Filled as a local and returned whole, so the static that receives it is complete before a
    // caller can reach it.
    ZirvNameMap m;
    // The member pointer picks the column, so one loop serves all three maps. The null test has to
    // come before emplace, because making a std::string from a null pointer is undefined. emplace
    // copies the literal into a string owned by the map.
    for (const StatusRow& r : kStatusRows)
        if (r.*field) m.emplace(r.code, r.*field);
    return m;
}

// Returns a reference to a single object whose address stays the same until static destruction at
// exit; the table handles rely on this when they keep a pointer to it.
const ZirvNameMap& codeMap() {
    // The first call runs the loop over the rows; later calls return the finished map. Being
    // const, it cannot gain entries through a lookup.
    static const ZirvNameMap m = column(&StatusRow::text);
    return m;
}
// Independent of the other two maps: asking only for severities builds only this one.
const ZirvNameMap& severityMap() {
    static const ZirvNameMap m = column(&StatusRow::severity);
    return m;
}
// Holds no Channel Access codes, because their info is null, so its smallest key is 600
// (IZIRV_CS_NEVER_CONN). ZIRVStatusInfo::rows() therefore lists fewer codes than
// ZIRVStatusInfo::message answers.
const ZirvNameMap& infoMap() {
    static const ZirvNameMap m = column(&StatusRow::info);
    return m;
}

// The one place that words the fallback, so all tables report an unknown code alike. The number is
// kept in the text: -1 gives "INVALID ERROR CODE: -1".
std::string invalidCode(int code) { return "INVALID ERROR CODE: " + std::to_string(code); }

// Returns a copy, so the caller can keep or change the text without touching the shared map.
std::string lookup(const ZirvNameMap& m, int code) {
    // find leaves the map as it is; operator[] would add an empty entry for an unknown code and
    // does not compile on a const map.
    auto it = m.find(code);
    return it != m.end() ? it->second : invalidCode(code);
}

}  // namespace

// Only the address is stored, so copying a table copies one pointer. It is set here from a
// reference and is never null, which lets the methods dereference it without a test.
ZIRVStatusCode::ZIRVStatusCode() : mapStatusCode(&codeMap()) {}
// Inside a ZIRVStatus this constructor runs first, then those of the info and code tables,
// following the member order; no map depends on another, so that order is free to change.
ZIRVStatusSeverity::ZIRVStatusSeverity() : mapStatusSeverity(&severityMap()) {}
ZIRVStatusInfo::ZIRVStatusInfo() : mapStatusInfo(&infoMap()) {}

std::string ZIRVStatusCode::message(int code) const { return lookup(*mapStatusCode, code); }

// Splits the text found by code: "WARNING: ECA_TIMEOUT" has its separator at index 7, so the
// result starts at index 9 and is "ECA_TIMEOUT".
std::string ZIRVStatusCode::msgIDAsString(int code) const {
    auto it = mapStatusCode->find(code);
    // Unknown codes must leave before the split. The fallback text contains ": " itself, so going
    // through lookup would cut "INVALID ERROR CODE: 42" down to "42".
    if (it == mapStatusCode->end()) return invalidCode(code);
    // A reference avoids a copy and stays valid, since the map is never changed.
    const std::string& text = it->second;
    // Colon and blank are searched as a pair, and the first match counts, so a later ": " would
    // stay in the symbol.
    size_t sep = text.find(": ");
    // The npos test guards the addition. After a match, sep + 2 is at most the text length, so
    // substr cannot throw; a text ending in the separator would give an empty string.
    return sep == std::string::npos ? text : text.substr(sep + 2);
}

// Code that compares the result with the four labels must also expect the invalid-code text, for
// instance for 1001 or 800.
std::string ZIRVStatusSeverity::message(int code) const { return lookup(*mapStatusSeverity, code); }

// Two sources share the number range, split at IZIRV_CS_NEVER_CONN (600), the first of the
// library's own codes after success.
std::string ZIRVStatusInfo::message(int code) const {
    // This branch must come before the lookup: the map has no entries below 600, so even success
    // (1) would otherwise read as an invalid code. Zero and negative codes go to ca_message too.
    if (code < IZIRV_CS_NEVER_CONN) return ca_message(code);
    // Reached for 600 and above: 602 gives "Valid chid; connected to server ", while 800 has no
    // row and gives the invalid-code text.
    return lookup(*mapStatusInfo, code);
}

std::ostream& ZIRVStatus::report(int c) const {
    // The parentheses matter: with braces the same two arguments would be taken as a list of two
    // characters instead of a count and a fill character.
    const std::string dashes(36, '-');
    // Each std::endl flushes, so the lines written so far are out even if the program stops soon
    // after.
    std::cout << dashes << std::endl << code(c) << std::endl << info(c) << std::endl << dashes << std::endl;
    // Returning the stream lets a caller chain further output directly after the closing dashes.
    return std::cout;
}

// Unlike report, it draws no dashes and does not flush explicitly, so when the lines appear
// depends on the buffering of stdout.
void printStatusMessage(const ZIRVStatus& status, int code) {
    // puts adds the newline and takes the text literally, so a percent sign in it would have no
    // special meaning. The temporary string lives until the call returns, which keeps the c_str
    // pointer valid.
    std::puts(status.code(code).c_str());
    // For codes below 600 this line is the text from Channel Access, so its wording comes from the
    // EPICS library in use.
    std::puts(status.info(code).c_str());
}
