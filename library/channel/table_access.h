// How the transfer engine reaches the channel table. Internal to library/transfer.
//
// Lookups go through the hashed handle index. A position found here is used only while the table
// lock is held: another thread may close the handle the moment it is released, so after any wait
// the engine looks the record up again by handle (withConduit, writeBack). Writes change fields
// that are no keys, in place, under zirvMutex while MUTEX is set. The lock guard remembers whether
// it locked, so a MUTEX switched between lock and unlock can never unbalance the mutex. zirvMutex
// is recursive; nothing here calls into Python or ca_clear_* while holding it.
#pragma once

#include "channel/conduit.h"

class TableLock {
public:
    TableLock() : held_(MUTEX) { if (held_) zirvMutex.lock(); }
    ~TableLock() { if (held_) zirvMutex.unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
private:
    bool held_;
};

// True in a forked child, whose records are the parent's: see channel/table.h.
namespace channel {
extern bool inForkedChild;
}

inline zirvConduit_set_by_handle& byHandle() { return cs.get<by_handle>(); }

using ConduitPosition = zirvConduit_set_by_handle_hash::iterator;

// The record of a handle, or end(). The caller holds a TableLock for as long as it uses it.
inline ConduitPosition findConduit(unsigned int handle) { return cs.get<by_handle_hash>().find(handle); }
inline bool found(ConduitPosition it) { return it != cs.get<by_handle_hash>().end(); }

// Calls f(const Conduit&) on the record of handle under the table lock; false when unknown.
template <class F>
inline bool withConduit(unsigned int handle, F&& f)
{
    TableLock lock;
    auto it = findConduit(handle);
    if (!found(it)) return false;
    f(*it);
    return true;
}

// Writes one member back into the record of handle, looked up anew under the table lock (one
// modifier per lock section). False when the handle is gone meanwhile.
template <class Modifier>
inline bool writeBack(unsigned int handle, const Modifier& m)
{
    TableLock lock;
    auto it = findConduit(handle);
    if (!found(it)) return false;
    m(const_cast<Conduit&>(*it));  // no key changes: the indexes need no re-check
    return true;
}
