// Internal to library/channel: the process's Channel Access context, the table's signal, the
// fork handlers, the uses of a record's channel id, and the steps the layer's own files share.
// The lookups and the guard that other layers use are in table_access.h, which this includes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <cadef.h>
#include <epicsGuard.h>

#include "channel/batch.h"
#include "channel/conduit.h"
#include "channel/table_access.h"

namespace channel {

// The one context of the process (null before init and after terminate). Guarded by zirvMutex.
extern ca_client_context* processContext;

// Notified (after zirvMutex is released) whenever a handler has changed a record: connection,
// reply, put completion. Waiters wait on it with zirvMutex held once, with a deadline.
extern std::condition_variable_any tableSignal;

// Next handle to give out; handles start at 1 and are never reused. Guarded by zirvMutex.
extern unsigned int lastHandle;

// The fork handlers, registered with the context. The forking thread takes zirvMutex and the
// library's other table locks across the fork (lockTableForFork, table_mutex.h: waiting as long
// as the holders' short updates take), so the child finds the tables whole and the locks free: a
// libca handler that held one at the fork would otherwise leave the child a lock nobody releases.
// The forking thread (os.fork) holds the interpreter lock and none of libca's; no holder of
// these locks waits for the interpreter lock (nothing holding one calls Python), so the wait ends.
// unlockTableInParent releases them in the parent; forgetContextInChild makes the child's copies
// anew (TableMutex::renewAll) and also ends the child at exit before the exit handlers that
// would wait for threads it does not have (libca's, libCom's).
void lockTableForFork();
void unlockTableInParent();
void forgetContextInChild();

inline void* userArgOf(unsigned int h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }
inline unsigned int handleOf(void* usr) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(usr)); }

// The records in handle order (the order they were opened in), for a listing: the table keeps no
// index in that order, so this sorts them. Caller holds zirvMutex; the pointers are good while it does.
std::vector<const Conduit*> inHandleOrder();

template <class It, class F>
inline void inPlace(It it, F&& f)
{
    ++recordWrites;
    f(const_cast<Conduit&>(*it));
}
inline void setChannelID(Position it, chid ch) { writable(it).channelID = ch; }
// Records erased so far (zirvMutex). A record's address stays the same from its insert to its
// erase, so a pointer taken while this count was k is still good while it is k.
extern unsigned long erasures;
inline void erase(Position it)
{
    cs.get<by_handle_hash>().erase(it);
    ++erasures;
}

// A channel id in use by a libca call made outside zirvMutex. take() (zirvMutex held) counts a
// use on the record and gives its channel id; release() (or the destructor) ends it, taking
// zirvMutex. A close waits until the record has no use left before ca_clear_channel, so libca is
// never handed a channel id that another thread cleared under it.
class ChannelUse {
public:
    ChannelUse() = default;
    ~ChannelUse() { release(); }
    ChannelUse(const ChannelUse&) = delete;
    ChannelUse& operator=(const ChannelUse&) = delete;
    chid take(Conduit& c)
    {
        ++c.uses;
        h_ = c.handle;
        return c.channelID;
    }
    void release();

private:
    unsigned int h_ = 0;
};
// Ends one use of c (zirvMutex held); wakes the closers waiting for c once it has none.
void endUse(Conduit& c);
// Notified when a record's last use ends, when a close waits for one (useWaiters, zirvMutex).
// Waited on with zirvMutex by closes.
extern std::condition_variable_any useSignal;
extern unsigned int useWaiters;

// Whether c may be read (write: written) now: its connection status (a read: readStatus of its
// regalia, batch.h), then the access right (ECA_NORDACCESS / ECA_NOWTACCESS). Caller holds
// zirvMutex.
int accessStatus(const Conduit& c, bool write);

// The DBR type and element count a get of c asks the server for: a p.dbrType of another class
// than plain as it stands; else the value type p.dbrType (-1: clientType's, else c's native
// type) in the class of p.dbrClass (DBR_NONE: of clientType, else c's holder class; anything but
// plain and status counts as time); offset (the client's) plus p.count (0: the client count), at
// least one, at most the native count. 1, or 1004 for no such type. Caller holds zirvMutex.
int requestShape(const Conduit& c, const RequestParams& p, chtype clientType, chtype& type, unsigned long& count,
                 unsigned int& offset);

// The client-facing status of a channel that cannot serve a request now: 1 when connected.
int connectionStatus(const Conduit& c);

// Copies a reply (dbr of type/count, on channel ch: the event's chid) into the record's data
// buffer and describes it in channelRequestMetaData, its cache window cut to `asked`, the
// elements its request asked for (see Conduit::nelemCacheChosen). Caller holds zirvMutex.
// Throws std::bad_alloc.
void storeReply(Conduit& c, chid ch, chtype type, unsigned long count, const void* dbr, unsigned long asked);

// Fills a data holder from a plain, status or time reply; `enumCtrl` (may be null) names states.
void fillHolder(PVDataHolder& pvd, std::string_view pv, chtype type, unsigned long count, const void* dbr,
                const void* enumCtrl, chtype nativeType);
// Fills a control holder from a control reply.
void fillCtrlHolder(PVCtrlHolder& pvc, std::string_view pv, chtype type, unsigned long count, const void* dbr,
                    chtype nativeType);

