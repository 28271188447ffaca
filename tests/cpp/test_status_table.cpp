// Status vocabulary: every listed code has its exact code text, severity and info text (the
// irregular ones included), misses give "INVALID ERROR CODE: ", reports print the agreed blocks.
#include <gtest/gtest.h>

#include <cadef.h>

#include "model/name_tables.h"
#include "model/status_table.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// One expected row, compared as whole strings, so the trailing blanks that many texts carry are
// part of what is checked. Trimming or tidying a text here makes the test fail unless the table
// under test changes with it.
struct StatusRow {
    // The rows stand in ascending order without duplicates. The size checks in the test below rely
    // on that, since a code entered twice would count as two rows here but as one key in a table.
    int code;
    // The prefix does not settle the severity. Code 1000 starts with "ZIRV ERROR" yet has severity
    // "WARN", so the two columns must be kept up separately.
    const char* codeText;
    // For the Channel Access codes this agrees with the number's low three bits: 80 = 10*8+0 is a
    // warning, 114 = 14*8+2 an error, 339 = 42*8+3 info and 142 = 17*8+6 fatal. Code 1 = 0*8+1 is
    // success and is listed as "INFO". From 600 up the severity can't be read off the number this
    // way: 1004 = 125*8+4 is "ERROR".
    const char* severity;
    const char* info;  // null: EPICS's own message text (the Channel Access codes)
};

