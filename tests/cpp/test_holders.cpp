// Value holders: defaults, shared cells, sizing, bounded texts, conversions, time stamps, dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "model/holders.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Time-stamp texts are local time; pin the zone so they are reproducible.
struct UtcZone {
    // setenv alone may not reach the C library's local time state; tzset makes it read TZ again.
    // The third argument replaces a zone already set in the environment. No destructor puts the
    // old zone back, so UTC stays for the tests that run later in the process.
    UtcZone() { setenv("TZ", "UTC", 1); tzset(); }
};

// Writes the cell and its type directly, past the setters, so a test can pair any bits with any
// type. dataTypeNative keeps its default, which is why the enumeration tests set both types
// themselves.
PVDataHolder holderWith(ZIRV_DATATYPE type, const ZIRV_DATATYPE_UNION& cell) {
    PVDataHolder h;
    h.val[0] = cell;
    h.dataType = type;
    return h;
}

// At most size - 1 bytes are copied, so a longer text is cut and never reaches the last byte of
// the cell.
ZIRV_DATATYPE_UNION textCell(const char* s) {
    ZIRV_DATATYPE_UNION c{};
    std::strncpy(c.str, s, sizeof c.str - 1);
    return c;
}

}  // namespace

TEST(Holders, Defaults) {
    PVDataHolder d;
    EXPECT_EQ(d.status, 1000);
    EXPECT_EQ(d.alarmStatus, -1);
    EXPECT_EQ(d.alarmSeverity, -1);
    EXPECT_EQ(d.dataType, ZIRV_NO_ACCESS);
    EXPECT_EQ(d.dataTypeNative, ZIRV_NO_ACCESS);
    EXPECT_EQ(d.size, 1u);
    EXPECT_EQ(d.nelem, 1u);
    EXPECT_EQ(d.val[0].d, 0.0);
    EXPECT_TRUE(d.rule && d.hasAlarm && d.hasTS);
    // A count of zero still gives one cell, so val[0] can be read whatever count was asked for.
    PVDataHolder n0(0), n5(5);
    EXPECT_EQ(n0.size, 1u);
    EXPECT_EQ(n5.size, 5u);
    EXPECT_EQ(n5.val[4].d, 0.0);
    PVCtrlHolder c;
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.alarmStatus, 0);
    EXPECT_EQ(c.size, 1u);
    PVGroup g;
    EXPECT_EQ(g.pvdata, nullptr);
    EXPECT_EQ(g.statusGroup, 1);
    CaptureStdout();
    d.print();
    EXPECT_EQ(GetCapturedStdout(), "Process Variable NOT ASSIGNED!\nVariable has not been applied to a get operation!\n");
}

TEST(Holders, CopySharesCellsUntilReallocation) {
    PVDataHolder src(10);
    src.setDouble(1.5);
    // The copy takes a share of the cell array but has its own size and nelem, as the last check
    // of this test shows.
    PVDataHolder copy = src;
    copy.setDouble(2.5);
    EXPECT_EQ(src.val[0].d, 2.5);  // same cells
    PVCtrlHolder csrc;
    PVCtrlHolder ccopy(csrc);
    EXPECT_EQ(ccopy.val.get(), csrc.val.get());

    // size is the room and nelem the part in use: 5 fits in 10 cells, so only the count changes.
    // The return value is the count in effect, which is why asking for 0 below answers 1.
    EXPECT_EQ(src.setNelem(5), 5u);  // fits: cells and values stay
    EXPECT_EQ(src.val.get(), copy.val.get());
    EXPECT_EQ(src.val[0].d, 2.5);
    EXPECT_EQ(src.setNelem(0), 1u);
    EXPECT_EQ(src.setNelem(20), 20u);  // grows: a fresh array, the copy keeps the old one
    EXPECT_EQ(src.size, 20u);
    EXPECT_NE(src.val.get(), copy.val.get());
    EXPECT_EQ(copy.val[0].d, 2.5);
    EXPECT_EQ(copy.size, 10u);
}

TEST(Holders, FailedGrowthLeavesTheHolderAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the process on an allocation this size";
#endif
    PVDataHolder h(4);
    h.setNelem(3);
    // The allocation has to succeed before size or nelem changes. Were they set first, the holder
    // would claim 4294967295 cells while owning 4, and the index check would let reads run past
    // the array.
    EXPECT_THROW(h.setNelem(0xFFFFFFFFu), std::bad_alloc);  // ~170 GB of cells
    EXPECT_EQ(h.nelem, 3u);
    EXPECT_EQ(h.size, 4u);
    EXPECT_NO_THROW(h.getAsDouble(3));
}

