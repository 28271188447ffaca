// Connect: context, opening, waiting for connections, closing, printing, pend primitives.
#include "channel/connect.h"

#include <fnmatch.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <iostream>
#include <stdexcept>

#include "channel/group.h"
#include "channel/interrupt.h"
#include "channel/table.h"
#include "model/text_constants.h"

using namespace channel;

Connect::Connect()
{
    channelClosePolicy.flushKind = ZIRVNUM::WITH_PEND_IO;
    channelMonitorPolicy.flushKind = ZIRVNUM::WITH_FLUSH_IO;
    channelOpenGroupPolicy.timeout = 0.5;
    channelOpenGroupPolicy.defaultTimeout = 0.5;
    deviceAttributeDeliminator = DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR;
    pyZirvFlag = true;
}

// ---------------------------------------------------------------- context

namespace {

// Runs from exit(), before the library's globals (cs, zirvMutex, ...) are destroyed, since it is
// registered after they were built: ends the context, which joins libca's threads, so that no
// event handler can run into a destroyed table while the process goes down. A forked child has
// no such threads to join: it leaves the context alone (and takes no lock a thread it does not
// have may have held).
void endContextAtExit()
{
    if (inForkedChild) return;
    ca_client_context* ctx;
    {
        Guard g(zirvMutex);
        ctx = processContext;
        processContext = nullptr;
    }
    if (!ctx) return;
    stopHandlers();  // a handler still at work would call into the context being ended
    if (ca_current_context() != ctx) {
        if (ca_current_context()) ca_detach_context();
        ca_attach_context(ctx);
    }
    ca_context_destroy();
}

}  // namespace

int Connect::init()
{
    {
        Guard g(zirvMutex);
        if (!processContext) {
            // A thread-private context of someone else's is left to its owner.
            if (ca_current_context()) ca_detach_context();
            const int s = ca_context_create(ca_enable_preemptive_callback);
            if (s != ECA_NORMAL) return status = s;
            processContext = ca_current_context();
            resumeHandlers();  // after a terminate()
            static const bool registered = (std::atexit(endContextAtExit),
                                            pthread_atfork(lockTableForFork, unlockTableInParent, forgetContextInChild),
                                            true);
            (void)registered;
        }
    }
    return status = ensureAttached();
}

int Connect::terminate()
{
    if (ensureAttached() != ECA_NORMAL) return status = EZIRV_NULLCONTEXT;
    monitorStop();
    closeChannels();
    groups::forgetOpen();  // their member channels are gone
    {
        Guard g(zirvMutex);
        processContext = nullptr;
    }
    stopHandlers();  // a handler still at work (a connection that came during the closes)
    // Joins libca's threads: no handler runs after this returns.
    ca_context_destroy();
    return status = ECA_NORMAL;
}

ca_client_context* Connect::getProcessContext() const
{
    Guard g(zirvMutex);
    return processContext;
}

int Connect::attachContext() const { return ensureAttached(); }

// ---------------------------------------------------------------- opening