// Every code with a code row, by its number as users see it, with its exact texts.
const StatusRow kRows[] = {
    {1, "SUCCESS: IZIRV_NORMAL", "INFO", nullptr},
    {48, "WARNING: ECA_ALLOCMEM", "WARN", nullptr},
    {72, "WARNING: ECA_TOLARGE", "WARN", nullptr},
    {80, "WARNING: ECA_TIMEOUT", "WARN", nullptr},
    {114, "ERROR: ECA_BADTYPE", "ERROR", nullptr},
    {142, "FATAL: ECA_INTERNAL", "FATAL", nullptr},
    {152, "WARNING: ECA_GETFAIL", "WARN", nullptr},
    {160, "WARNING: ECA_PUTFAIL", "WARN", nullptr},
    {176, "WARNING: ECA_BADCOUNT", "WARN", nullptr},
    {186, "ERROR: ECA_BADSTR", "ERROR", nullptr},
    {192, "WARNING: ECA_DISCONN", "WARN", nullptr},
    {200, "WARNING: ECA_DBLCHNL", "WARN", nullptr},
    {210, "ERROR: ECA_EVDISALLOW", "ERROR", nullptr},
    {242, "ERROR: ECA_BADMONID", "ERROR", nullptr},
    {330, "ERROR: ECA_BADMASK", "ERROR", nullptr},
    {339, "INFO: ECA_IODONE ", "INFO", nullptr},
    {347, "INFO: ECA_IOINPROGRESS", "INFO", nullptr},
    {354, "ERROR: ECA_BADSYNCGRP", "ERROR", nullptr},
    {362, "ERROR: ECA_PUTCBINPROG", "ERROR", nullptr},
    {368, "WARNING: ECA_NORDACCESS", "WARN", nullptr},
    {376, "WARNING: ECA_NOWTACCESS", "WARN", nullptr},
    {386, "ERROR: ECA_ANACHRONISM", "ERROR", nullptr},
    {392, "WARNING: ECA_NOSEARCHADDR", "WARN", nullptr},
    {400, "WARNING: ECA_NOCONVERT", "WARN", nullptr},
    {410, "ERROR: ECA_BADCHID", "ERROR", nullptr},
    {418, "ERROR: ECA_BADFUNCPTR", "ERROR", nullptr},
    {424, "WARNING: ECA_ISATTACHED", "WARN", nullptr},
    {432, "WARNING: ECA_UNAVAILINSERV", "WARN", nullptr},
    {440, "WARNING: ECA_CHANDESTROY", "WARN", nullptr},
    {450, "ERROR: ECA_BADPRIORITY", "ERROR", nullptr},
    {458, "ERROR: ECA_NOTTHREADED", "ERROR", nullptr},
    {464, "WARNING: ECA_16KARRAYCLIENT", "WARN", nullptr},
    {472, "WARNING: ECA_CONNSEQTMO", "WARN", nullptr},
    {480, "WARNING: ECA_UNRESPTMO", "WARN", nullptr},
    {600, "CHANNEL STATE: IZIRV_CS_NEVER_CONN", "WARN", "Valid chid; server not found or unavailable "},
    {601, "CHANNEL STATE: IZIRV_CS_PREV_CONN ", "INFO", "Valid chid; previously connected to server "},
    {602, "CHANNEL STATE: IZIRV_CS_CONN", "INFO", "Valid chid; connected to server "},
    {603, "CHANNEL STATE: IZIRV_CS_CLOSED", "INFO", "Channel closed by user "},
    {604, "CHANNEL STATE: IZIRV_CS_DISCONN", "WARN", "Channel disconnected "},
    {605, "CHANNEL STATE: IZIRV_CS_UNKNOWN", "ERROR", "Unknown state!!! "},
    {700, "CHANNEL FIELD TYPE: IZIRV_CFT_TYPENOTCONN", "WARN", "ca_field_type() channel is disconnected "},
    {701, "ZIRV INFO: IZIRV_RULE_FALSE", "INFO", "ZIRV collection rule for channel set to false by user "},
    {702, "ZIRV INFO: IZIRV_BADCOUNT", "WARN", "nelemClient exceeds nelemNative (max. allowed)! Set nelemClient/nelemRequest to nelemNative "},
    {703, "ZIRV INFO: IZIRV_CALLBACK_NOT_YET_INVOKED", "WARN", "Callback for get/set operation has not yet been invoked "},
    {704, "ZIRV INFO: IZIRV_WAITING_FOR_PREV_CALLBACK", "WARN", "Callback for previous get/set operation not yet invoked "},
    {705, "ZIRV INFO:IZIRV_CACHE_EMPTY", "WARN", "Data buffer is empty; get message to IOC not yet invoked"},
    {706, "ZIRV INFO: IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT", "WARN", "User supplied callback function not provided when expected "},
    {707, "CHANNEL CONNECTION: IZIRV_MONITOR_DELAYED_AS_CONN_DOWN", "WARN", "Channel disconnected. Monitor will be started on connection "},
    {708, "ZIRV INFO: IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE", "INFO", "Handle has monitor, hence data retrieved from cache "},
    {709, "ZIRV INFO: IZIRV_SET_AND_GET_MISMATCH", "WARN", "Set and Get values from SetAndGetMethod do not match "},
    {806, "CHANNEL CONNECTION: IZIRV_CA_OP_CONN_UP", "INFO", "Status of channel connection: channel UP "},
    {807, "CHANNEL CONNECTION: IZIRV_CA_OP_CONN_DOWN", "WARN", "Status of channel connection: channel DOWN! "},
    {900, "ZIRV INFO: IZIRV_DAQ_RUN", "INFO", "HLA DAQ in progress "},
    {901, "ZIRV INFO: IZIRV_DAQ_PAUSED", "INFO", "HLA DAQ has been paused "},
    {902, "ZIRV INFO: IZIRV_DAQ_STOPPED", "INFO", "HLA DAQ has been stopped "},
    {1000, "ZIRV ERROR: EZIRV_NODATA", "WARN", "Requested data transfer is of zero length! "},
    {1002, "ZIRV ERROR: EZIRV_BADCOUNT", "WARN", "nelemClient exceeds nelemNative (max. allowed)! Set nelemClient/nelemRequest to nelemNative "},
    {1003, "ZIRV ERROR: EZIRV_BADSTR", "ERROR", "Empty string for process variable name! "},
    {1004, "ZIRV ERROR: EZIRV_BADTYPE", "ERROR", "Invalid datatype! "},
    {1005, "ZIRV ERROR: EZIRV_NO_CONVERT", "WARN", "set()/get() cannot convert to/from native datatype! "},
    {1006, "ZIRV ERROR: EZIRV_NULLCONTEXT", "ERROR", "Error: current context is null; CA not initialized. "},
    {1007, "ZIRV ERROR: EZIRV_NULLCHID", "ERROR", "Error: chid is null!!  "},
    {1008, "ZIRV ERROR: EZIRV_NULLEVID", "ERROR", "Monitor() evid is null! "},
    {1009, "ZIRV ERROR: EZIRV_UNKNOWN_COLLECTION", "ERROR", "ZIRV collection is unknown/unregistered or invalid! "},
    {1010, "ZIRV ERROR: EZIRV_EMPTY_COLLECTION", "ERROR", "ZIRV collection is empty; has no members! "},
    {1011, "ZIRV ERROR: EZIRV_COLLECTION_PREV_DEF", "ERROR", "ZIRV collection with this name already exists! "},
    {1012, "ZIRV ERROR: EZIRV_COLLECTION_INVALID_MEMBER", "ERROR", "Device is not a member of the ZIRV collection! "},
    {1013, "ZIRV ERROR/INFO: EZIRV_RULE_FALSE", "WARN", "ZIRV rule for channel set to false by user "},
    {1014, "ZIRV ERROR: EZIRV_UNKNOWN_GROUP", "ERROR", "ZIRV group is unknown/unregistered or invalid! "},
    {1015, "ZIRV ERROR: EZIRV_EMPTY_GROUP", "ERROR", "ZIRV group is empty; has no members! "},
    {1016, "ZIRV ERROR: EZIRV_GROUP_PREV_DEF", "ERROR", "ZIRV group with this name already exists! "},
    {1017, "ZIRV ERROR: EZIRV_INVALID_HANDLE", "ERROR", "Handle does not exist! "},
    {1018, "ZIRV ERROR: EZIRV_INVALID_GROUP_HANDLE", "ERROR", "Group handle does not exist! "},
    {1019, "ZIRV ERROR: EZIRV_NORDACCESS", "WARN", "Channel does not have READ access!  "},
    {1020, "ZIRV ERROR: EZIRV_NOWTACCESS", "WARN", "Channel does not have WRITE access! "},
    {1021, "ZIRV ERROR: EZIRV_TIMEOUT", "WARN", "Callback function not activated within specified timeout period "},
    {1022, "ZIRV ERROR: EZIRV_CANNOT_OPEN_FILE", "ERROR", "Cannot open file! "},
    {1023, "ZIRV ERROR: EZIRV_INVALID_SWITCH_CASE", "ERROR", "Internal ZIRV Error: Invalid option for switch case "},
    {1024, "ZIRV ERROR: EZIRV_PVALIAS_PREV_DEF", "ERROR", "Requested PVAlias already exists! "},
    {1025, "ZIRV ERROR: EZIRV_PVALIAS_INVALID", "ERROR", "Requested PVAlias is another handle's PV name. Bizarre! "},
    {1026, "ZIRV ERROR: EZIRV_PVNAME_PREV_DEF_AS_PVALIAS", "ERROR", "PVName clashes with previously defined PVAlias!"},
    {1027, "ZIRV ERROR: EZIRV_DEVICE_ATTRIB_NOT_FOUND", "ERROR", "Deliminator - hence dev/attrib - not found in PV name"},
    {1028, "ZIRV ERROR: EZIRV_HASH_UNIQUEID_EXISTS", "ERROR", "zirvConduit object already inserted (handle exists) "},
    {1029, "ZIRV ERROR: EZIRV_WRONG_CA_CONTEXT", "ERROR", "Operation cannot be carried out for this ca_client_context "},
    {1030, "ZIRV ERROR: EZIRV_INVALID_ZIRVNUM_POLICY_TYPE", "ERROR", "Not a valid ZIRVNUM type for this policy. See policies "},
    {1031, "ZIRV_ERROR: EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED", "ERROR", "See define to change the allowed maximum "},
    {1032, "ZIRV_ERROR: EZIRV_INVALID_ENUM_INDEX", "ERROR", "DBR_ENUM value exceeds the number of enum string options "},
    {1033, "ZIRV ERROR:EZIRV_PVGROUP_GROUPHANDLE_MISMATCH", "ERROR", "PVGroup previously assigned to another group handle "},
    {1034, "ZIRV ERROR: ZIRV_TIMEOUT_SET_AND_MATCH", "WARN", "Readback channel did not reach set value within specified timeout period "},
    {1035, "ZIRV ERROR: ZIRV_HANDLE_MISMATCH_SET_AND_MATCH", "ERROR", "Number of set/readback handles do not match"},
    {1036, "ZIRV ERROR: EZIRV_INCONSISTENT_CONTAINER_CORRECTED", "WARN", "Boost container required update after consistency check"},
    {1100, "ZIRV ERROR: EZIRV_LOAD_COLLECTION", "ERROR", "ZIRV collection could not be loaded from xml configuration file "},
    {1101, "ZIRV ERROR: EZIRV_LOAD_GROUP", "ERROR", "ZIRV group could not be loaded from group xml configuration file "},
    {1200, "ZIRV_ERROR: EZIRV_BPM_DATA_IS_INVALID", "WARN", "ZIRV BPM Service: Data Validity channel reports BPM data is INVALID "},
    {1300, "ZIRV_ERROR: EZIRV_BITSHUF_DECOMPRESS", "ERROR", "Bitshuffle decompress failed within ZIRV BS read"},
    {1301, "ZIRV_ERROR: EZIRV_BITSHUFF_ALLOCMEM", "ERROR", "Bitshuffle memory allocation failed within ZIRV BS read"},
    {1302, "ZIRV_WARN: EZIRV_BITSHUFF_REALLOCMEM", "WARN", "Bitshuffle memory reallocation failed within ZIRV BS read"},
    {1303, "ZIRV_ERROR: EZIRV_BITSHUFF_BADCOUNT", "ERROR", "Bitshuffle data size is too small (<KTLINK_PREBLOB_BYTES)"},
    {1500, "ZIRV_WARN: EZIRV_KTLINK_MULTIPART_MESS_NODATA", "WARN", "No data for this channel from BS read"},
    {1501, "ZIRV_ERROR: EZIRV_KTLINK_PARSEFAIL_MAINHEADER", "ERROR", "Main header in BS read could not be parsed"},
    {1502, "ZIRV_ERROR: EZIRV_KTLINK_PARSEFAIL_DATAHEADER", "ERROR", "Data header in BS read could not be parsed"},
    {1503, "ZIRV_WARN: EZIRV_KTLINK_ZMQSTREAM_NULL", "WARN", "ZMQ stream not created. Check configuration parameters"},
    {5004, "ZIRV_ERROR: ERRNO_EINTR", "ERROR", "C ERRNO CODE: Interrupted system call"},
    {5011, "ZIRV_WARN: ERRNO_EAGAIN", "WARN", "C ERRNO CODE: Try again"},
    {5014, "ZIRV_ERROR: ERRNO_EFAULT", "ERROR", "C ERRNO CODE: Bad address"},
    {5022, "ZIRV_ERROR: ERRNO_EINVAL", "ERROR", "C ERROR CODE: Invalid argument"},
    {5088, "ZIRV_ERROR: ERRNO_ENOTSOCK", "ERROR", "C ERRNO CODE: Socket operation on non-socket"},
    {5093, "ZIRV_ERROR: ERRNO_EPROTONOSUPPORT", "ERROR", "C ERRNO CODE: Protocol not supported"},
};

}  // namespace

