#include "platform/event.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <thread>

#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;

TEST(Event, IsManualResetAndStartsNotSignalled)
{
    Event e;
    ASSERT_TRUE(e.Valid());
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();
    EXPECT_TRUE(e.IsSet());
    Event* const list[] = {&e};
    EXPECT_EQ(WaitAny(list, 0), 0);
    EXPECT_TRUE(e.IsSet()); // a wait does not consume it
    e.Reset();              // one reset undoes any number of sets
    EXPECT_FALSE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, WaitAnyGivesTheFirstSignalledIndexOrTimesOut)
{
    Event a, b, c;
    Event* const list[] = {&a, nullptr, &b, &c};
    EXPECT_EQ(WaitAny(list, 20), -1);
    c.Set();
    EXPECT_EQ(WaitAny(list, 20), 3);
    b.Set();
    EXPECT_EQ(WaitAny(list, 20), 2);
    Event* const none[] = {nullptr};
    EXPECT_EQ(WaitAny(none, -1), -1); // nothing could ever end it: no endless sleep
}

TEST(Event, SetFromAnotherThreadEndsAnEndlessWait)
{
    Event e;
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        e.Set();
    });
    Event* const list[] = {&e};
    EXPECT_EQ(WaitAny(list, -1), 0);
    setter.join();
}

TEST(Event, WaitForPausesUnlessSignalled)
{
    Event e;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitFor(&e, 20));
    EXPECT_FALSE(WaitFor(nullptr, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    e.Set();
    EXPECT_TRUE(WaitFor(&e, 10000));
}

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, TheLastOwnerClosesOnceAndReleaseHandsItOver)
{
    const int first = eventfd(0, EFD_CLOEXEC);
    const int second = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), first);
    {
        UniqueFd c(second);
        c = std::move(b); // the descriptor c held goes
        EXPECT_FALSE(IsOpen(second));
        EXPECT_TRUE(IsOpen(first));
    }
    EXPECT_FALSE(IsOpen(first));

    const int third = eventfd(0, EFD_CLOEXEC);
    UniqueFd d(third);
    const int released = d.Release();
    EXPECT_FALSE(d.Valid());
    d.Reset();
    EXPECT_TRUE(IsOpen(released));
    close(released);
}

} // namespace