namespace {

// The names of a list open made into records in one hold of zirvMutex and created before the
// next ones: the server starts on the first searches while the later records are made.
constexpr size_t kCreateRun = 256;

// A name libca can search for: printable ASCII without blanks.
int checkName(const char* pv)
{
    if (!pv || !*pv) return ECA_EMPTYSTR;
    for (const char* p = pv; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 127) return ECA_BADSTR;
    return ECA_NORMAL;
}

// A fresh record for pv under the next handle, with the facade's master policies; counted in the
// connection burst when an open waits for it with others. `at`: where the name's place in the
// name index is (recordOfName), or that index's end when unknown. zirvMutex held. The handle.
unsigned int insertRecord(const Connect& z, const char* pv, bool inBurst, zirvConduit_set_by_pv::iterator at)
{
    const unsigned int h = ++lastHandle;
    Conduit c;
    c.handle = h;
    c.pv = pv;
    // Master policies other than what a record without its rare part reads give it one.
    const ConduitRare& d = Conduit::rareDefaults();
    if (!(z.channelRequestPolicyMasterGet == d.channelRequestPolicyGet &&
          z.channelRequestPolicyMasterGetCtrl == d.channelRequestPolicyGetCtrl &&
          z.channelRequestPolicyMasterPut == d.channelRequestPolicyPut &&
          z.channelGetActionWhenMonitorPolicyMaster == d.channelGetActionWhenMonitorPolicy)) {
        ConduitRare& r = c.rare();
        r.channelRequestPolicyGet = z.channelRequestPolicyMasterGet;
        r.channelRequestPolicyGetCtrl = z.channelRequestPolicyMasterGetCtrl;
        r.channelRequestPolicyPut = z.channelRequestPolicyMasterPut;
        r.channelGetActionWhenMonitorPolicy = z.channelGetActionWhenMonitorPolicyMaster;
    }
    c.pyConnectByName = z.channelCreatePolicy.pyCallbackFlag;
    auto placed = cs.project<by_handle_hash>(cs.get<by_pv>().emplace_hint(at, std::move(c)));
    if (inBurst) joinBurst(writable(placed));
    return h;
}

// The record a name opens: its open one, else the first one closed with its handle kept; end()
// when none, and then `at` is where the name would go in the name index (insertRecord).
// zirvMutex held (the rule of HandleHelper::getHandleFromPV).
Position recordOfName(std::string_view pv, zirvConduit_set_by_pv::iterator& at)
{
    auto& names = cs.get<by_pv>();
    at = names.lower_bound(pv);
    Position kept = cs.get<by_handle_hash>().end();
    for (auto it = at; it != names.end() && it->pv == pv; ++it) {
        Position found = cs.project<by_handle_hash>(it);
        if (it->channelRegalia.zirvConnectionState != IZIRV_CS_CLOSED) return found;
        if (!known(kept)) kept = found;
    }
    return kept;
}

// Takes the records of the places this open inserted (fresh) that are still in the connection
// burst out of it (the open waited for them, or gives up). Takes zirvMutex.
void endBurstOf(const std::vector<bool>& fresh, const std::vector<unsigned int>& handles)
{
    unsigned long left = 0;
    {
        Guard g(zirvMutex);
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (!fresh[i]) continue;
            auto it = find(handles[i]);
            if (known(it) && leaveBurst(writable(it))) ++left;
        }
    }
    if (left) burstDone(left);
}

// The end of a list open's burst, however the open ends (a refused name, an allocation failure
// included): its records still in the burst leave it and the open flushes once more, what the
// handlers of the burst sent before its last one came. A record left in the burst would hold
// back the extras of every later one. Dismissed when nothing is left to end and to send: every
// channel connected and no burst is left, or the open defers sending.
class BurstEnd {
public:
    BurstEnd(const std::vector<bool>& fresh, const std::vector<unsigned int>& handles)
        : fresh_(fresh), handles_(handles) {}
    ~BurstEnd()
    {
        if (dismissed_) return;
        endBurstOf(fresh_, handles_);
        ca_flush_io();
    }
    BurstEnd(const BurstEnd&) = delete;
    BurstEnd& operator=(const BurstEnd&) = delete;
    void dismiss() { dismissed_ = true; }

private:
    const std::vector<bool>& fresh_;
    const std::vector<unsigned int>& handles_;
    bool dismissed_ = false;
};

// The channels a run of a list open created, whose ids the next hold of zirvMutex sets where
// the connection event has not (zirvMutex held).
void setCreatedIDs(const std::vector<std::pair<unsigned int, chid>>& created)
{
    for (const auto& [h, ch] : created) {
        auto it = find(h);
        if (known(it) && !it->channelID) setChannelID(it, ch);
    }
}

}  // namespace

