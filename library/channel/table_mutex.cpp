// TableMutex: a recursive mutex, priority-inheriting where the system has that, on the list the
// fork handlers hold.
#include "channel/table_mutex.h"

#include <atomic>

namespace {

// Newest first. Constant-initialised (null) before any constructor runs, so a TableMutex made
// during static initialisation in any file joins it.
std::atomic<TableMutex*> everyMutex{nullptr};

}  // namespace

TableMutex::TableMutex(Rank rank) : rank_(rank)
{
    init();
    next_ = everyMutex.load(std::memory_order_relaxed);
    while (!everyMutex.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

void TableMutex::init()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) != 0) pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
}

void TableMutex::hold(Rank rank)
{
    for (TableMutex* t = everyMutex.load(std::memory_order_acquire); t; t = t->next_)
        if (t->rank_ == rank) t->lock();
}

void TableMutex::release(Rank rank)
{
    for (TableMutex* t = everyMutex.load(std::memory_order_acquire); t; t = t->next_)
        if (t->rank_ == rank) t->unlock();
}

void TableMutex::holdAll()
{
    hold(Rank::Outer);
    hold(Rank::Leaf);
}

void TableMutex::releaseAll()
{
    release(Rank::Leaf);
    release(Rank::Outer);
}

void TableMutex::renewAll()
{
    for (TableMutex* t = everyMutex.load(std::memory_order_acquire); t; t = t->next_) t->init();
}
