// Typed reads and writes through the facade against the test IOC (records: tests/cpp/ioc/README.md).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/table.h"
#include "facade/zirv.h"

namespace {

// Writes values through the facade and reads them back in other types, from the server or from the
// cache, and checks that refused calls leave the caller's variables and the channel as they were.
// Handles come mainly from openServed(), which waits for the connection, or from openUnserved()
// for names nobody answers. All tests share one facade and the same few records, so a policy,
// monitor or closed channel has to be put back before the test ends. Status 1 means success, and
// stdout is captured where a call is expected to print or to stay silent.
std::string pvName(const char* name)
{
    const char* prefix = std::getenv("ZIRV_TEST_PREFIX");
    return std::string(prefix ? prefix : "ZIRVTEST") + ":" + name;
}

// One facade for the whole program: Channel Access is initialised once.
ZIRV& facade()
{
    // The lambda runs on the first call only. The object is never deleted, so no destructor of it
    // runs while the program's statics are being torn down.
    static ZIRV* z = [] {
        ZIRV* f = new ZIRV();
        f->init();
        return f;
    }();
    return *z;
}

// Opens a served PV and waits (with a deadline) until it is connected.
unsigned int openServed(const char* name)
{
    unsigned int h = 0;
    facade().open(pvName(name).c_str(), h);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!facade().isChannelConnected(h) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // EXPECT is used because an ASSERT cannot return from a function that yields a value; after a
    // failure the test goes on with the unconnected handle.
    EXPECT_TRUE(facade().isChannelConnected(h)) << name;
    return h;
}

// Polls a condition until it holds or the deadline passes.
template <class F>
bool eventually(F f, double seconds = 10)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and with seconds = 0 it still gets tested once.
    return f();
}

// ---- the facade object -------------------------------------------------------------------------

TEST(TransferFacade, DefaultsAndLifetime)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("DBL");
    {
        ZIRV other;   // built and destroyed without touching channels or the context
        EXPECT_EQ(other.channelRequestPolicyMasterPut.waitKind, ZIRVNUM::NO_WAIT);
        EXPECT_EQ(other.channelRequestPolicyMasterPut.methodKind, ZIRVNUM::WITH_CALLBACK_DEFAULT);
        EXPECT_EQ(other.channelRequestPolicyMasterGet.waitKind, ZIRVNUM::WAIT);
        EXPECT_EQ(other.channelGetCacheWaitPolicy.getCacheWaitKind, ZIRVNUM::GET_CACHE_NO_CHECK);
        EXPECT_EQ(other.vectorDbrType, ZIRVNUM::DBR_NONE);
        EXPECT_EQ(other.deviceAttributeDeliminator, ":");
        EXPECT_EQ(other.instantDouble.channelTimeoutPolicyGet.timeout, 0.4);
        EXPECT_EQ(other.instantDouble.channelRequestMetaDataClient.dataType, ZIRV_NO_ACCESS);
        // A Connect standing alone waits on puts by default, whereas the facade above starts with
        // NO_WAIT, so the two defaults must not be merged.
        Connect alone;
        EXPECT_EQ(alone.channelRequestPolicyMasterPut.waitKind, ZIRVNUM::WAIT);
    }
    // Both local objects are destroyed by now; the shared facade's channel must still be connected
    // and readable, which shows that their destructors do not close it.
    EXPECT_TRUE(z.isChannelConnected(h));
    double d = 0;
    EXPECT_EQ(z.getDouble(h, d), 1);
}

// ---- scalars: written as one type, read back as every type -------------------------------------

struct ScalarCase {
    const char* pv;
    double written;          // written with ZIRV::set(double)
    // Expected results are kept as doubles, which hold every short, int and unsigned char exactly;
    // only the float column is cast back before comparing.
    double asShort, asFloat, asChar, asLong, asDouble;
};