// Inserts the record (under zirvMutex), then creates the channel without the lock. The
// connection event may come before ca_create_channel returns: the handler recognises the record
// by handle and takes the channel id from the event. Throws the comma record on failure.
unsigned int Connect::createChannel(const char* pv)
{
    unsigned int h;
    {
        Guard g(zirvMutex);
        h = insertRecord(*this, pv, false, cs.get<by_pv>().end());
    }
    chid ch = nullptr;
    const int s = ca_create_channel(pv, channelCreatePolicy.handler, userArgOf(h), channelCreatePolicy.priority, &ch);
    if (s != ECA_NORMAL) {
        {
            Guard g(zirvMutex);
            auto it = find(h);
            if (known(it)) erase(it);
        }
        throw std::runtime_error(exceptionsHelper.openFailureText(pv, h, s, "Connect::open"));
    }
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (known(it) && !it->channelID) setChannelID(it, ch);  // the connection event may have set it
    }
    return h;
}

int Connect::open(const char* pv, unsigned int& handle)
{
    int s = checkName(pv);
    if (s == ECA_NORMAL) s = ensureAttached();
    if (s != ECA_NORMAL) throw std::runtime_error(exceptionsHelper.openFailureText(pv ? pv : "", 0, s, "Connect::open"));

    handle = handleHelper.getHandleFromPV(pv);
    bool open = false;
    if (handle) read(handle, [&](const Conduit& c) { open = c.channelRegalia.zirvConnectionState != IZIRV_CS_CLOSED; });
    if (handle && open) {
        // Already open: a connection callable asked for now joins the existing channel.
        if (channelCreatePolicy.pyCallbackFlag) change(handle, [](Conduit& c) { c.pyConnectByName = true; });
        return status = ECA_NORMAL;
    }
    if (handle) {
        openChannelsWithHandles(&handle, 1);
    } else {
        handle = createChannel(pv);
    }
    if (channelOpenPolicy.whenKind == ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT) {
        deferredOpens_.push_back(handle);  // openNowAndWait waits for it
        return status = ECA_NORMAL;
    }
    ca_flush_io();
    return status = waitForConnections({handle}, channelOpenPolicy.timeout);
}

// The list in runs of kCreateRun names: one hold of zirvMutex finds or inserts the records of a
// run and sets the ids of the run before, its channels are created without it; at the end one
// more hold sets the last run's. The caller's creates thus meet the connection handlers of a live
// circuit at libca's lock, and at zirvMutex only between runs, and the server starts on the first
// run while the records of the later ones are made.
// A name open already joins its channel, one closed with its handle kept is opened again, a name
// repeated in the list gets the handle of its first place. The names before the first one refused
// (by its form, or by libca's create) are opened; then that refusal is thrown, as for one name.
// The new records form a connection burst (see joinBurst): their handlers leave the flush of the
// requests they send, and their extra requests, to the burst's last one; the open ends the burst
// of those that did not connect and flushes once more when its wait ends, unless every channel
// connected and no burst is left.
int Connect::open(const std::vector<std::string>& pvs, std::vector<unsigned int>& handles)
{
    std::vector<const char*> names;
    names.reserve(pvs.size());
    for (const std::string& pv : pvs) names.push_back(pv.c_str());
    return open(names.data(), names.size(), handles);
}

