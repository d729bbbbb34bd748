#include "app/poll_thread.h"

#include <system_error>
#include <utility>

std::chrono::steady_clock::time_point NextPollStart(std::chrono::steady_clock::time_point started,
                                                    std::chrono::steady_clock::time_point finished,
                                                    std::chrono::nanoseconds period)
{
    const auto due = started + period;
    return finished < due ? due : finished;
}

PollThread::~PollThread()
{
    Join();
}

bool PollThread::Start(Event& stopEvent, std::function<void()> poll,
                       std::chrono::nanoseconds period)
{
    if (thread_.joinable() || !poll) {
        return false;
    }
    Event* stop = &stopEvent;
    try {
        thread_ = std::thread([stop, poll = std::move(poll), period] {
            using Clock = std::chrono::steady_clock;
            Clock::time_point next = Clock::now() + period;
            for (;;) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                if (WaitFor(stop, wait.count() > 0 ? static_cast<int>(wait.count()) : 0) ||
                    stop->IsSet()) {
                    return;
                }
                const Clock::time_point started = Clock::now();
                poll();
                next = NextPollStart(started, Clock::now(), period);
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PollThread::Join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}
