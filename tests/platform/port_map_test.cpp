/*
 * Checks the numbering of serial ports in both directions: a path gets a number at its first use,
 * and the number leads back to one name for that port. Links are followed before numbering, so the
 * stable name and the node of one adapter share a number. The table behind the calls outlives a
 * single test, so the tests use paths of their own and compare numbers with each other instead of
 * expecting fixed values.
 */
#include "platform/port_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/runtime_folder.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(PortMap, NumbersPathsInTheOrderFirstSeenAndKeepsThem)
{
    const int first = PortNumberForPath("/dev/ttyUSB-map-a");
    const int second = PortNumberForPath("/dev/ttyUSB-map-b");
    EXPECT_GE(first, 1);
    // Two new paths numbered one right after the other get adjacent numbers, which holds only
    // while nothing else numbers a path in between.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(PortNumberForPath("/dev/ttyUSB-map-a"), first);
    EXPECT_EQ(PortPathForNumber(first), "/dev/ttyUSB-map-a");
    EXPECT_EQ(PortPathForNumber(second), "/dev/ttyUSB-map-b");
    // Looking up a number that was not given out yields nothing, and so do 0 and negative numbers.
    EXPECT_EQ(PortPathForNumber(second + 1000), std::nullopt);
    EXPECT_EQ(PortPathForNumber(0), std::nullopt);
    EXPECT_EQ(PortPathForNumber(-1), std::nullopt);
    // 0 means "no port": the empty path gets no number, and numbers of real paths start at 1.
    EXPECT_EQ(PortNumberForPath(""), 0);
}

// A stable name (or any symlink of the user's) is the port it leads to; a virtual port's symlink
// is a port of its own, also for a link that leads to it.
TEST(PortMap, SymlinksNameThePortTheyLeadTo)
{
    namespace fs = std::filesystem;
    const TempFolder folder("q5portmap");
    const fs::path& root = folder.Path();
    const ScopedRuntimeDir runtime(root / "rt");
    fs::create_directories(root / "dev/serial/by-id");
    fs::create_directories(root / "rt/q5vrkd/ports");
    // Plain files stand in for the device nodes, since only names and links matter here.
    std::ofstream(root / "dev/ttyUSB7").put('\0');
    std::ofstream(root / "dev/pts5").put('\0');
    const fs::path byId = root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
    // A relative target counts from the folder of the link: two levels up from dev/serial/by-id is
    // dev, so this leads to dev/ttyUSB7.
    fs::create_symlink("../../ttyUSB7", byId);
    fs::create_symlink(byId, root / "mine"); // a link to the stable name
    fs::create_symlink(root / "dev/pts5", root / "rt/q5vrkd/ports/sim1"); // a virtual port
    fs::create_symlink(root / "rt/q5vrkd/ports/sim1", root / "tosim");
    fs::create_symlink("loop", root / "loop");

    const std::string node = (root / "dev/ttyUSB7").string();
    // The link is numbered before its node, so the number has to be kept under the node's name
    // from the start for the checks below to agree.
    const int number = PortNumberForPath(byId.string());
    EXPECT_EQ(PortNameForPath(byId.string()), node);
    EXPECT_EQ(PortNumberForPath(node), number);
    EXPECT_EQ(PortNumberForPath((root / "mine").string()), number);
    EXPECT_EQ(PortPathForNumber(number), node);

    const std::string sim = (root / "rt/q5vrkd/ports/sim1").string();
    EXPECT_EQ(PortNameForPath(sim), sim);
    EXPECT_EQ(PortNumberForPath((root / "tosim").string()), PortNumberForPath(sim));
    // Following links stops at sim1, so the pts5 node behind it counts as another port.
    EXPECT_NE(PortNumberForPath(sim), PortNumberForPath((root / "dev/pts5").string()));
    EXPECT_GT(PortNumberForPath((root / "loop").string()), 0); // a link loop ends
    EXPECT_EQ(PortNameForPath("rfc2217://host:2000"), "rfc2217://host:2000");
    EXPECT_EQ(PortNameForPath("/dev/no-such-port"), "/dev/no-such-port");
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
                // 7 and 200 share no factor, so i * 7 meets each of the 200 indices once; t * 13
                // only moves the start. Thread 1 goes 13, 20, 27 and so on.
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
    // 200 different numbers spanning 199 leave no gap, so callers racing for the same new path use
    // up only one number.
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), kPaths - 1); // consecutive numbers
}

} // namespace
