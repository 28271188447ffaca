// The facade's operations on many channels at once: the waits for pending gets (one channel or
// a bundle), the batch reads of a list of channels into holders, first elements or scalar lists
// (all requests sent before any reply is awaited), the blocking scalar read of one channel as a
// list of one, the list gets and cache reads, and the holder-array write.
//
// Threads: any thread that is not a libca callback thread. The waits and the list read block
// for at most the channels' get timeouts (and, self-governing, their retries), counted from the
// start of the call for a bundle, so a bundle waits about as long as its slowest channel; the
// writes block as each channel's put policy says. Run them with the interpreter lock released.
// Locks: zirvMutex for the short record reads only (through read()/the waits).
// The holder reads keep the names of the records they filled from, per calling thread (its own).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "channel/granules.h"
#include "channel/holder_pool.h"
#include "channel/table_access.h"
#include "model/element_convert.h"
#include "facade/zirv.h"
#include "channel/prefetch.h"

using namespace channel;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for every get sent on h by the channel's get timeout policy, the first wait shortened
// by the time already spent since `start`. A channel that is not connected cannot answer: its
// connection state is the result (so a bundle shows which channel is missing), also when it
// went down during the wait.
int waitForGets(unsigned int h, Clock::time_point start)
{
    ChannelTimeoutPolicy p;
    int state = ECA_NORMAL;
    bool answered = false;
    if (!read(h, [&](const Conduit& c) {
            p = c.rareView().channelTimeoutPolicyGet;
            if (c.getsDone < c.getsSent) return;
            state = readStatus(c.channelRegalia);
            // Already answered on a live channel: the reply's status, without a wait.
            if (state == ECA_NORMAL && c.channelRegalia.zirvConnectionState != IZIRV_CS_CLOSED) {
                answered = true;
                state = c.channelRequestStatusGet.callbackStatus;
                if (state == IZIRV_CS_NEVER_CONN) state = ECA_NORMAL;  // no get was ever sent
            }
        }))
        return EZIRV_INVALID_HANDLE;
    if (answered || state != ECA_NORMAL) return state;
    Granules g;
    auto wait = [&](double seconds) { return g.waitForGetEvent(h, seconds); };
    const int s = retryByPolicy(p, wait(p.timeout - secondsSince(start)), wait,
                                [&](unsigned int k) { return p.deltaTimeout * k; });
    return readOutcome(s, h);
}

template <class T>
std::vector<T> cellsAs(PVDataHolder& pvd, T ZIRV_DATATYPE_UNION::*member)
{
    std::vector<T> v(pvd.nelem);
    for (unsigned int i = 0; i < pvd.nelem; ++i) v[i] = pvd.val[i].*member;
    return v;
}

}  // namespace

int ZIRV::waitForGetEvent(unsigned int handle)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    ca_flush_io();  // a request still in the send buffer would never be answered
    return status = waitForGets(handle, Clock::now());
}

int ZIRV::waitForBundledEvents(std::vector<unsigned int> handleV, std::vector<int>& statusV)
{
    statusV.assign(handleV.size(), ECA_NORMAL);
    if (int s = ensureAttached(); s != ECA_NORMAL) {
        std::fill(statusV.begin(), statusV.end(), s);
        return status = s;
    }
    ca_flush_io();
    const Clock::time_point start = Clock::now();
    // Last channel first: replies on one circuit come in request order, so once it is in the
    // others mostly are too and the thread sleeps about once, not once per channel.
    for (size_t i = handleV.size(); i-- > 0;) statusV[i] = waitForGets(handleV[i], start);
    int overall = ECA_NORMAL;
    for (int s : statusV)
        if (overall == ECA_NORMAL) overall = s;
    return status = overall;
}

