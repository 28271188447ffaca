// The set-and-match engine against the test IOC: results by case table, and that every
// operation puts back what it changed on the channels (temporary monitors, put policy, counts).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "facade/zirv.h"

namespace {

// Runs set-and-match calls against live channels and checks the returned status as well as the
// state the channels are left in. One shared facade serves the whole program, so a policy, monitor
// or value left on a channel is met by the next test. Tests that move the setpoints therefore call
// settle() first and last, and the table-driven one records put policy and monitor count before
// the call to compare them afterwards.
const double NaN = std::numeric_limits<double>::quiet_NaN();

std::string pvName(const char* name) {
    const char* prefix = std::getenv("ZIRV_TEST_PREFIX");
    return std::string(prefix ? prefix : "") + ":" + name;
}

// One facade for the whole program; channels stay open between tests.
ZIRV& facade() {
    static ZIRV* z = [] {
        auto* f = new ZIRV;
        f->init();
        return f;
    }();
    return *z;
}

unsigned int handle(const char* name) {
    unsigned int h = 0;
    facade().open(pvName(name), h);
    return h;
}

size_t monitorCount(unsigned int h) {
    std::vector<MonitorPolicy> monitors;
    facade().handleHelper.getMonitorPolicyVector(h, monitors);
    return monitors.size();
}

// Both pairs back at 0.
void settle() {
    // Tolerance 0.0 asks for exactly 0 on both readbacks, and the long timeout leaves the slow
    // pair time to come back from a run that was cut short. A failed ASSERT leaves only settle(),
    // not the test that called it.
    ZIRV& z = facade();
    ASSERT_EQ(z.setAndMatchMany({handle("SP"), handle("SLOW:SP")}, {0.0, 0.0}, {handle("RB"), handle("SLOW:RB")}, 0.0,
                                30.0, false),
              IZIRV_NORMAL);
}

struct Case {
    const char* what;
    const char* sp;
    const char* rb;
    double value, tolerance, timeout;
    int status;
};

// Each row starts with both readbacks at 0. With target 1.0 and tolerance -0.5 the distance is
// 1.0, so a match needs the write to arrive and the tolerance to count as 0.5. In the "no time"
// and "NaN timeout" rows the readback already matches, so the timeout alone decides the status.
const Case kCases[] = {
    {"reaches at once", "SP", "RB", 2.0, 0.1, 2.0, IZIRV_NORMAL},
    {"exact value", "SP", "RB", -3.25, 0.0, 2.0, IZIRV_NORMAL},
    {"negative tolerance counts as its size", "SP", "RB", 1.0, -0.5, 2.0, IZIRV_NORMAL},
    {"reaches in steps", "SLOW:SP", "SLOW:RB", 1.5, 0.01, 10.0, IZIRV_NORMAL},
    {"too slow", "SLOW:SP", "SLOW:RB", 40.0, 0.01, 0.2, EZIRV_TIMEOUT_SET_AND_MATCH},
    {"no time", "SP", "RB", 0.0, 1.0, 0.0, EZIRV_TIMEOUT_SET_AND_MATCH},
    {"NaN timeout", "SP", "RB", 0.0, 1.0, NaN, EZIRV_TIMEOUT_SET_AND_MATCH},
    {"NaN target", "SP", "RB", NaN, 1.0, 0.2, EZIRV_TIMEOUT_SET_AND_MATCH},
    {"NaN tolerance", "SP", "RB", 0.0, NaN, 0.2, EZIRV_TIMEOUT_SET_AND_MATCH},
};

class SetAndMatchCase : public ::testing::TestWithParam<Case> {};

TEST_P(SetAndMatchCase, StatusAndChannelsPutBack) {
    const Case& c = GetParam();
    settle();
    ZIRV& z = facade();
    const unsigned int sp = handle(c.sp), rb = handle(c.rb);
    ChannelRequestPolicy before;
    z.policyHelper.getChannelRequestPolicyPut(sp, before);
    const size_t monitors = monitorCount(rb);

    // Rows that match and rows that time out go through the same checks below, so the putting back
    // is tested on both ways out.
    EXPECT_EQ(z.instantDouble.setAndMatch(sp, DBR_DOUBLE, c.value, rb, c.tolerance, c.timeout, false), c.status);

    ChannelRequestPolicy after;
    z.policyHelper.getChannelRequestPolicyPut(sp, after);
    EXPECT_EQ(after.getWhenToFlushSendBuffer(), before.getWhenToFlushSendBuffer());
    EXPECT_EQ(after.getWaitKind(), before.getWaitKind());
    EXPECT_EQ(after.getMethodKind(), before.getMethodKind());
    EXPECT_EQ(monitorCount(rb), monitors);  // the temporary monitor is gone
    settle();
}

INSTANTIATE_TEST_SUITE_P(Engine, SetAndMatchCase, ::testing::ValuesIn(kCases));

TEST(SetAndMatch, NaNReadbackNeverMatches) {
    settle();
    ZIRV& z = facade();
    const unsigned int sp = handle("SP"), rb = handle("RB");
    ASSERT_EQ(z.set(sp, NaN), IZIRV_NORMAL);
    // A tolerance of 1e300 would accept the 0 left by settle(), so the readback must already be
    // NaN here; its distance to 0.0 is then NaN, and no comparison with that holds.
    EXPECT_EQ(z.instantDouble.match(DBR_DOUBLE, 0.0, rb, 1e300, 0.2, false), EZIRV_TIMEOUT_SET_AND_MATCH);
    settle();
}

TEST(SetAndMatch, LengthsMustAgree) {
    ZIRV& z = facade();
    const unsigned int sp = handle("SP"), rb = handle("RB");
    EXPECT_EQ(z.instantDouble.matchMany(DBR_DOUBLE, {1.0, 2.0}, {rb}, 0.1, 1.0, false),
              EZIRV_HANDLE_MISMATCH_SET_AND_MATCH);
    EXPECT_EQ(z.setAndMatchMany({sp}, {1.0}, {rb, rb}, 0.1, 1.0, false), EZIRV_HANDLE_MISMATCH_SET_AND_MATCH);
    // Empty lists agree in length and leave nothing to wait for, hence success.
    EXPECT_EQ(z.instantDouble.matchMany(DBR_DOUBLE, {}, {}, 0.1, 1.0, false), IZIRV_NORMAL);
}

TEST(SetAndMatch, UnknownHandleGivesItsStatus) {
    ZIRV& z = facade();
    EXPECT_EQ(z.instantDouble.setAndMatch(987654, DBR_DOUBLE, 1.0, handle("RB"), 0.1, 1.0, false),
              EZIRV_INVALID_HANDLE);
    EXPECT_EQ(z.instantDouble.match(DBR_DOUBLE, 1.0, 987654, 0.1, 1.0, false), EZIRV_INVALID_HANDLE);
}

TEST(SetAndMatch, ArrayReadbackKeepsItsCacheCount) {
    ZIRV& z = facade();
    const unsigned int wf = handle("WF:DOUBLE");
    ASSERT_EQ(z.setVDouble(wf, std::vector<double>(10, 7.0)), IZIRV_NORMAL);
    double first = 0;
    // The count is taken after this scalar read, so match() is held to the state that read leaves
    // behind.
    ASSERT_EQ(z.getDouble(wf, first), IZIRV_NORMAL);
    const unsigned int cacheCount = z.handleHelper.getNelemToRetrieveFromCache(wf);
    EXPECT_EQ(z.instantDouble.match(DBR_DOUBLE, 7.0, wf, 0.1, 2.0, false), IZIRV_NORMAL);
    EXPECT_EQ(z.handleHelper.getNelemToRetrieveFromCache(wf), cacheCount);
    std::vector<double> initial;
    for (int i = 1; i <= 10; ++i) initial.push_back(i);
    ASSERT_EQ(z.setVDouble(wf, initial), IZIRV_NORMAL);
}

TEST(SetAndMatch, GameWritesActionsThenMatches) {
    settle();
    ZIRV& z = facade();
    const unsigned int sp = handle("SP"), rb = handle("RB"), str = handle("STR");
    // STR has no readback in the call: only SP is matched, while the action text is written with
    // its outer blanks removed.
    EXPECT_EQ(z.gameSetAndMatch({sp}, {2.5}, {str}, {"  GO  "}, {rb}, 0.01, 2.0, false), IZIRV_NORMAL);
    std::string text;
    ASSERT_EQ(z.getString(str, text), IZIRV_NORMAL);
    EXPECT_EQ(text, "GO");
    ASSERT_EQ(z.setString(str, "hello"), IZIRV_NORMAL);
    settle();
}

}  // namespace