int Connect::open(const char* const* pvs, size_t count, std::vector<unsigned int>& handles)
{
    handles.assign(count, 0);
    size_t n = 0;
    int refusal = ECA_NORMAL;
    while (n < count && (refusal = checkName(pvs[n])) == ECA_NORMAL) ++n;
    if (n > 0 || refusal == ECA_NORMAL) {
        if (int s = ensureAttached(); s != ECA_NORMAL) {
            n = 0;
            refusal = s;
        }
    }
    if (n == 0 && refusal != ECA_NORMAL)
        throw std::runtime_error(exceptionsHelper.openFailureText(pvs[0] ? pvs[0] : "", 0, refusal, "Connect::open"));

    const bool deferred = channelOpenPolicy.whenKind == ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT;
    std::vector<bool> fresh(count, false);                   // the places whose record this open inserted
    std::vector<std::pair<size_t, unsigned int>> reopen;    // (place, handle) of records closed with their handle kept
    BurstEnd burstEnd(fresh, handles);
    std::vector<size_t> run;                                 // the places of the run's new records
    std::vector<std::pair<unsigned int, chid>> created;      // the run's channels created
    std::vector<unsigned int> made;                          // the new records created, when deferred
    size_t failedAt = n;                                     // the place whose create libca refused
    int failure = ECA_NORMAL;
    for (size_t from = 0; from < n && failure == ECA_NORMAL; from += kCreateRun) {
        const size_t to = std::min(n, from + kCreateRun);
        run.clear();
        {
            Guard g(zirvMutex);
            if (from == 0) cs.get<by_handle_hash>().reserve(cs.size() + n);  // no rehash on the way
            setCreatedIDs(created);
            for (size_t i = from; i < to; ++i) {
                zirvConduit_set_by_pv::iterator at;
                Position it = recordOfName(pvs[i], at);
                if (!known(it)) {
                    handles[i] = insertRecord(*this, pvs[i], !deferred, at);
                    fresh[i] = true;
                    run.push_back(i);
                    continue;
                }
                const unsigned int h = handles[i] = it->handle;
                if (it->channelRegalia.zirvConnectionState != IZIRV_CS_CLOSED) {
                    // Already open: a connection callable asked for now joins the existing channel.
                    if (channelCreatePolicy.pyCallbackFlag) writable(it).pyConnectByName = true;
                } else if (std::none_of(reopen.begin(), reopen.end(), [h](const auto& r) { return r.second == h; })) {
                    reopen.emplace_back(i, h);
                }
            }
        }
        created.clear();
        for (size_t i : run) {
            chid ch = nullptr;
            failure = ca_create_channel(pvs[i], channelCreatePolicy.handler, userArgOf(handles[i]),
                                        channelCreatePolicy.priority, &ch);
            if (failure != ECA_NORMAL) {
                failedAt = i;
                break;
            }
            created.emplace_back(handles[i], ch);
            if (deferred) made.push_back(handles[i]);
        }
    }
    unsigned long dropped = 0;  // the new records never created, taken out of the burst
    {
        Guard g(zirvMutex);
        setCreatedIDs(created);
        // The new records of the run from the refused create on were never created.
        for (size_t i : run) {
            if (i < failedAt) continue;
            auto it = find(handles[i]);
            if (!known(it)) continue;
            if (leaveBurst(writable(it))) ++dropped;
            erase(it);
        }
    }
    if (dropped) burstDone(dropped);

    // Opened: the places before the first name refused, or before the one libca refused.
    const size_t opened = failure != ECA_NORMAL ? failedAt : n;
    std::vector<unsigned int> again;
    for (const auto& r : reopen)
        if (r.first < opened) again.push_back(r.second);
    if (!again.empty()) {
        const ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when = channelOpenPolicy.whenKind;
        channelOpenPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT;  // one flush for the list, below
        openChannelsWithHandles(again.data(), static_cast<unsigned int>(again.size()));
        channelOpenPolicy.whenKind = when;
    }
    if (deferred) {
        deferredOpens_.insert(deferredOpens_.end(), made.begin(), made.end());
        deferredOpens_.insert(deferredOpens_.end(), again.begin(), again.end());
    }
    if (opened < count) {
        const bool byLibca = failure != ECA_NORMAL;
        throw std::runtime_error(exceptionsHelper.openFailureText(
            pvs[opened] ? pvs[opened] : "", byLibca ? handles[opened] : 0, byLibca ? failure : refusal, "Connect::open"));
    }
    if (deferred) {
        burstEnd.dismiss();
        return status = ECA_NORMAL;
    }
    ca_flush_io();
    const int s = waitForConnections(handles, channelOpenPolicy.timeout);
    // All connected and no burst left: the last handler has sent the extras and flushes.
    if (s == ECA_NORMAL && burstIdle()) burstEnd.dismiss();
    return status = s;
}

