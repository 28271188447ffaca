// Arrays of data holders for the many-channel reads, kept for reuse.
//
// A read of many channels needs one holder per channel, each made fresh. Arrays given back are
// kept (a few, bounded) and the next take of as many holders makes the holders of one fresh
// again instead of allocating: a holder is as new PVDataHolder[n] and setNelem(counts[i])
// would make it, whatever the array held before. An array given back through giveRead is known
// to differ from fresh holders only where a read can have changed them, so only that is put
// back (a holder is about 1.2 kB, most of it fields no read touches).
//
// Threads: any thread. The pool has its own mutex, held only to take an array out or put one
// in (never across a wait, zirvMutex or Python; a Leaf TableMutex: a forked child finds it
// free). An array taken belongs to the taker alone until it is given back, so no two readers
// ever share a holder.
#pragma once

#include <vector>

#include "model/holders.h"

namespace holderpool {

// counts.size() fresh holders, holder i given setNelem(counts[i]) (a count of 0 is taken as 1);
// never null (an empty counts gives one holder). The array is new[]: give it back, or delete[].
PVDataHolder* take(const std::vector<unsigned int>& counts);
// Hands back an array of n holders from take (or new[]); null or n of 0 does nothing.
void give(PVDataHolder* holders, unsigned int n);
// The same for an array whose holders have, since the take, each been filled at most once by
// the library's reads (fillHolder, a status), given a name, element count or the hasAlarm and
// hasTS flags, and otherwise only been read (their converters and time-stamp conversions used as
// scratch), and no copy of one outlives that use (their cells are reused without asking).
// Anything else written into one (cells, texts, other fields): give it back with give.
void giveRead(PVDataHolder* holders, unsigned int n);

// take in two steps, for a taker that makes each holder fresh just before it fills it (the
// lines a freshening writes are then the ones the fill writes next, fetched once): an array of
// n holders (n of 0 as 1) as it came back, and how it was used; nothing may look at holder i
// before freshen(holder i, count, wear) has made it what take would make it.
enum class Wear { None, Read, Any };  // None: new; Read: given back through giveRead; Any: give
PVDataHolder* takeWorn(unsigned int n, Wear& wear);
void freshen(PVDataHolder& h, unsigned int count, Wear wear);
// freshen(h[i], count, wear) for a taker that goes through h[0..n) in order: the memory of the
// holders a few ahead is asked for meanwhile (the holders lie apart, each fetched late).
void freshenInOrder(PVDataHolder* h, unsigned int n, unsigned int i, unsigned int count, Wear wear);

}  // namespace holderpool
