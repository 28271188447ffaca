// Granules: verify, prepare, execute and wait steps of gets and puts.
#include <algorithm>
#include <cstring>
#ifdef ZIRV_TEST_HOOKS
#include <atomic>
#include <thread>
#endif

#include "channel/granules.h"
#include "channel/interrupt.h"
#include "channel/table.h"
#include "channel/test_hooks.h"

using namespace channel;

// Takes one get, control get or put through its verify, prepare, execute and wait steps. Each step
// leaves what it worked out in this object (policies, metadata, cells) for the next, so the order
// matters. The channel record itself is shared: each step finds it again by handle under
// zirvMutex, because it may be closed or gone between two steps. Sent and done counters on that
// record tie requests to replies, and a wait ends once done has caught up with sent. The member
// status repeats the last step's result.
Granules::Granules() = default;

namespace {

// Waits until done(c) holds for the record of h, the channel goes down, or the deadline passes
// (or the caller is interrupted, which counts as the deadline: see interrupt.h).
// 1 (done), 1021 (timeout), ECA_DISCONN, 1017 (record gone or closed). A get waiter
// (getWaiter) is counted on the record for the whole wait, under the same lock as its first
// look, so the reply handler cannot miss it.
template <class Done>
int waitFor(unsigned int h, double seconds, Done done, bool getWaiter = false)
{
    // Fixed before the lock is taken, so time spent getting the lock counts against the wait.
    const auto deadline = deadlineIn(seconds);
    std::unique_lock<TableMutex> lock(zirvMutex);
    if (getWaiter) {
        auto it = find(h);
        if (known(it)) ++it->getWaiters;
    }
    // Stands unless the predicate below ends the wait, so a passed deadline and an interrupt both
    // come out as a timeout.
    int result = EZIRV_TIMEOUT;
    waitInterruptibly(tableSignal, lock, deadline, [&] {
        auto it = find(h);
        // The order of the three checks decides the result. A closed or missing record wins even
        // if its counters agree; a finished request wins over a lost connection, so a reply that
        // came just before the disconnect still counts.
        if (!known(it) || it->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED) {
            result = EZIRV_INVALID_HANDLE;
            return true;
        }
        if (done(*it)) {
            result = ECA_NORMAL;
            return true;
        }
        if (!it->channelRegalia.connectFlag) {
            result = ECA_DISCONN;
            return true;
        }
        return false;
    });
    if (getWaiter) {
        // Looked up afresh because the lock is given up while waiting and the record may have
        // gone. The test for zero keeps the unsigned count from wrapping.
        auto it = find(h);
        if (known(it) && it->getWaiters) --it->getWaiters;
    }
    return result;
}

// The whole bounded wait of a blocking request: the policy's timeout, then, when the policy
// governs itself, `ntries` more waits, each deltaTimeout longer; none more once the caller is
// interrupted.
template <class Wait>
int waitByPolicy(const ChannelTimeoutPolicy& p, Wait wait)
{
    // The first wait runs while the arguments are evaluated, before any retry. With timeout 1,
    // deltaTimeout 0.5 and ntries 3 the waits last 1, then 0.5, 1.0 and 1.5 seconds, 4 seconds at
    // most.
    return retryByPolicy(p, wait(p.timeout), wait, [&](unsigned int k) { return p.deltaTimeout * k; });
}

// False leaves the request in libca's send buffer until something flushes it.
bool sendsNow(const ChannelRequestPolicy& p) { return p.whenKind != ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT; }

#ifdef ZIRV_TEST_HOOKS
std::atomic<unsigned int> usePauseMs{0};
std::atomic<unsigned long> usePausesBegun{0}, usePausesEnded{0};
#endif

// Called with a channel's use held, without zirvMutex, just before the libca call that uses it:
// a test build may sleep here as a slow call would (test_hooks.h); otherwise nothing.
void pauseInUse()
{
#ifdef ZIRV_TEST_HOOKS
    // Loaded once, so the value tested is the value slept, even if a test changes it meanwhile.
    if (const unsigned int ms = usePauseMs.load()) {
        ++usePausesBegun;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ++usePausesEnded;
    }
#endif
}

}  // namespace

#ifdef ZIRV_TEST_HOOKS
void channel::testhooks::setUsePause(unsigned int ms) { usePauseMs = ms; }

void channel::testhooks::usePauses(unsigned long& begun, unsigned long& ended)
{
    // Ended is read before begun: each pause raises begun first, so the pair can never show more
    // pauses ended than begun.
    ended = usePausesEnded.load();
    begun = usePausesBegun.load();
}
#endif