// Works in two directions. The loop proves that the listed codes are present with the right texts,
// and the sizes after it prove that the tables hold no further codes.
TEST(StatusTable, EveryListedCodeHasItsExactTexts) {
    ZIRVStatus st;
    // Guards the list itself: if a row were dropped from kRows, the loop would just check one code
    // fewer. ASSERT stops here, because the later counts mean nothing when the list is incomplete.
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 108u);
    for (const StatusRow& r : kRows) {
        // Adds the code to the message of any failure inside the loop, which would otherwise show
        // only the differing texts.
        SCOPED_TRACE(r.code);
        EXPECT_EQ(st.code(r.code), r.codeText);
        EXPECT_EQ(st.css.message(r.code), r.severity);
        // The null check has to come before the string is built, as std::string must not be
        // constructed from a null pointer. Building strings on both sides makes this compare text
        // and not addresses.
        EXPECT_EQ(st.info(r.code), r.info ? std::string(r.info) : std::string(ca_message(r.code)));
        // Exactly one blank is put between the two parts, and blanks already in them stay. Code
        // 339 therefore reads "INFO: ECA_IODONE " followed by a second blank and then the info
        // text.
        EXPECT_EQ(st.message(r.code), st.code(r.code) + " " + st.info(r.code));
        // Channel Access codes must have no info row of their own, because their text comes from
        // ca_message. The number 600 is the border: 480 gives a count of 0 and 600 a count of 1.
        EXPECT_EQ(st.csi.rows().count(r.code), r.code >= 600 ? 1u : 0u);
    }
    // 108 different codes were found above, so a size of 108 leaves no room for an unlisted one. A
    // new status code needs a row in kRows and a change to these counts.
    EXPECT_EQ(st.csc.rows().size(), 108u);
    EXPECT_EQ(st.css.rows().size(), 108u);
    // 34 of the 108 listed codes lie below 600 and have no info row, which leaves 74. The one more
    // is 1001, which has an info text but no code text or severity, and so is tested among the
    // misses.
    EXPECT_EQ(st.csi.rows().size(), 75u);
}