channel::Batch& ZIRV::readBatch(const unsigned int* handles, size_t n, chtype clientType, const unsigned int* counts,
                                bool retries, chtype valueType, const std::function<void(Clock::time_point)>& whileOut,
                                const std::function<void()>& whileComing)
{
    if (!batch_) batch_ = channel::Batch::create();
    channel::Batch& b = *batch_;
    b.clear();
    const auto addRequests = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            channel::RequestParams p;
            p.count = counts ? std::max(counts[i], 1u) : 1;
            p.dbrType = valueType;
            p.numbersOfTextOnly = valueType >= 0;  // only the holder reads pass a value type
            b.add(handles[i], clientType, p);
        }
    };
    if (int s = ensureAttached(); s != ECA_NORMAL) {
        addRequests(0, n);
        b.refuseAll(s);
        return b;
    }
    // The same list read again goes out as resolved the last time, while nothing has changed.
    const channel::Batch::ListKey key{handles, counts, n, clientType, valueType};
    if (b.send(n, addRequests, &key)) {
        ca_flush_io();  // one send for the whole list
        const Clock::time_point deadline = deadlineIn(retries ? b.longestWait() : b.longestTimeout());
        if (whileOut) whileOut(deadline);
        b.waitUntil(deadline, whileComing);
    }
    b.finish();  // also when libca refused every send: the requests take its statuses
    return b;
}

namespace {

// Holder i of a batch read of holders from its reply (`count` elements), or, when none came in
// time or it failed, from what the record has, with the request's status (a request the
// channel's disconnection ended: its connection state); c: its record (b.record(i)); name: a
// copy of its name (null: the record's own). Caller holds zirvMutex.
int holderFromBatch(const channel::Batch& b, size_t i, PVDataHolder& pvd, unsigned int count, int timeoutStatus,
                    Conduit* c, const std::string* name = nullptr)
{
    const channel::Reply& r = b.reply(i);
    if (!c) return pvd.status = EZIRV_INVALID_HANDLE;
    const int s = r.status == EZIRV_TIMEOUT ? timeoutStatus : readOutcome(r.status, c->channelRegalia);
    if (s == ECA_NORMAL) return holderFromReply(*c, pvd, b.view(i), count, name);
    holderFromRecord(*c, pvd, count);  // the holder shows what the record has
    return pvd.status = s;
}

// Asks for the lines of a record (null: none) that a holder's fill reads: its type and enum
// states, and `nameLine` the line of its name. Hints only. Caller holds zirvMutex.
void prefetchRecord(const Conduit* c, bool nameLine)
{
    if (!c) return;
    channel::prefetchToRead(&c->channelRegalia);
    if (nameLine) channel::prefetchToRead(&c->pv);
    channel::prefetchToRead(&c->ctrlBuffer);
}

// The names of the records that the calling thread's last holder reads filled from, by request
// index: a fill takes a name from here (kept in request order) rather than from its record (a
// line of the record and one of the text, each fetched late). A handle names one record for
// good (handles are never reused and a record keeps its name), so a name kept for a handle
// stays right; at an index that held another handle the name is copied from the record first.
class KeptNames {
public:
    // Sized for a read of n requests; false (nothing kept) for more than kMost.
    bool use(unsigned int n)
    {
        if (n > kMost) return false;
        if (handles_.size() < n) {
            handles_.resize(n, 0);  // 0 is no handle
            names_.resize(n);
        }
        return true;
    }
    bool kept(unsigned int i, unsigned int h) const { return handles_[i] == h; }
    const std::string& at(unsigned int i) const { return names_[i]; }
    // The name of request i, for handle h of record c (read only when not kept).
    const std::string& of(unsigned int i, unsigned int h, const Conduit& c)
    {
        if (handles_[i] != h) {
            handles_[i] = 0;
            names_[i] = c.pv;
            handles_[i] = h;
        }
        return names_[i];
    }

private:
    static constexpr unsigned int kMost = 8192;
    std::vector<unsigned int> handles_;
    std::vector<std::string> names_;
};
// The calling thread's; out of line, so that a caller holds a plain reference rather than
// finding the thread's copy again at each use.
[[gnu::noinline]] KeptNames& threadNames()
{
    thread_local KeptNames names;
    return names;
}

chtype holderValueType(chtype valueType) { return valueType < DBR_STRING || valueType > DBR_DOUBLE ? -1 : valueType; }

}  // namespace

int ZIRV::readHolders(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, int timeoutStatus,
                      chtype valueType)
{
    std::vector<unsigned int> counts(n);
    for (unsigned int i = 0; i < n; ++i) counts[i] = pvd[i].nelem;
    return readHolders(handles, n, pvd, timeoutStatus, valueType, counts.data(), nullptr);
}

