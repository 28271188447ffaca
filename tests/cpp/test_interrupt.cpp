// The sliced deadline wait: a wait over within its first slice never asks the hook; a longer one
// asks it once a slice, with its mutex free, and ends when the hook says the caller is
// interrupted, or at its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "channel/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex m;
std::atomic<int> asks{0};
std::atomic<int> asksWithMutexTaken{0};
int interruptAt = 0;  // the ask that answers true; 0: none does

bool hook()
{
    // Another thread tries the waiter's mutex: the wait must have dropped it.
    if (!std::async(std::launch::async, [] {
            if (!m.try_lock()) return false;
            m.unlock();
            return true;
        }).get())
        ++asksWithMutexTaken;
    return ++asks == interruptAt;
}

struct Case {
    const char* name;
    milliseconds deadline;
    milliseconds doneAfter;  // when another thread makes the awaited thing true; 0: never
    int interruptAt;
    bool result;
    int minAsks, maxAsks;
    milliseconds maxTook;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SlicedWait : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        asks = 0;
        asksWithMutexTaken = 0;
        channel::setInterruptHook(hook);
    }
    void TearDown() override { channel::setInterruptHook(nullptr); }
};

TEST_P(SlicedWait, AsksOnceASliceAndEndsWhenInterrupted)
{
    const Case& c = GetParam();
    interruptAt = c.interruptAt;
    std::condition_variable cv;
    bool done = false;
    std::thread maker([&] {
        if (c.doneAfter.count() == 0) return;
        std::this_thread::sleep_for(c.doneAfter);
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_one();
    });
    const auto start = Clock::now();
    bool result;
    {
        std::unique_lock<std::mutex> lock(m);
        result = channel::waitInterruptibly(cv, lock, start + c.deadline, [&] { return done; });
        EXPECT_TRUE(lock.owns_lock());
    }
    const auto took = Clock::now() - start;
    maker.join();
    EXPECT_EQ(result, c.result);
    EXPECT_GE(asks, c.minAsks);
    EXPECT_LE(asks, c.maxAsks);
    EXPECT_EQ(asksWithMutexTaken, 0);
    EXPECT_LT(took, c.maxTook);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SlicedWait,
    ::testing::Values(
        // Over within the first slice: the hook is never asked.
        Case{"done_early", milliseconds(20000), milliseconds(30), 0, true, 0, 0, milliseconds(10000)},
        // Interrupted at the third ask: ends a few slices in, far before its deadline.
        Case{"interrupted", milliseconds(20000), milliseconds(0), 3, false, 3, 3, milliseconds(10000)},
        // Never interrupted: asks about once a slice, ends at its deadline.
        Case{"deadline", milliseconds(450), milliseconds(0), 0, false, 2, 4, milliseconds(10000)},
        // Done after some slices: asked meanwhile, and true.
        Case{"done_later", milliseconds(20000), milliseconds(350), 0, true, 2, 4, milliseconds(10000)}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(SlicedWaitWithoutHook, EndsAtTheDeadline)
{
    channel::setInterruptHook(nullptr);
    EXPECT_FALSE(channel::interrupted());
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(channel::waitInterruptibly(cv, lock, Clock::now() + milliseconds(250), [] { return false; }));
}

}  // namespace