int Connect::openChannelsWithHandles(const unsigned int* handles, unsigned int n)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    int result = ECA_NORMAL;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int h = handles[i];
        std::string pv;
        bool closed = false;
        if (!read(h, [&](const Conduit& c) {
                pv = c.pv;
                closed = c.channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED;
            })) {
            result = EZIRV_INVALID_HANDLE;
            continue;
        }
        if (!closed) continue;
        change(h, [&](Conduit& c) {
            c.channelRegalia.zirvConnectionState = c.initCallbackDone ? IZIRV_CS_PREV_CONN : IZIRV_CS_NEVER_CONN;
            c.initCallbackDone = false;
        });
        chid ch = nullptr;
        const int s = ca_create_channel(pv.c_str(), channelCreatePolicy.handler, userArgOf(h), channelCreatePolicy.priority, &ch);
        if (s != ECA_NORMAL) {
            change(h, [](Conduit& c) { c.channelRegalia.zirvConnectionState = IZIRV_CS_CLOSED; });
            result = s;
            continue;
        }
        Guard g(zirvMutex);
        auto it = find(h);
        if (known(it) && !it->channelID) setChannelID(it, ch);
    }
    if (channelOpenPolicy.whenKind != ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT) ca_flush_io();
    return status = result;
}

namespace {

// One thread waiting for channels to connect. Registered under zirvMutex for every awaited
// channel that is neither connected nor closed; the connection (or the close) of each one counts
// it down once, and the last wakes its thread, which nothing else wakes.
struct ConnectionWait {
    size_t remaining = 0;
    std::condition_variable_any cv;
};

// Awaited channel -> its waits. Guarded by zirvMutex.
std::unordered_multimap<unsigned int, ConnectionWait*> connectionWaits;

}  // namespace

namespace channel {

void connectionSettled(unsigned int h)
{
    if (connectionWaits.empty()) return;
    auto range = connectionWaits.equal_range(h);
    for (auto e = range.first; e != range.second; ++e)
        if (--e->second->remaining == 0) e->second->cv.notify_one();
    connectionWaits.erase(range.first, range.second);
}

}  // namespace channel

int Connect::waitForConnections(const std::vector<unsigned int>& handles, double timeout) const
{
    const auto deadline = deadlineIn(timeout);
    ConnectionWait w;
    std::unique_lock<TableMutex> lock(zirvMutex);
    for (unsigned int h : handles) {
        auto it = find(h);
        if (!known(it) || it->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED || it->channelRegalia.connectFlag)
            continue;
        connectionWaits.emplace(h, &w);
        ++w.remaining;
    }
    // Interrupted (interrupt.h), it ends as at the deadline.
    const bool all = waitInterruptibly(w.cv, lock, deadline, [&] { return w.remaining == 0; });
    if (!all) {
        for (auto e = connectionWaits.begin(); e != connectionWaits.end();)
            e = e->second == &w ? connectionWaits.erase(e) : std::next(e);
    }
    return all ? ECA_NORMAL : ECA_TIMEOUT;
}

int Connect::openNowAndWait(double timeout)
{
    // Only what the deferred opens sent: a dead name opened long ago is not waited for again.
    std::vector<unsigned int> hs;
    hs.swap(deferredOpens_);
    return openNowAndWaitHandleV(hs, timeout);
}

int Connect::openNowAndWaitHandleV(std::vector<unsigned int> handles, double timeout)
{
    return openNowAndWaitHandles(handles.data(), static_cast<unsigned int>(handles.size()), timeout);
}

