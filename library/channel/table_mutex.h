// TableMutex: the lock of one of the library's tables, the channel table (zirvMutex) and the
// tables a forked child may still use without Channel Access: the group and collection tables,
// the widgets, the holder pool. Recursive and priority-inheriting, as an epicsMutex is, and
// unlike one it can be made anew in a forked child.
//
// Every TableMutex is on one list, and the fork handlers (context.cpp) hold them all across
// fork() (holdAll), so the child finds every table whole: a thread that held one at the
// fork would otherwise leave the child a lock nobody releases, and its first use would hang.
// The child then makes each anew (renewAll): its copy names as its owner a thread of the
// parent, which no thread of the child can unlock (glibc checks the owner).
//
// The forking thread takes them in rank order, every Outer one before any Leaf one, so it never
// waits for a lock whose holder waits for one it already has: zirvMutex is the one Outer lock
// (a holder of it may take a Leaf lock); a holder of a Leaf lock takes no other library lock,
// makes no libca call, waits for nothing and never calls Python, so each fork waits at most for
// the short updates in progress. (The forking thread of os.fork holds the interpreter lock; no
// holder of any of them waits for that.)
#pragma once

#include <pthread.h>

class TableMutex {
public:
    enum class Rank { Outer, Leaf };

    explicit TableMutex(Rank rank = Rank::Outer);
    // Never destroyed: a libca handler may still take it while the process ends.
    ~TableMutex() = default;
    TableMutex(const TableMutex&) = delete;
    TableMutex& operator=(const TableMutex&) = delete;

    // Blocks until the calling thread holds it (once more, when it holds it already).
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    // Takes it when that needs no wait; true then.
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

    // Every TableMutex at once, for the fork handlers. holdAll takes them in rank order, blocking
    // as long as their holders' short updates take; releaseAll gives them back (the thread that
    // holds them); renewAll, in a forked child on its one thread only, makes each anew, free.
    static void holdAll();
    static void releaseAll();
    static void renewAll();
    // Every TableMutex of one rank (holdAll's steps; a test hook holds them, test_hooks.h).
    static void hold(Rank rank);
    static void release(Rank rank);

private:
    void init();
    pthread_mutex_t m_;
    Rank rank_;
    TableMutex* next_ = nullptr;  // the list of every TableMutex made, newest first; never shrinks
};
