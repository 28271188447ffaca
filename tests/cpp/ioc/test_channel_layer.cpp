// The channel layer against the test IOC: opening, deferred opening, waiting, closing, reads and
// writes through the request steps, control data, monitors, callbacks, reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../callbacks_stub.h"
#include "channel/connect.h"
#include "channel/granules.h"
#include "channel/table.h"

namespace {

// Test records share a prefix taken from the environment, so a run can be pointed at its own IOC.
// Without the variable, "DBL" becomes "ZIRV:DBL".
std::string pvName(const char* name)
{
    const char* prefix = std::getenv("ZIRV_TEST_PREFIX");
    return std::string(prefix ? prefix : "ZIRV") + ":" + name;
}

// One Connect, built on first use and shared by the tests of this process. Open channels, policies
// and timeouts therefore carry over from one test to the next.
Connect& ca()
{
    static Connect c;
    return c;
}

// Polls `ready` until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& ready, double seconds = 10)
{
    // The steady clock keeps the deadline right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep; it also gives a zero
    // timeout one check.
    return ready();
}

// Drops the status of open and returns the handle, connected or not, so callers check the
// connection themselves. A name that is already open gives back its existing handle.
unsigned int openConnected(const char* name)
{
    unsigned int h = 0;
    // Set on each call because the policy is shared and another test may have left a much shorter
    // timeout in it.
    ca().channelOpenPolicy.setTimeout(5);
    ca().open(pvName(name).c_str(), h);
    return h;
}

// Counts over the whole log, which no test empties. Tests that use the same open channel share its
// handle, so the function name is needed to separate their calls.
size_t callsOf(const char* fn, unsigned int h)
{
    CallbackLog& l = callbackLog();
    // Callbacks may append to the vector while a test reads it, so the walk holds the log's lock.
    std::lock_guard<std::mutex> g(l.mutex);
    size_t n = 0;
    for (const CallbackCall& c : l.calls)
        if (c.function == fn && c.handle == h) ++n;
    return n;
}

// Keeps the order in which the calls were logged, so a test can compare a whole sequence of
// connection states.
std::vector<int> statusesOf(const char* fn, unsigned int h)
{
    CallbackLog& l = callbackLog();
    std::lock_guard<std::mutex> g(l.mutex);
    std::vector<int> out;
    for (const CallbackCall& c : l.calls)
        if (c.function == fn && c.handle == h) out.push_back(c.status);
    return out;
}

// A blocking put of one value, given as text (strings) or a double, through the request steps.
int putValue(unsigned int h, double v, const char* text = nullptr)
{
    Granules g;
    // The type the request is checked with. It need not be the type of the cells filled further
    // down.
    const chtype type = text ? DBR_STRING : DBR_DOUBLE;
    int s = g.channelVerifyPut(h, type);
    if (s != ECA_NORMAL) return s;
    PolicyHelper ph;
    ChannelRequestPolicy blocking;  // WAIT with the default callback
    ph.setChannelRequestPolicyPut(h, blocking);
    g.channelRequestPolicyPut = blocking;
    // The steps depend on each other: verify, set the policy, prepare, fill the cells, execute.
    // The first that fails ends the put, and its status goes to the caller.
    if ((s = g.channelPreparePut(h)) != ECA_NORMAL) return s;
    {
        const channel::PutCells cells = g.putCells();  // the request's own cells
        db_access_val* buf = cells.buf;
        // Follows the type of the prepared cells, not the type asked for above, since writing the
        // wrong union member would send garbage. For DBR_LONG cells, -7.0 is stored as the integer
        // -7.
        switch (cells.type) {
        // The bound cuts a long text and always leaves room for the terminator.
        case DBR_STRING: std::snprintf(buf->strval, MAX_STRING_SIZE, "%s", text ? text : ""); break;
        case DBR_SHORT: buf->shrtval = static_cast<dbr_short_t>(v); break;
        case DBR_ENUM: buf->enmval = static_cast<dbr_enum_t>(v); break;
        case DBR_CHAR: buf->charval = static_cast<dbr_char_t>(v); break;
        case DBR_LONG: buf->longval = static_cast<dbr_long_t>(v); break;
        case DBR_FLOAT: buf->fltval = static_cast<dbr_float_t>(v); break;
        default: buf->doubleval = v; break;
        }
    }
    return g.channelExecutePut(h);
}

class ChannelLayer : public ::testing::Test {
protected:
    // Runs before each test on the shared object, so init must also succeed when a context is
    // already there. A failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(ca().init(), ECA_NORMAL); }
};

}  // namespace

