#include "platform/event.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int RemainingMs(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

DescriptorWait WaitDescriptor(const PollCall& poll, int fd, short events, const Event* cancel,
                              Clock::time_point deadline)
{
    for (;;) {
        // Once the deadline has passed, one more poll() without waiting: a thread that was
        // descheduled past its deadline still takes what arrived meanwhile.
        const int remaining = RemainingMs(deadline);
        pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->Fd() : -1, POLLIN, 0}};
        const int r = poll(fds, 2, remaining);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return DescriptorWait::Error;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return DescriptorWait::HungUp;
        if (fds[1].revents & POLLIN)
            return DescriptorWait::Cancelled;
        if (fds[0].revents & events)
            return DescriptorWait::Ready;
        if (remaining == 0)
            return DescriptorWait::TimedOut;
        // Nothing ready and poll() woke early, or its time-out passed: the deadline decides.
    }
}

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Event::Set()
{
    if (!fd_.Valid())
        return;
    const uint64_t one = 1;
    // EAGAIN means the counter is at its maximum: the event is signalled already.
    while (write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset()
{
    if (!fd_.Valid())
        return;
    uint64_t value;
    // A non-blocking read drains the counter; EAGAIN means it was not signalled.
    while (read(fd_.Get(), &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool Event::IsSet() const
{
    if (!fd_.Valid())
        return false;
    pollfd p{fd_.Get(), POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN);
}

int WaitAny(std::span<Event* const> events, int timeoutMs)
{
    std::vector<pollfd> fds(events.size());
    size_t usable = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const int fd = events[i] ? events[i]->Fd() : -1;
        fds[i] = pollfd{fd, POLLIN, 0}; // poll() skips negative descriptors
        usable += fd >= 0 ? 1 : 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int wait = timeoutMs;
    for (;;) {
        if (usable == 0 && timeoutMs < 0)
            return -1;
        const int r = poll(fds.data(), fds.size(), wait);
        if (r == 0)
            return -1;
        if (r < 0 && errno != EINTR)
            return -1;
        for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN)
                return static_cast<int>(i);
            if (fds[i].revents) { // a descriptor that can never signal: stop watching it
                fds[i].fd = -1;
                --usable;
            }
        }
        if (timeoutMs >= 0) {
            wait = RemainingMs(deadline);
            if (wait == 0)
                return -1;
        }
    }
}

bool WaitFor(Event* event, int timeoutMs)
{
    if (!event || !event->Valid()) {
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    Event* const one[] = {event};
    return WaitAny(one, timeoutMs) == 0;
}
