// Arrays of data holders for the many-channel reads, kept for reuse.
//
// A read of many channels needs one holder per channel, each made fresh. Arrays given back are
// kept (a few, bounded) and the next take of as many holders makes the holders of one fresh
// again instead of allocating: a holder is as new PVDataHolder[n] and setNelem(counts[i])
// would make it, whatever the array held before.
//
// Threads: any thread. The pool has its own mutex, held only to take an array out or put one
// in (never across a wait, zirvMutex or Python). An array taken belongs to the taker alone until
// it is given back, so no two readers ever share a holder.
#pragma once

#include <vector>

#include "model/holders.h"

namespace holderpool {

// counts.size() fresh holders, holder i given setNelem(counts[i]) (a count of 0 is taken as 1);
// never null (an empty counts gives one holder). The array is new[]: give it back, or delete[].
PVDataHolder* take(const std::vector<unsigned int>& counts);
// Hands back an array of n holders from take (or new[]); null or n of 0 does nothing.
void give(PVDataHolder* holders, unsigned int n);

}  // namespace holderpool
