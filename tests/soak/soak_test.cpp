// Soak under faults: four simulated lines (two buses, two direct), the selected device of each
// polled at 25 Hz by its poll thread, identification passes running all the time beside the
// polls, the real scan repeating, and ten block edits a second from another thread, while the
// simulator spoils 1 % of the answer bytes and drops or delays 0.5 % of the answers each. The
// simulated devices answer in order, so a late answer holds back the answers queued behind it:
// no value of another channel or request may be taken.
//
// Q5_SOAK_FRAMES sets how many request frames the simulators must see (default 20 000: every
// failed exchange costs the line's settle time, so some 125 frames a second get through);
// scripts/soak.sh runs it with ten million.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/poll_thread.h"
#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/frame.h"
#include "platform/event.h"
#include "tests/soak/soak_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr sim::FaultRates kSoakFaults{0.01, 0.005, 0.005};
constexpr int kChannels = 2; // the simulated devices' default
// With no new request on any line for this long, the program is taken as deadlocked.
constexpr auto kStallLimit = 20s;

// One line with its selected device and what the soak counted on it.
struct SoakLine {
    sim::SimulatedLine* line = nullptr;
    DeviceManager* manager = nullptr;
    DeviceRecord* selected = nullptr;
    std::vector<uint8_t> addresses;
    // The answer payload of each channel's measured value (values are held fixed).
    std::array<MeasuredValue, kChannels> genuine{};
    DeviceInfo deviceInfo{}; // the selected device's, as the scan found it
    PollThread poll;
    std::thread identify;

    // Poll thread only.
    std::array<MeasuredValue, kChannels> lastSeen{};
    // Written by one thread each, read after the joins.
    std::atomic<long> polls{0};
    std::atomic<long> identifications{0};
    std::atomic<long> identified{0};
    // A taken value a few bit flips away from the genuine one: the answer was corrupted.
    std::atomic<long> corruptValues{0};
    // Any other payload: the answer to an earlier request, which came late, taken for this one.
    std::atomic<long> otherValues{0};
    // Monitor only.
    Clock::time_point lastFrameTime{};
    long frames = 0;
    long invalidFrames = 0;
};

struct EditCounts {
    long accepted = 0;
    long failed = 0;
    long superseded = 0; // a re-read replaced the edit before the write ran
    long lost = 0;       // accepted, but not in the device's block
    std::vector<std::string> lostExamples;
};

std::string ScaleNameOf(const ChannelParameterBlock& block)
{
    const char* name = reinterpret_cast<const char*>(block.scaleName);
    return std::string(name, strnlen(name, kScaleNameSize));
}

class SoakTest : public q5soak::ScannedLines {
protected:
    void Prepare()
    {
        AddLine(sim::LineKind::Bus, {1, 2}, "soak-bus-a", 11);
        AddLine(sim::LineKind::Bus, {1, 2}, "soak-bus-b", 12);
        AddLine(sim::LineKind::Direct, {kDirectAddress}, "soak-direct-a", 13);
        AddLine(sim::LineKind::Direct, {kDirectAddress}, "soak-direct-b", 14);
        // The faults start after the scan, but on a loaded machine a clean identification can
        // still miss its time: the soak needs all six, so it scans again as a user would.
        for (int attempt = 0; attempt < 3 && (attempt == 0 || scan.DeviceTotal() < 6); ++attempt)
            ASSERT_NO_FATAL_FAILURE(Scan());
        ASSERT_EQ(scan.DeviceTotal(), 6);

        for (size_t i = 0; i < lines.size(); ++i) {
            SoakLine& s = soak_[i];
            s.line = lines[i].get();
            s.manager = ManagerOf(*s.line);
            ASSERT_NE(s.manager, nullptr);
            for (const sim::DeviceConfig& device : s.line->Config().devices)
                s.addresses.push_back(device.address);
            for (size_t d = 0; d < s.addresses.size(); ++d)
                for (int c = 0; c < kChannels; ++c)
                    s.line->Device(s.addresses[d])
                        ->SetMeasuredValue(c, 1.25f + static_cast<float>(c) +
                                                  10.0f * static_cast<float>(d + 1));
            s.selected = &s.manager->Record(s.addresses.front());
            ASSERT_EQ(RefreshDevice(*s.selected), S_OK);
            ASSERT_EQ(s.selected->ChannelCount(), kChannels);
            const DeviceRecordData data = s.selected->Snapshot();
            s.deviceInfo = data.deviceInfo;
            for (int c = 0; c < kChannels; ++c) {
                s.genuine[static_cast<size_t>(c)] = data.measuredValues[static_cast<size_t>(c)];
                s.lastSeen[static_cast<size_t>(c)] = s.genuine[static_cast<size_t>(c)];
            }
            ASSERT_NE(s.genuine[0], s.genuine[1]);
            s.lastFrameTime = Clock::now();
            s.line->SetFaultRates(kSoakFaults);
        }
    }