int ZIRV::readHolders(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, int timeoutStatus,
                      chtype valueType, const unsigned int* counts, const std::function<void(unsigned int)>& prepare)
{
    std::vector<unsigned int> wanted(n);
    for (unsigned int i = 0; i < n; ++i) wanted[i] = std::max(counts[i], 1u);
    // The holders are made ready, in order, while the requests are on their way, as long as they
    // are small and the wait's deadline has not come: the wait's first look then comes about when
    // it would otherwise. The others (and all when nothing was sent, or a prepare failed, which
    // then fails again below) just before their fills.
    unsigned int prepared = 0;
    std::function<void(Clock::time_point)> prepareAhead;
    if (prepare) prepareAhead = [&](Clock::time_point deadline) {
        constexpr unsigned int kMostCells = 4096, kClockEvery = 64;
        try {
            for (; prepared < n && counts[prepared] <= kMostCells; ++prepared) {
                if (prepared % kClockEvery == kClockEvery - 1 && Clock::now() >= deadline) break;
                prepare(prepared);
            }
        } catch (...) {
            if (!std::current_exception()) throw;  // a thread being ended (pthread_exit) unwinds on
        }
    };
    channel::Batch& b = readBatch(handles, n, -1, wanted.data(), timeoutStatus == EZIRV_TIMEOUT,
                                  holderValueType(valueType), prepareAhead);
    int overall = ECA_NORMAL;
    Guard g(zirvMutex);  // once for the list: holders from the replies
    // The records lie apart: each is looked up, and its lines asked for, a few requests ahead of
    // its fill (none is erased while the lock is held); so is its name's text.
    KeptNames& names = threadNames();
    const bool keep = names.use(n);
    constexpr unsigned int ahead = 8;
    Conduit* found[ahead];
    const auto lookUp = [&](unsigned int k) {
        found[k % ahead] = b.record(k);
        prefetchRecord(found[k % ahead], !keep || !names.kept(k, handles[k]));
    };
    for (unsigned int k = 0; k < n && k < ahead; ++k) lookUp(k);
    for (unsigned int i = 0; i < n; ++i) {
        if (const unsigned int k = i + ahead / 2; k < n) {
            if (keep && names.kept(k, handles[k]))
                channel::prefetchToRead(names.at(k).data());
            else if (const Conduit* c = found[k % ahead])
                channel::prefetchToRead(c->pv.data());
        }
        if (prepare && i >= prepared) prepare(i);
        Conduit* c = found[i % ahead];
        const std::string* name = keep && c ? &names.of(i, handles[i], *c) : nullptr;
        const int s = holderFromBatch(b, i, pvd[i], wanted[i], timeoutStatus, c, name);
        if (overall == ECA_NORMAL) overall = s;
        if (i + ahead < n) lookUp(i + ahead);  // into the slot just used
    }
    return overall;
}

PVDataHolder* ZIRV::getPooled(const unsigned int* handles, unsigned int n, const unsigned int* takeCounts,
                              const unsigned int* readCounts, chtype valueType, int& overall)
{
    holderpool::Wear wear;
    std::unique_ptr<PVDataHolder[]> pvd(holderpool::takeWorn(n, wear));
    overall = status = readHolders(handles, n, pvd.get(), EZIRV_TIMEOUT, valueType, readCounts, [&](unsigned int i) {
        holderpool::freshenInOrder(pvd.get(), n, i, takeCounts[i], wear);
        pvd[i].setNelem(readCounts[i]);
    });
    return pvd.release();
}

namespace {

// Element i of the batch straight from its reply, as a holder filled from it would hold it (the
// reply handler has recorded the reply's alarms and stamp in the record): true for a good reply
// of a kept record that is no enumeration and, for a holder read, of the time class; false for
// the others, which go through a holder. Caller holds zirvMutex.
bool cellFromReply(const channel::Batch& b, size_t i, FirstElement& e, bool asHolderRead)
{
    const channel::Reply& r = b.reply(i);
    const chtype replyType = r.replyType();
    const chtype valueType = replyType % (DBR_DOUBLE + 1);
    const bool timeReply = replyType >= DBR_TIME_STRING && replyType <= DBR_TIME_DOUBLE;
    if (!r.done() || r.status != ECA_NORMAL || valueType == DBR_ENUM || (!timeReply && asHolderRead) ||
        !b.recordKept(i))
        return false;
    e.set(ECA_NORMAL, static_cast<ZIRV_DATATYPE>(valueType), r.replyCount ? 1 : 0, ZIRV_DATATYPE_UNION{});
    if (r.replyCount) channel::copyCell(e.cell, valueType, dbr_value_ptr(b.view(i).dbr, replyType), 0);
    return true;
}

// The first elements after the wait (zirvMutex taken): those of the requests from `filled`
// on and those of `later` (the ones taken while the replies came that go through a holder);
// every one when a record has been erased since `erasuresThen`. The first status other than 1.
int fillFirstElements(const channel::Batch& b, FirstElements& out, unsigned int filled,
                      std::vector<unsigned int>& later, unsigned long erasuresThen, bool asHolderRead);

}  // namespace