// Fractions are cut towards zero and integers too wide for the type wrap. So -2.75 reads as -2,
// and as an unsigned char 256 - 2 = 254; 300 gives 300 - 256 = 44; -70000 gives -70000 + 65536 =
// -4464 as a short and 144 as an unsigned char.
const ScalarCase scalarCases[] = {
    {"DBL", 2.75, 2, 2.75, 2, 2, 2.75},
    {"DBL", -2.75, -2, -2.75, 254, -2, -2.75},
    {"LONG", 300, 300, 300, 44, 300, 300},
    {"LONG", -70000, static_cast<short>(-70000), -70000, static_cast<unsigned char>(-70000), -70000, -70000},
    {"MBBO", 2, 2, 2, 2, 2, 2},
};

class ScalarRoundTrip : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarRoundTrip, EveryElementType)
{
    const ScalarCase& c = GetParam();
    ZIRV& z = facade();
    const unsigned int h = openServed(c.pv);
    ASSERT_EQ(z.set(h, c.written), 1);
    z._ca_pend_io(2.0);

    short s = 0; float f = 0; unsigned char ch = 0; int l = 0; double d = 0;
    EXPECT_EQ(z.getShortArray(h, &s, 1), 1);
    EXPECT_EQ(s, c.asShort);
    EXPECT_EQ(z.getFloatArray(h, &f, 1), 1);
    EXPECT_EQ(f, static_cast<float>(c.asFloat));
    EXPECT_EQ(z.getCharArray(h, &ch, 1), 1);
    EXPECT_EQ(ch, c.asChar);
    EXPECT_EQ(z.getLong(h, l), 1);
    EXPECT_EQ(l, c.asLong);
    EXPECT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, c.asDouble);
    std::string text;
    EXPECT_EQ(z.getString(h, text), 1);
    // The enum record reads back as the name of its state, which strtod() cannot turn into the
    // index, so only the numeric records have their text compared.
    if (std::string(c.pv) != "MBBO") {
        EXPECT_DOUBLE_EQ(std::strtod(text.c_str(), nullptr), c.asDouble) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfer, ScalarRoundTrip, ::testing::ValuesIn(scalarCases));

// Each client type's scalar write lands converted in the channel's native type.
TEST(TransferWrite, EveryClientTypeIntoDouble)
{
    // Each value differs from the one before it, so a read that still saw the previous write would
    // fail. The last write is text, which has to be trimmed and parsed into a number on its way to
    // the double record.
    ZIRV& z = facade();
    const unsigned int h = openServed("DBL");
    double d = 0;
    ASSERT_EQ(z.set(h, static_cast<short>(-7)), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, -7);
    ASSERT_EQ(z.set(h, 1.25f), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, 1.25);
    ASSERT_EQ(z.set(h, static_cast<unsigned short>(9)), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, 9);
    ASSERT_EQ(z.set(h, static_cast<unsigned char>(65)), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, 65);
    ASSERT_EQ(z.set(h, 12), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, 12);
    ASSERT_EQ(z.setString(h, "  -3.5  "), 1);
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, -3.5);
}

// ---- strings -----------------------------------------------------------------------------------

TEST(TransferString, CutAt39)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("STR");
    // A dbr_string_t has 40 bytes including the closing zero, so 39 of these 50 characters
    // survive.
    const std::string longText(50, 'q');
    ASSERT_EQ(z.setString(h, "  a word  "), 1);
    std::string back;
    ASSERT_EQ(z.getString(h, back), 1);
    EXPECT_EQ(back, "a word");
    ASSERT_EQ(z.setString(h, longText), 1);
    ASSERT_EQ(z.getString(h, back), 1);
    EXPECT_EQ(back, std::string(39, 'q'));
    dbr_string_t cells[1];
    ASSERT_EQ(z.getDbrStringArray(h, cells, 1), 1);
    // strnlen() stops at 40, so a cell lacking its closing zero would show as 40 instead of being
    // read past its end.
    EXPECT_EQ(strnlen(cells[0], 40), 39u);
    // A number into a string channel becomes its text.
    ASSERT_EQ(z.set(h, 1.5), 1);
    ASSERT_EQ(z.getString(h, back), 1);
    EXPECT_EQ(back, "1.500000000000000");
}

