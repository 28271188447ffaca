// Interrupting long waits: the hook through which a wait asks whether its caller has been
// interrupted (Ctrl-C), and the sliced deadline wait that asks it. Meant for other layers: the
// module sets the hook, and every layer's long waits use the sliced wait.
//
// A wait that blocks its caller longer than one slice (100 ms) wakes once a slice from then on
// and calls the hook; a shorter wait never calls it, so a reply that comes within 100 ms costs
// nothing more than before. When the hook says the caller is interrupted, the wait ends as its
// deadline would: the caller returns its timeout status through its normal path, and whatever
// it sent stays safe for late replies, as after any timeout.
//
// The hook: set once by the module at start-up, before any wait can run (setInterruptHook), and
// called by any thread that waits, with no library lock held: the waits drop their mutexes
// around it, since it may block while it takes the interpreter lock. It answers true when a
// signal handler of the interpreter raised on the calling thread (the error is then pending in
// that thread's Python state, for the module to raise when the call returns), and keeps answering
// true, without taking the interpreter lock again, until the module has taken that error up.
// Only the interpreter's main thread, waiting with the interpreter lock released, ever gets true;
// any other thread gets false at once. Without a hook (the C++ tests) every answer is false.
#pragma once

#include <chrono>

namespace channel {

using InterruptHook = bool (*)();

// Installs the hook (nullptr removes it). Start-up only.
void setInterruptHook(InterruptHook hook) noexcept;

// The hook's answer; false without a hook. Call with no library lock held: it may block for as
// long as taking the interpreter lock takes.
bool interrupted() noexcept;

// How long a wait sleeps before it first asks, and between asks.
constexpr std::chrono::milliseconds kInterruptSlice{100};

// The wake-up times of one deadline wait that asks the hook once a slice. The slices start with
// the first wakeAt(), so a wait that is over before it sleeps reads no clock for them.
class InterruptSlices {
public:
    using Clock = std::chrono::steady_clock;
    explicit InterruptSlices(Clock::time_point deadline) noexcept : deadline_(deadline) {}

    // When to wake next: the deadline, or the end of the running slice when that is sooner.
    Clock::time_point wakeAt() noexcept
    {
        if (next_ == Clock::time_point()) next_ = Clock::now() + kInterruptSlice;
        return next_ < deadline_ ? next_ : deadline_;
    }

    // After a wake-up at wakeAt() with the awaited thing not there: whether the wait is over,
    // because the deadline has passed or the hook says the caller is interrupted. `lock` (held)
    // is dropped around the hook and held again on return.
    template <class Lock>
    bool over(Lock& lock)
    {
        if (!(next_ < deadline_) || Clock::now() >= deadline_) return true;
        lock.unlock();
        const bool stop = interrupted();
        lock.lock();
        next_ = Clock::now() + kInterruptSlice;
        return stop;
    }

private:
    Clock::time_point deadline_;
    Clock::time_point next_{};  // the end of the running slice; none before the first wakeAt()
};

// cv.wait_until(lock, deadline, done) that also ends when the hook says the caller is
// interrupted. Returns done() as it stands at the end. `lock` (held) is dropped while waiting and
// around the hook. Blocks until done(), the deadline, or at most one slice past an interrupt.
template <class CV, class Lock, class Done>
bool waitInterruptibly(CV& cv, Lock& lock, std::chrono::steady_clock::time_point deadline, Done done)
{
    if (done()) return true;
    InterruptSlices slices(deadline);
    while (!cv.wait_until(lock, slices.wakeAt(), done))
        if (slices.over(lock)) return done();
    return true;
}

}  // namespace channel