int ZIRV::getFirstElements(const unsigned int* handles, unsigned int n, FirstElements& out,
                           chtype valueType, bool asHolderRead)
{
    // While the replies come, the elements of those in, in order from the first: a good reply's
    // cell (cellFromReply); the others are noted for after the wait, when the record's state is
    // read as a holder read reads it. A record erased meanwhile (a close) makes every element
    // filled again after the wait, as they would be without this.
    unsigned int filled = 0;            // the requests from the first taken while the replies came
    std::vector<unsigned int> later;    // of those, the ones that go through a holder
    unsigned long erasuresThen = 0;
    // A look fills in holds of at most kFillHold elements (a few microseconds each): a reply
    // that finds the lock held waits for it awake only some 10 µs before it sleeps on it.
    constexpr unsigned int kFillHold = 128;
    const auto fillCome = [&] {
        if (out.size() != n) out.resize(n);  // also what the wait's first look has to do
        for (bool more = true; more;) {
            Guard g(zirvMutex);
            const channel::Batch& come = *batch_;
            const size_t done = batch_->harvest();
            for (const size_t upTo = std::min<size_t>(done, filled + kFillHold); filled < upTo; ++filled)
                if (!cellFromReply(come, filled, out[filled], asHolderRead)) later.push_back(filled);
            erasuresThen = channel::erasuresSoFar();
            more = filled < done;
        }
    };
    channel::Batch& b = readBatch(handles, n, -1, nullptr, true, holderValueType(valueType), {}, fillCome);
    out.resize(n);
    return status = fillFirstElements(b, out, filled, later, erasuresThen, asHolderRead);
}

namespace {

int fillFirstElements(const channel::Batch& b, FirstElements& out, unsigned int filled,
                      std::vector<unsigned int>& later, unsigned long erasuresThen, bool asHolderRead)
{
    const unsigned int n = static_cast<unsigned int>(out.size());
    int overall = ECA_NORMAL;
    Guard g(zirvMutex);
    if (channel::erasuresSoFar() != erasuresThen) {
        filled = 0;
        later.clear();
    }
    // An enumeration (its state text), a failed channel (what its record holds) or a holder read's
    // reply of another class: through a fresh holder, as a holder read of one element fills it.
    const auto throughHolder = [&](unsigned int i) {
        PVDataHolder holder;
        const int s = holderFromBatch(b, i, holder, 1, EZIRV_TIMEOUT, b.record(i));
        out[i].takeFrom(holder, s);
        if (overall == ECA_NORMAL) overall = s;
    };
    for (unsigned int i : later) throughHolder(i);
    for (unsigned int i = filled; i < n; ++i) {
        // A few requests ahead: the reply's record (the reply handler wrote it on another core)
        // and the element to fill.
        if (i + 8 < n) {
            prefetchToRead(b.view(i + 8).dbr);
            prefetchToWrite(&out[i + 8]);
        }
        if (!cellFromReply(b, i, out[i], asHolderRead)) throughHolder(i);
    }
    return overall;
}

}  // namespace

int ZIRV::get(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, chtype valueType)
{
    return status = readHolders(handles, n, pvd, EZIRV_TIMEOUT, valueType);
}