TEST(Holders, IndexCheckedAgainstSize) {
    PVDataHolder h(4);
    h.setNelem(2);
    h.dataType = ZIRV_DOUBLE;
    // The limit is size (4), not nelem (2): index 3 lies beyond the elements in use but still
    // inside the array, while 4 is the first index refused.
    EXPECT_NO_THROW(h.getAsDouble(3));
    try {
        h.getAsDouble(4);
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Exception! Index 4 to PVHolder method is out of range. Valid range is from 0 to 3");
    }
    EXPECT_THROW(h.getAsLong(4), std::out_of_range);
    EXPECT_THROW(h.getAsString(4), std::out_of_range);
}

// One cell and what each of the three conversions must make of it. The member of the union that is
// filled has to be the one that type reads.
struct ConvCase {
    const char* name;
    ZIRV_DATATYPE type;
    ZIRV_DATATYPE_UNION cell;
    int asLong;
    double asDouble;
    const char* asString;
};

ZIRV_DATATYPE_UNION dcell(double d) { ZIRV_DATATYPE_UNION c{}; c.d = d; return c; }
ZIRV_DATATYPE_UNION fcell(float f) { ZIRV_DATATYPE_UNION c{}; c.f = f; return c; }
ZIRV_DATATYPE_UNION lcell(int l) { ZIRV_DATATYPE_UNION c{}; c.l = l; return c; }
ZIRV_DATATYPE_UNION scell(short s) { ZIRV_DATATYPE_UNION c{}; c.s = s; return c; }
ZIRV_DATATYPE_UNION chcell(unsigned char ch) { ZIRV_DATATYPE_UNION c{}; c.ch = ch; return c; }

class Conversions : public testing::TestWithParam<ConvCase> {};

