// The main window's poll thread: runs one poll of the selected device on 40 ms deadlines until
// its stop event is set. The next poll starts 40 ms after the previous one started, or at once
// when a poll took longer (the schedule then restarts from that moment, so a slow device is not
// hammered by a burst of catch-up polls). No Qt.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/event.h"

inline constexpr std::chrono::milliseconds kPollPeriod{40};

// When the poll after one that started at `started` and ended at `finished` is due: one period
// after the start, or at once (finished) when the poll took longer than that.
std::chrono::steady_clock::time_point NextPollStart(std::chrono::steady_clock::time_point started,
                                                    std::chrono::steady_clock::time_point finished,
                                                    std::chrono::nanoseconds period);

class PollThread {
public:
    // poll runs on the poll thread; it must return soon after stopEvent is set (device
    // transactions end their waits on cancel events, and take at most their time-outs).
    PollThread() = default;
    ~PollThread(); // Join()
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // Starts the thread. False when it runs already or could not be started.
    bool Start(Event& stopEvent, std::function<void()> poll,
               std::chrono::nanoseconds period = kPollPeriod);
    // Waits for the thread to end (the caller has set the stop event). Idempotent.
    void Join();
    bool IsRunning() const { return thread_.joinable(); }

private:
    std::thread thread_;
};
