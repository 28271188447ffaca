// The interrupt hook (interrupt.h). The hook is written once at start-up and read by every
// waiting thread, so it is an atomic; reading it costs a plain load.
#include "channel/interrupt.h"

#include <atomic>

namespace channel {

namespace {
std::atomic<InterruptHook> hook{nullptr};
}

void setInterruptHook(InterruptHook h) noexcept { hook.store(h, std::memory_order_release); }

bool interrupted() noexcept
{
    const InterruptHook h = hook.load(std::memory_order_acquire);
    return h && h();
}

}  // namespace channel
