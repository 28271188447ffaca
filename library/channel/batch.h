// Batches of gets: the one road of every read that needs its reply, from one scalar to a list of
// thousands of channels.
//
// A batch holds one Reply per request. Each request carries what it asks for (DBR type, element
// count, the client's offset) in its own Reply, never in the shared channel record, so threads and
// facade objects reading one channel at once never change each other's requests or results. Its
// reply lands in that Reply (and, as before, in the record's data buffer, the channel's cache),
// so a later reply on the same channel cannot overwrite it before the caller copies it out.
//
// How a batch runs:
//   resolve  a chunk of requests per hold of zirvMutex: every handle through the hashed index;
//            checks as a get's verify step does (1017, readStatus: 600/601/603/604,
//            ECA_NORDACCESS); the type and count of each request; the batch registered once
//            under a fresh batch id, and put on the list of sending batches (a close of one of
//            its channels waits until it is off: the sends use the channel ids outside the lock);
//   send     after each chunk's hold, one ca_array_get_callback per request of the chunk, without
//            any library lock, libca's user argument naming the batch id and the request's
//            index; the caller flushes once; the wait's first hold of zirvMutex takes the batch
//            off the sending list;
//   wait     the replies count the batch down under zirvMutex; the last one wakes the batch's
//            one waiter (its own condition variable), nobody else. A batch of 16 or more also
//            wakes it a quarter of the way from the end (at most 512 replies ahead), and the
//            waiter waits for the rest awake (at most 100 µs, then asleep again), so that its
//            wake-up overlaps the last replies; until then it may look at what has come
//            (harvest()) once a little while;
//   finish   what has not come by the deadline keeps its timeout status; its registration is
//            dropped, so a late reply finds nothing and is ignored. A Batch is reference-counted:
//            a reply handler that wakes the waiter holds it until the wake-up is done.
// A channel closed while its request is out ends that request with 1017 (record gone); a channel
// that goes down ends it with ECA_DISCONN.
//
// Threads: any thread but libca's; the wait blocks for at most its deadline (release the
// interpreter lock around it). One batch serves one caller thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <vector>

#include <cadef.h>
#include <db_access.h>

#include "model/records.h"

class Conduit;

namespace channel {

// What a read of a channel (live or cached, one channel or an entry of a list or group read)
// reports of its connection, from the channel's regalia: 1 when connected, else the channel's
// connection state (600 never connected, 601 reopened and not connected yet, 603 closed, 604
// down), never ECA_DISCONN. A cache read still gives the values the cache holds, with this status
// saying they are stale. Read under zirvMutex, or from a copy of the regalia.
int readStatus(const ChannelRegalia& r);

// A read's outcome s as the read reports it: a request that the channel's disconnection ended
// (ECA_DISCONN) reports readStatus(r) while the channel is still down; any other status as it is.
int readOutcome(int s, const ChannelRegalia& r);
// The same for channel h, looked up under zirvMutex (taken for ECA_DISCONN only; the caller may
// hold it, it is recursive).
int readOutcome(int s, unsigned int h);

// What one request asks for. It travels with the request; nothing of it is written into the
// shared channel record. A read asks the server for the type its caller wants, so a text read
// gets the server's own text (DBR_STRING) and a conversion the server refuses comes back as
// the reply's status; the converters then only copy.
struct RequestParams {
    unsigned int count = 0;  // elements wanted (0: the channel's client count); at most the native count
    ZIRVNUM::DBR_TYPE dbrClass = ZIRVNUM::DBR_NONE;  // DBR_NONE: the client type's class, else the channel's
    // The value type asked of the server (0..6), in the class above; a type of another class
    // (7..34) is taken as it stands; -1: the client type's value type, else the native type.
    // (A DBR type, kept short: a batch of thousands of requests is walked several times.)
    short dbrType = -1;
    // Holder reads: a numeric dbrType is asked only of a text channel (the server converts or
    // refuses); a numeric channel is asked for its native type, so the holder keeps the channel's
    // type and its numbers are converted as they would be by the server.
    bool numbersOfTextOnly = false;
};

// The cells one put sends, in the channel's native type: owned by the request (its Granules),
// never the shared record's put buffer, so two writers of one channel never mix their values.
struct PutCells {
    db_access_val* buf = nullptr;
    chtype type = -1;
    unsigned int nelem = 0;
};

// A whole reply as the server sent it: `count` values of `type`, the client's window from
// `offset` on. Valid while the Reply it comes from lives.
struct ReplyView {
    const void* dbr = nullptr;
    chtype type = -1;
    unsigned long count = 0;
    unsigned int offset = 0;
    unsigned int wanted = 0;  // elements the request asked for from the offset on
};

// One request of a batch and its outcome, in 40 bytes (the DBR types and the request's parameters
// kept in a byte each): a batch of thousands of requests is walked from its adds to its last
// conversion, and what it keeps for the next read of the same list is this entry and the reply's
// place in the batch's buffer. The caller's thread writes the request's part (under zirvMutex in
// resolve) and reads it outside the lock while it sends; the reply handler writes the outcome's
// part (status, replyCount, state) under zirvMutex only. The two parts never share a member.
struct Reply {
    enum State : unsigned char { Added, Refused, Pending, Answered, AnsweredWithData };
    // Where the DBR record lies in the batch's buffer, in units of kPlaceUnit bytes; kShared: the
    // reply is kept as a share of the record's data block (a reply of at least kShareBytes, or
    // one past what a place can name).
    static constexpr size_t kPlaceUnit = 8;
    static constexpr unsigned int kShared = UINT32_MAX;
    static constexpr size_t kShareBytes = 16 * 1024;

