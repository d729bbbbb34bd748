#include "platform/port_map.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(PortMap, NumbersPathsInTheOrderFirstSeenAndKeepsThem)
{
    const int first = PortNumberForPath("/dev/ttyUSB-map-a");
    const int second = PortNumberForPath("/dev/ttyUSB-map-b");
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(PortNumberForPath("/dev/ttyUSB-map-a"), first);
    EXPECT_EQ(PortPathForNumber(first), "/dev/ttyUSB-map-a");
    EXPECT_EQ(PortPathForNumber(second), "/dev/ttyUSB-map-b");
    EXPECT_EQ(PortPathForNumber(second + 1000), std::nullopt);
    EXPECT_EQ(PortPathForNumber(0), std::nullopt);
    EXPECT_EQ(PortPathForNumber(-1), std::nullopt);
    EXPECT_EQ(PortNumberForPath(""), 0);
}

TEST(PortMap, ConcurrentCallersAgreeOnEveryNumber)
{
    constexpr int kThreads = 8;
    constexpr int kPaths = 200;
    std::vector<std::map<int, int>> seen(kThreads); // path index -> number, per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kPaths; ++i) {
                const int p = (i * 7 + t * 13) % kPaths; // each thread in its own order
                seen[t][p] = PortNumberForPath("/dev/concurrent-" + std::to_string(p));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<int> numbers;
    for (int p = 0; p < kPaths; ++p) {
        const int n = seen[0][p];
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t][p], n) << p;
        EXPECT_EQ(PortPathForNumber(n), "/dev/concurrent-" + std::to_string(p));
        numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kPaths));
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), kPaths - 1); // consecutive numbers
}

} // namespace
