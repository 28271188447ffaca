// Batches of gets: resolve under one lock, send without locks, count down, wake the one waiter.
// See batch.h for the protocol, threads and locks.
#include "channel/batch.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include "channel/helper.h"
#include "channel/interrupt.h"
#include "channel/prefetch.h"
#include "channel/table.h"

namespace channel {

namespace {

// Batches with requests out, by batch id, and the one the last reply found. Guarded by zirvMutex.
// A request's user argument is
// (batch id << kIndexBits) | index: one registration per batch, not per request. A batch is
// registered from its send until its last request is answered or ended, or until its finish, so
// a handler that finds it may use it under the same hold of zirvMutex; a reply of a batch that
// is gone, or of a request already ended, is dropped.
constexpr unsigned kIndexBits = 24;
constexpr uintptr_t kIndexMask = (uintptr_t(1) << kIndexBits) - 1;
std::unordered_map<uintptr_t, Batch*> active;
uintptr_t nextBatchId = 1;
// The batch the last reply belonged to: the replies of one batch come one after another.
uintptr_t lastId = 0;
Batch* lastBatch = nullptr;

// Batches between their resolve and the end of their sends: their requests hold channel ids
// outside zirvMutex. Guarded by zirvMutex. A close of one of their channels waits until the
// batch is off this list (usedBySends), so libca is never handed a channel id cleared under it.
std::vector<const Batch*> sending;

void unregister(uintptr_t id)
{
    active.erase(id);
    if (lastId == id) lastId = 0;
}

// How many requests ahead the resolve and the reply handler ask for the lines of a record
// they will touch: a list of a thousand records does not fit the caches, and a request or a
// reply then mostly waits for its record's lines. Replies come in the order of the requests.
constexpr size_t kAhead = 8;

// The lines of c a request reads (its keys, timeouts and client metadata, the regalia's head).
inline void prefetchRequestLines(const Conduit* c)
{
    const char* first = reinterpret_cast<const char*>(c);  // through the channel's regalia
    prefetchToRead(first);
    prefetchToRead(first + 64);
    prefetchToRead(first + 128);
}

// The lines of c a reply reads and writes: three from its status on.
inline void prefetchReplyLines(const Conduit* c)
{
    const char* first = reinterpret_cast<const char*>(&c->status);
    prefetchToWrite(first);
    prefetchToWrite(first + 64);
    prefetchToWrite(first + 128);
}

Batch* registered(uintptr_t id)
{
    if (id == lastId) return lastBatch;
    auto e = active.find(id);
    if (e == active.end()) return nullptr;
    lastId = id;
    return lastBatch = e->second;
}

// How many looks a reply takes at a held table lock before it sleeps on it (some 10 µs).
constexpr unsigned int kSpinsForLock = 256;

// A spinning thread's pause between two looks.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

unsigned long erasuresSoFar() { return erasures; }

bool usedBySends(unsigned int h)
{
    for (const Batch* b : sending)
        if (b->sends(h)) return true;
    return false;
}

bool Batch::sends(unsigned int h) const
{
    for (size_t i = 0; i < sentEnd_; ++i)
        if (replies_[i].sent && replies_[i].handle == h) return true;
    return false;
}

int readStatus(const ChannelRegalia& r)
{
    if (r.connectFlag) return ECA_NORMAL;
    // The state is written with the flag by the connection handler; a flag down beside a state
    // that still says connected is a channel down all the same.
    return r.zirvConnectionState == IZIRV_CS_CONN ? IZIRV_CS_DISCONN : r.zirvConnectionState;
}

int readOutcome(int s, const ChannelRegalia& r)
{
    if (s != ECA_DISCONN) return s;
    const int state = readStatus(r);
    return state != ECA_NORMAL ? state : s;
}

int readOutcome(int s, unsigned int h)
{
    if (s == ECA_DISCONN) read(h, [&](const Conduit& c) { s = readOutcome(s, c.channelRegalia); });
    return s;
}

int accessStatus(const Conduit& c, bool write)
{
    const int s = write ? connectionStatus(c) : readStatus(c.channelRegalia);
    if (s != ECA_NORMAL) return s;
    if (write) return c.channelRegalia.accessWrite ? ECA_NORMAL : ECA_NOWTACCESS;
    return c.channelRegalia.accessRead ? ECA_NORMAL : ECA_NORDACCESS;
}

namespace {

// requestShape for P: RequestParams, or a Reply, whose packed members have the same names (read
// in place: a copy into a RequestParams costs a batch's resolve a stall per request).
template <class P>
int shapeOf(const Conduit& c, const P& p, chtype clientType, chtype& type, unsigned long& count, unsigned int& offset)
{
    const ChannelRegalia& r = c.channelRegalia;
    const ChannelRequestMetaDataClient& m = c.channelRequestMetaDataClient;
    const Helper helper;
    if (p.dbrType > DBR_DOUBLE) {
        type = p.dbrType <= DBR_CTRL_DOUBLE ? p.dbrType : -1;
    } else {
        // The class asked for, else the client type's, else the channel's class of holder reads.
        const auto askedClass = static_cast<ZIRVNUM::DBR_TYPE>(p.dbrClass);
        ZIRVNUM::DBR_TYPE cls = askedClass != ZIRVNUM::DBR_NONE ? askedClass
                                : clientType >= 0       ? helper.convertToZIRVDbrTypeClass(clientType)
                                                        : c.dbrBase;
        if (cls != ZIRVNUM::DBR_PRIMITIVE && cls != ZIRVNUM::DBR_STS) cls = ZIRVNUM::DBR_TIME;
        // The type the caller wants, in that class: the server converts (and may refuse).
        const bool asked = p.dbrType >= 0 && (!p.numbersOfTextOnly || p.dbrType == DBR_STRING ||
                                              r.dataType == DBR_STRING);
        const chtype value = asked             ? p.dbrType
                             : clientType >= 0 ? static_cast<chtype>(clientType % (DBR_DOUBLE + 1))
                                               : r.dataType;
        type = helper.convertToDbrType(value, cls);
    }
    if (type < 0) return EZIRV_BADTYPE;
    offset = m.offset;
    const unsigned int n = p.count ? p.count : m.nelem;
    const unsigned long want = static_cast<unsigned long>(offset) + std::max(n, 1u);
    count = std::min<unsigned long>(want, r.nelem ? r.nelem : 1);
    return ECA_NORMAL;
}

}  // namespace

int requestShape(const Conduit& c, const RequestParams& p, chtype clientType, chtype& type, unsigned long& count,
                 unsigned int& offset)
{
    return shapeOf(c, p, clientType, type, count, offset);
}

Batch::~Batch() { finish(); }

void Batch::clear()
{
    finish();
    added_ = 0;
    shared_.clear();
}

void Batch::refuse(size_t i, int s)
{
    Reply& r = replies_[i];
    r.status = s;
    r.count = 0;  // nothing asked of the server
    r.state = Reply::Refused;
}

void Batch::refuseAll(int s)
{
    for (size_t i = 0; i < added_; ++i) refuse(i, s);
}

Conduit* Batch::record(size_t i) const
{
    const Reply& r = replies_[i];
    if (erasures == erasuresSeen_ && r.conduit) return r.conduit;  // see replies_: still request i's
    auto it = find(r.handle);
    return known(it) ? &writable(it) : nullptr;
}

size_t Batch::send() { return send(added_, {}); }

bool Batch::sameList(const ListKey& k)
{
    // No counts are kept as none (a list of none is the same either way).
    const bool same = listKnown_ && k.n == listHandles_.size() && k.clientType == listClientType_ &&
                      k.valueType == listValueType_ && std::equal(k.handles, k.handles + k.n, listHandles_.begin()) &&
                      (k.counts ? listCounts_.size() == k.n && std::equal(k.counts, k.counts + k.n, listCounts_.begin())
                                : listCounts_.empty());
    if (same) return true;
    listHandles_.assign(k.handles, k.handles + k.n);
    if (k.counts) listCounts_.assign(k.counts, k.counts + k.n);
    else listCounts_.clear();
    listClientType_ = k.clientType;
    listValueType_ = k.valueType;
    listKnown_ = true;
    return false;
}

size_t Batch::send(size_t all, const std::function<void(size_t, size_t)>& addRequests, const ListKey* key)
{
    // Added in chunks only when every request can be named (the rest are refused at once), into
    // room made before: the caller's sends read the requests outside the lock.
    const bool inChunks = addRequests && added_ == 0 && all <= kIndexMask + 1;
    // The list of the last send: sent again as resolved then if nothing has changed since (known
    // in the first hold, and ended by a write or an erasure in a later one).
    bool again = inChunks && key && sameList(*key);
    if (!inChunks || !key) listKnown_ = false;
    if (addRequests && !inChunks) addRequests(0, all);
    if (inChunks) replies_.reserve(all);
    else all = added_;
    const size_t n = std::min<size_t>(all, kIndexMask + 1);  // the rest: not sent (see below)
    sentEnd_ = 0;
    std::vector<std::pair<size_t, int>> failed;
    size_t sent = 0;
    // A chunk resolved, then sent: no hold of zirvMutex lasts longer than a chunk's resolve.
    // libca keeps most requests in its send queue until the caller's flush, so the server mostly
    // starts after the last chunk: the whole send lies on the read's path (measured at 20,000
    // requests). A flush per chunk does not pay: with replies coming in while the later requests
    // go out, libca's sends took some 50 times as long. The batch's own count (remaining_ starts
    // at 1) keeps it registered until the last chunk is resolved, however fast the replies to the
    // first come.
    for (size_t from = 0; from < n || from == 0; from += kChunk) {
        const size_t to = std::min(n, from + kChunk);
        {
            Guard g(zirvMutex);
            if (from == 0)
                again = again && sendable_ && recordWrites == writesAfter_ && erasures == erasuresSeen_;
            else if (again && (recordWrites != writesAtBegin_ || erasures != erasuresSeen_))
                again = false;  // the rest are added and resolved
            if (inChunks && !again) addRequests(from, to);
            if (from == 0) begin(n, again);
            for (const auto& [i, s] : failed) ended(i, s);
            failed.clear();
            if (again) rearm(from, to);
            else resolve(from, to);
            if (to == n) resolved();
        }
        // The channel ids are read from the records here, outside the lock: a close of one of
        // them waits until the batch is off the sending list, and nothing else changes them.
        for (const unsigned int i : toSend_) {
            const Reply& r = replies_[i];
            const uintptr_t usr = (id_ << kIndexBits) | i;
            const int s = ca_array_get_callback(r.type, r.count, r.conduit->channelID, onBatchReply,
                                                reinterpret_cast<void*>(usr));
            if (s == ECA_NORMAL) ++sent;
            else failed.emplace_back(i, s);
        }
        if (to == n) break;
    }
    if (failed.empty() && sent) return sent;  // the sends end when the wait takes the lock
    Guard g(zirvMutex);
    endSends();
    for (const auto& [i, s] : failed) ended(i, s);
    return sent;
}

void Batch::ended(size_t i, int s)
{
    sendable_ = false;  // resolved anew next time
    if (replies_[i].state == Reply::Pending) answered(i, s);
}

void Batch::begin(size_t n, bool again)
{
    // Sent again: the last send's waits and places in the arena hold.
    if (!again) {
        longestWait_ = longestTimeout_ = 0;
        arenaUsed_ = 0;
    }
    sendable_ = false;
    writesAtBegin_ = recordWrites;
    ownWrites_ = 0;
    for (size_t i = n; i < added_; ++i) {
        refuse(i, ECA_BADCOUNT);  // more requests than one batch can name
        replies_[i].conduit = nullptr;
    }
    id_ = nextBatchId++;
    sendCount_ = n;
    out_ = 0;
    // Records erased since the last send: none of those kept is used, and those past this
    // send's requests are forgotten.
    lookUpAll_ = erasures != erasuresSeen_;
    if (lookUpAll_) forgetRecords(n);
    erasuresSeen_ = erasures;
    remaining_ = 1;  // the resolve's own, dropped by resolved()
    harvested_ = 0;
    nudgeAt_ = 0;
    answeredAll_.store(false, std::memory_order_relaxed);
    nudged_.store(false, std::memory_order_relaxed);
    active.emplace(id_, this);
    sending.push_back(this);
    sendsHeld_ = true;
    toSend_.reserve(kChunk);
    // Room for a time record of a double per request, the usual read; larger ones grow it.
    const size_t usual = n * sizeof(dbr_time_double);
    if (usual > arenaBytes_) {
        arena_.reset(new char[usual]);
        arenaBytes_ = usual;
    }
}

void Batch::resolve(size_t from, size_t to)
{
    // A record erased since the last chunk was not one of the requests out (a close waits for
    // those): the records kept may still include it, so the rest are looked up, and those of the
    // requests refused so far are forgotten.
    if (erasures != erasuresSeen_) {
        for (size_t i = 0; i < from; ++i)
            if (!replies_[i].sent) replies_[i].conduit = nullptr;
        forgetRecords(sendCount_);
        lookUpAll_ = true;
        erasuresSeen_ = erasures;
    }
    toSend_.clear();
    const Helper helper;
    for (size_t i = from; i < to; ++i) {
        Reply& r = replies_[i];
        // Kept for another handle, the record is still in the table: a prefetch of it is wasted, not wrong.
        if (i + kAhead < to && !lookUpAll_ && replies_[i + kAhead].conduit)
            prefetchRequestLines(replies_[i + kAhead].conduit);
        if (i + 2 * kAhead < to) prefetchToWrite(&replies_[i + 2 * kAhead]);  // the reply handler wrote it last
        const Conduit* rec = lookUpAll_ ? nullptr : r.conduit;
        if (!rec) {
            auto it = find(r.handle);
            rec = known(it) ? &*it : nullptr;
            r.conduit = const_cast<Conduit*>(rec);
        }
        int s = rec ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
        if (s == ECA_NORMAL && r.clientType < -1) s = EZIRV_BADTYPE;
        if (s == ECA_NORMAL) s = accessStatus(*rec, false);
        chtype type = -1;
        unsigned long count = 0;
        if (s == ECA_NORMAL) s = shapeOf(*rec, r, r.clientType, type, count, r.offset);
        r.type = static_cast<signed char>(type);
        r.count = static_cast<unsigned int>(count);  // at most the native count
        if (s == ECA_NORMAL && r.clientType < 0) r.clientType = r.type;  // the request's own type
        if (s != ECA_NORMAL) {
            r.status = s;
            r.state = Reply::Refused;
            continue;
        }
        // The channel's latest request type: what cache reads and non-blocking gets follow.
        // Written only when it changes, so that repeated reads leave the line unshared.
        ChannelRequestMetaDataClient& m = const_cast<Conduit&>(*rec).channelRequestMetaDataClient;
        const chtype dataType = r.clientType % (DBR_DOUBLE + 1);
        const ZIRVNUM::DBR_TYPE cls = helper.convertToZIRVDbrTypeClass(r.clientType);
        if (m.dbrDataType != r.clientType || m.dataType != dataType || m.zirvDbrType != cls ||
            m.channelID != rec->channelID) {
            m.dataType = dataType;
            m.dbrDataType = r.clientType;
            m.zirvDbrType = cls;
            m.channelID = rec->channelID;
            ++recordWrites;  // read by other batches' resolves
            ++ownWrites_;
        }
        const size_t bytes = dbr_size_n(r.type, r.count);
        r.at = bytes >= Reply::kShareBytes ? Reply::kShared : arenaPlace(bytes);
        if (r.at == Reply::kShared && shared_.size() < added_) shared_.resize(added_);
        r.status = EZIRV_TIMEOUT;
        // The whole wait a blocking get of this channel may take: its timeout, then, when
        // self-governing, its retries.
        // (The channels of a list mostly share one policy: the sum of the last is kept.)
        const ChannelTimeoutPolicy& tp = rec->rareView().channelTimeoutPolicyGet;
        longestTimeout_ = std::max(longestTimeout_, tp.timeout);
        if (tp.timeout != lastPolicy_.timeout || tp.selfGoverningTimeout != lastPolicy_.selfGoverningTimeout ||
            tp.ntries != lastPolicy_.ntries || tp.deltaTimeout != lastPolicy_.deltaTimeout) {
            lastPolicy_ = {tp.timeout, tp.deltaTimeout, tp.ntries, tp.selfGoverningTimeout};
            lastWait_ = tp.timeout;
            if (tp.selfGoverningTimeout)
                for (unsigned int k = 1; k <= tp.ntries; ++k) lastWait_ += tp.deltaTimeout * k;
        }
        longestWait_ = std::max(longestWait_, lastWait_);
        r.replyCount = 0;
        r.sent = true;
        r.state = Reply::Pending;
        ++remaining_;
        ++out_;
        toSend_.push_back(static_cast<unsigned int>(i));
    }
    sentEnd_ = to;
}

void Batch::forgetRecords(size_t from)
{
    for (size_t i = from; i < replies_.size(); ++i) replies_[i].conduit = nullptr;
}

unsigned int Batch::arenaPlace(size_t bytes)
{
    // Each record starts aligned for its widest member (a double): a record of shorts or chars
    // may end anywhere.
    static_assert(Reply::kPlaceUnit >= alignof(dbr_double_t), "a place is aligned for a double");
    constexpr size_t unit = Reply::kPlaceUnit;
    const size_t at = (arenaUsed_ + unit - 1) / unit;
    if (at >= Reply::kShared) return Reply::kShared;  // past what a place names: kept as a share
    const size_t used = at * unit + bytes;
    if (used > arenaBytes_) {
        // Grown under zirvMutex, which every reply's copy into it holds: the replies already in
        // are moved along. A read of the same list again finds it large enough.
        const size_t grown = std::max(used, arenaBytes_ + arenaBytes_ / 2);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (arenaUsed_) std::memcpy(bigger.get(), arena_.get(), arenaUsed_);
        arena_ = std::move(bigger);
        arenaBytes_ = grown;
    }
    arenaUsed_ = used;
    return static_cast<unsigned int>(at);
}

void Batch::rearm(size_t from, size_t to)
{
    toSend_.clear();
    for (size_t i = from; i < to; ++i) {
        // A few requests ahead, the entry (the reply handler wrote it last) and the record's line
        // with its channel id, for the send.
        if (i + 2 * kAhead < to) prefetchToWrite(&replies_[i + 2 * kAhead]);
        if (i + kAhead < to) prefetchToRead(replies_[i + kAhead].conduit);
        Reply& r = replies_[i];
        r.status = EZIRV_TIMEOUT;
        r.replyCount = 0;
        r.state = Reply::Pending;
        toSend_.push_back(static_cast<unsigned int>(i));
    }
    remaining_ += to - from;
    out_ += to - from;
    added_ = to;
    sentEnd_ = to;
}

void Batch::resolved()
{
    // This send's requests may go out again as resolved now while no record is written or
    // erased (the caller's key names the list).
    sendable_ = listKnown_ && !lookUpAll_ && out_ == added_ && shared_.empty() &&
                recordWrites == writesAtBegin_ + ownWrites_;
    writesAfter_ = recordWrites;
    const size_t out = out_;
    // A waiter is woken ahead of the last replies, a quarter of the way from the end (at most
    // 512 ahead): they come in about the time its wake-up takes (128 ahead, the last reply of a
    // read of 1,000 came before the waiter was awake, and the read took 6 % longer). Those
    // already in by now count.
    nudgeAt_ = out >= 16 ? std::min<size_t>(out / 4, 512) : 0;
    if (nudgeAt_ && remaining_ - 1 <= nudgeAt_) {
        nudged_.store(true, std::memory_order_release);
        nudgeAt_ = 0;
    }
    if (--remaining_ == 0) {
        unregister(id_);
        answeredAll_.store(true, std::memory_order_release);
    }
    if (out == 0) endSends();
}

void Batch::endSends()
{
    if (!sendsHeld_) return;
    sendsHeld_ = false;
    sending.erase(std::find(sending.begin(), sending.end(), this));
    if (useWaiters) useSignal.notify_all();
}

bool Batch::waitUntil(Clock::time_point deadline, const std::function<void()>& whileComing)
{
    {
        Guard g(zirvMutex);
        endSends();  // the sends are done: in the same hold as the wait's first look
        if (remaining_ == 0) return true;
        waiting_ = true;
    }
    // The wait takes only the batch's own mutex, never the table lock that every reply takes.
    // Asleep past its first slice, it asks once a slice whether the caller is interrupted, and
    // ends as at the deadline if so: the finish drops what is still out.
    {
        std::unique_lock<std::mutex> lock(waitMutex_);
        InterruptSlices slices(deadline);
        bool spun = false;
        while (!answeredAll_.load(std::memory_order_acquire)) {
            if (!spun && nudged_.load(std::memory_order_acquire)) {
                // The last few replies: waited for awake, on a flag in a line of its own that
                // only the last reply writes; then asleep again if they are slow to come.
                spun = true;
                lock.unlock();
                const Clock::time_point spinEnd = std::min(deadline, Clock::now() + std::chrono::microseconds(100));
                while (!answeredAll_.load(std::memory_order_acquire) && Clock::now() < spinEnd) cpuRelax();
                lock.lock();
                continue;
            }
                // Before that, with whileComing, awake once a look's time to let the caller take
            // what has come.
            const Clock::time_point sliceEnd = slices.wakeAt();
            const Clock::time_point wakeAt =
                whileComing && !spun ? std::min(sliceEnd, Clock::now() + kLookEvery) : sliceEnd;
            if (cv_.wait_until(lock, wakeAt) != std::cv_status::timeout) continue;
            if (wakeAt < sliceEnd) {
                lock.unlock();
                whileComing();
                lock.lock();
                continue;
            }
            if (slices.over(lock)) break;
        }
    }
    Guard g(zirvMutex);
    waiting_ = false;
    return remaining_ == 0;
}

void Batch::wakeWaiter()
{
    { std::lock_guard<std::mutex> l(waitMutex_); }  // a waiter is either before its look or waiting
    cv_.notify_one();
}

bool Batch::waitFor(double seconds) { return waitUntil(deadlineIn(seconds)); }

void Batch::answered(size_t i, int status)
{
    replies_[i].status = status;
    replies_[i].state = Reply::Answered;
    if (--remaining_ == 0) {
        unregister(id_);
        answeredAll_.store(true, std::memory_order_release);
        if (waiting_) wake_ = true;
    } else if (remaining_ == nudgeAt_) {
        nudged_.store(true, std::memory_order_release);
        if (waiting_) wake_ = true;
    }
}

void Batch::finish()
{
    Guard g(zirvMutex);
    endSends();
    if (remaining_) {
        unregister(id_);  // a late reply finds nothing
        remaining_ = 0;
    }
    // What is not answered keeps its timeout status.
}

size_t Batch::harvest()
{
    while (harvested_ < added_ && replies_[harvested_].done()) ++harvested_;
    return harvested_;
}

void onBatchReply(struct event_handler_args args)
{
    std::shared_ptr<Batch> wake;
    {
        // The caller's thread holds the lock for a few microseconds at a time while the replies
        // come (a chunk's resolve, a look at what has come): waited for awake a little first, as
        // going to sleep on it and being woken costs both threads more than that.
        std::unique_lock<TableMutex> g(zirvMutex, std::defer_lock);
        for (unsigned int k = 0; k < kSpinsForLock && !g.try_lock(); ++k) cpuRelax();
        if (!g.owns_lock()) g.lock();
        const uintptr_t usr = reinterpret_cast<uintptr_t>(args.usr);
        Batch* b = registered(usr >> kIndexBits);
        if (!b) return;  // finished (timed out) or every request ended
        const size_t i = usr & kIndexMask;
        if (i >= b->added_ || b->replies_[i].state != Reply::Pending) return;  // ended by a close or a disconnection
        Reply& f = b->replies_[i];
        // Lines of the requests ahead, for writing: their entries (the caller's thread wrote
        // them), their records' reply lines and data buffers, their places in the buffer (the
        // caller read them last). Under the lock every store waits at its release: a line that
        // is already owned costs it nothing.
        const size_t n = b->added_;
        if (i + 2 * kAhead < n) prefetchToWrite(&b->replies_[i + 2 * kAhead]);
        if (i + kAhead < n) {
            const Reply& ahead = b->replies_[i + kAhead];
            if (ahead.conduit) prefetchReplyLines(ahead.conduit);  // a pointer not dereferenced: harmless if stale
            if (ahead.state == Reply::Pending && ahead.at != Reply::kShared)
                prefetchToWrite(b->arena_.get() + size_t(ahead.at) * Reply::kPlaceUnit);
        }
        if (i + kAhead / 2 < n) {
            const Reply& next = b->replies_[i + kAhead / 2];
            if (next.state == Reply::Pending && next.conduit->dataBuffer) prefetchToWrite(next.conduit->dataBuffer);
        }
        int status = args.status;
        const bool data = status == ECA_NORMAL && args.dbr;
        if (data && (args.type != f.type || args.count > f.count))
            status = ECA_BADCOUNT;  // not what was asked for: libca never does this
        const bool fits = status == ECA_NORMAL && data;
        Conduit& c = *f.conduit;  // the request is out, so its record is there
        try {
            if (fits) storeReply(c, args.chid, args.type, args.count, args.dbr, f.count);
        } catch (const std::bad_alloc&) {
            std::cout << "get reply for handle " << c.handle << " not cached: out of memory" << std::endl;
            if (f.at == Reply::kShared) status = ECA_ALLOCMEM;  // nowhere to keep it
        }
        if (fits && status == ECA_NORMAL) {
            if (f.at == Reply::kShared)
                b->shared_[i] = c.shareDataBlock();  // the record's copy is the request's
            else
                std::memcpy(b->arena_.get() + size_t(f.at) * Reply::kPlaceUnit, args.dbr,
                            dbr_size_n(args.type, args.count));
            f.replyCount = static_cast<unsigned int>(args.count);
        }
        c.status = status;
        if (status == ECA_NORMAL && data && args.type >= DBR_STS_STRING && args.type <= DBR_TIME_DOUBLE) {
            // The channel's latest alarms and stamp: every status and time record starts
            // with status and severity; a time record then has its stamp.
            const dbr_sts_short* sts = static_cast<const dbr_sts_short*>(args.dbr);
            c.alarmStatus = sts->status;
            c.alarmSeverity = sts->severity;
            if (args.type >= DBR_TIME_STRING) c.ts = static_cast<const dbr_time_short*>(args.dbr)->stamp;
        }
        // The record's request status follows this reply unless an older non-blocking get is
        // still out (its own reply will set it).
        if (c.getsDone >= c.getsSent) {
            c.channelRequestStatusGet.setCallbackStatus(status);
            c.channelRequestStatusGet.setCallbackKind(true, true);
        }
        b->answered(i, status);
        if (status == ECA_NORMAL && data) f.state = Reply::AnsweredWithData;
        if (b->wake_) {
            b->wake_ = false;
            wake = b->shared_from_this();
        }
    }
    if (wake) wake->wakeWaiter();
}

void endRequests(unsigned int h, int status)
{
    if (active.empty()) return;
    std::vector<Batch*> batches;
    batches.reserve(active.size());
    for (const auto& e : active) batches.push_back(e.second);
    for (Batch* b : batches) {
        for (size_t i = 0; i < b->added_ && b->remaining_; ++i)
            if (b->replies_[i].handle == h && b->replies_[i].state == Reply::Pending) b->answered(i, status);
        if (b->wake_) {
            b->wake_ = false;
            b->wakeWaiter();
        }
    }
}

}  // namespace channel