// ---------------------------------------------------------------- get

int Granules::channelVerifyGet(unsigned int h, chtype dbrType)
{
    // Comes before the guard because ensureAttached takes zirvMutex itself.
    if ((status = ensureAttached()) != ECA_NORMAL) return status;
    if (dbrType < DBR_STRING || dbrType > DBR_CTRL_DOUBLE) return status = EZIRV_BADTYPE;
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return status = EZIRV_INVALID_HANDLE;
    if ((status = accessStatus(*it, false)) != ECA_NORMAL) return status;
    ChannelRequestMetaDataClient& m = writable(it).channelRequestMetaDataClient;
    // The DBR classes repeat the same seven base types in the same order, so the remainder by 7
    // gives the plain type: DBR_TIME_DOUBLE, 20, gives 6, DBR_DOUBLE, and DBR_STS_STRING, 7, gives
    // 0, DBR_STRING.
    m.dataType = dbrType % (DBR_DOUBLE + 1);
    m.dbrDataType = dbrType;
    m.zirvDbrType = helper.convertToZIRVDbrTypeClass(dbrType);
    m.channelID = it->channelID;
    // Copied after the writes above, so it holds the type just asked for. Prepare reads this copy,
    // and a later verify on the same channel from another object cannot change it.
    channelRequestMetaDataClient = it->channelRequestMetaDataClient;
    channelRequestPolicyGet = it->rareView().channelRequestPolicyGet;
    channelTimeoutPolicyGet = it->rareView().channelTimeoutPolicyGet;
    return status = ECA_NORMAL;
}

int Granules::channelPrepareGet(unsigned int h)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return status = EZIRV_INVALID_HANDLE;
    // Cleared first, so a request refused below leaves nothing of the previous one behind.
    channelRequestMetaData = ChannelRequestMetaData();
    chtype type = -1;
    unsigned long count = 0;
    unsigned int offset = 0;
    if ((status = requestShape(*it, request, channelRequestMetaDataClient.dbrDataType, type, count, offset)) != ECA_NORMAL)
        return status;
    channelRequestMetaData.channelID = it->channelID;
    // dataType is the channel's native type, while dbrDataType below is the type the reply is
    // asked for in.
    channelRequestMetaData.dataType = it->channelRegalia.dataType;
    channelRequestMetaData.dbrDataType = type;
    channelRequestMetaData.zirvDbrType = helper.convertToZIRVDbrTypeClass(type);
    channelRequestMetaData.nelem = static_cast<unsigned int>(count);
    channelRequestMetaData.offset = offset;
    return status = ECA_NORMAL;
}

int Granules::channelExecuteGetNoWait(unsigned int h)
{
    chid ch = nullptr;
    caEventCallBackFunc* handler = &onGetReply;
    // The use is taken under the lock but stays counted through the libca call, which runs without
    // it. It is declared outside the guarded block because release locks zirvMutex again.
    ChannelUse use;
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (!known(it)) return status = EZIRV_INVALID_HANDLE;
        if (!it->channelID) return status = IZIRV_CS_CLOSED;  // closed since the verify step
        ch = use.take(writable(it));
        // Read again here, so a policy changed since verify applies to this send and to the
        // caller's choice to flush or wait. The timeout policy stays as verify copied it.
        channelRequestPolicyGet = it->rareView().channelRequestPolicyGet;
        if (channelRequestPolicyGet.methodKind == ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED && channelRequestPolicyGet.handler)
            handler = channelRequestPolicyGet.handler;
        Conduit& c = writable(it);
        // Counted before the send, since the reply may arrive on a libca thread before this
        // function runs on. Counting afterwards could let done run ahead of sent.
        ++c.getsSent;
        c.getAsked = channelRequestMetaData.nelem;
        c.channelRequestStatusGet.setPreRequestStatus(ECA_NORMAL);
        c.channelRequestStatusGet.hasCallbackInitiated = true;
        c.channelRequestStatusGet.hasCallbackTriggered = false;
        c.channelRequestStatusGet.callbackProgressKind = ZIRVNUM::PENDING;
    }
    pauseInUse();
    // Every way of asking is answered through a completion handler: a get without one would need
    // ca_pend_io on this thread and a buffer libca writes at a time of its choosing.
    status = ca_array_get_callback(channelRequestMetaData.dbrDataType, channelRequestMetaData.nelem, ch, handler,
                                   userArgOf(h));
    const int sent = status;
    change(h, [&](Conduit& c) {
        c.channelRequestStatusGet.setRequestStatus(sent);
        // A refused send must still balance the counters: with 5 sent and 4 done, done becomes 5.
        // Otherwise each later wait on this channel would run to its timeout.
        if (sent != ECA_NORMAL) {
            ++c.getsDone;  // nothing will answer it
            c.channelRequestStatusGet.setCallbackStatus(sent);
            c.channelRequestStatusGet.setCallbackKind(false, false);
        }
    });
    return status;
}