int Connect::openNowAndWaitHandles(const unsigned int* handles, unsigned int n, double timeout)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    ca_flush_io();
    channelOpenPolicy.whenKind = ZIRVNUM::FLUSH_NOW;  // the deferred mode ends with this send
    deferredOpens_.clear();
    if (!(timeout > 0)) timeout = channelOpenPolicy.timeout;
    return status = waitForConnections(std::vector<unsigned int>(handles, handles + n), timeout);
}

void Connect::flushUnlessDeferred(ChannelOpenPolicy& policy) const
{
    if (policy.whenKind == ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT) return;
    const double t = policy.timeout > 0 ? policy.timeout : 1e-3;
    switch (policy.flushKind) {
    case ZIRVNUM::WITH_FLUSH_IO:
    case ZIRVNUM::WITH_POLL: ca_flush_io(); break;
    case ZIRVNUM::WITH_PEND_IO: ca_pend_io(t); break;
    default: ca_pend_event(t); break;
    }
}

void Connect::openMonitorNow()
{
    if (ensureAttached() != ECA_NORMAL) return;
    channelMonitorPolicy.whenKind = ZIRVNUM::FLUSH_NOW;
    flushUnlessDeferred(channelMonitorPolicy);
    channelMonitorPolicy.flushKind = ZIRVNUM::WITH_FLUSH_IO;
}

void Connect::openMonitorNowAndWait(double timeout)
{
    if (ensureAttached() != ECA_NORMAL) return;
    channelMonitorPolicy.setTimeout(timeout > 0 ? timeout : 1e-3);
    channelMonitorPolicy.whenKind = ZIRVNUM::FLUSH_NOW;
    channelMonitorPolicy.flushKind = ZIRVNUM::WITH_PEND_EVENT;
    flushUnlessDeferred(channelMonitorPolicy);
    channelMonitorPolicy.flushKind = ZIRVNUM::WITH_FLUSH_IO;
}

bool Connect::initCallbackComplete(const unsigned int* handles, unsigned int n) const
{
    Guard g(zirvMutex);
    for (unsigned int i = 0; i < n; ++i) {
        auto it = find(handles[i]);
        if (!known(it) || !it->initCallbackDone) return false;
    }
    return true;
}

// ---------------------------------------------------------------- closing

namespace {

struct Cleared {
    chid ch = nullptr;
    bool inBurst = false;  // it left the connection burst
    bool refill = false;   // its extras out no longer count: the window has room
    std::vector<evid> events;
};

// Takes what libca must clear out of the record; erases it or marks it closed. zirvMutex held.
Cleared takeOut(Position it, bool keep)
{
    Cleared out;
    endRequests(it->handle, EZIRV_INVALID_HANDLE);  // its gets still out will not be answered
    out.ch = it->channelID;
    for (const MonitorPolicy& p : it->rareView().monitors)
        if (p.eventID) out.events.push_back(p.eventID);
    forgetMonitors(*it);
    connectionSettled(it->handle);  // nobody waits for a closed channel to connect
    out.inBurst = leaveBurst(writable(it));
    out.refill = forgetExtras(it->handle);  // libca drops its gets out unanswered
    if (!keep) {
        erase(it);
        return out;
    }
    setChannelID(it, nullptr);
    {
        Conduit& c = writable(it);
        c.channelRegalia.channelID = nullptr;
        c.channelRegalia.connectFlag = false;
        c.channelRegalia.connectionState = CA_OP_CONN_DOWN;
        c.channelRegalia.zirvConnectionState = IZIRV_CS_CLOSED;
        c.getsDone = c.getsSent;
        if (ConduitRare* rare = c.rarePart.get()) {
            rare->monitors.clear();
            rare->putsDone = rare->putsSent;
            rare->ctrlDone = rare->ctrlSent;
        }
        c.status = IZIRV_CS_CLOSED;
    }
    return out;
}

int closeSome(const unsigned int* handles, unsigned int n, bool keep)
{
    std::vector<Cleared> clear;
    int result = ECA_NORMAL;
    {
        std::unique_lock<TableMutex> lock(zirvMutex);
        for (unsigned int i = 0; i < n; ++i) {
            auto it = find(handles[i]);
            // A libca call of another thread still holds the channel id: it ends shortly.
            while (known(it) && (it->uses > 0 || usedBySends(handles[i]))) {
                ++useWaiters;
                useSignal.wait(lock);
                --useWaiters;
                it = find(handles[i]);
            }
            if (!known(it)) {
                result = EZIRV_INVALID_HANDLE;
                continue;
            }
            if (it->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED && keep) continue;
            clear.push_back(takeOut(it, keep));
        }
    }
    tableSignal.notify_all();  // waiters on these records give up
    for (const Cleared& c : clear) {
        for (evid e : c.events) ca_clear_subscription(e);
        if (c.ch) ca_clear_channel(c.ch);
    }
    const unsigned long leftBurst = std::count_if(clear.begin(), clear.end(), [](const Cleared& c) { return c.inBurst; });
    if (leftBurst) burstDone(leftBurst);
    if (std::any_of(clear.begin(), clear.end(), [](const Cleared& c) { return c.refill; })) sendExtrasWindow();
    if (!clear.empty()) ca_flush_io();
    return result;
}

}  // namespace