// ---- enums -------------------------------------------------------------------------------------

TEST(TransferEnum, ByIndexAndByStateText)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("MBBO");
    std::string state;
    int index = -1;
    ASSERT_EQ(z.set(h, static_cast<unsigned short>(3)), 1);
    ASSERT_EQ(z.getString(h, state), 1);
    EXPECT_EQ(state, "three");
    ASSERT_EQ(z.setString(h, " two "), 1);
    ASSERT_EQ(z.getLong(h, index), 1);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(z.setString(h, "1"), 1);   // a number names the state of that index
    ASSERT_EQ(z.getLong(h, index), 1);
    EXPECT_EQ(index, 1);

    // Out of range, by index or by text: refused, nothing written.
    testing::internal::CaptureStdout();
    // The four states have indexes 0 to 3, so 4 is the first one refused. The record stands at 1
    // from the step above, which the last read uses to show that none of the refused writes got
    // through.
    EXPECT_EQ(z.set(h, static_cast<unsigned short>(4)), EZIRV_INVALID_ENUM_INDEX);
    EXPECT_EQ(z.set(h, 9.0), EZIRV_INVALID_ENUM_INDEX);
    EXPECT_EQ(z.setString(h, "7"), EZIRV_INVALID_ENUM_INDEX);
    // This text is neither a state name nor a number, so it fails as a conversion; "7" does
    // convert and fails only on its range, hence the different status.
    EXPECT_EQ(z.setString(h, "seven"), EZIRV_NO_CONVERT);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("'zero' [0]; 'one' [1]; 'two' [2]; 'three' [3]; "), std::string::npos);
    ASSERT_EQ(z.getLong(h, index), 1);
    EXPECT_EQ(index, 1);
}

// ---- arrays ------------------------------------------------------------------------------------

struct ArrayCase { const char* pv; };
const ArrayCase arrayCases[] = {{"WF:CHAR"}, {"WF:SHORT"}, {"WF:LONG"}, {"WF:FLOAT"}, {"WF:DOUBLE"}};

class ArrayRoundTrip : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayRoundTrip, WriteThenReadAsEveryType)
{
    ZIRV& z = facade();
    const unsigned int h = openServed(GetParam().pv);
    // The set() call below is given a pointer but no count, so the channel's client count decides
    // how many elements are taken from src; it must not exceed the 10 that src holds.
    ASSERT_EQ(z.handleHelper.setNelem(h, 10), 10u);
    double src[10];
    // The values run from 0.5 to 90.5: the fraction shows whether a conversion cuts it, and the
    // largest still fits a char waveform.
    for (int i = 0; i < 10; ++i) src[i] = 10 * i + 0.5;
    ASSERT_EQ(z.instantDouble.set(h, DBR_DOUBLE, src), 1);