    // Its record once resolved (also after a refusal by a check), kept for the next read of the
    // same list: valid while the request is out (a close ends the request before it erases the
    // record) or its use is held, and while no record has been erased since (see Batch::record).
    ::Conduit* conduit = nullptr;
    unsigned int handle = 0;
    unsigned int at = 0;
    // Before resolve: the client's count asked for (0: the channel's client count); then the
    // count asked of the server (the offset + the client's count; 0 when it was refused).
    unsigned int count = 0;
    unsigned int offset = 0;
    // Filled by the reply:
    unsigned int replyCount = 0;
    int status = EZIRV_TIMEOUT;    // 1, a check's or libca's status; 1021 while not answered
    signed char clientType = -1;   // the client's DBR type, recorded in the channel's client metadata;
                                   // -1: the type asked of the server; -2: no DBR type (refused)
    signed char type = -1;         // asked of the server
    // RequestParams, packed: dbrType (kNoType: one past the DBR types), dbrClass, numbersOfTextOnly.
    signed char dbrType = -1;
    unsigned char dbrClass = ZIRVNUM::DBR_NONE;
    bool numbersOfTextOnly = false;
    bool sent = false;             // handed to libca by the last send (the caller's thread, zirvMutex)
    State state = Added;           // the reply handler's (zirvMutex)

    static constexpr signed char kNoType = DBR_CTRL_DOUBLE + 1;
    // Answered or refused: its status is final.
    bool done() const { return state == Refused || state == Answered || state == AnsweredWithData; }
    // The type of the reply's data (-1: none came).
    short replyType() const { return state == AnsweredWithData ? type : -1; }
};
static_assert(sizeof(Reply) <= 40, "a request of a batch fits 40 bytes");

class Batch : public std::enable_shared_from_this<Batch> {
public:
    static std::shared_ptr<Batch> create() { return std::shared_ptr<Batch>(new Batch()); }
    ~Batch();

    // Forgets the requests (ending any still out); the buffers, and the records the last resolve
    // found, are kept for the next use.
    void clear();
    // Adds a request for handle h (before send). Its index is the number of earlier adds.
    // (Inline: a list read adds thousands, each from a few fields.)
    void add(unsigned int h, chtype clientType, const RequestParams& p)
    {
        if (added_ == replies_.size()) replies_.emplace_back();
        sendable_ = false;  // the entries no longer hold what the last send resolved
        Reply& r = replies_[added_++];
        // The record kept at this index stays only for the same handle.
        if (r.handle != h) r.conduit = nullptr;
        r.handle = h;
        r.count = p.count;
        r.offset = 0;
        r.replyCount = 0;
        r.status = EZIRV_TIMEOUT;
        // A type outside the DBR types stays one when kept in a byte: resolve refuses it.
        r.clientType = clientType < -1 || clientType > DBR_CTRL_DOUBLE ? -2 : static_cast<signed char>(clientType);
        r.type = -1;
        r.dbrType = p.dbrType < -1                ? -1
                    : p.dbrType > DBR_CTRL_DOUBLE ? Reply::kNoType
                                                  : static_cast<signed char>(p.dbrType);
        r.dbrClass = static_cast<unsigned char>(p.dbrClass);
        r.numbersOfTextOnly = p.numbersOfTextOnly;
        r.sent = false;
        r.state = Reply::Added;
    }
    // The requests added since the last clear, and request i of them.
    size_t size() const { return added_; }
    const Reply& reply(size_t i) const { return replies_[i]; }
    // Ends every request with status s without sending any (before send).
    void refuseAll(int s);

