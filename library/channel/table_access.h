// The channel table as the layers above the channel layer reach it (transfer, facade, bs): the
// one guard of zirvMutex, lookups by handle, whole reads and in-place changes of a record under
// the lock, and the context checks an entry point makes first. Other layers may include it.
//
// A position found here is used only while zirvMutex is held: another thread may close the
// handle the moment it is released, so after any wait a caller looks the record up again by
// handle (read, change). Changes write fields that are no keys, in place, under zirvMutex, never
// through modify(), which would re-check every index. zirvMutex is recursive; nothing holding it
// calls into Python or ca_clear_*.
#pragma once

#include <chrono>
#include <vector>

#include <epicsGuard.h>

#include "channel/batch.h"
#include "channel/conduit.h"

namespace channel {

// The one guard of zirvMutex: locks in its constructor, unlocks in its destructor. (A wait on a
// condition variable holds it through std::unique_lock instead, which the wait unlocks and relocks.)
using Guard = epicsGuard<TableMutex>;
using Clock = std::chrono::steady_clock;

// True in a forked child: it has none of libca's threads and its records are the parent's (see
// table.h for the fork handlers).
extern bool inForkedChild;

// Attaches the calling thread to the process's context. 1, or 1006 when there is none (or in a
// forked child, where it takes no lock: a thread the child does not have may have held one).
int ensureAttached();

// A deadline `seconds` from now; a wait <= 0 (or NaN) becomes the shortest positive wait.
Clock::time_point deadlineIn(double seconds);

// Lookup by handle through the hashed index; the caller holds zirvMutex. end() when unknown
// (0 is never a key).
using Position = zirvConduit_set_by_handle_hash::iterator;
inline Position find(unsigned int h) { return cs.get<by_handle_hash>().find(h); }
inline bool known(Position it) { return it != cs.get<by_handle_hash>().end(); }

// Records taken for writing so far (zirvMutex): every write of a record goes through writable()
// or inPlace() (table.h), which count it. A batch that finds the count where its last resolve
// left it knows that no record has changed since (Batch::send).
extern unsigned long recordWrites;

// The record at it, writable in place. The indexes look only at the keys (handle, pv): every
// other field, the channel id too, is written this way under zirvMutex.
inline Conduit& writable(Position it)
{
    ++recordWrites;
    return const_cast<Conduit&>(*it);
}

// Applies f(Conduit&) to the record of h under zirvMutex; false when unknown. f must not
// change a key.
template <class F>
bool change(unsigned int h, F&& f)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return false;
    f(writable(it));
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

// Value i of a reply's values (of valueType 0..6) as a holder's cell holds it.
void copyCell(ZIRV_DATATYPE_UNION& u, chtype valueType, const void* values, unsigned long i);
// A data holder from the record's data buffer (at most `want` elements, 0: all): 1; for a channel
// that is not connected its readStatus (batch.h), the values filled all the same when it holds
// any; 705 when a connected channel holds no value reply. Caller holds zirvMutex.
int holderFromRecord(const Conduit& c, PVDataHolder& pvd, unsigned int want);
// A data holder from a fresh reply (at most `want` elements), named `name` (null: the record's
// name); records its alarms and stamp as the channel's latest (a time reply's: recorded already by
// its reply handler). 1. Caller holds zirvMutex.
int holderFromReply(Conduit& c, PVDataHolder& pvd, const ReplyView& v, unsigned int want,
                    const std::string* name = nullptr);

// The display precision of channel h, as its latest control read gave it, else its connection's
// control record; false when neither is known. Takes zirvMutex (may be held).
bool displayPrecision(unsigned int h, short& precision);

// Marks every get sent on channel h as answered and wakes its waiters (takes zirvMutex; wakes
// after releasing it). False for an unknown handle.
bool forgetPendingGets(unsigned int h);

// Asks again, for each listed channel connected now, for what a connection brings besides the
// connection itself (record type name, enum states, units and precision), then fetches the
// descriptions, waiting at most `timeout` s for all of them, and flushes. Must run without
// zirvMutex and, in the module, with the interpreter lock released (meta_ops.cpp).
void supplementChannels(const std::vector<unsigned int>& handles, double timeout);

}  // namespace channel
