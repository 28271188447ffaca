// The pool of holder arrays: a holder taken again is what a fresh one is, whichever way its
// array came back (give after any use, giveRead after reads into it and conversions of it).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <db_access.h>

#include "channel/holder_pool.h"
#include "channel/table.h"

namespace {

bool zeroBytes(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Every field of h as in `PVDataHolder fresh; fresh.setNelem(count);` (cells: zero).
void expectFresh(const PVDataHolder& h, unsigned int count) {
    const PVDataHolder f;
    EXPECT_TRUE(zeroBytes(h.pv, sizeof h.pv));
    EXPECT_TRUE(zeroBytes(h.pvAlias, sizeof h.pvAlias));
    EXPECT_TRUE(zeroBytes(h.device, sizeof h.device));
    EXPECT_TRUE(zeroBytes(h.attrib, sizeof h.attrib));
    EXPECT_EQ(h.dataTypeNative, f.dataTypeNative);
    EXPECT_EQ(h.dataType, f.dataType);
    EXPECT_EQ(h.dbrDataType, f.dbrDataType);
    EXPECT_EQ(h.size, count);
    EXPECT_EQ(h.nelem, count);
    EXPECT_EQ(h.alarmStatus, f.alarmStatus);
    EXPECT_EQ(h.alarmSeverity, f.alarmSeverity);
    EXPECT_EQ(h.userNo, f.userNo);
    EXPECT_EQ(h.beamEventNo, f.beamEventNo);
    EXPECT_EQ(h.rule, f.rule);
    EXPECT_EQ(h.hasAlarm, f.hasAlarm);
    EXPECT_EQ(h.status, f.status);
    EXPECT_EQ(h.noStr, f.noStr);
    EXPECT_TRUE(zeroBytes(h.strs, sizeof h.strs));
    EXPECT_EQ(h.renderDouble.returnVal, 0);
    EXPECT_EQ(h.renderFloat.returnVal, 0);
    EXPECT_EQ(h.renderShort.returnVal, 0);
    EXPECT_EQ(h.renderLong.returnVal, 0);
    EXPECT_EQ(h.renderEnum.returnVal, 0);
    EXPECT_EQ(h.renderUChar.returnVal, 0);
    EXPECT_TRUE(zeroBytes(h.renderString.returnVal, sizeof h.renderString.returnVal));
    EXPECT_EQ(h.renderChar.returnVal, 0);
    EXPECT_EQ(h.renderULong.returnVal, 0u);
    EXPECT_EQ(h.renderLongLong.returnVal, 0);
    EXPECT_EQ(h.renderULongLong.returnVal, 0u);
    EXPECT_EQ(h.renderInt.returnVal, 0);
    EXPECT_EQ(h.renderUInt.returnVal, 0u);
    ASSERT_TRUE(h.val);
    EXPECT_EQ(h.val.use_count(), 1);
    for (unsigned int i = 0; i < count; ++i) EXPECT_EQ(h.val[i].d, 0.0) << i;
    EXPECT_FALSE(h.ValVD_ptr || h.ValVF_ptr || h.ValVS_ptr || h.ValVI_ptr || h.ValVL_ptr || h.ValVUL_ptr ||
                 h.ValVLL_ptr || h.ValVULL_ptr || h.ValVC_ptr || h.ValVUS_ptr || h.ValVStr_ptr || h.ValD_ptr ||
                 h.ValF_ptr || h.ValS_ptr || h.ValI_ptr || h.ValCh_ptr || h.ValUS_ptr || h.ValStr_ptr);
    EXPECT_EQ(h.ts.secPastEpoch, 0u);
    EXPECT_EQ(h.ts.nsec, 0u);
    EXPECT_EQ(h.hasTS, f.hasTS);
    EXPECT_EQ(h._etsNorm.secPastEpoch, 0u);
    EXPECT_EQ(h._etsNorm.nsec, 0u);
    const etsDate& d = h._etsDate;
    EXPECT_TRUE(!d.year && !d.mon && !d.day && !d.hour && !d.min && !d.sec && !d.nsec && !d.wday && !d.yday && !d.isdst);
}

// What a list or group read does to its holders: a name, one fill each (an enumeration with its
// states, three doubles with a stamp whose nsec is out of range, a text with alarms), then
// conversions of every kind and the group read's flags.
void readInto(PVDataHolder* h) {
    std::strncpy(h[0].pv, "POOL:ENUM", ZIRV_PVNAME_SIZE - 1);
    dbr_ctrl_enum states{};
    states.no_str = 3;
    for (int i = 0; i < 3; ++i) std::snprintf(states.strs[i], sizeof states.strs[i], "state %d", i);
    dbr_time_enum e{};
    e.status = 3;
    e.severity = 1;
    e.stamp = {1000, 5};
    e.value = 2;
    channel::fillHolder(h[0], "POOL:ENUM", DBR_TIME_ENUM, 1, &e, &states, DBR_ENUM);
    struct {
        dbr_time_double head;
        dbr_double_t more[2];
    } d{};
    d.head.status = 1;
    d.head.severity = 2;
    d.head.stamp = {2000, 1000000000u};
    d.head.value = 1.5;
    d.more[0] = 2.5;
    d.more[1] = -3.5;
    channel::fillHolder(h[1], "POOL:WAVEFORM:OF:DOUBLES", DBR_TIME_DOUBLE, 3, &d, nullptr, DBR_DOUBLE);
    dbr_sts_string s{};
    s.status = 7;
    s.severity = 2;
    std::strcpy(s.value, "some text of a string channel");
    channel::fillHolder(h[2], "POOL:STR", DBR_STS_STRING, 1, &s, nullptr, DBR_STRING);
    h[3].status = ECA_DISCONN;  // a failed channel: its status alone
    for (int i = 0; i < 4; ++i) {
        PVDataHolder& p = h[i];
        (void)p.getAsString();
        (void)p.getAsDouble();
        (void)p.getAsLong();
        (void)p.getAsChar();
        (void)p.getAsString(p.nelem - 1);
        (void)p.renderFloat.get(0, p.dataType, p.val.get());
        (void)p.renderShort.get(0, p.dataType, p.val.get());
        (void)p.renderEnum.get(0, p.dataType, p.val.get());
        (void)p.renderUChar.get(0, p.dataType, p.val.get());
        (void)p.renderULong.get(0, p.dataType, p.val.get());
        (void)p.renderLongLong.get(0, p.dataType, p.val.get());
        (void)p.renderULongLong.get(0, p.dataType, p.val.get());
        (void)p.renderInt.get(0, p.dataType, p.val.get());
        (void)p.renderUInt.get(0, p.dataType, p.val.get());
        (void)p.getEpicsTimeStampAsUInt32();
        testing::internal::CaptureStdout();
        (void)p.getEpicsTimeStampAsDate();  // the out-of-range nsec is reported and zeroed
        testing::internal::GetCapturedStdout();
        p.setHasAlarm(false);
        p.setHasTS(false);
    }
    ASSERT_EQ(h[0].getAsString(), "state 2");
    ASSERT_EQ(h[1].nelem, 3u);
}

}  // namespace

TEST(HolderPool, ReadIntoAndGivenBackThroughGiveReadIsFreshAgain) {
    const std::vector<unsigned int> counts = {1, 3, 1, 1, 2, 1, 1};  // a count no other test takes
    PVDataHolder* h = holderpool::take(counts);
    for (size_t i = 0; i < counts.size(); ++i) expectFresh(h[i], counts[i]);
    readInto(h);
    holderpool::giveRead(h, static_cast<unsigned int>(counts.size()));
    // Taken again at other counts too: more cells, fewer cells, the same.
    const std::vector<unsigned int> again = {1, 1, 4, 1, 2, 1, 1};
    PVDataHolder* g = holderpool::take(again);
    EXPECT_EQ(g, h);  // the array given back
    for (size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(i);
        expectFresh(g[i], again[i]);
    }
    // A fill after the refresh holds what a fill of a fresh holder holds: no states, no alarms
    // and no stamp left from before.
    dbr_double_t plain = 4.0;
    channel::fillHolder(g[0], "POOL:PLAIN", DBR_DOUBLE, 1, &plain, nullptr, DBR_DOUBLE);
    PVDataHolder f;
    channel::fillHolder(f, "POOL:PLAIN", DBR_DOUBLE, 1, &plain, nullptr, DBR_DOUBLE);
    EXPECT_EQ(g[0].getAsString(), f.getAsString());
    EXPECT_EQ(std::memcmp(g[0].pv, f.pv, sizeof f.pv), 0);
    EXPECT_EQ(g[0].noStr, 0);
    EXPECT_EQ(g[0].alarmStatus, f.alarmStatus);
    EXPECT_EQ(g[0].alarmSeverity, f.alarmSeverity);
    EXPECT_EQ(g[0].ts.secPastEpoch, 0u);
    holderpool::give(g, static_cast<unsigned int>(again.size()));
}

TEST(HolderPool, AnyUseGivenBackThroughGiveIsFreshAgain) {
    const std::vector<unsigned int> counts = {2, 1, 1, 1, 1};  // a count no other test takes
    PVDataHolder* h = holderpool::take(counts);
    readInto(h);
    for (unsigned int i = 0; i < counts.size(); ++i) {
        PVDataHolder& p = h[i];
        std::strcpy(p.pvAlias, "alias");
        std::strcpy(p.device, "device");
        std::strcpy(p.attrib, "attrib");
        std::strcpy(p.strs[5], "a state nobody counted");
        p.userNo = 9;
        p.beamEventNo = 12345;
        p.rule = false;
        p.ValVD_ptr = std::make_shared<std::vector<double>>(3, 1.0);
        p.ValStr_ptr = std::shared_ptr<dbr_string_t[]>(new dbr_string_t[1]);
        p.setVDouble({1, 2, 3, 4, 5});
    }
    PVDataHolder keep = h[1];  // shares the cells: the next taker must get cells of its own
    holderpool::give(h, static_cast<unsigned int>(counts.size()));
    PVDataHolder* g = holderpool::take(counts);
    EXPECT_EQ(g, h);
    for (size_t i = 0; i < counts.size(); ++i) {
        SCOPED_TRACE(i);
        expectFresh(g[i], counts[i]);
    }
    EXPECT_EQ(keep.val[4].d, 5.0);
    holderpool::give(g, static_cast<unsigned int>(counts.size()));
}
