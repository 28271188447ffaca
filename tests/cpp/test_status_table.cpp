// Status vocabulary: every listed code is named with its severity, the irregular texts are
// kept exactly, misses give "INVALID ERROR CODE: ", reports print the agreed blocks.
#include <gtest/gtest.h>

#include <cadef.h>

#include "model/name_tables.h"
#include "model/status_table.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// One expected row: the number and the severity word that must be found for it.
struct CodeSeverity {
    int code;
    const char* severity;
};

// Every code with a code row, by its number as users see it, and its severity.
const CodeSeverity kCodes[] = {
    {1, "INFO"}, {48, "WARN"}, {72, "WARN"}, {80, "WARN"}, {114, "ERROR"}, {142, "FATAL"}, {152, "WARN"},
    {160, "WARN"}, {176, "WARN"}, {186, "ERROR"}, {192, "WARN"}, {200, "WARN"}, {210, "ERROR"}, {242, "ERROR"},
    {330, "ERROR"}, {339, "INFO"}, {347, "INFO"}, {354, "ERROR"}, {362, "ERROR"}, {368, "WARN"}, {376, "WARN"},
    {386, "ERROR"}, {392, "WARN"}, {400, "WARN"}, {410, "ERROR"}, {418, "ERROR"}, {424, "WARN"}, {432, "WARN"},
    {440, "WARN"}, {450, "ERROR"}, {458, "ERROR"}, {464, "WARN"}, {472, "WARN"}, {480, "WARN"},
    {600, "WARN"}, {601, "INFO"}, {602, "INFO"}, {603, "INFO"}, {604, "WARN"}, {605, "ERROR"},
    {700, "WARN"}, {701, "INFO"}, {702, "WARN"}, {703, "WARN"}, {704, "WARN"}, {705, "WARN"}, {706, "WARN"},
    {707, "WARN"}, {708, "INFO"}, {709, "WARN"}, {806, "INFO"}, {807, "WARN"}, {900, "INFO"}, {901, "INFO"},
    {902, "INFO"}, {1000, "WARN"}, {1002, "WARN"}, {1003, "ERROR"}, {1004, "ERROR"}, {1005, "WARN"},
    {1006, "ERROR"}, {1007, "ERROR"}, {1008, "ERROR"}, {1009, "ERROR"}, {1010, "ERROR"}, {1011, "ERROR"},
    {1012, "ERROR"}, {1013, "WARN"}, {1014, "ERROR"}, {1015, "ERROR"}, {1016, "ERROR"}, {1017, "ERROR"},
    {1018, "ERROR"}, {1019, "WARN"}, {1020, "WARN"}, {1021, "WARN"}, {1022, "ERROR"}, {1023, "ERROR"},
    {1024, "ERROR"}, {1025, "ERROR"}, {1026, "ERROR"}, {1027, "ERROR"}, {1028, "ERROR"}, {1029, "ERROR"},
    {1030, "ERROR"}, {1031, "ERROR"}, {1032, "ERROR"}, {1033, "ERROR"}, {1034, "WARN"}, {1035, "ERROR"},
    {1036, "WARN"}, {1100, "ERROR"}, {1101, "ERROR"}, {1200, "WARN"}, {1300, "ERROR"}, {1301, "ERROR"},
    {1302, "WARN"}, {1303, "ERROR"}, {1500, "WARN"}, {1501, "ERROR"}, {1502, "ERROR"}, {1503, "WARN"},
    {5004, "ERROR"}, {5011, "WARN"}, {5014, "ERROR"}, {5022, "ERROR"}, {5088, "ERROR"}, {5093, "ERROR"},
};

}  // namespace

// Checks the listed codes one by one and then the sizes of the tables, so that neither a lost row
// nor an extra one goes unnoticed.
TEST(StatusTable, EveryListedCodeHasNameSeverityAndInfo) {
    ZIRVStatus st;
    // The list's own length is asserted first, because the row counts at the end prove something
    // only if the list is complete.
    ASSERT_EQ(sizeof kCodes / sizeof kCodes[0], 108u);
    for (const CodeSeverity& c : kCodes) {
        // Adds the code to any failure message from the loop, which would otherwise not tell which
        // row failed.
        SCOPED_TRACE(c.code);
        const std::string text = st.code(c.code);
        // A miss returns a text that starts with these words, so finding them at position 0 would
        // mean the code has no row.
        EXPECT_NE(text.find("INVALID ERROR CODE"), 0u);
        EXPECT_NE(text.find(':'), std::string::npos);
        EXPECT_EQ(st.css.message(c.code), c.severity);
        // 600 is the dividing line: from there on the info text comes from the table's own rows,
        // below it from Channel Access through ca_message.
        if (c.code >= 600) EXPECT_EQ(st.csi.rows().count(c.code), 1u);
        else EXPECT_EQ(st.info(c.code), ca_message(c.code));
    }
    EXPECT_EQ(st.csc.rows().size(), 108u);
    EXPECT_EQ(st.css.rows().size(), 108u);
    // Of the 108 listed codes 34 lie below 600, which leaves 74 with an info row. The
    // seventy-fifth is 1001, which has info text but neither a name nor a severity.
    EXPECT_EQ(st.csi.rows().size(), 75u);
}