// Pairs a code with the symbol expected from its code text.
struct SymbolCase {
    int code;
    const char* symbol;
};

// Has no state of its own; it only carries the parameter. The instances are named by position, so
// ExactSymbol/2 is code 339, and inserting a case in the middle renumbers those after it.
class StatusSymbols : public testing::TestWithParam<SymbolCase> {};

// The symbol is what follows the code text's first ": ", blanks kept; the whole text without one.
TEST_P(StatusSymbols, ExactSymbol) {
    const SymbolCase& c = GetParam();
    // The temporary status object lives until the comparison is done, so nothing taken from it is
    // used after its end.
    EXPECT_EQ(ZIRVStatus().csc.msgIDAsString(c.code), c.symbol);
}

// The cases cover the ways a text can split. 80 gives the plain part after ": ", while 339 and 601
// keep their trailing blank. 705 and 1033 have a colon with no blank after it, so the separator is
// not found and the whole text comes back.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusSymbols,
    testing::Values(SymbolCase{1, "IZIRV_NORMAL"}, SymbolCase{80, "ECA_TIMEOUT"}, SymbolCase{339, "ECA_IODONE "},
                    SymbolCase{601, "IZIRV_CS_PREV_CONN "}, SymbolCase{705, "ZIRV INFO:IZIRV_CACHE_EMPTY"},
                    SymbolCase{1007, "EZIRV_NULLCHID"}, SymbolCase{1017, "EZIRV_INVALID_HANDLE"},
                    SymbolCase{1033, "ZIRV ERROR:EZIRV_PVGROUP_GROUPHANDLE_MISMATCH"},
                    SymbolCase{1034, "ZIRV_TIMEOUT_SET_AND_MATCH"}, SymbolCase{1300, "EZIRV_BITSHUF_DECOMPRESS"},
                    SymbolCase{5022, "ERRNO_EINVAL"}));

