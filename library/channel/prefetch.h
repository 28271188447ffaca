// Hints that ask for a memory line ahead of its use, so that a thread's loads and stores need not
// wait for the line to come over from another core. Hints only: a stale address is harmless
// (nothing is dereferenced).
#pragma once

namespace channel {

inline void prefetchToRead(const void* p) { __builtin_prefetch(p, 0); }

// For writing: the line owned, so that its stores need not wait for the other core, nor the
// release of a lock for them. On x86-64 this is prefetchw itself (the compiler's builtin gives a
// plain read prefetch unless the whole build targets it; processors without it run it as a no-op).
inline void prefetchToWrite(const void* p)
{
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

}  // namespace channel
