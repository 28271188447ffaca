// Internal to library/channel: the process's Channel Access context, the table's signal, and
// small helpers for finding and changing records under zirvMutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <cadef.h>
#include <epicsGuard.h>

#include "channel/conduit.h"

namespace channel {

using Guard = epicsGuard<epicsMutex>;
using Clock = std::chrono::steady_clock;

// The one context of the process (null before init and after terminate). Guarded by zirvMutex.
extern ca_client_context* processContext;

// Notified (after zirvMutex is released) whenever a handler has changed a record: connection,
// reply, put completion. Waiters wait on it with zirvMutex held once, with a deadline.
extern std::condition_variable_any tableSignal;

// Next handle to give out; handles start at 1 and are never reused. Guarded by zirvMutex.
extern unsigned int lastHandle;

// Attaches the calling thread to the process's context. 1, or 1006 when there is none.
int ensureAttached();

// A deadline `seconds` from now; a wait <= 0 (or NaN) becomes the shortest positive wait.
Clock::time_point deadlineIn(double seconds);

inline void* userArgOf(unsigned int h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }
inline unsigned int handleOf(void* usr) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(usr)); }

// Lookup by handle; the caller holds zirvMutex. end() when unknown (0 is never a key).
inline zirvConduit_set_by_handle::iterator find(unsigned int h) { return cs.get<by_handle>().find(h); }
inline bool known(zirvConduit_set_by_handle::iterator it) { return it != cs.get<by_handle>().end(); }

// Applies f to the record of h under zirvMutex; false when unknown.
template <class F>
bool change(unsigned int h, F&& f)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return false;
    cs.get<by_handle>().modify(it, f);
    return true;
}

// Calls f(const Conduit&) under zirvMutex; false when unknown.
template <class F>
bool read(unsigned int h, F&& f)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return false;
    f(*it);
    return true;
}

// The client-facing status of a channel that cannot serve a request now: 1 when connected.
int connectionStatus(const Conduit& c);

// Copies a reply (dbr of type/count) into the record's data buffer and describes it in
// channelRequestMetaData. Caller holds zirvMutex. Throws std::bad_alloc.
void storeReply(Conduit& c, chtype type, unsigned long count, const void* dbr);

// Fills a data holder from a plain, status or time reply; `enumCtrl` (may be null) names states.
void fillHolder(PVDataHolder& pvd, const std::string& pv, chtype type, unsigned long count, const void* dbr,
                const void* enumCtrl, chtype nativeType);
// Fills a control holder from a control reply.
void fillCtrlHolder(PVCtrlHolder& pvc, const std::string& pv, chtype type, unsigned long count, const void* dbr,
                    chtype nativeType);

// Completion handlers of gets and puts (user argument: the handle).
void onGetReply(struct event_handler_args args);
void onPutDone(struct event_handler_args args);
void onCtrlReply(struct event_handler_args args);

// Creates the pending subscriptions of a connected channel (after its connection event).
void startDeferredMonitors(unsigned int h);
// Drops the id -> handle entries of c's monitors (zirvMutex held).
void forgetMonitors(const Conduit& c);

// Channel metadata (meta_ops.cpp). requestMetaCtrl asks a connected channel for one control
// record (units, precision), from a handler or any thread; supplementDescriptions fetches the
// DESC field of each listed channel's record, waiting at most `timeout` s for all of them;
// applyTimeoutDefaults gives a new record the library-wide timeouts (zirvMutex held).
void requestMetaCtrl(chid ch, unsigned int h, chtype nativeType);
void supplementDescriptions(const std::vector<unsigned int>& handles, double timeout);
void applyTimeoutDefaults(Conduit& c);

}  // namespace channel