// Takes the bare code as its parameter, since the expected text is computed from it.
class StatusMisses : public testing::TestWithParam<int> {};

// A miss is an ordinary return value that names the code asked for. The code text, severity and
// symbol lookups must agree on it, while the info text follows rules of its own.
TEST_P(StatusMisses, InvalidErrorCode) {
    const int code = GetParam();
    const std::string miss = "INVALID ERROR CODE: " + std::to_string(code);
    ZIRVStatus st;
    EXPECT_EQ(st.code(code), miss);
    EXPECT_EQ(st.css.message(code), miss);
    EXPECT_EQ(st.csc.msgIDAsString(code), miss);
    // Three cases: 1001 has its own info row, codes below 600 are passed on to ca_message even
    // when unlisted, as 599 and -5 are, and the rest give the miss text. The 1001 test must come
    // first, or that code would fall into the last branch.
    if (code == 1001) EXPECT_EQ(st.info(code), "Invalid data type! ");
    else if (code < 600) EXPECT_EQ(st.info(code), ca_message(code));
    else EXPECT_EQ(st.info(code), miss);
}

// Chosen around the edges of the listed codes: 800 to 805 lie just before 806, 599 just before
// 600, and 1037 just after 1036. 1001 is a gap inside a run, and -5 and 99999 lie far outside.
INSTANTIATE_TEST_SUITE_P(Codes, StatusMisses, testing::Values(800, 801, 802, 803, 804, 805, 1001, 599, -5, 1037, 99999));