namespace {

// Element 0 of reply i as a V, through the converter of its client type; the converter records
// the alarms and stamp. `inlineNumbers`: a number inside the reply is converted here instead (the
// reply handler has recorded the alarms of a status or time reply; those of a plain reply stay as
// the record has them). Caller holds zirvMutex (the converter's own lock is then taken again).
template <class V, class X>
int firstElement(X& render, const channel::Batch& b, size_t i, V& out, bool inlineNumbers = true)
{
    const channel::Reply& r = b.reply(i);
    if (r.status != ECA_NORMAL) return readOutcome(r.status, r.handle);
    const channel::ReplyView view = b.view(i);
    short as = 0, sv = 0;
    epicsTimeStamp ts{0, 0};
    if constexpr (!std::is_same_v<V, std::string>) if (inlineNumbers) {
        // A number inside the reply: converted here (the reply handler has recorded its alarms).
        if (view.dbr && view.offset < view.count && view.type >= DBR_STRING && view.type <= DBR_TIME_DOUBLE) {
            const void* values = dbr_value_ptr(view.dbr, view.type);
            const unsigned int k = view.offset;
            switch (view.type % (DBR_DOUBLE + 1)) {
            case DBR_STRING: out = fromText<V>(static_cast<const dbr_string_t*>(values)[k]); break;
            case DBR_SHORT: out = convertValue<V>(static_cast<const dbr_short_t*>(values)[k]); break;
            case DBR_FLOAT: out = convertValue<V>(static_cast<const dbr_float_t*>(values)[k]); break;
            case DBR_ENUM: out = convertValue<V>(static_cast<const dbr_enum_t*>(values)[k]); break;
            case DBR_CHAR: out = convertValue<V>(static_cast<const dbr_char_t*>(values)[k]); break;
            case DBR_LONG: out = convertValue<V>(static_cast<const dbr_long_t*>(values)[k]); break;
            default: out = convertValue<V>(static_cast<const dbr_double_t*>(values)[k]); break;
            }
            return ECA_NORMAL;
        }
    }
    if constexpr (std::is_same_v<V, std::string>) {
        char cell[1][40] = {};
        const int s = render.get(r.handle, cell, as, sv, ts, false, 1, &view);
        if (s == ECA_NORMAL) out.assign(cell[0], strnlen(cell[0], sizeof cell[0]));
        return s;
    } else {
        return render.get(r.handle, &out, as, sv, ts, false, 1, &view);
    }
}

template <class V, class X>
int scalarList(ZIRV& z, X& render, chtype clientType, const std::vector<unsigned int>& handleV, std::vector<V>& out,
               std::vector<int>& statusV)
{
    channel::Batch& b = z.readBatch(handleV.data(), handleV.size(), clientType, nullptr);
    out.assign(handleV.size(), V());
    statusV.assign(handleV.size(), ECA_NORMAL);
    int overall = ECA_NORMAL;
    Guard g(zirvMutex);  // once for the list: the converters' own holds are then re-entries
    for (size_t i = 0; i < handleV.size(); ++i) {
        statusV[i] = firstElement(render, b, i, out[i]);
        if (overall == ECA_NORMAL) overall = statusV[i];
    }
    return overall;
}

// The live read of element 0 of h as a list of one, through the converter, as the engine's
// blocking get converts it (its alarms and stamp recorded, those of a plain reply cleared).
template <class V, class X>
int oneScalar(ZIRV& z, X& render, chtype clientType, unsigned int h, V& out)
{
    channel::Batch& b = z.readBatch(&h, 1, clientType, nullptr);
    int s;
    {
        Guard g(zirvMutex);
        s = firstElement(render, b, 0, out, false);
    }
    // A request that was sent (its record resolved): its outcome is the channel's status, as
    // every blocking get leaves it; a check that refused it leaves the status as it was.
    if (b.reply(0).sent) change(h, change_status(s));
    return s;
}

}  // namespace

bool ZIRV::readsAsBatchOfOne(unsigned int h) const
{
    bool batch = false;
    read(h, [&](const Conduit& c) {
        const auto& rare = c.rareView();
        const ChannelRequestPolicy& p = rare.channelRequestPolicyGet;
        const bool fromMonitor =
            rare.channelGetActionWhenMonitorPolicy.getActionWhenMonitorKind == ZIRVNUM::GET_FROM_CACHE &&
            std::any_of(rare.monitors.begin(), rare.monitors.end(), [](const MonitorPolicy& m) { return m.eventID != nullptr; });
        batch = p.waitKind == ZIRVNUM::WAIT && p.methodKind != ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED && !fromMonitor;
    });
    return batch;
}

int ZIRV::getFirstElement(unsigned int h, std::string& value) { return oneScalar(*this, renderString, DBR_STRING, h, value); }
int ZIRV::getFirstElement(unsigned int h, int& value) { return oneScalar(*this, renderLong, DBR_LONG, h, value); }
int ZIRV::getFirstElement(unsigned int h, double& value) { return oneScalar(*this, renderDouble, DBR_DOUBLE, h, value); }