TEST_P(Conversions, LongDoubleString) {
    const ConvCase& c = GetParam();
    PVDataHolder h = holderWith(c.type, c.cell);
    EXPECT_EQ(h.getAsLong(0), c.asLong);
    // NaN is unequal even to itself, so an equality check could not pass for that case.
    if (std::isnan(c.asDouble)) EXPECT_TRUE(std::isnan(h.getAsDouble(0)));
    else EXPECT_DOUBLE_EQ(h.getAsDouble(0), c.asDouble);
    EXPECT_EQ(h.getAsString(0), c.asString);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cases at the edges: -2.9 is cut towards zero to -2; 1e300 does not fit an int and gives the
// largest one, where a plain cast would be undefined; its 301 digits are cut to the first 39. The
// char cell is unsigned, so 200 stays 200. A no-access cell gives zero although it holds 5.0. The
// lambda names each case, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cells, Conversions,
    testing::Values(
        ConvCase{"text_number", ZIRV_STRING, textCell("12.7"), 12, 12.7, "12.7"},
        ConvCase{"text_word", ZIRV_STRING, textCell("abc"), 0, 0.0, "abc"},
        ConvCase{"double", ZIRV_DOUBLE, dcell(1.5), 1, 1.5, "1.500000000000000"},
        ConvCase{"float", ZIRV_FLOAT, fcell(1.5f), 1, 1.5, "1.500000"},
        ConvCase{"negative_double_truncates", ZIRV_DOUBLE, dcell(-2.9), -2, -2.9, "-2.900000000000000"},
        ConvCase{"huge_double_saturates", ZIRV_DOUBLE, dcell(1e300), std::numeric_limits<int>::max(), 1e300,
                 "100000000000000005250476025520442024870"},
        ConvCase{"nan_gives_zero", ZIRV_DOUBLE, dcell(kNaN), 0, kNaN, "nan"},
        ConvCase{"long", ZIRV_LONG, lcell(-7), -7, -7.0, "-7"},
        ConvCase{"short", ZIRV_SHORT, scell(-3), -3, -3.0, "-3"},
        ConvCase{"char", ZIRV_CHAR, chcell(200), 200, 200.0, "200"},
        ConvCase{"no_access", ZIRV_NO_ACCESS, dcell(5.0), 0, 0.0, "0"}),
    [](const testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

TEST(Holders, UnknownTypeReportsAndGivesZero) {
    // The cast makes a type value that no conversion handles. It must end in a message and zero,
    // not in the 5.0 lying in the cell.
    PVDataHolder h = holderWith(static_cast<ZIRV_DATATYPE>(9), dcell(5.0));
    CaptureStdout();
    EXPECT_EQ(h.getAsDouble(0), 0.0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("ZIRVConvert<CTYPE>::get(index, dt, val[]) ZIRV INTERNAL ERROR: Unknown dataType: 9 \n"),
              std::string::npos);
    EXPECT_EQ(h.getAsString(0), "0");
}

TEST(Holders, TextsAreCutAt39) {
    const std::string longText(60, 'x');
    PVDataHolder h(3);
    h.setString(longText);
    EXPECT_EQ(h.dataType, ZIRV_STRING);
    EXPECT_EQ(h.getAsString(0), std::string(39, 'x'));
    h.setVString({"a", longText});
    EXPECT_EQ(h.nelem, 2u);
    EXPECT_EQ(h.getAsString(1), std::string(39, 'x'));
    // A 40-byte cell with no terminator (as the wire may deliver) is read as its first 39 bytes.
    std::memset(h.val[0].str, '7', sizeof h.val[0].str);
    EXPECT_EQ(h.getAsString(0), std::string(39, '7'));
    // The number is parsed from the same 39 bytes. Taking in the 40th digit would make it about
    // ten times larger, and a parser looking for a terminator would run on past the cell.
    EXPECT_EQ(h.getAsDouble(0), 777777777777777777777777777777777777777.0);
    // With 15 decimals this text would have 318 characters: the sign, 301 digits, the point and
    // the decimals. Formatting has to be bounded too, not just the copying of texts.
    h.val[0].d = -1e300;
    h.dataType = ZIRV_DOUBLE;
    EXPECT_EQ(h.getAsString(0).size(), 39u);
}

TEST(Holders, VectorSettersGrowTheCellsWhenNeeded) {
    PVDataHolder h(2);
    // Four values do not fit in two cells, so the setter enlarges the array before it writes.
    h.setVDouble({1, 2, 3, 4});
    EXPECT_EQ(h.size, 4u);
    EXPECT_EQ(h.nelem, 4u);
    EXPECT_EQ(h.getAsDouble(3), 4.0);
    // A shorter vector lowers nelem, and the type follows the last setter: ints are held as
    // ZIRV_LONG.
    h.setVInt({9});
    EXPECT_EQ(h.nelem, 1u);
    EXPECT_EQ(h.dataType, ZIRV_LONG);
    EXPECT_EQ(h.getAsLong(0), 9);
}

// A state table, a value and the text expected for it; warns tells whether the conversion also
// prints its warning block.
struct EnumCase {
    const char* name;
    short noStr;
    const char* states[2];
    unsigned short value;
    const char* text;
    bool warns;
};

class Enums : public testing::TestWithParam<EnumCase> {};

TEST_P(Enums, StateStringOrNumber) {
    const EnumCase& c = GetParam();
    PVDataHolder h;
    h.dataType = h.dataTypeNative = ZIRV_ENUM;
    h.noStr = c.noStr;
    for (int j = 0; j < 2; ++j) std::strcpy(h.strs[j], c.states[j]);
    h.val[0].us = c.value;
    CaptureStdout();
    EXPECT_EQ(h.getAsString(), c.text);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(!out.empty(), c.warns) << out;
    if (c.warns) EXPECT_NE(out.find("ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES"), std::string::npos);
}

// A value below noStr gives its state, so 1 of 2 is "ON"; 5 of 2 falls back to the number with a
// warning. With no states even 0 is out of range and warns. Empty states give the number silently.
// A count of 300 must not lead the conversion past the end of strs.
INSTANTIATE_TEST_SUITE_P(
    States, Enums,
    testing::Values(EnumCase{"known", 2, {"OFF", "ON"}, 1, "ON", false},
                    EnumCase{"beyond", 2, {"OFF", "ON"}, 5, "5", true},
                    EnumCase{"all_empty", 2, {"", ""}, 1, "1", false},
                    EnumCase{"no_states", 0, {"", ""}, 0, "0", true},
                    EnumCase{"count_beyond_table", 300, {"OFF", "ON"}, 1, "ON", false}),
    [](const testing::TestParamInfo<EnumCase>& i) { return std::string(i.param.name); });

TEST(Holders, EnumWarningBlockText) {
    PVDataHolder h;
    h.dataType = h.dataTypeNative = ZIRV_ENUM;
    h.noStr = 2;
    std::strcpy(h.strs[0], "OFF");
    std::strcpy(h.strs[1], "ON");
    h.val[0].us = 5;
    CaptureStdout();
    h.getAsString();
    // The whole block is compared, spaces at line ends included. The listing stops after noStr
    // states, each followed by its index.
    EXPECT_EQ(GetCapturedStdout(),
              "*** WARNING FROM ZIRVConvert<CTYPE>::getStringFromEnum(indx, noStr, val, stig) *** \n"
              "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES\n"
              "VALUE (unsigned short) = 5\n"
              "NO OF ENUMERATED STRINGS = 2 WITH VALUES: \n"
              "OFF [0]  ON [1]  \n");
}

TEST(Holders, TimeStamps) {
    // Must come before the first conversion, or the texts below would depend on the machine's
    // zone.
    UtcZone utc;
    PVDataHolder h;
    EXPECT_EQ(h.getEpicsTimeStampAsString(), "Jan 01, 1990 00:00:00.0");
    EXPECT_EQ(h.getBSTimeStampAsString(), "Jan 01, 1970 00:00:00.0");
    // 86400 seconds are one day, so the date moves to January 2. The nanoseconds are appended as a
    // plain integer without leading zeros: ".5000" means 5000 ns, not half a second.
    h.ts = {86400, 5000};
    EXPECT_EQ(h.getEpicsTimeStampAsString(), "Jan 02, 1990 00:00:00.5000");
    etsDate d = h.getEpicsTimeStampAsDate();
    EXPECT_EQ(d.year, 1990);
    EXPECT_EQ(d.mon, 1);
    EXPECT_EQ(d.day, 2);
    EXPECT_EQ(d.nsec, 5000u);
    // The same 86400 seconds counted from 1970 instead of 1990; this call adds no offset between
    // the two epochs.
    etsDate u = h.getUnixTimeAsDate(h.getEpicsTimeStampAsUInt32());
    EXPECT_EQ(u.year, 1970);
    EXPECT_EQ(u.day, 2);
    // The first value out of range, as a second ends at 999999999 ns. The conversion corrects the
    // holder's own stamp, so a getter changes state here.
    h.ts.nsec = 1000000000u;
    CaptureStdout();
    h.getEpicsTimeStampAsDate();
    EXPECT_EQ(GetCapturedStdout(), "OVERFLOW IN gets.nsec CORRECTED for epicsTime converter \n");
    EXPECT_EQ(h.ts.nsec, 0u);
}

TEST(Holders, PrintDump) {
    PVDataHolder h(3);
    std::strcpy(h.pv, "X:Y");
    std::strcpy(h.device, "X");
    std::strcpy(h.attrib, "Y");
    h.setVDouble({1.5, 2.25, 3});
    h.dbrDataType = DBR_TIME_DOUBLE;
    h.alarmStatus = 0;
    h.alarmSeverity = 0;
    h.status = 1;
    const std::string d42(42, '-');
    CaptureStdout();
    // The argument limits the values printed, not the count reported: nelem still reads 3 while
    // two values appear. Values are printed in short form (1.5), unlike the 15 decimals of
    // getAsString.
    h.print(2);
    EXPECT_EQ(GetCapturedStdout(), d42 + "\nprocessVariable= X:Y\ndevice         = X\nattrib         = Y\n"
                                         "dataType       = DBF_DOUBLE (6) \ndbrTypeRequest = DBR_TIME_DOUBLE (20) \n"
                                         "nelem          = 3\nalarmStatus    = NO_ALARM (0)\n"
                                         "alarmSeverity  = NO_ALARM (0)\ntimeStamp      = 0 sec. and 0 nsec\n"
                                         "status         = SUCCESS: IZIRV_NORMAL (1) \n"
                                         "value(s)       = 1.5 [0] 2.25 [1] \n" + d42 + "\n");
}

TEST(Holders, GroupPrint) {
    PVDataHolder members[2];
    PVGroup g;
    g.setPVData(members);
    // The member count is set by hand next to the array; it has to match the array's real length.
    g.npv = 2;
    g.groupHandle = 7;
    std::strcpy(g.name, "grp");
    g.statusGroup = 80;
    CaptureStdout();
    g.showMax(1);
    const std::string out = GetCapturedStdout();
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // output and leaves the rest free.
    EXPECT_EQ(out.rfind("------------ PVGroup Handle = 7 ------------ \nPVGROUP: grp HAS 2 MEMBERS \n"
                        "PRINTING THE REQUESTED 1 MEMBERS \nOVERALL STATUS OF GROUP REPORTS 80\n", 0), 0u);
    EXPECT_NE(out.find("WARNING: ECA_TIMEOUT"), std::string::npos);
    EXPECT_NE(out.find("Element [0] of 1 in group: grp\nProcess Variable NOT ASSIGNED!"), std::string::npos);
    EXPECT_EQ(out.find("Element [1]"), std::string::npos);
}

TEST(Holders, ControlHolderTexts) {
    PVCtrlHolder c;
    // Eight bytes with no zero among them: getUnits must stop at the field's size, or it would
    // read on into whatever follows.
    std::memset(c.units, 'u', sizeof c.units);  // full field, no terminator
    EXPECT_EQ(c.getUnits(), std::string(8, 'u'));
    c.noStr = 2;
    std::strcpy(c.strs[0], "A");
    std::strcpy(c.strs[1], "B");
    // The list's length comes from noStr, so it has two entries.
    EXPECT_EQ(c.getEnumStrings(), (std::vector<std::string>{"A", "B"}));
    c.dataType = ZIRV_DOUBLE;
    // The limit is a cell like a value, read according to dataType, so the type must be set for
    // this member to be the one converted.
    c.upperDispLimit.d = 10.5;
    EXPECT_EQ(c.getUpperDispLimit_AsDouble(), 10.5);
}