    double d[10] = {}; float f[10] = {}; int l[10] = {}; short s[10] = {}; unsigned char c[10] = {};
    ASSERT_EQ(z.getDoubleArray(h, d, 10), 1);
    ASSERT_EQ(z.getFloatArray(h, f, 10), 1);
    ASSERT_EQ(z.getLongArray(h, l, 10), 1);
    ASSERT_EQ(z.getShortArray(h, s, 10), 1);
    ASSERT_EQ(z.getCharArray(h, c, 10), 1);
    const bool integral = std::string(GetParam().pv) == "WF:CHAR" || std::string(GetParam().pv) == "WF:SHORT" ||
                          std::string(GetParam().pv) == "WF:LONG";
    for (int i = 0; i < 10; ++i) {
        // An integer waveform loses the .5 when written, a float or double one keeps it. For i = 2
        // that is 20 against 20.5, while the reads as an integer type give 20 either way.
        const double stored = integral ? 10 * i : 10 * i + 0.5;
        EXPECT_EQ(d[i], stored);
        EXPECT_EQ(f[i], static_cast<float>(stored));
        EXPECT_EQ(l[i], 10 * i);
        EXPECT_EQ(s[i], 10 * i);
        EXPECT_EQ(c[i], 10 * i);
    }
    // A smaller buffer gets no more than it holds.
    double few[4] = {-1, -1, -1, -1};
    ASSERT_EQ(z.getDoubleArray(h, few, 3), 1);
    EXPECT_EQ(few[2], integral ? 20 : 20.5);
    EXPECT_EQ(few[3], -1);
}

INSTANTIATE_TEST_SUITE_P(Transfer, ArrayRoundTrip, ::testing::ValuesIn(arrayCases));

// ---- cache reads -------------------------------------------------------------------------------

TEST(TransferCache, FollowsMonitorUpdates)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("DBL");
    unsigned int id = 0;
    ASSERT_EQ(z.monitorStart(h, id), 1);
    // No get is issued in this loop, so the new value can reach the cache only through the
    // monitor. The second target shows that updates keep coming after the first.
    for (double target : {11.0, -12.5}) {
        ASSERT_EQ(z.set(h, target), 1);
        z._ca_flush_io();
        // The event arrives some time after the put is sent, so the cache is polled instead of
        // being read once.
        EXPECT_TRUE(eventually([&] {
            double v = 0;
            return z.getCacheDouble(h, v) == 1 && v == target;
        })) << target;
    }
    EXPECT_EQ(z.monitorStop(h, id), 1);
}

TEST(TransferCache, AfterGetNoNewRequest)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("LONG");
    ASSERT_EQ(z.set(h, 77), 1);
    int v = 0;
    // This get fills the cache, and both cache reads below are answered from its reply; the second
    // asks for a double and gets the stored 77 converted.
    ASSERT_EQ(z.getLong(h, v), 1);
    int cached = 0;
    EXPECT_EQ(z.getCacheLong(h, cached), 1);
    EXPECT_EQ(cached, 77);
    short alarmStatus = 9, alarmSeverity = 9;
    epicsTimeStamp ts{1, 1};
    double d = 0;
    EXPECT_EQ(z.instantDouble.getCache(h, DBR_TIME_DOUBLE, &d, alarmStatus, alarmSeverity, ts, 1), 1);
    EXPECT_EQ(d, 77);
}

TEST(TransferCache, NeverConnectedAndClosed)
{
    ZIRV& z = facade();
    unsigned int h = 0;
    z.open(pvName("NOBODY:SERVES:THIS").c_str(), h);
    ASSERT_NE(h, 0u);
    // The starting values differ from the expected results on purpose: 42 must survive, while 9, 9
    // and {1, 1} must be overwritten with -1, -1 and a zero time even though the read fails.
    double v = 42;
    short alarmStatus = 9, alarmSeverity = 9;
    epicsTimeStamp ts{1, 1};
    EXPECT_EQ(z.instantDouble.getCache(h, DBR_TIME_DOUBLE, &v, alarmStatus, alarmSeverity, ts, 1), IZIRV_CS_NEVER_CONN);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(alarmStatus, -1);
    EXPECT_EQ(alarmSeverity, -1);
    EXPECT_EQ(ts.secPastEpoch, 0u);
    EXPECT_NE(z.getDouble(h, v), 1);
    EXPECT_EQ(v, 42);

    const unsigned int served = openServed("LONG");
    // The handle outlives the closing, so the cache read reports a closed channel, not an invalid
    // handle. The channel is opened again under the same handle because other tests use this
    // record.
    ASSERT_EQ(z.closeChannelsKeepHandles(&served, 1), 1);
    EXPECT_EQ(z.instantDouble.getCache(served, DBR_DOUBLE, &v, 1), IZIRV_CS_CLOSED);
    EXPECT_EQ(v, 42);
    ASSERT_EQ(z.openChannelsWithHandles(&served, 1), 1);
    EXPECT_TRUE(eventually([&] { return z.isChannelConnected(served); }));
}