    // Resolves and sends every request (no flush). Requests that cannot be sent are done at once
    // with their status. Returns the number sent.
    size_t send();
    // What a list's adds are made from (the handles, the counts when given, the types every add
    // takes), for a send to know the same list again.
    struct ListKey {
        const unsigned int* handles;
        const unsigned int* counts;  // null: none given
        size_t n;
        chtype clientType;
        chtype valueType;
    };
    // The same for n requests that addRequests(from, to) adds (add()), a chunk at a time under
    // zirvMutex right before they are resolved: each chunk's entries are written and resolved in
    // one short hold, while they are still in the cache. With a key that names the list of the
    // last send, when that send resolved and sent every request and no record has been written or
    // erased since it resolved them, the requests go out again as it resolved them, with no adds
    // and no resolve: nothing a resolve reads has changed.
    size_t send(size_t n, const std::function<void(size_t from, size_t to)>& addRequests,
                const ListKey* key = nullptr);
    // The longest wait a blocking get of one of the sent channels may take (its get timeout
    // policy: timeout, then its self-governing retries), as resolved by send().
    double longestWait() const { return longestWait_; }
    // The longest get timeout alone (no retries).
    double longestTimeout() const { return longestTimeout_; }
    // Waits until every request is answered or the deadline passes. True when all are in.
    // `whileComing`, when given, runs on the waiting thread without any lock about every
    // kLookEvery while the replies come (until the waiter is woken ahead of the last ones), so
    // that the caller can take what has come (harvest()).
    static constexpr std::chrono::microseconds kLookEvery{150};
    bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<void()>& whileComing = {});
    bool waitFor(double seconds);
    // Drops what is still registered: late replies will find nothing. Called by the destructor.
    void finish();
    // The number of requests from the first that are done (answered or refused): their outcomes
    // change no more and may be read. zirvMutex held.
    size_t harvest();

