// Channel and policy records: defaults, checked setters (exact rejection texts, old value
// kept), timeout rules, monitor DBR arithmetic and monitor ids unique across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "model/records.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Since each lambda returns a plain int, setters of unrelated enum types can share one table.
struct RejectCase {
    const char* name;
    std::function<int()> setBadAndRead;  // applies a bad value, returns the field afterwards
    int expectedField;                   // the default, kept
    const char* expectedOutput;
};

class RejectedSettings : public testing::TestWithParam<RejectCase> {};

// The policy is constructed inside the captured call, so the exact comparison also proves that
// construction prints nothing.
TEST_P(RejectedSettings, PrintExactTextAndKeepOldValue) {
    const RejectCase& c = GetParam();
    CaptureStdout();
    const int field = c.setBadAndRead();
    EXPECT_EQ(GetCapturedStdout(), c.expectedOutput);
    EXPECT_EQ(field, c.expectedField);
}

// Turns an arbitrary number into an enum value, which is how the table gets past the type system
// with values that name no enumerator.
template <typename Kind>
Kind kind(int v) { return static_cast<Kind>(v); }

// The rows try values above and below the accepted kinds; each must leave the default in place.
// The monitor_datatype row packs two fields into one number: 100 * 1000 + 100 = 100100, so a
// change to either dataType or dbrDataType would show. Its value 35 is one past 34, the highest
// DBR type.
INSTANTIATE_TEST_SUITE_P(
    Setters, RejectedSettings,
    testing::Values(
        RejectCase{"cache_wait_3", [] { ChannelGetCacheWaitPolicy p; p.setWaitKind(kind<ZIRVNUM::ChannelGetCacheWaitPolicyKind>(3)); return int(p.getCacheWaitKind); },
                   0, "3 is an INVALID ChannelGetCacheWaitKind\n"},
        RejectCase{"cache_wait_negative", [] { ChannelGetCacheWaitPolicy p; p.setWaitKind(kind<ZIRVNUM::ChannelGetCacheWaitPolicyKind>(-1)); return int(p.getCacheWaitKind); },
                   0, "-1 is an INVALID ChannelGetCacheWaitKind\n"},
        RejectCase{"action_when_monitor", [] { ChannelGetActionWhenMonitorPolicy p; p.setActionKind(kind<ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind>(2)); return int(p.getActionWhenMonitorKind); },
                   1, "2 is an INVALID ChannelGetActionWhenMonitorKind\n"},
        RejectCase{"request_when", [] { ChannelRequestPolicy p; p.setWhenToFlushSendBuffer(kind<ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind>(2)); return int(p.whenKind); },
                   0, "2 is an INVALID ChannelWhenToFlushSendBufferPolicyKind\n"},
        RejectCase{"open_when", [] { ChannelOpenPolicy p; p.setWhenToFlushSendBuffer(kind<ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind>(-4)); return int(p.whenKind); },
                   0, "-4 is an INVALID ChannelWhenToFlushSendBufferPolicyKind\n"},
        RejectCase{"request_wait", [] { ChannelRequestPolicy p; p.setWaitKind(kind<ZIRVNUM::ChannelWaitForResponsePolicyKind>(2)); return int(p.waitKind); },
                   0, "2 is an INVALID ChannelWaitForResponsePolicyKind\n"},
        RejectCase{"request_method", [] { ChannelRequestPolicy p; p.setMethodKind(kind<ZIRVNUM::ChannelRequestPolicyKind>(3)); return int(p.methodKind); },
                   1, "3 is an INVALID ChannelRequestPolicyKind\n"},
        RejectCase{"monitor_datatype", [] { MonitorPolicy p; p.setDataType(35); return int(p.dataType * 1000 + p.dbrDataType); },
                   100100, "monitorPolicy FUNNY! 35 is an INVALID DATATYPE! \n"},
        RejectCase{"monitor_dbr_class", [] { MonitorPolicy p; p.setZirvDbrType(kind<ZIRVNUM::DBR_TYPE>(6)); return int(p.zirvDbrType); },
                   2, "monitorPolicy FUNNY! 6 is an INVALID ZIRVNUM::DBR_TYPE! \n"},
        RejectCase{"monitor_dbr_class_negative", [] { MonitorPolicy p; p.setZirvDbrType(kind<ZIRVNUM::DBR_TYPE>(-1)); return int(p.zirvDbrType); },
                   2, "monitorPolicy FUNNY! -1 is an INVALID ZIRVNUM::DBR_TYPE! \n"}),
    [](const testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// The counterpart of the rejection table: valid kinds are stored and nothing is printed.
TEST(Records, AcceptedKindsAreStoredSilently) {
    CaptureStdout();
    ChannelGetCacheWaitPolicy w;
    w.setWaitKind(ZIRVNUM::GET_CACHE_WAIT);
    ChannelRequestPolicy r;
    r.setMethodKind(ZIRVNUM::WITHOUT_CALLBACK);
    r.setWaitKind(ZIRVNUM::NON_BLOCKING);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(w.getCacheWaitKind, ZIRVNUM::GET_CACHE_WAIT);
    EXPECT_EQ(r.methodKind, ZIRVNUM::WITHOUT_CALLBACK);
    // Installing the Python handler also switches the method kind, replacing the WITHOUT_CALLBACK
    // stored above, because a handler is of use only to a request made with a callback.
    r.setPyHandlerGet();
    EXPECT_EQ(r.handler, &CALLBACK_ZIRV::PyHandlerGet);
    EXPECT_EQ(r.methodKind, ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED);
}

// The result is both what the setter returns and what it must leave in the field.
struct TimeoutCase {
    const char* name;
    bool isDefault;  // setDefaultTimeout instead of setTimeout
    double given;
    double result;
    const char* output;
};

class OpenTimeouts : public testing::TestWithParam<TimeoutCase> {};

// One body serves both setters. It compares the return value and the stored field with the same
// number, so a caller can rely on the returned value being the timeout in effect.
TEST_P(OpenTimeouts, Rules) {
    const TimeoutCase& c = GetParam();
    ChannelOpenPolicy p;
    CaptureStdout();
    const double r = c.isDefault ? p.setDefaultTimeout(c.given) : p.setTimeout(c.given);
    EXPECT_EQ(GetCapturedStdout(), c.output);
    EXPECT_DOUBLE_EQ(r, c.result);
    EXPECT_DOUBLE_EQ(c.isDefault ? p.defaultTimeout : p.timeout, c.result);
}

// Negative values and NaN are refused and the default of 0.4 stays. NaN has its own row because it
// fails every ordered comparison, so a test for "less than zero" alone would let it through. Zero
// is not refused but replaced by 0.001, with two lines of explanation.
INSTANTIATE_TEST_SUITE_P(
    Values, OpenTimeouts,
    testing::Values(
        TimeoutCase{"negative", false, -1, 0.4, "CHANNELOPENPOLICY:setTimeout -1 seconds is an illegal value!\n"},
        TimeoutCase{"nan", false, std::nan(""), 0.4, "CHANNELOPENPOLICY:setTimeout nan seconds is an illegal value!\n"},
        TimeoutCase{"zero", false, 0, 0.001,
                    "CHANNELOPENPOLICY:setTimeout   A value of zero would block the ioc for ever! \n"
                    "CHANNELOPENPOLICY:setTimeout   Setting timeout to 0.001\n"},
        TimeoutCase{"plain", false, 2.5, 2.5, ""},
        TimeoutCase{"default_negative", true, -2, 0.4,
                    "CHANNELOPENPOLICY:setDefaultTimeout -2 seconds is an illegal value!\n"},
        TimeoutCase{"default_zero", true, 0, 0.001,
                    "CHANNELOPENPOLICY:setDefaultTimeout   A value of zero would block the ioc for ever! \n"
                    "CHANNELOPENPOLICY:setDefaultTimeout   Setting timeout to 0.001\n"}),
    [](const testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

// This policy silently clamps to the range 0.0001 to 20, where the open policy prints and rejects.
TEST(Records, TimeoutPolicyClamps) {
    ChannelTimeoutPolicy p;
    // The order matters, since one object takes all the values in turn: NaN is ignored, so the
    // last row expects the 1.25 left by the row before it.
    const std::pair<double, double> cases[] = {{50, 20}, {0, 0.0001}, {-3, 0.0001}, {1.25, 1.25}, {std::nan(""), 1.25}};
    for (const auto& c : cases) {
        p.setTimeout(c.first);
        EXPECT_DOUBLE_EQ(p.timeout, c.second) << c.first;
    }
}

// A DBR type is a class offset plus a basic type from 0 to 6, with seven types to a class. Setting
// 20 gives the basic type 20 % 7 = 6 (double), and the time class restores 14 + 6 = 20. The
// control class then gives 28 + 6 = 34 and the plain class 0 + 6 = 6.
TEST(Records, MonitorPolicyDbrArithmetic) {
    MonitorPolicy p;
    EXPECT_EQ(p.dataType, 100);
    EXPECT_EQ(p.dbrDataType, 100);
    EXPECT_EQ(p.zirvDbrType, ZIRVNUM::DBR_TIME);
    // 7 is DBE_VALUE, DBE_LOG and DBE_ALARM together (1 + 2 + 4); property events are not in the
    // default.
    EXPECT_EQ(p.mask, 7u);
    EXPECT_EQ(p.handler, &MonitorPolicy::callbackHandlerMonitor);
    EXPECT_EQ(p.lastUpdate, boost::posix_time::ptime(boost::posix_time::min_date_time));
    p.setDataType(20);
    EXPECT_EQ(p.dataType, 6);
    EXPECT_EQ(p.dbrDataType, 20);
    p.setZirvDbrType(ZIRVNUM::DBR_CTRL);
    EXPECT_EQ(p.dbrDataType, 34);
    // DBR_PUT is kept as the chosen class, but the request type is computed as for the time class,
    // 14 + 6 = 20.
    p.setZirvDbrType(ZIRVNUM::DBR_PUT);
    EXPECT_EQ(p.zirvDbrType, ZIRVNUM::DBR_PUT);
    EXPECT_EQ(p.dbrDataType, 20);
    p.setZirvDbrType(ZIRVNUM::DBR_PLAIN);
    EXPECT_EQ(p.dbrDataType, 6);
    // -1 is accepted, unlike 35 in the rejection table, and ends up in both fields.
    p.setDataType(-1);
    EXPECT_EQ(p.dataType, -1);
    EXPECT_EQ(p.dbrDataType, -1);
    // The new mask replaces the default instead of being added to it, so the log and alarm bits
    // must be gone.
    p.setMask(DBE_PROPERTY | DBE_VALUE);
    EXPECT_TRUE(p.maskHasDBE_VALUE() && p.maskHasDBE_PROPERTY());
    EXPECT_FALSE(p.maskHasDBE_LOG() || p.maskHasDBE_ALARM());
    int cb = 0;
    // The callback is stored as a bare pointer, so the address of any object will do here; the
    // call also swaps in the matching handler.
    p.setPyCyHandlerData(&cb);
    EXPECT_EQ(p.handler, &MonitorPolicy::PyCallbackHandlerMonitorData);
    EXPECT_EQ(p.cyCallback, &cb);
}

// Constructing a policy takes the next id, while copying one keeps the id of its source, so a copy
// still refers to the same monitor.
TEST(Records, MonitorIdsAreUniqueAcrossThreads) {
    MonitorPolicy a, b;
    EXPECT_EQ(b.id, a.id + 1);
    MonitorPolicy copy = a;
    EXPECT_EQ(copy.id, a.id);

    constexpr int kThreads = 4, kEach = 20000;
    // The outer vector gets its full length before any thread starts, and thread t appends only to
    // ids[t]. The collection therefore needs no lock, and the id counter is the only thing the
    // threads compete for.
    std::vector<std::vector<unsigned int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            // Each temporary draws one id and is gone at once; its id must not be handed out
            // again.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(MonitorPolicy().id);
        });
    // The joins must come before the lists are read, as only then have the threads finished
    // writing them.
    for (auto& th : threads) th.join();
    std::set<unsigned int> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    // The set drops duplicates, so one id given out twice would leave fewer than 4 * 20000 = 80000
    // entries.
    EXPECT_EQ(all.size(), size_t(kThreads) * kEach);
    // The smallest id drawn by the threads still lies above the two taken before, so the counter
    // did not start again.
    EXPECT_GT(*all.begin(), b.id);
}

// Goes through the record types one after another, first as constructed and then after the changes
// their text methods depend on.
TEST(Records, DefaultsAndRegalia) {
    ChannelRegalia r;
    EXPECT_EQ(r.channelID, nullptr);
    EXPECT_EQ(r.dataType, -1);
    EXPECT_EQ(r.nelem, 1u);
    EXPECT_EQ(r.connectionState, 7);
    EXPECT_EQ(r.getConnectionStateAsString(), "CA_OP_CONN_DOWN");
    // The record keeps two connection states: this one follows zirvConnectionState, so it is
    // unaffected by the changes to connectionState below.
    EXPECT_EQ(r.getZirvConnectionStateAsString(), "CHANNEL STATE: IZIRV_CS_NEVER_CONN");
    r.connectionState = 6;
    EXPECT_EQ(r.getConnectionStateAsString(), "CA_OP_CONN_UP");
    // 3 is neither 6 (up) nor 7 (down), so the text for an unknown state is returned.
    r.connectionState = 3;
    EXPECT_EQ(r.getConnectionStateAsString(), "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!");
    r.setClassName(std::string(60, 'c').c_str());
    EXPECT_EQ(r.getClassNameAsString(), std::string(39, 'c'));
    {
        // The string dies at the end of this block. The host name can be read afterwards only if
        // setHostName copied the characters instead of keeping the pointer.
        std::string host = "127.0.0.1:5064";
        r.setHostName(host.c_str());
    }
    ChannelRegalia copy = r;
    EXPECT_EQ(copy.getHostNameAsString(), "127.0.0.1:5064");
    copy.zirvConnectionState = 602;
    EXPECT_EQ(copy.getZirvConnectionStateAsString(), "CHANNEL STATE: IZIRV_CS_CONN");

    ChannelRequestStatus s;
    EXPECT_EQ(s.callbackStatus, 600);
    // One call fills several fields: the callback's status also becomes the message status, and
    // the message kind records that it came from a callback.
    s.setCallbackStatus(1);
    EXPECT_EQ(s.messageStatus, 1);
    EXPECT_EQ(s.messageKind, ZIRVNUM::FROM_CALLBACK);
    // The two flags say whether a callback was started and whether it has finished: started alone
    // is PENDING, both give COMPLETE, and neither gives NOT_INITIATED.
    s.setCallbackKind(true, false);
    EXPECT_EQ(s.callbackProgressKind, ZIRVNUM::PENDING);
    s.setCallbackKind(true, true);
    EXPECT_EQ(s.callbackProgressKind, ZIRVNUM::COMPLETE);
    s.setCallbackKind(false, false);
    EXPECT_EQ(s.callbackProgressKind, ZIRVNUM::NOT_INITIATED);

    ChannelRequestMetaData m;
    EXPECT_EQ(m.dataType, 7);
    EXPECT_EQ(m.dbrDataType, -1);
    ChannelCreatePolicy c;
    EXPECT_EQ(c.priority, 99);
    EXPECT_EQ(c.handler, &ChannelCreatePolicy::callbackHandlerCreate);
    ChannelTimeoutPolicy t;
    EXPECT_EQ(t.ntries, 2);
    EXPECT_DOUBLE_EQ(t.deltaTimeout, 2.0);
}
