// libca's handlers for connection changes, access rights changes, get and put completions. They
// run on libca's threads: each updates the record under zirvMutex, releases it, wakes the
// waiters, and only then calls an exported callback function. None throws into libca.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel/exported_callbacks.h"
#include "channel/table.h"
#include "channel/test_hooks.h"

using namespace channel;

namespace {

#ifdef ZIRV_TEST_HOOKS
std::atomic<unsigned int> connectionPauseMs{0};
#endif

// Called by a connection handler of a channel coming up, between its record's update and its
// calls into libca: a test build may sleep here as a slow handler would; otherwise nothing.
void pauseInConnection()
{
#ifdef ZIRV_TEST_HOOKS
    if (const unsigned int ms = connectionPauseMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

// The records in the connection burst (table.h).
std::atomic<unsigned long> burstRecords{0};

// The extras window (see table.h, queueConnectionExtras): at most extrasWindow of the
// connections' extra gets out at a time; a reply that leaves half of it or less out sends the
// channels waiting, up to the full window, in one flush. libca keeps every get request it has
// made in its free lists for the life of the context, so the requests out together are what
// the extras leave behind in the process. A test build may narrow it.
constexpr unsigned int kExtrasWindow = 4096;
std::atomic<unsigned int> extrasWindow{kExtrasWindow};

// The channels whose extras wait for room in the window (or for their burst's end), in the
// order they connected: handles, a channel closed or down meanwhile skipped when its turn comes.
// Its blocks go back as it is emptied. Guarded by zirvMutex.
std::deque<unsigned int> extrasWaiting;

// The windowed gets out, per channel: on which channel id they were asked and how many are
// unanswered. A channel's entry goes when they are answered, when it is cleared (libca then
// drops its gets without calling back) or down (libca ends them with ECA_DISCONN, and those
// replies then count nothing); so nothing stays counted for a channel that will not answer.
// At most the window's channels. Guarded by zirvMutex, as extrasOut.
struct ExtrasOut {
    chid ch;
    unsigned int gets;
};
std::unordered_map<unsigned int, ExtrasOut> extrasOutOf;
unsigned int extrasOut = 0;  // the sum of their gets

// The windowed gets a connection's extras make on a channel of native type t: the record type
// name, and the units and precision of a number (a text has none, and an enum's go at once).
unsigned int windowedGets(chtype t) { return 1 + (t >= DBF_SHORT && t <= DBF_DOUBLE && t != DBF_ENUM ? 1 : 0); }

// Whether the window has room for the channels waiting (zirvMutex held): half of it or less out.
bool extrasDue() { return !extrasWaiting.empty() && extrasOut <= extrasWindow.load() / 2; }

// Takes the gets of an entry out of the count; none of them counts any more. zirvMutex held.
void uncount(ExtrasOut& e)
{
    extrasOut -= e.gets;
    e.gets = 0;
}

// Counts `gets` more out on channel h, asked on channel id ch (an entry of an id the channel no
// longer has is dropped first). zirvMutex held.
void addExtras(unsigned int h, chid ch, unsigned int gets)
{
    auto [e, fresh] = extrasOutOf.try_emplace(h, ExtrasOut{ch, 0});
    if (!fresh && e->second.ch != ch) {
        uncount(e->second);
        e->second.ch = ch;
    }
    e->second.gets += gets;
    extrasOut += gets;
}

// Counts `gets` of channel h on id ch answered or never asked; nothing for an id it no longer has
// or a channel whose gets were forgotten. zirvMutex held.
void dropExtras(unsigned int h, chid ch, unsigned int gets)
{
    auto e = extrasOutOf.find(h);
    if (e == extrasOutOf.end() || e->second.ch != ch) return;
    const unsigned int d = std::min(e->second.gets, gets);
    e->second.gets -= d;
    extrasOut -= d;
    if (e->second.gets == 0) extrasOutOf.erase(e);
}

// The channels of the next window: taken from the waiting ones while the window has room, each
// kept from being cleared until its gets are asked (a use). zirvMutex held.
struct Extra {
    unsigned int h;
    chid ch;
    chtype type;
};
void takeWindow(std::vector<Extra>& out)
{
    const unsigned int window = extrasWindow.load();
    while (!extrasWaiting.empty()) {
        auto it = find(extrasWaiting.front());
        // Down again, closed or reopened meanwhile: its next connection asks for itself.
        if (!known(it) || !it->channelID || !it->channelRegalia.connectFlag) {
            extrasWaiting.pop_front();
            continue;
        }
        const chtype t = it->channelRegalia.dataType;
        const unsigned int gets = windowedGets(t);
        if (extrasOut + gets > window) break;
        extrasWaiting.pop_front();
        addExtras(it->handle, it->channelID, gets);
        ++writable(it).uses;
        out.push_back({it->handle, it->channelID, t});
    }
}

// The handlers inside their work (HandlerWork), and whether the context is ending (stopHandlers).
std::atomic<unsigned int> handlersInside{0};
std::atomic<bool> handlersStopped{false};

// The server changed the channel's rights while it stays connected (its access security rules
// follow other records), or libca installed this handler on a connected channel. Runs on libca's
// thread; takes zirvMutex for the two writes only and calls nobody: no request waits on a right,
// and every read or write checks the record's rights when it starts. A channel that is down
// grants nothing, whatever libca passes; its next connection brings the server's rights again.
void onAccessRights(struct access_rights_handler_args args)
{
    HandlerWork work;
    if (!work) return;
    const unsigned int h = handleOf(ca_puser(args.chid));
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it) || it->channelID != args.chid) return;  // cleared, or reopened on another id
    ChannelRegalia& r = writable(it).channelRegalia;
    r.accessRead = r.connectFlag && args.ar.read_access ? 1 : 0;
    r.accessWrite = r.connectFlag && args.ar.write_access ? 1 : 0;
}

// The client and cache counts of c for its new native count (zirvMutex held): on a first
// connection the native count unless the client chose one; a server back with an array of another
// size: a count that took the whole array (`before` elements) goes on taking it, a narrower one
// the client chose stays (within it). Never 0, never past the native count.
void fitCounts(Conduit& c, unsigned int before)
{
    const unsigned int native = c.channelRegalia.nelem;
    ChannelRequestMetaDataClient& m = c.channelRequestMetaDataClient;
    if (!c.initCallbackDone && !c.nelemSetByClient) {
        m.nelem = native;
        c.nelemCacheChosen = native;
    } else if (c.initCallbackDone) {
        if (m.nelem == before) m.nelem = native;
        if (c.nelemCacheChosen == before) c.nelemCacheChosen = native;
    }
    if (m.nelem > native) m.nelem = native;
    if (c.nelemCacheChosen > native) c.nelemCacheChosen = native;
    if (m.nelem == 0) m.nelem = 1;
    if (c.nelemCacheChosen == 0) c.nelemCacheChosen = 1;
    c.fitCacheWindow();
}

// A connection's facts into its record c (zirvMutex held): the server's host, native count and
// type, and rights; the client and cache counts fitted to the native count (fitCounts). `again`:
// the channel was connected before; `before`: the native count of that connection.
void recordConnectionUp(Conduit& c, chid ch, bool& again, unsigned int& before)
{
    ChannelRegalia& r = c.channelRegalia;
    const char* host = ca_host_name(ch);
    // Assigned only on change: readers that copy unlocked see no reallocation.
    if (host && r.hostName != host) r.hostName = host;
    before = r.nelem;  // the native count of the last connection
    again = c.initCallbackDone;
    r.nelem = ca_element_count(ch);
    r.dataType = ca_field_type(ch);
    // A server back with another type for a channel that was an enum: its old states
    // name nothing any more (an enum's come again through askConnectionExtras).
    if (r.dataType != DBF_ENUM && c.ctrlBuffer) c.dropEnumStates();
    r.accessRead = ca_read_access(ch) ? 1 : 0;
    r.accessWrite = ca_write_access(ch) ? 1 : 0;
    fitCounts(c, before);
    c.channelRequestMetaDataClient.channelID = ch;
    c.channelRequestMetaData.channelID = ch;
    c.initCallbackDone = true;
}

}  // namespace