// A cache read under GET_CACHE_WAIT while a get is under way waits for that get's reply.
TEST(TransferCache, WaitForPendingGet)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("DBL");
    ASSERT_EQ(z.set(h, 4.25), 1);
    ChannelGetCacheWaitPolicy wait;
    wait.setWaitKind(ZIRVNUM::GET_CACHE_WAIT);
    ASSERT_EQ(z.policyHelper.setChannelGetCacheWaitPolicy(h, wait), 1);
    // This only sends the request, so the cache may still hold an older value when the next line
    // runs; the wait policy is what makes that read return 4.25.
    ASSERT_EQ(z.getNonBlocking(h), 1);
    double v = 0;
    EXPECT_EQ(z.getCacheDouble(h, v), 1);
    EXPECT_EQ(v, 4.25);
    // DBL is shared by many tests, so its policy goes back to GET_CACHE_NO_CHECK, the facade's own
    // default.
    wait.setWaitKind(ZIRVNUM::GET_CACHE_NO_CHECK);
    z.policyHelper.setChannelGetCacheWaitPolicy(h, wait);
}

// A record holding a control record holds no value reply a cache read can copy out: the read
// says so (1023) and leaves the caller's value alone. A monitor of control records keeps the
// cache readable all the same: its events go in as the status records of their values.
TEST(TransferCache, ControlRecordInTheBufferIsRefused)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("RB.VAL");   // a name no other test here opens
    // Reports the type of the record now in the channel's buffer; it stays -1 if the callback is
    // not run.
    auto held = [h] {
        chtype type = -1;
        channel::read(h, [&](const Conduit& c) { type = c.channelRequestMetaData.dbrDataType; });
        return type;
    };
    dbr_ctrl_double record{};
    record.value = 3.5;
    // The control record is stored directly in the channel, as a reply with one element and status
    // 1, so the refusal is tested without depending on a server reply.
    ASSERT_TRUE(channel::change(h, [&](Conduit& c) { channel::storeReply(c, c.channelID, DBR_CTRL_DOUBLE, 1, &record, 1); }));
    double v = -7;
    EXPECT_EQ(z.instantDouble.getCache(h, DBR_DOUBLE, &v, 1), EZIRV_INVALID_SWITCH_CASE);
    EXPECT_EQ(v, -7);

    MonitorPolicy mp;
    mp.setZirvDbrType(ZIRVNUM::DBR_CTRL);
    mp.setDataType(DBR_DOUBLE);
    ASSERT_EQ(z.monitorStart(h, mp), 1);
    // The first event comes in its own time. Once it has replaced the planted control record, the
    // held type is DBR_STS_DOUBLE although the monitor asked for control records, and the same
    // cache read that was refused now succeeds.
    EXPECT_TRUE(eventually([&] { return held() == DBR_STS_DOUBLE; }));
    EXPECT_EQ(z.instantDouble.getCache(h, DBR_DOUBLE, &v, 1), 1);
    double fresh = -8;
    ASSERT_EQ(z.instantDouble.get(h, DBR_DOUBLE, &fresh, 1), 1);
    EXPECT_EQ(v, fresh);
    EXPECT_EQ(z.monitorStop(h, mp.id), 1);
}

// ---- unknown handles ---------------------------------------------------------------------------

