#include "device/write_observer.h"

#include <atomic>

namespace {

std::atomic<WriteObserver*> observer{nullptr};

} // namespace

WriteObserver* SetWriteObserver(WriteObserver* next)
{
    return observer.exchange(next, std::memory_order_acq_rel);
}

WriteObserver* CurrentWriteObserver()
{
    return observer.load(std::memory_order_acquire);
}