// ---------------------------------------------------------------- opening

TEST_F(ChannelLayer, OpenOneNameConnectsWithItsFacts)
{
    const unsigned int h = openConnected("DBL");
    // Zero is the "no handle" value that openConnected starts from, so the checks below would mean
    // nothing with it.
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(ca().isChannelConnected(h));
    EXPECT_TRUE(ca().initCallbackCompleteHandle(h));
    ChannelRegalia r;
    ASSERT_EQ(ca().getChannelInfo(h, r), ECA_NORMAL);
    EXPECT_EQ(r.dataType, DBF_DOUBLE);
    EXPECT_EQ(r.nelem, 1u);
    EXPECT_EQ(r.accessRead, 1);
    EXPECT_EQ(r.zirvConnectionState, IZIRV_CS_CONN);
    EXPECT_FALSE(r.hostName.empty());
    // The class name is polled, unlike the facts above, with the record fetched anew on each
    // round.
    EXPECT_TRUE(eventually([&] { ca().getChannelInfo(h, r); return r.getClassNameAsString() == "ao"; }));
    EXPECT_STREQ(ca().getPVFromHandle(h), pvName("DBL").c_str());
    EXPECT_EQ(ca().getHandleFromPV(pvName("DBL").c_str()), h);
    unsigned int again = 0;
    EXPECT_EQ(ca().open(pvName("DBL").c_str(), again), ECA_NORMAL);
    EXPECT_EQ(again, h);  // an open channel is found, not opened twice
}

TEST_F(ChannelLayer, OpenListGivesOneHandlePerNameInOrder)
{
    // Three different records, the last an array, so handles given in the wrong order would show
    // in the names and in the element count of 10.
    const std::vector<std::string> names{pvName("LONG"), pvName("STR"), pvName("WF:SHORT")};
    std::vector<unsigned int> hs;
    ca().channelOpenPolicy.setTimeout(5);
    EXPECT_EQ(ca().openV(names, hs), ECA_NORMAL);
    ASSERT_EQ(hs.size(), 3u);
    for (size_t i = 0; i < hs.size(); ++i) {
        EXPECT_TRUE(ca().isChannelConnected(hs[i]));
        EXPECT_EQ(ca().getPVFromHandle(hs[i]), names[i]);
    }
    EXPECT_TRUE(ca().initCallbackCompleteV(hs));
    EXPECT_EQ(ca().handleHelper.getNelemNative(hs[2]), 10u);
}

TEST_F(ChannelLayer, DeferredOpenSendsOnOpenNowAndWait)
{
    // Puts the shared policy into deferred mode: the next open hands out a handle but does not
    // wait for the connection.
    ca().openPrepare();
    unsigned int h = 0;
    EXPECT_EQ(ca().open(pvName("BO").c_str(), h), ECA_NORMAL);  // returns without waiting
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ca().openNowAndWaitHandleV({h}, 5.0), ECA_NORMAL);
    EXPECT_TRUE(ca().isChannelConnected(h));
    // The wait also puts the policy back to immediate sending, so later opens on the shared object
    // are not deferred.
    EXPECT_EQ(ca().channelOpenPolicy.whenKind, ZIRVNUM::FLUSH_NOW);
}