int Granules::channelExecuteGet(unsigned int h)
{
    if ((status = channelExecuteGetNoWait(h)) != ECA_NORMAL) return status;
    const bool blocking = channelRequestPolicyGet.waitKind == ZIRVNUM::WAIT;
    // A blocking get is flushed even when the policy leaves flushing to the client, as an unsent
    // request could only time out.
    if (sendsNow(channelRequestPolicyGet) || blocking) ca_flush_io();
    if (!blocking) return status = ECA_NORMAL;
    status = waitByPolicy(channelTimeoutPolicyGet, [&](double s) { return waitForGetEvent(h, s); });
    return status;
}

int Granules::channelExecuteGetBlocking(unsigned int h)
{
    if ((status = channelExecuteGetNoWait(h)) != ECA_NORMAL) return status;
    ca_flush_io();
    return status = waitByPolicy(channelTimeoutPolicyGet, [&](double s) { return waitForGetEvent(h, s); });
}

int Granules::channelGetReply(unsigned int h)
{
    // Made on first use and then reused, so an object that never calls this carries no batch.
    if (!batch_) batch_ = channel::Batch::create();
    batch_->clear();
    batch_->add(h, channelRequestMetaDataClient.dbrDataType, request);
    if (batch_->send()) {
        ca_flush_io();
        // The result is dropped on purpose: it only drives the retries, and the status returned is
        // the one the batch holds for its single request.
        waitByPolicy(channelTimeoutPolicyGet, [&](double s) { return batch_->waitFor(s) ? ECA_NORMAL : EZIRV_TIMEOUT; });
    }
    batch_->finish();  // also when libca refused the send: the request takes its status
    return status = batch_->reply(0).status;
}

channel::ReplyView Granules::reply() const { return batch_ ? batch_->view(0) : channel::ReplyView(); }

int Granules::waitForGetEvent(unsigned int h, double seconds)
{
    // The counters belong to the channel, not to this request: with 3 sent and 2 done the wait
    // goes on, even if the missing reply is to another caller's get.
    int s = waitFor(h, seconds, [](const Conduit& c) { return c.getsDone >= c.getsSent; }, true);
    if (s == ECA_NORMAL) {
        read(h, [&](const Conduit& c) { s = c.channelRequestStatusGet.callbackStatus; });
        if (s == IZIRV_CS_NEVER_CONN) s = ECA_NORMAL;  // no get was ever sent: nothing to wait for
    }
    return status = s;
}

// ---------------------------------------------------------------- control get

int Granules::channelVerifyGetCtrl(unsigned int h, chtype dbrType)
{
    if ((status = ensureAttached()) != ECA_NORMAL) return status;
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return status = EZIRV_INVALID_HANDLE;
    if ((status = accessStatus(*it, false)) != ECA_NORMAL) return status;
    channelRequestMetaCtrlClient = ChannelRequestMetaDataClient();
    // Kept in this object only. The type actually sent is chosen by prepare from the channel's
    // native type.
    channelRequestMetaCtrlClient.dbrDataType = dbrType;
    channelRequestPolicyGetCtrl = it->rareView().channelRequestPolicyGetCtrl;
    // Control gets have a request policy of their own but share the get's timeout policy.
    channelTimeoutPolicyGet = it->rareView().channelTimeoutPolicyGet;
    return status = ECA_NORMAL;
}

