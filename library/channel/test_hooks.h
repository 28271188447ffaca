// Test builds only (ZIRV_TEST_HOOKS): knobs that hold the channel layer in a state that otherwise
// lasts microseconds, so that a test meets it every time.
#pragma once

#ifdef ZIRV_TEST_HOOKS
#include "channel/table_mutex.h"

namespace channel::testhooks {

// Every get, control get and put of the request steps (Granules) then sleeps `ms` milliseconds
// just before its libca call, holding its channel's use as the call does (0: no sleep). Any thread.
void setUsePause(unsigned int ms);
// How many of those sleeps have begun and how many have ended so far.
void usePauses(unsigned long& begun, unsigned long& ended);

// Every connection handler of a channel coming up then sleeps `ms` milliseconds after it has
// updated the record, just before its calls into libca (0: no sleep), as a slow handler would.
void setConnectionPause(unsigned int ms);

// At most `gets` connection extras out at a time (at least 2; 0: the library's own window).
void setExtrasWindow(unsigned int gets);

// Starts a thread that holds the table locks of `rank` (Outer: zirvMutex; Leaf: those of the
// group, collection and widget tables and the holder pool) for `ms` milliseconds; returns once
// it holds them. Blocks while another thread holds one (call it without the interpreter lock).
void holdTableLocks(TableMutex::Rank rank, unsigned int ms);

// How many times the layer has called ca_flush_io so far (the test build links every call of it
// through a counter). Any thread.
unsigned long flushes();

}  // namespace channel::testhooks
#endif
