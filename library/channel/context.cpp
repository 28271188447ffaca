// The process's Channel Access context and the table's shared state, and what a forked child
// makes of them (no context: it has none of libca's threads).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#ifdef ZIRV_TEST_HOOKS
#include <atomic>
#include <future>
#include <thread>
#endif

#include "channel/table.h"
#include "channel/test_hooks.h"

namespace channel {

ca_client_context* processContext = nullptr;
bool inForkedChild = false;
std::condition_variable_any tableSignal;
std::condition_variable_any useSignal;
unsigned int useWaiters = 0;
unsigned long erasures = 0;
unsigned long recordWrites = 0;
unsigned int lastHandle = 0;

namespace {

// Registered in the child only, so it runs before every exit handler the parent had registered:
// libCom's (and libca's, through our own) join threads the child does not have and would wait
// for ever. Python has finalised by then; what C stdio holds is written out.
void endChildAtExit(int status, void*)
{
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

void lockTableForFork() { TableMutex::holdAll(); }

void unlockTableInParent() { TableMutex::releaseAll(); }

void forgetContextInChild()
{
    inForkedChild = true;
    processContext = nullptr;  // libca's state stays as the fork left it: never used, never freed
    on_exit(endChildAtExit, nullptr);
    TableMutex::renewAll();  // the copies the fork left name a thread of the parent as their holder
}

int ensureAttached()
{
    if (inForkedChild) return EZIRV_NULLCONTEXT;
    ca_client_context* ctx;
    {
        Guard g(zirvMutex);
        ctx = processContext;
    }
    if (!ctx) return EZIRV_NULLCONTEXT;
    ca_client_context* cur = ca_current_context();
    if (cur == ctx) return ECA_NORMAL;
    // A thread still attached to an ended context (or to a foreign one) is moved over; libca
    // never gets the chance to create a silent non-preemptive context of its own.
    if (cur) ca_detach_context();
    const int s = ca_attach_context(ctx);
    return s == ECA_NORMAL ? ECA_NORMAL : s;
}

Clock::time_point deadlineIn(double seconds)
{
    if (!(seconds > 0)) seconds = 1e-4;
    if (seconds > 1e6) seconds = 1e6;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void endUse(Conduit& c)
{
    if (c.uses && --c.uses == 0 && useWaiters) useSignal.notify_all();
}

void ChannelUse::release()
{
    if (!h_) return;
    Guard g(zirvMutex);
    auto it = find(h_);
    if (known(it)) endUse(writable(it));
    h_ = 0;
}

#ifdef ZIRV_TEST_HOOKS
namespace {
std::atomic<unsigned long> flushCount{0};  // the layer's calls of ca_flush_io (see the end)
}  // namespace

unsigned long testhooks::flushes() { return flushCount.load(); }

void testhooks::holdTableLocks(TableMutex::Rank rank, unsigned int ms)
{
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    std::thread([rank, ms, held = std::move(held)]() mutable {
        TableMutex::hold(rank);
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        TableMutex::release(rank);
    }).detach();
    holding.wait();
}
#endif

int connectionStatus(const Conduit& c)
{
    if (c.channelRegalia.connectFlag) return ECA_NORMAL;
    switch (c.channelRegalia.zirvConnectionState) {
    case IZIRV_CS_CLOSED: return IZIRV_CS_CLOSED;
    case IZIRV_CS_NEVER_CONN: return IZIRV_CS_NEVER_CONN;
    default: return ECA_DISCONN;
    }
}

}  // namespace channel

#ifdef ZIRV_TEST_HOOKS
// The test build links with --wrap=ca_flush_io: the layer's every call of it comes here.
extern "C" int __real_ca_flush_io();
extern "C" int __wrap_ca_flush_io()
{
    channel::flushCount.fetch_add(1);
    return __real_ca_flush_io();
}
#endif