int Granules::channelPrepareGetCtrl(unsigned int h)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return status = EZIRV_INVALID_HANDLE;
    const ChannelRegalia& r = it->channelRegalia;
    channelRequestMetaCtrl = ChannelRequestMetaData();
    channelRequestMetaCtrl.channelID = it->channelID;
    channelRequestMetaCtrl.dataType = r.dataType;
    // A string's control record is its status record (libca gives DBR_CTRL_STRING that layout,
    // and not every server does): ask for what a string has, status, severity and value.
    channelRequestMetaCtrl.dbrDataType =
        r.dataType == DBF_STRING ? DBR_STS_STRING : helper.convertToDbrType(r.dataType, ZIRVNUM::DBR_CTRL);
    channelRequestMetaCtrl.zirvDbrType = ZIRVNUM::DBR_CTRL;
    const unsigned int n = channelRequestMetaCtrlClient.nelem ? channelRequestMetaCtrlClient.nelem : 1;
    // A client count of 0 means 1, and the native count caps it, itself taken as 1 when 0. Client
    // 10 on a native 4 asks for 4; client 0 asks for 1.
    channelRequestMetaCtrl.nelem = std::min(n, r.nelem ? r.nelem : 1u);
    return status = channelRequestMetaCtrl.dbrDataType < 0 ? EZIRV_BADTYPE : ECA_NORMAL;
}

int Granules::channelExecuteGetCtrl(unsigned int h)
{
    chid ch = nullptr;
    ChannelUse use;
    // Two failures are told apart: change returns false for an unknown handle, while a known
    // record without a channel leaves ch null and is reported as closed below.
    if (!change(h, [&](Conduit& c) {
            if (!c.channelID) return;  // closed since the verify step
            ConduitRare& rare = c.rare();
            ch = use.take(c);
            ++rare.ctrlSent;
            rare.channelRequestStatusGetCtrl.callbackProgressKind = ZIRVNUM::PENDING;
        }))
        return status = EZIRV_INVALID_HANDLE;
    if (!ch) return status = IZIRV_CS_CLOSED;
    pauseInUse();
    status = ca_array_get_callback(channelRequestMetaCtrl.dbrDataType, channelRequestMetaCtrl.nelem, ch, onCtrlReply,
                                   userArgOf(h));
    // Given back before the wait, so a thread waiting on useSignal for the channel to fall idle is
    // not held up for the whole timeout.
    use.release();
    if (status != ECA_NORMAL) {
        // Balances the ctrlSent raised above, as no reply will come for a refused request.
        change(h, [](Conduit& c) { ++c.rare().ctrlDone; });
        return status;
    }
    ca_flush_io();
    status = waitByPolicy(channelTimeoutPolicyGet, [&](double s) {
        return waitFor(h, s, [](const Conduit& c) { return c.rareView().ctrlDone >= c.rareView().ctrlSent; });
    });
    // Completion only says that a reply came; whether it succeeded is in the callback status. A
    // timeout or disconnect is returned as it is.
    if (status == ECA_NORMAL) read(h, [&](const Conduit& c) { status = c.rareView().channelRequestStatusGetCtrl.callbackStatus; });
    return status;
}

// ---------------------------------------------------------------- put

int Granules::channelVerifyPut(unsigned int h, chtype dbrType)
{
    if ((status = ensureAttached()) != ECA_NORMAL) return status;
    // Only the seven plain types, 0 to 6, can be written; the status, time and control classes are
    // refused.
    if (dbrType < DBR_STRING || dbrType > DBR_DOUBLE) return status = EZIRV_BADTYPE;
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return status = EZIRV_INVALID_HANDLE;
    if ((status = accessStatus(*it, true)) != ECA_NORMAL) return status;
    channelRequestPolicyPut = it->rareView().channelRequestPolicyPut;
    channelTimeoutPolicyPut = it->rareView().channelTimeoutPolicyPut;
    return status = ECA_NORMAL;
}

int Granules::channelPreparePut(unsigned int h)
{
    // Built locally and stored only once the cells exist. If allocation fails, the old metadata
    // and the old cells remain and still match each other.
    ChannelRequestMetaData p;
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (!known(it)) return status = EZIRV_INVALID_HANDLE;
        const ChannelRegalia& r = it->channelRegalia;
        p.channelID = it->channelID;
        p.dataType = r.dataType;
        p.dbrDataType = r.dataType;
        p.zirvDbrType = ZIRVNUM::DBR_PRIMITIVE;
        const unsigned int n = request.count ? request.count : it->channelRequestMetaDataClient.nelem;
        // Raised to at least 1, then capped at the native count: a request for 8 on a native 5
        // gives 5, and 0 from both request and client gives 1. Five doubles then take 40 bytes.
        p.nelem = std::min(std::max(n, 1u), r.nelem ? r.nelem : 1u);
        p.byteSize = dbr_size_n(p.dbrDataType, p.nelem);
    }
    try {
        // The buffer only grows; a smaller put reuses the larger one. Allocation happens after
        // zirvMutex has been released.
        if (p.byteSize > putCellsBytes_) {
            putCells_.reset(new char[p.byteSize]);
            putCellsBytes_ = p.byteSize;
        }
    } catch (const std::bad_alloc&) {
        return status = ECA_ALLOCMEM;
    }
    // A reused buffer still holds the previous put's values; zeroing makes any cell the caller
    // leaves unfilled go out as zero.
    std::memset(putCells_.get(), 0, p.byteSize);
    channelRequestMetaPrimitive = p;
    return status = ECA_NORMAL;
}