// Covers both printing forms: report frames the two texts with dashes, printStatusMessage prints
// them bare.
TEST(StatusTable, ReportPrintsBetweenDashes) {
    ZIRVStatus st;
    const std::string dashes(36, '-');
    // Capturing redirects the process's standard output until GetCapturedStdout is called, so each
    // start needs its matching end before the next one.
    CaptureStdout();
    st.report(142);
    EXPECT_EQ(GetCapturedStdout(), dashes + "\nFATAL: ECA_INTERNAL\n" + ca_message(142) + "\n" + dashes + "\n");
    CaptureStdout();
    // 800 has neither a code text nor an info text, so the same miss line is expected twice, once
    // for each lookup.
    printStatusMessage(st, 800);
    EXPECT_EQ(GetCapturedStdout(), "INVALID ERROR CODE: 800\nINVALID ERROR CODE: 800\n");
}

TEST(StatusTable, CopiesAreIndependentValues) {
    ZIRVStatus a;
    ZIRVStatus b = a;
    // The temporary is destroyed at the end of this statement. The lookups below would go wrong if
    // b still referred to its tables, or if assigning to b had disturbed a.
    b = ZIRVStatus();
    EXPECT_EQ(a.code(602), "CHANNEL STATE: IZIRV_CS_CONN");
    EXPECT_EQ(b.code(602), a.code(602));
}

// One lookup in a name table: the key and the exact text expected for it.
struct NameCase {
    int key;
    const char* name;
};