    // Reply i as the server sent it (no data unless it came with status 1).
    ReplyView view(size_t i) const
    {
        const Reply& r = replies_[i];
        const unsigned int wanted = r.count > r.offset ? r.count - r.offset : 0;
        if (!r.done() || r.status != ECA_NORMAL) return ReplyView{nullptr, -1, 0, r.offset, wanted};
        const char* dbr = r.at == Reply::kShared ? shared_[i].get() : arena_.get() + size_t(r.at) * Reply::kPlaceUnit;
        return ReplyView{dbr, r.replyType(), r.replyCount, r.offset, wanted};
    }
    // Whether the record of request i is still in the table (zirvMutex held).
    bool recordKept(size_t i) const { return record(i) != nullptr; }
    // That record, or null (zirvMutex held).
    ::Conduit* record(size_t i) const;

private:
    // The steps of send, a chunk of kChunk requests at a time: resolve it under one hold of
    // zirvMutex (each request's record, checks, type, count and place in the arena), then one
    // ca_array_get_callback per resolved request, without any library lock; the sends that libca
    // refused are answered with its status in the next hold. begin: the first hold's start (the
    // batch registered under a fresh id and put on the sending list, held open by a count of its
    // own); resolved: the last hold's end (that count dropped, the waiter's early wake-up set).
    static constexpr size_t kChunk = 512;
    void begin(size_t n, bool again);
    void resolve(size_t from, size_t to);
    // The requests [from, to) made ready to send again as the last send resolved them.
    void rearm(size_t from, size_t to);
    // Whether key names the list of the last send (and, when not, it is kept as this send's).
    bool sameList(const ListKey& key);
    // Request i, which libca refused to send, answered with its status s (zirvMutex held).
    void ended(size_t i, int s);
    void resolved();
    // A place of `bytes` in the arena after the last one, in units of Reply::kPlaceUnit; kShared
    // when the place would lie past what a place names (zirvMutex held: the arena may grow).
    unsigned int arenaPlace(size_t bytes);
    Batch() = default;
    friend void onBatchReply(struct event_handler_args args);
    friend void endRequests(unsigned int h, int status);
    // Counts request i as answered with `status` (zirvMutex held); the last one unregisters the
    // batch and, with a waiter, sets wake_ for the caller to notify.
    void answered(size_t i, int status);
    friend bool usedBySends(unsigned int h);
    // Whether one of the requests of the running send is for handle h (zirvMutex held).
    bool sends(unsigned int h) const;
    // Takes the batch off the list of sending batches (zirvMutex held); once per send.
    void endSends();
    // The requests: replies_[0, added_) are this use's; the entries past it, and the records
    // they name, are kept for the next add at their index. Every record kept was found for its
    // entry's handle while the count of erasures was erasuresSeen_ (add forgets it for another
    // handle; a send that sees the count moved looks every record up again and forgets those it
    // does not): records do not move, so while no record has been erased since, a record kept is
    // still its handle's, without a look at it. A batch read of the same list again thus finds
    // its records without a look-up each.
    std::vector<Reply> replies_;
    size_t added_ = 0;
    unsigned long erasuresSeen_ = 0;
    bool lookUpAll_ = false;            // a record was erased during this send: the kept ones are not used
    // The list of the last send, as its key gave it, and what sending it again needs: whether that
    // send resolved and sent every request, no record written by another meanwhile; the count of
    // record writes (recordWrites) when this send began, this send's own writes (of the channels'
    // client metadata) and the count after the last send's resolve (its requests, waits and places
    // in the arena are still the batch's: a list known again is the same size). The caller's
    // thread's alone, like toSend_.
    std::vector<unsigned int> listHandles_;
    std::vector<unsigned int> listCounts_;
    chtype listClientType_ = -1;
    chtype listValueType_ = -1;
    bool listKnown_ = false;
    bool sendable_ = false;
    unsigned long writesAtBegin_ = 0;
    unsigned long ownWrites_ = 0;
    unsigned long writesAfter_ = 0;
    size_t sendCount_ = 0;              // the requests the running send may send (zirvMutex)
    size_t out_ = 0;                    // of those, the ones resolve made ready to send (zirvMutex)
    // Ends request i with status s before it is resolved.
    void refuse(size_t i, int s);
    // Forgets the records kept from index `from` on (zirvMutex held).
    void forgetRecords(size_t from);
    // The indexes of the requests the running chunk's resolve has made ready to send (the
    // caller's thread only; at most kChunk).
    std::vector<unsigned int> toSend_;
    size_t sentEnd_ = 0;                // requests below this index may have been sent (zirvMutex)
    bool sendsHeld_ = false;            // the batch is on the list of sending batches (zirvMutex)
    uintptr_t id_ = 0;                  // this send's batch id (zirvMutex)
    // Shares of the records' data blocks, for the requests whose replies are kept that way, by
    // request index; dropped by clear() (written by the reply handler, zirvMutex).
    std::vector<std::shared_ptr<char[]>> shared_;
    size_t harvested_ = 0;              // requests from the first that harvest() found done (zirvMutex)
    size_t remaining_ = 0;              // requests out and not answered (zirvMutex)
    bool waiting_ = false;              // a thread is in waitUntil (zirvMutex)
    bool wake_ = false;                 // the last request, or the one at nudgeAt_, was answered while it waited
    size_t nudgeAt_ = 0;                // remaining_ at which the waiter is woken ahead of the last replies (zirvMutex)
    // Set under zirvMutex by the reply at nudgeAt_ and by the last; the waiter reads them under
    // waitMutex_ (and spins on answeredAll_, which only the last reply writes, in a line of its own).
    std::atomic<bool> nudged_{false};
    alignas(64) std::atomic<bool> answeredAll_{false};
    std::mutex waitMutex_;
    std::condition_variable cv_;
    // Wakes the waiter after wake_ was set (zirvMutex held or not).
    void wakeWaiter();
    std::unique_ptr<char[]> arena_;  // every reply's DBR record, at its Reply's `at`
    size_t arenaBytes_ = 0;
    size_t arenaUsed_ = 0;           // the end of the last place given (zirvMutex)
    double longestWait_ = 0;
    // The timeout policy of the last request resolved, and the whole wait it allows.
    struct WaitPolicy {
        double timeout = -1;
        double deltaTimeout = 0;
        unsigned int ntries = 0;
        bool selfGoverningTimeout = false;
    } lastPolicy_;
    double lastWait_ = 0;
    double longestTimeout_ = 0;
};

// How many records the table has erased so far (zirvMutex held): a count that has not moved
// means every record seen since is still there.
unsigned long erasuresSoFar();

// The reply handler of batch requests (user argument: the request id).
void onBatchReply(struct event_handler_args args);
// Whether a batch between its resolve and the end of its sends has a request for handle h: its
// channel id is then in use outside zirvMutex, and a close waits (on useSignal) before clearing
// it. Caller holds zirvMutex.
bool usedBySends(unsigned int h);
// Ends every request of channel h still out with `status` (close: 1017, down: ECA_DISCONN) and
// wakes the batches that thereby complete. Caller holds zirvMutex; the wake-ups happen after it
// is released (they are posted to the waiters' condition variables, which lock nothing else).
void endRequests(unsigned int h, int status);

}  // namespace channel