// Completion handlers of gets and puts (user argument: the handle).
void onGetReply(struct event_handler_args args);
void onPutDone(struct event_handler_args args);
void onCtrlReply(struct event_handler_args args);
void onClassNameReply(struct event_handler_args args);
void onEnumStatesReply(struct event_handler_args args);

// Counts h down in every connection wait that awaits it (its connection came or it was closed)
// and wakes the waits that thereby end. Caller holds zirvMutex.
void connectionSettled(unsigned int h);

// A connection burst: the channels that the list opens now waiting have created and whose first
// connection has not come yet (Conduit::inBurst, under zirvMutex; their count atomic). A
// connection handler of such a channel sends nothing of its own but its monitors and leaves its
// extra requests (askConnectionExtras; an enum's at once) waiting in the extras window for the
// burst's end; the one whose channel is the burst's last sends the first window of them and
// flushes (each leaves the burst after its own sends, so every other handler of the burst has
// sent or left its extras before). A record leaves the burst once: by its first connection, by
// its close, or when its open stops waiting, which flushes too, for the channels that never
// connected.
// joinBurst counts c in (zirvMutex held); leaveBurst takes it out and says whether it was in
// (zirvMutex held); burstDone(k), after the sends, counts k records out: true when they were the
// burst's last, whose extras it has then sent as the window allows, and the caller then flushes;
// burstIdle: no record is in any burst now. Without zirvMutex.
void joinBurst(Conduit& c);
bool leaveBurst(Conduit& c);
bool burstDone(unsigned long k);
bool burstIdle();

// The extras window: the extra gets of every connection but an enum's (askConnectionExtras)
// go out a window at a time, at most a few thousand unanswered, so libca's free lists of get
// requests, which keep every request made for the life of the context, stay that small however
// many channels connect together. The channels wait in connection order; a reply that leaves
// half the window or less unanswered sends the next ones, one flush for them. A channel cleared
// or down while its gets are out counts nothing any more (libca drops a cleared channel's gets
// unanswered and answers a disconnected one's with ECA_DISCONN); one cleared, down or reopened
// while it waits is skipped at its turn (its next connection asks for itself).
// queueConnectionExtras: h waits its turn (zirvMutex held; throws std::bad_alloc).
// sendExtrasWindow: sends what the window has room for; true when it sent any, not flushed
// (without zirvMutex; any thread or a handler).
// extrasAnswered: one windowed get of h on id ch came back; forgetExtras: h's windowed gets out
// will not (cleared or down). Both zirvMutex held; true when the window now has room for the
// channels waiting, and then, without zirvMutex, refillExtras sends them and flushes (a handler's
// work: nothing once the context ends).
void queueConnectionExtras(unsigned int h);
bool sendExtrasWindow();
bool extrasAnswered(unsigned int h, chid ch);
bool forgetExtras(unsigned int h);
void refillExtras();

// The end of the context: stopHandlers makes the handlers that call into libca (connection,
// access rights, a .DESC fetch's connection) return at once from now on and waits (at most 2 s)
// for those inside their work to end (without zirvMutex); resumeHandlers, for a new context, lets
// them work again and empties the extras window (zirvMutex held).
void stopHandlers();
void resumeHandlers();

// A handler's work, counted so that the end of the context waits for it: libca ends its context
// under a running handler, whose next call into libca then meets a context half taken down.
// False (and the handler does nothing) once the context is ending.
class HandlerWork {
public:
    HandlerWork();
    ~HandlerWork();
    HandlerWork(const HandlerWork&) = delete;
    HandlerWork& operator=(const HandlerWork&) = delete;
    explicit operator bool() const { return open_; }

private:
    const bool open_;
};

// Asks channel h (libca id ch, connected, of native type nativeType) for what a connection brings
// besides itself: the record type name, an enum's state strings, units and precision. Not
// flushed. From a connection handler or any thread, without zirvMutex (handlers.cpp). The gets
// libca took of the record type name and the units and precision (an enum's states not counted).
unsigned int askConnectionExtras(chid ch, unsigned int h, chtype nativeType);

// Creates the pending subscriptions of a connected channel (after its connection event).
void startDeferredMonitors(unsigned int h);
// Makes the subscriptions of channel h that took the whole array of `before` elements, or the
// channel's native type, again for its new native count and type (a server back with another
// one). Called by the connection handler without zirvMutex.
void remakeMonitors(unsigned int h, unsigned int before);
// Drops the id -> handle entries of c's monitors (zirvMutex held).
void forgetMonitors(const Conduit& c);

// Channel metadata (meta_ops.cpp). requestMetaCtrl asks a connected channel for one control
// record (units, precision), or records that a text or enum has none, from a handler or any
// thread, without zirvMutex (true when libca took a get); supplementDescriptions fetches the
// DESC field of each listed channel's record, waiting at most `timeout` s for all of them;
// applyTimeoutDefaults gives a new record the library-wide timeouts (zirvMutex held).
bool requestMetaCtrl(chid ch, unsigned int h, chtype nativeType);
void supplementDescriptions(const std::vector<unsigned int>& handles, double timeout);
void applyTimeoutDefaults(Conduit& c);

}  // namespace channel
