// How the transfer engine reaches the channel table. Internal to library/transfer.
//
// Lookups go through the by_handle index. Writes go through the table's modify operation with one
// of the four modifiers, under zirvMutex while MUTEX is set. The lock guard remembers whether it
// locked, so a MUTEX switched between lock and unlock can never unbalance the mutex. zirvMutex is
// recursive; nothing here calls into Python or ca_clear_* while holding it.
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

inline zirvConduit_set_by_handle& byHandle() { return cs.get<by_handle>(); }

// The record of a handle, or end(). Takes the table lock for the lookup only, so a channel opened
// meanwhile on another thread cannot rebalance the index under the search.
inline zirvConduit_set_by_handle::iterator findConduit(unsigned int handle)
{
    TableLock lock;
    return byHandle().find(handle);
}

inline bool found(zirvConduit_set_by_handle::iterator it) { return it != byHandle().end(); }

// Write one member back under the table lock (one modifier per lock section).
template <class Modifier>
inline void writeBack(zirvConduit_set_by_handle::iterator it, const Modifier& m)
{
    TableLock lock;
    byHandle().modify(it, m);
}
