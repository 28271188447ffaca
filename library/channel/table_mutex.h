// TableMutex: the lock of the channel table (zirvMutex). Recursive and priority-inheriting, as an
// epicsMutex is, and unlike one it can be made anew in a forked child: the fork handlers hold it
// across fork() so the child finds the table whole, and the child's copy then names as its owner
// a thread of the parent, which no thread of the child can unlock (glibc checks the owner).
#pragma once

#include <pthread.h>

class TableMutex {
public:
    TableMutex() { init(); }
    // Never destroyed: a libca handler may still take it while the process ends.
    ~TableMutex() = default;
    TableMutex(const TableMutex&) = delete;
    TableMutex& operator=(const TableMutex&) = delete;

    // Blocks until the calling thread holds it (once more, when it holds it already).
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    // The forked child's handler only, on its one thread: the lock anew, free.
    void renew() { init(); }

private:
    void init();
    pthread_mutex_t m_;
};
