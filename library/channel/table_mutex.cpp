// TableMutex: a recursive mutex, priority-inheriting where the system has that.
#include "channel/table_mutex.h"

void TableMutex::init()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT) != 0) pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
}