// The same code seen three ways: the full code text, the symbol taken out of it, and the info
// text.
struct TextCase {
    int code;
    const char* codeText;
    const char* symbol;
    const char* info;  // null: from EPICS
};

class StatusTexts : public testing::TestWithParam<TextCase> {};

// Besides the single texts, this pins how message is put together: code text, one blank, info
// text.
TEST_P(StatusTexts, ExactTexts) {
    const TextCase& c = GetParam();
    ZIRVStatus st;
    EXPECT_EQ(st.code(c.code), c.codeText);
    EXPECT_EQ(st.csc.msgIDAsString(c.code), c.symbol);
    EXPECT_EQ(st.info(c.code), c.info ? std::string(c.info) : std::string(ca_message(c.code)));
    EXPECT_EQ(st.message(c.code), st.code(c.code) + " " + st.info(c.code));
}

// The symbol is what follows a colon and a blank, as in "SUCCESS: IZIRV_NORMAL". The rows for 705
// and 1033 have no blank after the colon, so their whole text comes back as the symbol. Blanks at
// the end, as in 339, are part of the text and must stay. A prefix does not tell the severity:
// 1034 begins with "ZIRV ERROR" but is listed as WARN.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusTexts,
    testing::Values(
        TextCase{1, "SUCCESS: IZIRV_NORMAL", "IZIRV_NORMAL", nullptr},
        TextCase{80, "WARNING: ECA_TIMEOUT", "ECA_TIMEOUT", nullptr},
        TextCase{339, "INFO: ECA_IODONE ", "ECA_IODONE ", nullptr},
        TextCase{601, "CHANNEL STATE: IZIRV_CS_PREV_CONN ", "IZIRV_CS_PREV_CONN ", "Valid chid; previously connected to server "},
        TextCase{705, "ZIRV INFO:IZIRV_CACHE_EMPTY", "ZIRV INFO:IZIRV_CACHE_EMPTY",
                 "Data buffer is empty; get message to IOC not yet invoked"},
        TextCase{1007, "ZIRV ERROR: EZIRV_NULLCHID", "EZIRV_NULLCHID", "Error: chid is null!!  "},
        TextCase{1017, "ZIRV ERROR: EZIRV_INVALID_HANDLE", "EZIRV_INVALID_HANDLE", "Handle does not exist! "},
        TextCase{1033, "ZIRV ERROR:EZIRV_PVGROUP_GROUPHANDLE_MISMATCH", "ZIRV ERROR:EZIRV_PVGROUP_GROUPHANDLE_MISMATCH",
                 "PVGroup previously assigned to another group handle "},
        TextCase{1034, "ZIRV ERROR: ZIRV_TIMEOUT_SET_AND_MATCH", "ZIRV_TIMEOUT_SET_AND_MATCH",
                 "Readback channel did not reach set value within specified timeout period "},
        TextCase{1300, "ZIRV_ERROR: EZIRV_BITSHUF_DECOMPRESS", "EZIRV_BITSHUF_DECOMPRESS",
                 "Bitshuffle decompress failed within ZIRV BS read"},
        TextCase{5022, "ZIRV_ERROR: ERRNO_EINVAL", "ERRNO_EINVAL", "C ERROR CODE: Invalid argument"}));

// The parameter is a code without a name row.
class StatusMisses : public testing::TestWithParam<int> {};

// Name, severity and symbol all fall back to the same text ending in the number asked for.
TEST_P(StatusMisses, InvalidErrorCode) {
    const int code = GetParam();
    const std::string miss = "INVALID ERROR CODE: " + std::to_string(code);
    ZIRVStatus st;
    EXPECT_EQ(st.code(code), miss);
    EXPECT_EQ(st.css.message(code), miss);
    EXPECT_EQ(st.csc.msgIDAsString(code), miss);
    // The info text has three outcomes. 1001 has a row of its own; other codes below 600, negative
    // ones included, are passed on to ca_message; the remaining ones get the miss text.
    if (code == 1001) EXPECT_EQ(st.info(code), "Invalid data type! ");
    else if (code < 600) EXPECT_EQ(st.info(code), ca_message(code));
    else EXPECT_EQ(st.info(code), miss);
}

// The values sit next to rows that do exist: 805 before 806, 599 just under the dividing line and
// 1037 right after 1036.
INSTANTIATE_TEST_SUITE_P(Codes, StatusMisses, testing::Values(800, 801, 802, 803, 804, 805, 1001, 599, -5, 1037, 99999));

// report frames the code text and the info text with a line of 36 dashes above and below.
TEST(StatusTable, ReportPrintsBetweenDashes) {
    ZIRVStatus st;
    const std::string dashes(36, '-');
    CaptureStdout();
    st.report(142);
    EXPECT_EQ(GetCapturedStdout(), dashes + "\nFATAL: ECA_INTERNAL\n" + ca_message(142) + "\n" + dashes + "\n");
    CaptureStdout();
    // Here there is no frame. Both lines are the same because code 800 misses in the name table
    // and in the info table alike.
    printStatusMessage(st, 800);
    EXPECT_EQ(GetCapturedStdout(), "INVALID ERROR CODE: 800\nINVALID ERROR CODE: 800\n");
}