TEST_F(ChannelLayer, NameNobodyServesStaysUnconnectedWithinTheDeadline)
{
    unsigned int h = 0;
    // Short, because the full time is spent waiting for a name that gets no answer.
    ca().channelOpenPolicy.setTimeout(0.2);
    // A timeout does not undo the open: the handle is assigned and the channel stays, unconnected.
    EXPECT_EQ(ca().open(pvName("NOBODY:SERVES").c_str(), h), ECA_TIMEOUT);
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(ca().isChannelConnected(h));
    EXPECT_FALSE(ca().initCallbackCompleteHandle(h));
    EXPECT_EQ(ca().openNowAndWaitHandleV({h}, 0.1), ECA_TIMEOUT);
    PVDataHolder pvd;
    // For a channel that is not connected, the read returns the connection state in place of an
    // ECA code.
    EXPECT_EQ(ca().get(h, pvd), IZIRV_CS_NEVER_CONN);
    unsigned int id = 0;
    EXPECT_EQ(ca().monitorStart(h, id), ECA_NORMAL);  // made on the first connection
    EXPECT_EQ(ca().handleHelper.getNmonitor(h), 1u);
    // The monitor is counted as requested but not yet among those set up for data, because the
    // channel has never connected.
    EXPECT_EQ(ca().handleHelper.getNmonitorData(h), 0u);
    EXPECT_EQ(ca().close(h), ECA_NORMAL);
}

// A name that open must refuse, with the status expected in the exception text.
struct BadName {
    const char* name;
    int status;
};

// Joins the fixture's context setup with the parameter source; the parameterised tests below that
// need a channel do the same.
class OpenRefuses : public ChannelLayer, public ::testing::WithParamInterface<BadName> {};

TEST_P(OpenRefuses, ThrowsTheCommaRecord)
{
    unsigned int h = 0;
    try {
        ca().open(GetParam().name, h);
        // Reached only when open accepts the name; FAIL returns from the test, so it does not land
        // in the catch below.
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        // The exception text is a comma-separated record: the class name is in field 0, the status
        // in field 3 and a message in field 4. The size check comes first so that the indexing
        // stays in range.
        std::vector<std::string> fields;
        std::stringstream in(e.what());
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        ASSERT_GT(fields.size(), 5u) << e.what();
        EXPECT_NE(fields[0].find("ZIRVException"), std::string::npos);
        EXPECT_EQ(std::stoi(fields[3]), GetParam().status);
        EXPECT_FALSE(fields[4].empty());
    }
}

// Covers an empty name, a blank, non-ASCII bytes and a comma. The comma case also shows that the
// name cannot shift the fields: a raw comma before the status would move it out of field 3.
INSTANTIATE_TEST_SUITE_P(Names, OpenRefuses,
                         ::testing::Values(BadName{"", ECA_EMPTYSTR}, BadName{"with blank", ECA_BADSTR},
                                           BadName{"caf\xc3\xa9", ECA_BADSTR}, BadName{"a,b c", ECA_BADSTR}));

// ---------------------------------------------------------------- closing

TEST_F(ChannelLayer, CloseForgetsTheHandle)
{
    const unsigned int h = openConnected("LONG");
    ASSERT_TRUE(ca().isValid(h));
    EXPECT_EQ(ca().close(h), ECA_NORMAL);
    EXPECT_FALSE(ca().isValid(h));
    // Closing twice is reported by a status, and zero is treated like any other unknown handle.
    EXPECT_EQ(ca().close(h), EZIRV_INVALID_HANDLE);
    EXPECT_EQ(ca().close(0), EZIRV_INVALID_HANDLE);
    const unsigned int next = openConnected("LONG");
    EXPECT_GT(next, h);  // handles are never reused
}