TEST(NameTables, DataTypeNames) {
    // Eight keys that have rows and two that have none: 9 lies just after 8, and -2 just before
    // -1. The names for 8 and 100 are rows too, not the text of a miss, which is
    // "ZIRV_DATATYPE_UNKNOWN".
    const NameCase cases[] = {{-1, "ZIRV_TYPENOTCONN"}, {0, "DBF_STRING"}, {3, "DBF_ENUM"}, {6, "DBF_DOUBLE"},
                              {7, "DBF_NO_ACCESS"}, {8, "ZIRV_INVALID_DATATYPE"}, {100, "ZIRV_NOT_REQUESTED"},
                              {101, "ZIRV_NOT_SHOWN (IN STOP MONITOR)"}, {9, "ZIRV_DATATYPE_UNKNOWN"},
                              {-2, "ZIRV_DATATYPE_UNKNOWN"}};
    ZIRVDataTypeCode t;
    // Only eight of the twelve rows are looked up below, so the size is what notices a row added
    // or lost among the others.
    EXPECT_EQ(t.rows().size(), 12u);
    // Started before the loop so that a lookup that prints is noticed: here a miss must be silent,
    // unlike an alarm miss. A failed EXPECT in the loop also writes to standard output and so
    // makes the check after the loop fail too.
    CaptureStdout();
    for (const NameCase& c : cases) EXPECT_EQ(t.message(c.key), c.name) << c.key;
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(NameTables, MonthsWeekDaysAndConnectionOperations) {
    // Month keys run from 1, so an index counted from 0, as in C's tm_mon, needs 1 added first.
    EXPECT_EQ(TMmonthpText().rows().size(), 12u);
    EXPECT_EQ(TMmonthpText().message(1), "Jan");
    EXPECT_EQ(TMmonthpText().message(12), "Dec");
    EXPECT_EQ(TMwdayText().rows().size(), 7u);
    // Weekday keys start at 0 with Sunday, the same counting as C's tm_wday.
    EXPECT_EQ(TMwdayText().message(0), "Sun");
    EXPECT_EQ(CAOPCodes().message(7), "CA_OP_CONN_DOWN");
    // An unlisted key gives the same miss text here as in the data type table.
    EXPECT_EQ(CAOPCodes().message(8), "ZIRV_DATATYPE_UNKNOWN");
}

// Looks up the first and last condition, the last severity, and -1, which stands apart from other
// misses: it gives "NO_DATA" without printing the list of valid values.
TEST(NameTables, AlarmNamesAndSilentNoData) {
    ZIRVGlobalAlarmCondition cond;
    ZIRVGlobalAlarmSeverity sev;
    CaptureStdout();
    EXPECT_EQ(cond.asString(0), "NO_ALARM");
    EXPECT_EQ(cond.asString(21), "WRITE_ACCESS");
    EXPECT_EQ(sev.asString(3), "INVALID");
    EXPECT_EQ(cond.asString(-1), "NO_DATA");
    EXPECT_EQ(sev.asString(-1), "NO_DATA");
    EXPECT_EQ(GetCapturedStdout(), "");
}

// A miss other than -1 returns "NO_DATA" and also prints the valid values. The expected listing is
// built by hand, so that it doesn't depend on the table under test.
TEST(NameTables, AlarmMissListings) {
    // The two listings are not laid out alike. This one opens with 36 dashes and closes with 38,
    // while the severity listing has 38 at both ends, so they can't share one frame.
    std::string cond = std::string(36, '-') + "\nINVALID ENUM VALUE: 22 VALID VALUES ARE: \n" + std::string(19, '-') +
                       "\nEPICS GLOBAL ALARM CONDITION LIST\n" + std::string(19, '-') + "\n";
    // A name's position is its key, so the order matters: index 10 is "TIMEOUT" and index 21
    // "WRITE_ACCESS".
    const char* names[] = {"NO_ALARM", "READ", "WRITE", "HIHI", "HIGH", "LOLO", "LOW", "STATE", "COS", "COMM", "TIMEOUT",
                           "HWLIMIT", "CALC", "SCAN", "LINK", "SOFT", "BAD_SUB", "UDF", "DISABLE", "SIMM",
                           "READ_ACCESS", "WRITE_ACCESS"};
    // Keys below 10 get a leading blank to line up in two columns, giving " 9 COMM" and then "10
    // TIMEOUT". The severity listing has no such padding.
    for (int k = 0; k < 22; ++k) cond += (k < 10 ? " " : "") + std::to_string(k) + " " + names[k] + "\n";
    cond += std::string(18, '-') + "\n" + std::string(38, '-') + "\n";
    CaptureStdout();
    // 22 is the first key past the end. The lookup prints as a side effect, so the output can be
    // collected only after this line.
    EXPECT_EQ(ZIRVGlobalAlarmCondition().asString(22), "NO_DATA");
    EXPECT_EQ(GetCapturedStdout(), cond);

    const std::string sev = std::string(38, '-') + "\nINVALID ENUM VALUE: 4 VALID VALUES ARE: \n" + std::string(19, '-') +
                            "\nEPICS GLOBAL ALARM SEVERITY LIST\n" + std::string(19, '-') +
                            "\n0 NO_ALARM\n1 MINOR\n2 MAJOR\n3 INVALID\n" + std::string(18, '-') + "\n" +
                            std::string(38, '-') + "\n";
    // Starts only after the first capture was collected, since googletest allows one capture of
    // standard output at a time.
    CaptureStdout();
    EXPECT_EQ(ZIRVGlobalAlarmSeverity().asString(4), "NO_DATA");
    EXPECT_EQ(GetCapturedStdout(), sev);
}
