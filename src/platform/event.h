// Manual-reset events on an eventfd, so that an event can be waited on together with a file
// descriptor (the serial line waits on its descriptor and its cancel event in one poll()).
// Every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <poll.h>
#include <span>

#include "platform/unique_fd.h"

class Event {
public:
    // Created not signalled. When the eventfd cannot be created (descriptor limit), the event
    // is invalid: Valid() is false, Set/Reset do nothing, IsSet is false and waits ignore it.
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool Valid() const { return fd_.Valid(); }
    // Signals the event; it stays signalled until Reset.
    void Set();
    void Reset();
    bool IsSet() const;
    // The descriptor, readable (POLLIN) while the event is signalled; -1 when invalid. Waiters
    // only poll it; reading it is Reset's job.
    int Fd() const { return fd_.Get(); }

private:
    UniqueFd fd_;
};

// Waits until one of the events is signalled: returns the index of the first signalled event,
// or -1 when timeoutMs passed first (a negative timeout waits forever). Null and invalid
// entries are ignored; when no entry is usable and the timeout is negative, returns -1 at once
// instead of sleeping forever. Interrupted waits (EINTR) are resumed with the remaining time.
int WaitAny(std::span<Event* const> events, int timeoutMs);

// Pauses for timeoutMs, ending early when the event is signalled; a null event pauses the full
// time. Returns true when the event ended the pause.
bool WaitFor(Event* event, int timeoutMs);

// Milliseconds left until the deadline, rounded up so that a wait never ends early; 0 once it
// has passed; at most INT_MAX (time_point::max() waits as long as poll() can).
int RemainingMs(std::chrono::steady_clock::time_point deadline);

// How a wait on a descriptor ended.
enum class DescriptorWait {
    Ready,     // the descriptor reports one of the events asked for
    TimedOut,  // the deadline passed
    Cancelled, // the cancel event is signalled
    HungUp,    // the descriptor reports POLLHUP, POLLERR or POLLNVAL (before a cancel)
    Error,     // poll() failed (errno tells why)
};
using PollCall = std::function<int(pollfd* fds, nfds_t count, int timeoutMs)>;

// Waits with `poll` until fd reports one of `events`, the cancel event (may be null) is
// signalled or the deadline passes; an interrupted poll() is resumed with the time left. A wait
// reaches TimedOut only after a poll() at or past the deadline found nothing ready, so what arrived
// while the thread was descheduled past its deadline is still seen. With no events asked for it
// still sees a hang-up.
DescriptorWait WaitDescriptor(const PollCall& poll, int fd, short events, const Event* cancel,
                              std::chrono::steady_clock::time_point deadline);