namespace channel {

void joinBurst(Conduit& c)
{
    if (c.inBurst) return;
    c.inBurst = true;
    burstRecords.fetch_add(1);
}

bool leaveBurst(Conduit& c)
{
    if (!c.inBurst) return false;
    c.inBurst = false;
    return true;
}

bool burstDone(unsigned long k)
{
    if (burstRecords.fetch_sub(k) != k) return false;
    sendExtrasWindow();
    return true;
}

bool burstIdle() { return burstRecords.load() == 0; }

void queueConnectionExtras(unsigned int h) { extrasWaiting.push_back(h); }

bool sendExtrasWindow()
{
    bool sent = false;
    for (;;) {
        std::vector<Extra> window;
        {
            Guard g(zirvMutex);
            if (!extrasDue()) return sent;
            takeWindow(window);
        }
        if (window.empty()) return sent;
        std::vector<unsigned int> asked;  // the gets libca took of each
        asked.reserve(window.size());
        for (const Extra& e : window) asked.push_back(askConnectionExtras(e.ch, e.h, e.type));
        sent = true;
        Guard g(zirvMutex);
        for (size_t i = 0; i < window.size(); ++i) {
            const Extra& e = window[i];
            // A get libca refused (the channel went down meanwhile) is not out.
            dropExtras(e.h, e.ch, windowedGets(e.type) - asked[i]);
            auto it = find(e.h);
            if (known(it)) endUse(writable(it));
        }
        // Refusals left room for more: take it now, no reply may come to do so.
    }
}

bool extrasAnswered(unsigned int h, chid ch)
{
    dropExtras(h, ch, 1);
    return extrasDue();
}

bool forgetExtras(unsigned int h)
{
    auto e = extrasOutOf.find(h);
    if (e != extrasOutOf.end()) {
        uncount(e->second);
        extrasOutOf.erase(e);
    }
    return extrasDue();
}

void refillExtras()
{
    HandlerWork work;
    if (work && sendExtrasWindow()) ca_flush_io();
}

void stopHandlers()
{
    handlersStopped.store(true);
    // A handler ends in microseconds (a burst's end in milliseconds); bounded all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (handlersInside.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void resumeHandlers()
{
    handlersStopped.store(false);
    // A new context: nothing of the one before is out or waits.
    std::deque<unsigned int>().swap(extrasWaiting);
    extrasOutOf.clear();
    extrasOut = 0;
}

HandlerWork::HandlerWork() : open_((handlersInside.fetch_add(1), !handlersStopped.load())) {}

HandlerWork::~HandlerWork() { handlersInside.fetch_sub(1); }

#ifdef ZIRV_TEST_HOOKS
void testhooks::setConnectionPause(unsigned int ms) { connectionPauseMs = ms; }
void testhooks::setExtrasWindow(unsigned int gets) { extrasWindow = gets ? std::max(gets, 2u) : kExtrasWindow; }
#endif

// Asks for the record type name and, for an enum channel, its state strings; they land in the
// record through onClassNameReply and onEnumStatesReply. Called from the connection handler
// (which libca allows) or the extras window. Not flushed: the caller flushes.
unsigned int askConnectionExtras(chid ch, unsigned int h, chtype nativeType)
{
    unsigned int asked = ca_array_get_callback(DBR_CLASS_NAME, 1, ch, onClassNameReply, userArgOf(h)) == ECA_NORMAL ? 1 : 0;
    if (nativeType == DBF_ENUM) ca_array_get_callback(DBR_CTRL_ENUM, 1, ch, onEnumStatesReply, userArgOf(h));
    if (requestMetaCtrl(ch, h, nativeType)) ++asked;  // units and precision
    return asked;
}

}  // namespace channel

void ChannelCreatePolicy::callbackHandlerCreate(struct connection_handler_args args)
{
    HandlerWork work;
    if (!work) return;  // the context is ending: nothing may call libca any more
    const unsigned int h = handleOf(ca_puser(args.chid));
    const bool up = args.op == CA_OP_CONN_UP;
    std::string pv;
    bool byName = false;
    void* perHandle = nullptr;
    chtype nativeType = -1;
    bool again = false;            // a reconnection ...
    unsigned int countBefore = 0;  // ... and the native count of the connection before it
    bool inBurst = false;          // the channel was in the connection burst
    bool windowed = false;         // its extra requests wait their turn in the window
    bool refill = false;           // gets it had out no longer count: the window has room
    bool monitored = false;        // it has monitors, waiting or to be made again
    try {
        Guard g(zirvMutex);
        auto it = find(h);
        // A channel cleared meanwhile is ignored; one whose creation has not returned yet has no id.
        if (!known(it) || (it->channelID && it->channelID != args.chid)) return;
        if (it->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED) return;
        setChannelID(it, args.chid);
        {
            Conduit& c = writable(it);
            ChannelRegalia& r = c.channelRegalia;
            r.connectFlag = up;
            r.connectionState = up ? CA_OP_CONN_UP : CA_OP_CONN_DOWN;
            r.zirvConnectionState = up ? IZIRV_CS_CONN : IZIRV_CS_DISCONN;
            r.channelID = args.chid;  // libca's id of the channel, kept across disconnections
            // A channel that is down has no type a read could use: its reads report the
            // connection state. The next connection brings the server's type again.
            if (!up) r.dataType = ZIRV_TYPENOTCONN;
            // Nor does it grant any access (libca says the same of a channel that is down); the
            // next connection brings the server's rights again.
            if (!up) r.accessRead = r.accessWrite = 0;
            if (up) recordConnectionUp(c, args.chid, again, countBefore);
            c.status = up ? ECA_NORMAL : ECA_DISCONN;
        }
        if (!up) {
            endRequests(h, ECA_DISCONN);  // gets out on the channel will not be answered
            refill = forgetExtras(h);
        }
        if (up) {
            connectionSettled(h);
            inBurst = leaveBurst(writable(it));
            // An enum's states are asked for at once: a read as text names its states by them.
            windowed = it->channelRegalia.dataType != DBF_ENUM;
            if (windowed) queueConnectionExtras(h);
        }
        const ConduitRare& rare = it->rareView();
        monitored = !rare.monitors.empty();
        pv = it->pv;
        byName = it->pyConnectByName;
        perHandle = rare.pyConnectCallback;
        nativeType = it->channelRegalia.dataType;
    } catch (const std::exception& e) {
        std::cout << "ChannelCreatePolicy::callbackHandlerCreate: " << e.what() << std::endl;
        // Out of the burst already: counted out all the same, or the burst would never end.
        if (inBurst && burstDone(1)) ca_flush_io();
        return;
    }
    tableSignal.notify_all();

    if (up) {
        pauseInConnection();
        // Once per channel id: libca keeps the handler across reconnections of the same id.
        if (!again) ca_replace_access_rights_event(args.chid, onAccessRights);
        if (!windowed) askConnectionExtras(args.chid, h, nativeType);
        // A channel alone sends what the window has room for; one of a burst leaves it to the end.
        if (windowed && !inBurst) sendExtrasWindow();
        if (monitored) {
            startDeferredMonitors(h);
            if (again) remakeMonitors(h, countBefore);
        }
        // One flush for a burst of connections, from its last handler, which also sends the
        // first window of their extra requests; alone, its own.
        if (!inBurst || burstDone(1)) ca_flush_io();
    } else if (refill) {
        refillExtras();
    }
    const int state = up ? IZIRV_CS_CONN : IZIRV_CS_DISCONN;
    if (perHandle) cy_connect_handler_wrapper(perHandle, h, pv, state);
    if (byName) py_cb_handle_connect_wrapper(h, pv, state);
}

namespace channel {

// A get reply: into the data buffer, counted, status recorded.
static bool recordGetReply(const event_handler_args& args, unsigned int h)
{
    bool wake = true;
    try {
        Guard g(zirvMutex);
        auto it = find(h);
        if (!known(it)) return false;
        wake = it->getWaiters > 0;
        Conduit& c = writable(it);
        // CA answers a channel's gets in order: with two out at once of different counts, the
        // first reply's window is the second's count until that reply comes.
        if (args.status == ECA_NORMAL && args.dbr) storeReply(c, args.chid, args.type, args.count, args.dbr, c.getAsked);
        ++c.getsDone;
        const bool more = c.getsDone < c.getsSent;
        c.channelRequestStatusGet.setCallbackStatus(args.status);
        c.channelRequestStatusGet.setCallbackKind(true, !more);
        c.status = args.status;
    } catch (const std::exception& e) {
        // No room for the reply: the get counts as answered, with the allocation failure.
        std::cout << "get reply for handle " << h << " dropped: " << e.what() << std::endl;
        change(h, [&](Conduit& c) {
            ++c.getsDone;
            c.channelRequestStatusGet.setCallbackStatus(ECA_ALLOCMEM);
            c.status = ECA_ALLOCMEM;
        });
        wake = true;
    }
    if (wake) tableSignal.notify_all();
    return true;
}

static bool recordPutDone(const event_handler_args& args, unsigned int h)
{
    const bool ok = change(h, [&](Conduit& c) {
        ConduitRare& rare = c.rare();  // made by the put already
        ++rare.putsDone;
        rare.channelRequestStatusPut.setCallbackStatus(args.status);
        rare.channelRequestStatusPut.setCallbackKind(true, rare.putsDone >= rare.putsSent);
        c.status = args.status;
    });
    tableSignal.notify_all();
    return ok;
}

void onGetReply(struct event_handler_args args) { recordGetReply(args, handleOf(args.usr)); }
void onPutDone(struct event_handler_args args) { recordPutDone(args, handleOf(args.usr)); }

// An enum's states from a DBR_CTRL_ENUM reply, into the record's states buffer (zirvMutex held;
// throws std::bad_alloc).
static void keepEnumStates(Conduit& c, const void* dbr)
{
    std::memcpy(c.enumStatesBuffer(), dbr, dbr_size_n(DBR_CTRL_ENUM, 1));
}

// The replies of control reads (granules.cpp).
void onCtrlReply(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    try {
        change(h, [&](Conduit& c) {
            // A reply when no control read is out (its read was ended meanwhile, by a close that
            // kept the handle): counted, it would end the next control read before its own reply.
            // An enum's states are kept all the same.
            if (c.rareView().ctrlSent == c.rareView().ctrlDone) {
                if (args.type == DBR_CTRL_ENUM && args.status == ECA_NORMAL && args.dbr) keepEnumStates(c, args.dbr);
                return;
            }
            ConduitRare& rare = c.rare();
            ++rare.ctrlDone;
            if (args.status == ECA_NORMAL && args.dbr) {
                const size_t bytes = dbr_size_n(args.type, args.count);
                if (args.type == DBR_CTRL_ENUM) keepEnumStates(c, args.dbr);
                Conduit::ensureBytes(rare.ctrlReply, rare.ctrlReplyBytes, bytes);
                std::memcpy(rare.ctrlReply, args.dbr, bytes);
                rare.channelRequestMetaCtrl.dbrDataType = args.type;
                rare.channelRequestMetaCtrl.dataType = args.type % (DBR_DOUBLE + 1);
                rare.channelRequestMetaCtrl.nelem = static_cast<unsigned int>(args.count);
            }
            rare.channelRequestStatusGetCtrl.setCallbackStatus(args.status);
            rare.channelRequestStatusGetCtrl.setCallbackKind(true, rare.ctrlDone >= rare.ctrlSent);
        });
    } catch (const std::exception& e) {
        std::cout << "control reply for handle " << h << " dropped: " << e.what() << std::endl;
        change(h, [&](Conduit& c) {
            if (c.rarePart && c.rarePart->ctrlDone < c.rarePart->ctrlSent) ++c.rarePart->ctrlDone;
        });
    }
    tableSignal.notify_all();
}

// The record type name a connection asked for (askConnectionExtras). It counts in the extras
// window whatever it brings: a disconnection ends it with ECA_DISCONN and no type.
void onClassNameReply(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    bool refill = false;
    try {
        Guard g(zirvMutex);
        refill = extrasAnswered(h, args.chid);
        auto it = find(h);
        if (known(it) && args.status == ECA_NORMAL && args.type == DBR_CLASS_NAME && args.dbr)
            writable(it).channelRegalia.setClassName(static_cast<const char*>(args.dbr));
    } catch (const std::exception& e) {
        std::cout << "record type name for handle " << h << " dropped: " << e.what() << std::endl;
    }
    tableSignal.notify_all();
    if (refill) refillExtras();
}

// The enum states a connection asked for (askConnectionExtras): a control read's come through
// onCtrlReply. One that failed (a disconnection) leaves the states as they were.
void onEnumStatesReply(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    if (args.status != ECA_NORMAL || args.type != DBR_CTRL_ENUM || !args.dbr) return;
    try {
        change(h, [&](Conduit& c) { keepEnumStates(c, args.dbr); });
    } catch (const std::exception& e) {
        std::cout << "enum states for handle " << h << " dropped: " << e.what() << std::endl;
    }
    tableSignal.notify_all();
}

}  // namespace channel

void CALLBACK_ZIRV::PyHandlerGet(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    if (recordGetReply(args, h)) py_cb_handle_get_wrapper(h);
}

void CALLBACK_ZIRV::PyHandlerPut(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    if (recordPutDone(args, h)) py_cb_handle_put_wrapper(h);
}