    // The poll of the main window's poll thread, and a look at every value it took.
    void PollAndCheck(SoakLine& s)
    {
        PollDevice(*s.selected);
        s.polls.fetch_add(1, std::memory_order_relaxed);
        const DeviceRecordData data = s.selected->Snapshot();
        for (size_t c = 0; c < kChannels; ++c) {
            const MeasuredValue& taken = data.measuredValues[c];
            if (taken == s.lastSeen[c])
                continue; // nothing new taken since the last look
            s.lastSeen[c] = taken;
            if (taken == s.genuine[c])
                continue;
            int flipped = 0;
            for (size_t k = 0; k < kPayloadSize; ++k)
                flipped +=
                    std::popcount(static_cast<unsigned>(taken.bytes[k] ^ s.genuine[c].bytes[k]));
            if (flipped <= 3)
                s.corruptValues.fetch_add(1, std::memory_order_relaxed);
            else
                s.otherValues.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Identification passes with records of their own, as the scan's port workers make them.
    void IdentifyLoop(SoakLine& s)
    {
        DeviceRecord scratch;
        while (!stop_.IsSet()) {
            for (const uint8_t address : s.addresses) {
                if (Failed(ResetRecord(scratch, s.manager, address)))
                    continue;
                s.identifications.fetch_add(1, std::memory_order_relaxed);
                if (Succeeded(IdentifyDevice(scratch)))
                    s.identified.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Ten edits a second, round the lines and channels: a new scale name written to the device.
    void EditLoop()
    {
        long n = 0;
        while (!WaitFor(&stop_, 100)) {
            SoakLine& s = soak_[static_cast<size_t>(n) % soak_.size()];
            const int channel = static_cast<int>((n / 4) % kChannels);
            char name[kScaleNameSize] = {};
            std::snprintf(name, sizeof name, "soak edit %ld", n);
            ++n;
            s.selected->Update([&](DeviceRecordData& d) {
                std::memcpy(d.workingBlocks[static_cast<size_t>(channel)].scaleName, name,
                            kScaleNameSize);
                return 0;
            });
            const Result written = WriteBlock(*s.selected, channel);
            if (Failed(written)) {
                ++edits_.failed;
                continue;
            }
            const std::string held =
                ScaleNameOf(s.selected->Snapshot().workingBlocks[static_cast<size_t>(channel)]);
            if (held != name) {
                ++edits_.superseded;
                continue;
            }
            ++edits_.accepted;
            const std::string onDevice =
                ScaleNameOf(s.line->Device(s.addresses.front())->Block(channel));
            if (onDevice != name) {
                ++edits_.lost;
                if (edits_.lostExamples.size() < 5)
                    edits_.lostExamples.push_back(std::string(name) + " -> " + onDevice);
            }
        }
    }

    // Every frame a simulator received must be one whole request: bytes of two exchanges
    // mixed on one line make frames that fail their checksum.
    long CountFrames()
    {
        long total = 0;
        for (SoakLine& s : soak_) {
            const std::vector<sim::ReceivedFrame> received = s.line->ReceivedFrames();
            for (const sim::ReceivedFrame& r : received) {
                if (r.time <= s.lastFrameTime && s.frames > 0)
                    continue;
                ++s.frames;
                const uint8_t kind = r.frame[1];
                const bool known = kind == static_cast<uint8_t>(FrameKind::Identify) ||
                                   kind == static_cast<uint8_t>(FrameKind::Request) ||
                                   kind == static_cast<uint8_t>(FrameKind::Probe);
                if (Failed(CheckFrame(r.frame)) || !known)
                    ++s.invalidFrames;
            }
            if (!received.empty())
                s.lastFrameTime = received.back().time;
            if (received.size() > 20000)
                s.line->ClearReceivedFrames();
            total += s.frames;
        }
        return total;
    }

    std::array<SoakLine, 4> soak_;
    Event stop_;
    EditCounts edits_; // edit thread only until it is joined
};

TEST_F(SoakTest, FaultyLinesKeepEveryAcceptedWriteAndNoCorruptValue)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const long target = q5soak::EnvNumber("Q5_SOAK_FRAMES", 20000);
    const Clock::time_point start = Clock::now();

    for (SoakLine& s : soak_) {
        ASSERT_TRUE(s.poll.Start(stop_, [this, &s] { PollAndCheck(s); }));
        s.identify = std::thread([this, &s] { IdentifyLoop(s); });
    }
    std::thread edits([this] { EditLoop(); });
    std::atomic<long> scans{0};
    std::thread scanner([this, &scans] {
        // The owner's side of the scan: a new scan whenever the last one ended.
        while (!WaitFor(&stop_, 250)) {
            if (scan.StartScan() == S_OK && scan.WaitScan() == S_OK)
                scans.fetch_add(1, std::memory_order_relaxed);
        }
    });

    long frames = 0;
    long previous = 0;
    Clock::time_point progress = Clock::now();
    while (frames < target) {
        std::this_thread::sleep_for(100ms);
        frames = CountFrames();
        if (frames != previous) {
            previous = frames;
            progress = Clock::now();
        } else if (Clock::now() - progress > kStallLimit) {
            std::fprintf(stderr, "soak: no request for %lld s after %ld frames: deadlock\n",
                         static_cast<long long>(kStallLimit.count()), frames);
            std::abort(); // the threads cannot be joined
        }
    }

    // Everything must stop within the exchange time-outs; a hang here is a deadlock.
    std::atomic<bool> joined{false};
    std::thread watchdog([&joined] {
        for (int i = 0; i < 200 && !joined.load(); ++i)
            std::this_thread::sleep_for(50ms);
        if (!joined.load()) {
            std::fprintf(stderr, "soak: threads did not stop within 10 s: deadlock\n");
            std::abort();
        }
    });
    stop_.Set();
    for (SoakLine& s : soak_) {
        s.poll.Join();
        s.identify.join();
    }
    edits.join();
    scanner.join();
    joined.store(true);
    watchdog.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    long polls = 0, identifications = 0, identified = 0, corrupt = 0, other = 0;
    for (SoakLine& s : soak_) {
        EXPECT_EQ(s.invalidFrames, 0) << s.line->Config().name;
        polls += s.polls;
        identifications += s.identifications;
        identified += s.identified;
        corrupt += s.corruptValues;
        other += s.otherValues;
    }
    LinkHealth health;
    for (SoakLine& s : soak_) {
        const LinkHealth line = s.manager->LineHealth();
        std::printf("soak: %s: %s\n", s.line->Config().name.c_str(), LinkHealthText(line).c_str());
        AddCounts(health, line);
    }
    std::printf(
        "soak: %ld frames in %.1f s; %ld polls, %ld of %ld identifications, %ld scans; "
        "edits %ld accepted, %ld failed, %ld superseded, %ld lost; values taken %ld stale, "
        "%ld spoilt past the checksum; %llu resynchronisations, %llu stale answers caught\n",
        frames, seconds, polls, identified, identifications, scans.load(), edits_.accepted,
        edits_.failed, edits_.superseded, edits_.lost, other, corrupt,
        static_cast<unsigned long long>(health.counts.resyncs),
        static_cast<unsigned long long>(health.counts.staleAnswers));

    EXPECT_EQ(edits_.lost, 0) << (edits_.lostExamples.empty() ? "" : edits_.lostExamples[0]);
    EXPECT_GT(edits_.accepted, 0);
    // No answer to another request (a late one, or another channel's or device's) was taken.
    EXPECT_EQ(other, 0);
    EXPECT_GT(health.counts.resyncs, 0u);
    // The faults must have bitten, and the link must still have done its work through them.
    EXPECT_LT(identified, identifications);
    EXPECT_GT(identified, identifications / 4);
    // No value that failed its checksum was taken. The one-byte checksum passes about one
    // answer in a thousand with two bits flipped at this rate, so a few corrupt values are the
    // protocol's own; a link that took failed answers would show some 15 % of the polls' values.
    const double blindSpot = 1.1e-3 * static_cast<double>(polls * kChannels);
    EXPECT_LE(static_cast<double>(corrupt), 3.0 * blindSpot + 5.0);
    EXPECT_GT(scans.load(), 0);

    // Faults off: every selected device answers again on the same record, as it stands now.
    for (SoakLine& s : soak_) {
        s.line->SetFaultRates({});
        std::this_thread::sleep_for(250ms); // late answers still on their way
        EXPECT_EQ(s.selected->Manager(), s.manager);
        EXPECT_EQ(RefreshDevice(*s.selected), S_OK) << s.line->Config().name;
        sim::SimulatedDevice* device = s.line->Device(s.addresses.front());
        const DeviceRecordData data = s.selected->Snapshot();
        for (int c = 0; c < kChannels; ++c) {
            EXPECT_EQ(ScaleNameOf(data.deviceBlocks[static_cast<size_t>(c)]),
                      ScaleNameOf(device->Block(c)));
        }
        // Guards against the scan searching a sound line again because the selected device's
        // last exchange failed: its record was reset under the poll and the edits.
        EXPECT_EQ(data.deviceInfo, s.deviceInfo) << s.line->Config().name;
        EXPECT_EQ(data.channelCount, kChannels) << s.line->Config().name;
    }
}

} // namespace