channel::PutCells Granules::putCells() const
{
    // Points into this object's buffer, so it is valid only until a later prepare has to replace
    // that buffer with a larger one.
    return channel::PutCells{reinterpret_cast<db_access_val*>(putCells_.get()), channelRequestMetaPrimitive.dbrDataType,
                             channelRequestMetaPrimitive.nelem};
}

int Granules::channelExecutePut(unsigned int h)
{
    chid ch = nullptr;
    const void* buf = nullptr;
    const ChannelRequestPolicy& p = channelRequestPolicyPut;
    // A waiting put needs a completion to wait for, so it uses the callback form even when the
    // policy says without callback.
    const bool withCallback = p.methodKind != ZIRVNUM::WITHOUT_CALLBACK || p.waitKind == ZIRVNUM::WAIT;
    caEventCallBackFunc* handler = &onPutDone;
    if (p.methodKind == ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED && p.handler) handler = p.handler;
    buf = putCells_.get();
    ChannelUse use;
    if (!change(h, [&](Conduit& c) {
            if (!c.channelID) return;  // closed since the verify step
            ConduitRare& rare = c.rare();
            ch = use.take(c);
            // A put without callback is never answered; counting it would leave putsDone behind
            // for good.
            if (withCallback) ++rare.putsSent;
            rare.channelRequestStatusPut.hasCallbackInitiated = withCallback;
            rare.channelRequestStatusPut.callbackProgressKind = withCallback ? ZIRVNUM::PENDING : ZIRVNUM::NOT_INITIATED;
        }))
        return status = EZIRV_INVALID_HANDLE;
    if (!ch) return status = IZIRV_CS_CLOSED;
    const chtype type = channelRequestMetaPrimitive.dbrDataType;
    const unsigned long n = channelRequestMetaPrimitive.nelem;
    pauseInUse();
    status = withCallback ? ca_array_put_callback(type, n, ch, buf, handler, userArgOf(h)) : ca_array_put(type, n, ch, buf);
    use.release();
    const int sent = status;
    change(h, [&](Conduit& c) {
        ConduitRare& rare = c.rare();
        rare.channelRequestStatusPut.setRequestStatus(sent);
        // Mirrors the count above: only a put that raised putsSent may raise putsDone, or done
        // would run ahead and end another put's wait early.
        if (sent != ECA_NORMAL && withCallback) ++rare.putsDone;
    });
    if (status != ECA_NORMAL) return status;
    if (sendsNow(p) || p.waitKind == ZIRVNUM::WAIT) ca_flush_io();
    if (p.waitKind != ZIRVNUM::WAIT) return status = ECA_NORMAL;
    return status = waitByPolicy(channelTimeoutPolicyPut, [&](double s) { return waitForPutEvent(h, s); });
}

int Granules::waitForPutEvent(unsigned int h, double seconds)
{
    int s = waitFor(h, seconds, [](const Conduit& c) { return c.rareView().putsDone >= c.rareView().putsSent; });
    if (s == ECA_NORMAL) {
        read(h, [&](const Conduit& c) { s = c.rareView().channelRequestStatusPut.callbackStatus; });
        // No completion was ever recorded because no put with callback was sent, so there is
        // nothing to fail.
        if (s == IZIRV_CS_NEVER_CONN) s = ECA_NORMAL;
    }
    return status = s;
}

bool channel::forgetPendingGets(unsigned int h)
{
    const bool ok = change(h, [](Conduit& c) {
        // Declares every outstanding get answered: with 7 sent and 4 done, done jumps to 7, which
        // is the condition waitForGetEvent tests.
        c.getsDone = c.getsSent;
        c.channelRequestStatusGet.setCallbackKind(false, false);
    });
    // Sent after the counters have changed, so threads blocked in waitFor wake, look again and
    // find their gets finished.
    tableSignal.notify_all();
    return ok;
}