TEST_F(ChannelLayer, CloseKeepingHandlesThenReopenUnderTheSameHandle)
{
    const unsigned int h = openConnected("MBBO");
    ASSERT_TRUE(ca().isChannelConnected(h));
    // Unlike close, this leaves the handle known: its information can still be read and shows the
    // closed state.
    EXPECT_EQ(ca().closeChannelsKeepHandles(&h, 1), ECA_NORMAL);
    ChannelRegalia r;
    ASSERT_EQ(ca().getChannelInfo(h, r), ECA_NORMAL);
    EXPECT_EQ(r.zirvConnectionState, IZIRV_CS_CLOSED);
    EXPECT_FALSE(ca().isChannelConnected(h));
    EXPECT_EQ(ca().openChannelsWithHandles(&h, 1), ECA_NORMAL);
    // The reopened channel needs time to connect, so the check waits for it under the old handle.
    EXPECT_EQ(ca().openNowAndWaitHandleV({h}, 5), ECA_NORMAL);
    EXPECT_TRUE(ca().isChannelConnected(h));
}

// ---------------------------------------------------------------- reads and writes

struct RoundTrip {
    const char* name;
    // Ignored for string channels, where the text is written and compared instead.
    double value;
    const char* text;  // for string channels
    // The type the read must report, whatever type the put was requested with.
    chtype native;
};

class WriteThenRead : public ChannelLayer, public ::testing::WithParamInterface<RoundTrip> {};

// Writes through the request steps and reads back with a plain get, then checks that the same read
// also filled the cache.
TEST_P(WriteThenRead, HolderSeesTheWrittenValue)
{
    const RoundTrip& t = GetParam();
    const unsigned int h = openConnected(t.name);
    ASSERT_TRUE(ca().isChannelConnected(h));
    ASSERT_EQ(putValue(h, t.value, t.text), ECA_NORMAL);
    // Sized from the channel's native element count, so the holder has room for the whole value.
    PVDataHolder pvd(ca().handleHelper.getNelemNative(h));
    ASSERT_EQ(ca().get(h, pvd), ECA_NORMAL);
    EXPECT_EQ(pvd.status, ECA_NORMAL);
    EXPECT_EQ(pvd.dataType, t.native);
    // Reads use the time-stamped form of the native type, DBR_TIME_DOUBLE for DBF_DOUBLE, which is
    // why a nonzero timestamp can be expected next.
    EXPECT_EQ(pvd.dbrDataType, dbf_type_to_DBR_TIME(t.native));
    EXPECT_NE(pvd.ts.secPastEpoch, 0u);
    EXPECT_STREQ(pvd.pv, pvName(t.name).c_str());
    if (t.text)
        EXPECT_EQ(pvd.getAsString(0), t.text);
    else
        EXPECT_DOUBLE_EQ(pvd.getAsDouble(0), t.value);
    PVDataHolder cached;
    EXPECT_EQ(ca().getCache(h, cached), ECA_NORMAL);
    // Compared as text so that one check serves numbers, enums and strings.
    EXPECT_EQ(cached.getAsString(0), pvd.getAsString(0));
}

// 2.25 has an exact binary form, -7 checks the sign, 2 is an enum state index, and the string
// holds a blank that must survive.
INSTANTIATE_TEST_SUITE_P(Records, WriteThenRead,
                         ::testing::Values(RoundTrip{"DBL", 2.25, nullptr, DBF_DOUBLE},
                                           RoundTrip{"LONG", -7, nullptr, DBF_LONG},
                                           RoundTrip{"MBBO", 2, nullptr, DBF_ENUM},
                                           RoundTrip{"STR", 0, "abc def", DBF_STRING}));