TEST(TransferHandles, UnknownHandleGives1017)
{
    ZIRV& z = facade();
    double d = 5;
    int l = 5;
    std::string text = "kept";
    testing::internal::CaptureStdout();
    // 0 is the value a handle variable holds before open(), and 4000000000 fits an unsigned int
    // but not a signed one, so both ends of the range are tried.
    for (unsigned int h : {0u, 4000000000u}) {
        EXPECT_EQ(z.getDouble(h, d), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.getLong(h, l), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.getString(h, text), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.getCacheDouble(h, d), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.set(h, 1.0), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.setString(h, "x"), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.instantDouble.get(h, DBR_DOUBLE, &d), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.instantDouble.getCache(h, DBR_DOUBLE, &d), EZIRV_INVALID_HANDLE);
        EXPECT_EQ(z.instantDouble.set(h, DBR_DOUBLE, &d), EZIRV_INVALID_HANDLE);
    }
    // The messages are dropped, but the call is needed to end the capture and give stdout back.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d, 5);
    EXPECT_EQ(l, 5);
    EXPECT_EQ(text, "kept");
}

TEST(TransferWrite, ReadOnlyChannelRefused)
{
    ZIRV& z = facade();
    const unsigned int h = openServed("RO");
    testing::internal::CaptureStdout();
    EXPECT_NE(z.set(h, 1.0), 1);
    testing::internal::GetCapturedStdout();
    double d = 0;
    // d starts at 0, so 42.5 can only come from the record, which shows that the refused write of
    // 1.0 did not change it.
    ASSERT_EQ(z.getDouble(h, d), 1);
    EXPECT_EQ(d, 42.5);
}

// ---- connection query --------------------------------------------------------------------------

// Opens a name no server answers, waiting 0.1 s for it; the facade's open timeout is put back.
unsigned int openUnserved(const char* name)
{
    ZIRV& z = facade();
    const double before = z.channelOpenPolicy.getTimeout();
    z.channelOpenPolicy.setTimeout(0.1);
    unsigned int h = 0;
    z.open(pvName(name).c_str(), h);
    z.channelOpenPolicy.setTimeout(before);
    // A name nobody answers still gets a nonzero handle, which stays open until the caller closes
    // it.
    EXPECT_NE(h, 0u) << name;
    return h;
}