// Assigning a fresh object to the copy must leave the original usable, and both must go on giving
// the same texts.
TEST(StatusTable, CopiesAreIndependentValues) {
    ZIRVStatus a;
    ZIRVStatus b = a;
    b = ZIRVStatus();
    EXPECT_EQ(a.code(602), "CHANNEL STATE: IZIRV_CS_CONN");
    EXPECT_EQ(b.code(602), a.code(602));
}

struct NameCase {
    int key;
    const char* name;
};

// The twelve rows are -1, the run from 0 to 8, and the two special values 100 and 101. Any other
// key, such as 9 or -2, gives the unknown name without printing, whereas a miss in the alarm
// tables prints a listing.
TEST(NameTables, DataTypeNames) {
    const NameCase cases[] = {{-1, "ZIRV_TYPENOTCONN"}, {0, "DBF_STRING"}, {3, "DBF_ENUM"}, {6, "DBF_DOUBLE"},
                              {7, "DBF_NO_ACCESS"}, {8, "ZIRV_INVALID_DATATYPE"}, {100, "ZIRV_NOT_REQUESTED"},
                              {101, "ZIRV_NOT_SHOWN (IN STOP MONITOR)"}, {9, "ZIRV_DATATYPE_UNKNOWN"},
                              {-2, "ZIRV_DATATYPE_UNKNOWN"}};
    ZIRVDataTypeCode t;
    EXPECT_EQ(t.rows().size(), 12u);
    CaptureStdout();
    for (const NameCase& c : cases) EXPECT_EQ(t.message(c.key), c.name) << c.key;
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Months are numbered from 1 and weekdays from 0, so a caller holding a struct tm must add 1 to
// tm_mon but can use tm_wday as it is.
TEST(NameTables, MonthsWeekDaysAndConnectionOperations) {
    EXPECT_EQ(TMmonthpText().rows().size(), 12u);
    EXPECT_EQ(TMmonthpText().message(1), "Jan");
    EXPECT_EQ(TMmonthpText().message(12), "Dec");
    EXPECT_EQ(TMwdayText().rows().size(), 7u);
    EXPECT_EQ(TMwdayText().message(0), "Sun");
    EXPECT_EQ(CAOPCodes().message(7), "CA_OP_CONN_DOWN");
    // A miss in the connection operations gives the same fallback text as a miss in the data
    // types.
    EXPECT_EQ(CAOPCodes().message(8), "ZIRV_DATATYPE_UNKNOWN");
}

// -1 is the alarm value of a holder that has not been read yet, so it is answered with NO_DATA
// and, unlike other misses, without a listing. 21 and 3 are the last valid keys of the two tables.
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

// An unknown value prints all the valid ones and still returns NO_DATA, so the caller gets a
// usable text either way. Both tables are tested one past their last key.
TEST(NameTables, AlarmMissListings) {
    // The frame is not symmetrical: the condition listing opens with 36 dashes and closes with 38,
    // while the severity listing below uses 38 at both ends.
    std::string cond = std::string(36, '-') + "\nINVALID ENUM VALUE: 22 VALID VALUES ARE: \n" + std::string(19, '-') +
                       "\nEPICS GLOBAL ALARM CONDITION LIST\n" + std::string(19, '-') + "\n";
    const char* names[] = {"NO_ALARM", "READ", "WRITE", "HIHI", "HIGH", "LOLO", "LOW", "STATE", "COS", "COMM", "TIMEOUT",
                           "HWLIMIT", "CALC", "SCAN", "LINK", "SOFT", "BAD_SUB", "UDF", "DISABLE", "SIMM",
                           "READ_ACCESS", "WRITE_ACCESS"};
    // Keys below 10 get a leading blank so that the names line up: " 9 LOW" would stand above "10
    // TIMEOUT" in the same column.
    for (int k = 0; k < 22; ++k) cond += (k < 10 ? " " : "") + std::to_string(k) + " " + names[k] + "\n";
    cond += std::string(18, '-') + "\n" + std::string(38, '-') + "\n";
    CaptureStdout();
    EXPECT_EQ(ZIRVGlobalAlarmCondition().asString(22), "NO_DATA");
    EXPECT_EQ(GetCapturedStdout(), cond);

    // Severity keys have one digit each and are printed without the leading blank used for the
    // conditions.
    const std::string sev = std::string(38, '-') + "\nINVALID ENUM VALUE: 4 VALID VALUES ARE: \n" + std::string(19, '-') +
                            "\nEPICS GLOBAL ALARM SEVERITY LIST\n" + std::string(19, '-') +
                            "\n0 NO_ALARM\n1 MINOR\n2 MAJOR\n3 INVALID\n" + std::string(18, '-') + "\n" +
                            std::string(38, '-') + "\n";
    CaptureStdout();
    EXPECT_EQ(ZIRVGlobalAlarmSeverity().asString(4), "NO_DATA");
    EXPECT_EQ(GetCapturedStdout(), sev);
}