TEST_F(ChannelLayer, WaveformReadsTheWholeArrayAndEnumsCarryTheirStates)
{
    const unsigned int h = openConnected("WF:LONG");
    PVDataHolder pvd(ca().handleHelper.getNelemNative(h));
    ASSERT_EQ(ca().get(h, pvd), ECA_NORMAL);
    ASSERT_EQ(pvd.nelem, 10u);
    // Expects the array's contents to be 1 to 10; a test that writes to this record would break
    // the check.
    for (unsigned int i = 0; i < 10; ++i) EXPECT_EQ(pvd.getAsLong(i), static_cast<int>(i + 1));

    const unsigned int e = openConnected("BO");
    PVDataHolder b;
    // Reads again until both state names have arrived, since a successful get alone is not taken
    // as proof of them.
    ASSERT_TRUE(eventually([&] { return ca().get(e, b) == ECA_NORMAL && b.noStr == 2; }));
    EXPECT_STREQ(b.strs[1], "On");
}

TEST_F(ChannelLayer, WriteRefusedWithoutAccessAndReadOfUnknownHandle)
{
    const unsigned int h = openConnected("RO");
    // The channel connects and can be addressed, but the put ends with the missing write access as
    // its status.
    EXPECT_EQ(putValue(h, 1.0), ECA_NOWTACCESS);
    PVDataHolder pvd;
    // Handles count upward, so this number is taken to be far above those given out in a run.
    EXPECT_EQ(ca().get(999999, pvd), EZIRV_INVALID_HANDLE);
    EXPECT_EQ(ca().getCache(999999, pvd), EZIRV_INVALID_HANDLE);
}

// The expected units, precision and limits belong to the DBL record of the test IOC and must
// change together with it.
TEST_F(ChannelLayer, ControlRecordHasUnitsPrecisionAndLimits)
{
    const unsigned int h = openConnected("DBL");
    PVCtrlHolder pvc;
    ASSERT_EQ(ca().getCtrl(h, pvc), ECA_NORMAL);
    EXPECT_EQ(pvc.getUnits(), "mm");
    EXPECT_EQ(pvc.precision, 3);
    EXPECT_DOUBLE_EQ(pvc.getUpperCtrlLimit_AsDouble(), 100);
    EXPECT_DOUBLE_EQ(pvc.getLowerAlarmLimit_AsDouble(), -90);
    PVCtrlHolder cached;
    EXPECT_EQ(ca().getCtrlCache(h, cached), ECA_NORMAL);
    EXPECT_EQ(cached.getUnits(), "mm");
}

TEST_F(ChannelLayer, NonBlockingGetIsAwaitedWithADeadline)
{
    const unsigned int h = openConnected("COUNTER");
    Granules g;
    ASSERT_EQ(g.channelVerifyGet(h, DBR_TIME_DOUBLE), ECA_NORMAL);
    ASSERT_EQ(g.channelPrepareGet(h), ECA_NORMAL);
    ASSERT_EQ(g.channelExecuteGetNoWait(h), ECA_NORMAL);
    // Channel Access buffers requests. Without the flush the get could stay in the buffer and the
    // wait would run out.
    ca()._ca_flush_io();
    EXPECT_EQ(g.waitForGetEvent(h, 5.0), ECA_NORMAL);
    EXPECT_EQ(ca().handleHelper.getNelemReply(h), 1u);
    EXPECT_EQ(g.waitForGetEvent(h, 0.0), ECA_NORMAL);  // nothing pending: at once
}

// ---------------------------------------------------------------- monitors and callbacks

TEST_F(ChannelLayer, MonitorKeepsTheCacheCurrent)
{
    const unsigned int h = openConnected("COUNTER");
    unsigned int id = 0;
    ASSERT_EQ(ca().monitorStart(h, id), ECA_NORMAL);
    EXPECT_EQ(ca().handleHelper.getMonitorIDs(h), std::vector<unsigned int>{id});
    EXPECT_EQ(ca().handleHelper.getNmonitorData(h), 1u);
    PVDataHolder first;
    // Waits for a first cached value to serve as the baseline.
    ASSERT_TRUE(eventually([&] { return ca().getCache(h, first) == ECA_NORMAL; }));
    PVDataHolder later;
    // The counter rises on the server and the test issues no reads, so a larger cached value must
    // have come through the monitor.
    EXPECT_TRUE(eventually([&] { return ca().getCache(h, later) == ECA_NORMAL && later.getAsDouble(0) > first.getAsDouble(0); }));
    EXPECT_EQ(ca().monitorStop(h, id), ECA_NORMAL);
    // The id is spent after the first stop. A used id and an unknown handle give different
    // statuses.
    EXPECT_EQ(ca().monitorStop(h, id), ECA_BADMONID);
    EXPECT_EQ(ca().handleHelper.getNmonitor(h), 0u);
    EXPECT_EQ(ca().monitorStop(999999, id), EZIRV_INVALID_HANDLE);
}