TEST(TransferHandles, ConnectionQueryNamesAnUnknownHandle)
{
    ZIRV& z = facade();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.isChannelConnected(0));
    EXPECT_FALSE(z.isChannelConnected(4000000000u));
    // The whole output is compared, so the order of the two queries and the absence of further
    // text count as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Input handle 0 does not exists! \nInput handle 4000000000 does not exists! \n");
    const unsigned int nobody = openUnserved("NOBODY:SERVES:QUERY");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.isChannelConnected(nobody));      // known, not connected: nothing printed
    EXPECT_TRUE(z.isChannelConnected(openServed("DBL")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    z.close(nobody);
}

// ---- one value to each of many channels --------------------------------------------------------

const char* const kSetManyText =
    "//Instant<CTYPE>::setMany(std::vector<unsigned int>handleSet, chtype, std::vector<CTYPE>valSet)\n";

// The number of times `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part)
{
    // The search goes on behind each hit, so overlapping hits count once: "aa" occurs once in
    // "aaa". An empty part must not be passed, since the position would then never advance and the
    // loop would not end.
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(TransferSetMany, LengthsMustAgreeAndNothingIsSaid)
{
    ZIRV& z = facade();
    const unsigned int sp = openServed("SP");
    // A known 0.0 lets the read further down tell whether one of the refused calls wrote its 1.0.
    ASSERT_EQ(z.set(sp, 0.0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(z.instantDouble.setMany({sp}, DBR_DOUBLE, {1.0, 2.0}, true), EZIRV_HANDLE_MISMATCH_SET_AND_MATCH);
    EXPECT_EQ(z.instantDouble.setMany({sp, sp}, DBR_DOUBLE, {1.0}, true), EZIRV_HANDLE_MISMATCH_SET_AND_MATCH);
    // Silence despite printFlag being true means that the lengths are compared before the location
    // line is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    double v = -1;
    ASSERT_EQ(z.getDouble(sp, v), 1);
    EXPECT_EQ(v, 0.0);
    // Nothing to write: success, and with printFlag the location line alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(z.instantDouble.setMany({}, DBR_DOUBLE, {}, true), IZIRV_NORMAL);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected text ends in a newline of its own, so a single newline in the output means that
    // no other line was printed.
    EXPECT_EQ(occurrences(out, "\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, kSetManyText), 1u) << out;
}

TEST(TransferSetMany, AChannelNotConnectedStopsEveryWrite)
{
    ZIRV& z = facade();
    const unsigned int sp = openServed("SP");
    ASSERT_EQ(z.set(sp, 0.0), 1);
    const unsigned int nobody = openUnserved("NOBODY:SERVES:MANY");
    const int recorded = z.handleHelper.getStatus(nobody);
    // If the recorded status were normal, the comparison below could not tell a refusal from a
    // success.
    ASSERT_NE(recorded, IZIRV_NORMAL);
    testing::internal::CaptureStdout();
    // The connected channel comes first in the list and still must not be written: connections are
    // checked for the whole set before the first write, and the status returned is the one
    // recorded for the channel that failed.
    EXPECT_EQ(z.instantDouble.setMany({sp, nobody}, DBR_DOUBLE, {3.0, 4.0}, true), recorded);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "NOT ALL CHANNELS CONNECTED: \n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "SETTING  PV="), 0u) << out;    // stopped before the print and the writes
    double v = -1;
    ASSERT_EQ(z.getDouble(sp, v), 1);
    EXPECT_EQ(v, 0.0);
    z.close(nobody);
}

TEST(TransferSetMany, PrintsEachSettingThenWritesEachChannel)
{
    ZIRV& z = facade();
    const unsigned int sp = openServed("SP"), wf = openServed("WF:DOUBLE");
    ASSERT_EQ(z.set(sp, 0.0), 1);
    ASSERT_EQ(z.handleHelper.setNelem(wf, 10), 10u);
    // The waveform is saved here and written back at the end, because its first element is about
    // to be changed.
    std::vector<double> before(10), wave(10);
    ASSERT_EQ(z.getDoubleArray(wf, before.data(), 10), 1);
    testing::internal::CaptureStdout();
    // Each channel gets a single value, so on the waveform -1.25 lands in element 0 only.
    EXPECT_EQ(z.instantDouble.setMany({sp, wf}, DBR_DOUBLE, {2.5, -1.25}, true), IZIRV_NORMAL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, kSetManyText), 1u) << out;
    EXPECT_EQ(occurrences(out, "SETTING  PV=" + pvName("SP") + " to 2.5\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "SETTING  PV=" + pvName("WF:DOUBLE") + " to -1.25\n"), 1u) << out;
    double v = 0;
    ASSERT_EQ(z.getDouble(sp, v), 1);
    EXPECT_EQ(v, 2.5);
    EXPECT_EQ(z.handleHelper.getNelemClient(wf), 10u);     // one element written, the count put back
    ASSERT_EQ(z.getDoubleArray(wf, wave.data(), 10), 1);
    EXPECT_EQ(wave[0], -1.25);
    // A client type DBR_CHAR prints its value as a number, never as a character.
    testing::internal::CaptureStdout();
    // Streamed as a character, 65 would come out as "A"; the expected line has the digits.
    EXPECT_EQ(z.instantChar.setMany({sp}, DBR_CHAR, {static_cast<unsigned char>(65)}, true), IZIRV_NORMAL);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "SETTING  PV=" + pvName("SP") + " to 65\n"), 1u) << out;
    ASSERT_EQ(z.set(sp, 0.0), 1);
    ASSERT_EQ(z.setVDouble(wf, before), 1);
}

} // namespace