int Connect::close(unsigned int handle) { return closeHandles(&handle, 1); }

int Connect::closeHandles(const unsigned int* handles, unsigned int n)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    return status = closeSome(handles, n, false);
}

int Connect::closeChannels()
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    std::vector<unsigned int> hs;
    std::vector<std::string> pvs;
    handleHelper.getHandles(hs, pvs);
    return status = closeSome(hs.data(), static_cast<unsigned int>(hs.size()), false);
}

int Connect::closeChannelsKeepHandles(const unsigned int* handles, unsigned int n)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    return status = closeSome(handles, n, true);
}

// ---------------------------------------------------------------- queries and printing

bool Connect::isChannelConnected(unsigned int h) const
{
    bool up = false;
    if (!read(h, [&](const Conduit& c) { up = c.channelRegalia.connectFlag; }))
        std::cout << "Input handle " << h << " does not exists! " << std::endl;
    return up;
}

bool Connect::allChannelsConnected() const
{
    Guard g(zirvMutex);
    for (const Conduit& c : cs)
        if (!c.channelRegalia.connectFlag) return false;
    return true;
}

std::vector<std::string> Connect::getFromGlobalChannelList(std::vector<std::string> patterns) const
{
    std::vector<std::string> names;
    Guard g(zirvMutex);
    for (const Conduit* c : inHandleOrder()) {
        if (c->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED) continue;
        for (const std::string& p : patterns) {
            if (fnmatch(p.c_str(), c->pv.c_str(), 0) == 0) {
                names.emplace_back(c->pv);
                break;
            }
        }
    }
    return names;
}

void Connect::printStatus(unsigned int h, int s) const
{
    handleHelper.printHandle(h);
    zirvStatus.report(s);
}

void Connect::printStatusMessage(int s) const { ::printStatusMessage(zirvStatus, s); }

void Connect::printStatusIfError(std::vector<unsigned int> handleV, std::vector<int> statusV) const
{
    const size_t n = std::min(handleV.size(), statusV.size());
    for (size_t i = 0; i < n; ++i)
        if (statusV[i] != ECA_NORMAL) printStatus(handleV[i], statusV[i]);
}

// ---------------------------------------------------------------- pend primitives

int Connect::_ca_pend_event(double t) const
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    return ca_pend_event(t > 0 ? t : 1e-12);
}

int Connect::_ca_pend_io(double t) const
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    return ca_pend_io(t > 0 ? t : 1e-12);
}

int Connect::_ca_poll() const
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    return ca_pend_event(1e-12);
}

int Connect::_ca_flush_io() const
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    return ca_flush_io();
}