struct MonitorKind {
    const char* function;   // the exported function the events reach
    int params;             // the module's callable kind: 1, 2 or 3 parameters
};

// Runs the same event test once for each kind of callback.
class MonitorDelivers : public ChannelLayer, public ::testing::WithParamInterface<MonitorKind> {};

TEST_P(MonitorDelivers, EventsReachTheExportedFunction)
{
    const unsigned int h = openConnected("COUNTER");
    // Only its address matters: the test functions log the pointer and do not call it. Being
    // static, it stays valid for events that arrive late.
    static int token;
    MonitorPolicy mp;
    // Carries the monitor's id as the user argument; the one-parameter kind must deliver this id,
    // which is checked below.
    mp.userArgs = reinterpret_cast<void*>(static_cast<uintptr_t>(mp.id));
    if (GetParam().params == 1) mp.setPyHandler();
    if (GetParam().params == 2) mp.setPyCyHandler(&token);
    if (GetParam().params == 3) mp.setPyCyHandlerData(&token);
    ASSERT_EQ(ca().monitorStart(h, mp), ECA_NORMAL);
    // Two events, because the first can be the initial value sent on subscribing; the second shows
    // that updates follow.
    EXPECT_TRUE(eventually([&] { return callsOf(GetParam().function, h) >= 2; }));
    EXPECT_EQ(ca().monitorStop(h), ECA_NORMAL);
    if (GetParam().params == 1) {
        // The log is walked under its lock, as events of other monitors could still append to it.
        std::lock_guard<std::mutex> g(callbackLog().mutex);
        for (const CallbackCall& c : callbackLog().calls)
            if (c.function == GetParam().function && c.handle == h) EXPECT_EQ(c.monid, mp.id);
    }
    if (GetParam().params == 3) {
        std::lock_guard<std::mutex> g(callbackLog().mutex);
        EXPECT_GT(callbackLog().lastData, 0);
    }
    // Counted after the stop, then compared after 300 ms of quiet, long enough for a running
    // counter monitor to show itself.
    const size_t n = callsOf(GetParam().function, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(callsOf(GetParam().function, h), n);  // stopped: no more events
}

INSTANTIATE_TEST_SUITE_P(Kinds, MonitorDelivers,
                         ::testing::Values(MonitorKind{"py_cb_handle_monid_wrapper", 1},
                                           MonitorKind{"cy_event_handler_wrapper", 2},
                                           MonitorKind{"cy_data_event_handler_wrapper", 3}));

TEST_F(ChannelLayer, ConnectionEventsReachByNameAndByHandle)
{
    static int token;
    // Has to be set before the open, because the flag belongs to the creation policy. It is
    // cleared right afterwards so that channels opened later do not inherit it.
    ca().channelCreatePolicy.setPyCallbackFlag(true);
    const unsigned int h = openConnected("WF:CHAR");
    ca().channelCreatePolicy.setPyCallbackFlag(false);
    // Relies on WF:CHAR not being open already: open would return the existing channel and the
    // creation policy would not apply.
    EXPECT_TRUE(eventually([&] { return callsOf("py_cb_handle_connect_wrapper", h) == 1; }));
    EXPECT_EQ(statusesOf("py_cb_handle_connect_wrapper", h), std::vector<int>{IZIRV_CS_CONN});
    EXPECT_EQ(ca().handleHelper.setPyConnectCallbackFn(h, &token), ECA_NORMAL);
    EXPECT_EQ(ca().handleHelper.setPyConnectCallbackFn(999999, &token), EZIRV_INVALID_HANDLE);
    EXPECT_EQ(ca().close(h), ECA_NORMAL);
}

TEST_F(ChannelLayer, TerminateEndsTheContextAndInitStartsAnew)
{
    const unsigned int h = openConnected("DBL");
    ASSERT_TRUE(ca().isChannelConnected(h));
    // Ends the context with its channels, so handles from before are unknown afterwards. A second
    // call finds no context and says so.
    EXPECT_EQ(ca().terminate(), ECA_NORMAL);
    EXPECT_EQ(ca().terminate(), EZIRV_NULLCONTEXT);
    EXPECT_FALSE(ca().isValid(h));
    unsigned int x = 0;
    // Opening without a context throws, while monitorStop reports the same state as a status.
    EXPECT_THROW(ca().open(pvName("DBL").c_str(), x), std::runtime_error);
    EXPECT_EQ(ca().monitorStop(), EZIRV_NULLCONTEXT);
    // Needed for the rest of this test and for later ones, since they share the same object.
    ASSERT_EQ(ca().init(), ECA_NORMAL);
    // Numbering continues across contexts, so an old handle cannot be mistaken for a new channel.
    EXPECT_GT(openConnected("DBL"), h);
}

// ---------------------------------------------------------------- reconnection

namespace {
// Asks the process that runs this test to stop or start the IOC: one line such as "ZIRV_IOC STOP"
// on standard output, answered by "ok" on standard input. The test blocks until the answer comes,
// and a closed input fails it.
void iocControl(const char* command)
{
    // endl flushes; without it the request could sit in the buffer while the read below waits for
    // its answer.
    std::cout << "ZIRV_IOC " << command << std::endl;
    std::string reply;
    ASSERT_TRUE(std::getline(std::cin, reply));
    ASSERT_EQ(reply, "ok");
}
}  // namespace

// Does not use the fixture and therefore calls init itself.
TEST(ReconnectChannel, ComesBackAfterRestartWithItsMonitor)
{
    ASSERT_EQ(ca().init(), ECA_NORMAL);
    static int token;
    const unsigned int h = openConnected("COUNTER");
    ASSERT_TRUE(ca().isChannelConnected(h));
    // Installed after the channel has connected, so the first logged state is the disconnection.
    ASSERT_EQ(ca().handleHelper.setPyConnectCallbackFn(h, &token), ECA_NORMAL);
    unsigned int id = 0;
    ASSERT_EQ(ca().monitorStart(h, id), ECA_NORMAL);

    iocControl("STOP");
    // More time than the default, as the loss of the server may not be noticed at once.
    EXPECT_TRUE(eventually([&] { return !ca().isChannelConnected(h); }, 30));
    PVDataHolder pvd;
    EXPECT_EQ(ca().get(h, pvd), IZIRV_CS_DISCONN);  // its connection state, as every read gives it
    EXPECT_EQ(statusesOf("cy_connect_handler_wrapper", h), std::vector<int>{IZIRV_CS_DISCONN});

    iocControl("START");
    // Allows for the restart of the server and for the client to find the channel again.
    ASSERT_TRUE(eventually([&] { return ca().isChannelConnected(h); }, 60));
    // The handler calls the exported function after it has released the record.
    const std::vector<int> downUp{IZIRV_CS_DISCONN, IZIRV_CS_CONN};
    EXPECT_TRUE(eventually([&] { return statusesOf("cy_connect_handler_wrapper", h) == downUp; }));
    // Checked again with EXPECT_EQ because it prints both lists on a mismatch, where the poll
    // gives only true or false.
    EXPECT_EQ(statusesOf("cy_connect_handler_wrapper", h), downUp);
    // The subscription survives: after the restart the counter starts again and the cache follows.
    PVDataHolder a, b;
    ASSERT_TRUE(eventually([&] { return ca().getCache(h, a) == ECA_NORMAL; }));
    EXPECT_TRUE(eventually([&] { return ca().getCache(h, b) == ECA_NORMAL && b.getAsDouble(0) > a.getAsDouble(0); }, 10));
    // The id is unchanged by the reconnection, so the caller can still stop the monitor with it.
    EXPECT_EQ(ca().handleHelper.getMonitorIDs(h), std::vector<unsigned int>{id});
    EXPECT_EQ(ca().get(h, pvd), ECA_NORMAL);
    EXPECT_EQ(ca().monitorStop(h, id), ECA_NORMAL);
}

// ---------------------------------------------------------------- utilities (no server needed)

struct ClassCase {
    chtype type;
    ZIRVNUM::DBR_TYPE cls;
};

// Needs no fixture: the conversion is plain calculation and uses no context.
class DbrClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(DbrClass, OfEveryRange)
{
    EXPECT_EQ(Helper().convertToZIRVDbrTypeClass(GetParam().type), GetParam().cls);
}

// One or two types from each range, and a value on either side of the valid types, -1 and 99,
// which must give DBR_NONE.
INSTANTIATE_TEST_SUITE_P(Types, DbrClass,
                         ::testing::Values(ClassCase{DBR_STRING, ZIRVNUM::DBR_PRIMITIVE}, ClassCase{DBR_DOUBLE, ZIRVNUM::DBR_PRIMITIVE},
                                           ClassCase{DBR_STS_SHORT, ZIRVNUM::DBR_STS}, ClassCase{DBR_TIME_DOUBLE, ZIRVNUM::DBR_TIME},
                                           ClassCase{DBR_GR_LONG, ZIRVNUM::DBR_GR}, ClassCase{DBR_CTRL_ENUM, ZIRVNUM::DBR_CTRL},
                                           ClassCase{DBR_PUT_ACKT, ZIRVNUM::DBR_PUT}, ClassCase{DBR_CLASS_NAME, ZIRVNUM::DBR_CLASS},
                                           ClassCase{-1, ZIRVNUM::DBR_NONE}, ClassCase{99, ZIRVNUM::DBR_NONE}));

struct TrimCase {
    const char* in;
    const char* out;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, KeepsAtMost39Characters)
{
    // The size of a Channel Access string, 40 bytes, which leaves 39 characters and the
    // terminator.
    char out[MAX_STRING_SIZE];
    Helper().removeLeadingAndTrailingSpaces(GetParam().in, out);
    EXPECT_STREQ(out, GetParam().out);
    Helper().removeLeadingAndTrailingSpacesDbrString(GetParam().in, out);
    EXPECT_STREQ(out, GetParam().out);
}

// Blanks inside the text stay, and a text of blanks alone becomes empty. The 43-character input is
// cut to its first 39.
INSTANTIATE_TEST_SUITE_P(Texts, Trim,
                         ::testing::Values(TrimCase{"  ab c  ", "ab c"}, TrimCase{"", ""}, TrimCase{"     ", ""},
                                           TrimCase{"0123456789012345678901234567890123456789XYZ",
                                                    "012345678901234567890123456789012345678"}));

TEST(OpenFailureText, NoCommaInsideTheFields)
{
    ExceptionsHelper x;
    const std::string t = x.openFailureText("A,B", 7, ECA_BADSTR, "here");
    std::vector<std::string> f;
    std::stringstream in(t);
    for (std::string s; std::getline(in, s, ',');) f.push_back(s);
    // The comma in "A,B" must have been replaced. Left as it is, it would give 8 fields and push
    // the status from field 3 to field 4.
    ASSERT_EQ(f.size(), 7u) << t;
    EXPECT_EQ(f[1], "A;B");
    EXPECT_EQ(f[2], "7");
    EXPECT_EQ(std::stoi(f[3]), ECA_BADSTR);
}
