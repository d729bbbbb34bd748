#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

} // namespace