int ZIRV::getScalarList(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV)
{
    return status = scalarList(*this, renderString, DBR_STRING, handleV, V, statusV);
}

int ZIRV::getScalarList(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV)
{
    return status = scalarList(*this, renderLong, DBR_LONG, handleV, V, statusV);
}

int ZIRV::getScalarList(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV)
{
    return status = scalarList(*this, renderDouble, DBR_DOUBLE, handleV, V, statusV);
}

int ZIRV::getCache(const unsigned int* handles, unsigned int n, PVDataHolder* pvd)
{
    int overall = ECA_NORMAL;
    for (unsigned int i = 0; i < n; ++i) {
        const int s = Connect::getCache(handles[i], pvd[i]);
        if (overall == ECA_NORMAL) overall = s;
    }
    return status = overall;
}

int ZIRV::setPVArray(std::vector<unsigned int> handleV, PVDataHolder* pvd)
{
    int overall = ECA_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        PVDataHolder& p = pvd[i];
        const unsigned int h = handleV[i];
        p.nelem = std::min(std::max(p.nelem, 1u), p.size);
        int s;
        switch (p.dataType) {
        case ZIRV_STRING: {
            std::vector<std::string> v(p.nelem);
            for (unsigned int k = 0; k < p.nelem; ++k) {
                const char* cell = p.val[k].str;
                v[k].assign(cell, std::find(cell, cell + MAX_STRING_SIZE - 1, '\0'));
            }
            s = set(h, v);
            break;
        }
        case ZIRV_SHORT: s = set(h, cellsAs(p, &ZIRV_DATATYPE_UNION::s)); break;
        case ZIRV_FLOAT: s = set(h, cellsAs(p, &ZIRV_DATATYPE_UNION::f)); break;
        case ZIRV_ENUM: s = set(h, cellsAs(p, &ZIRV_DATATYPE_UNION::us)); break;
        case ZIRV_CHAR: {
            std::vector<short> v(p.nelem);
            for (unsigned int k = 0; k < p.nelem; ++k) v[k] = p.val[k].ch;
            s = set(h, v);
            break;
        }
        case ZIRV_LONG: s = set(h, cellsAs(p, &ZIRV_DATATYPE_UNION::l)); break;
        case ZIRV_DOUBLE: s = set(h, cellsAs(p, &ZIRV_DATATYPE_UNION::d)); break;
        default: s = EZIRV_BADTYPE;  // the holder was given no value: nothing is written
        }
        p.status = s;
        if (overall == ECA_NORMAL) overall = s;
    }
    return status = overall;
}

int ZIRV::get(std::vector<unsigned int> handleV, std::vector<int>& statusV)
{
    statusV.assign(handleV.size(), ECA_NORMAL);
    int overall = ECA_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        statusV[i] = get(handleV[i]);
        if (overall == ECA_NORMAL) overall = statusV[i];
    }
    return overall;
}

namespace {
template <class V, class Read>
int cacheList(const std::vector<unsigned int>& handleV, std::vector<V>& out, std::vector<int>& statusV, Read one)
{
    out.assign(handleV.size(), V());
    statusV.assign(handleV.size(), ECA_NORMAL);
    int overall = ECA_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        statusV[i] = one(handleV[i], out[i]);
        if (overall == ECA_NORMAL) overall = statusV[i];
    }
    return overall;
}
}  // namespace

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, std::string& v) { return getCacheString(h, v); });
}

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, int& v) { return getCacheLong(h, v); });
}

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, double& v) { return getCacheDouble(h, v); });
}

int ZIRV::getCachePVArrayNoWait(std::vector<unsigned int> handleV, PVDataHolder* pvd)
{
    int overall = IZIRV_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        status = getCacheNoWait(handleV[i], pvd[i]);
        if (status != IZIRV_NORMAL) {
            resetCallbackGet(handleV[i]);
            if (overall == IZIRV_NORMAL) overall = status;
        }
        if (overall == IZIRV_NORMAL && pvd[i].status != IZIRV_NORMAL) overall = pvd[i].status;
    }
    return overall;
}

int ZIRV::getV(std::vector<unsigned int> handleV, std::vector<int>& statusV)
{
    status = get(handleV, statusV);
    ca_flush_io();
    return status;
}

int ZIRV::getCacheVStr(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }
