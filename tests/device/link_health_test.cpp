// The health counters of a device link: the latency window, the sums over a line, the texts.
#include "device/link_health.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = LinkHealthRecorder::Clock;

TEST(LinkHealth, LatencyIsTakenOverTheLastThousandAnswers)
{
    LinkHealthRecorder recorder;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(recorder.Snapshot(t0).latencySamples, 0u);
    EXPECT_LT(recorder.Snapshot(t0).lastGoodAge.count(), 0); // no answer yet
    // 1500 answers: 1..1500 µs. The first 500 leave the window.
    for (int i = 1; i <= 1500; ++i)
        recorder.Good(t0, std::chrono::microseconds(i), true);
    recorder.Good(t0, 0us, false); // a block read: taken, but not timed
    const LinkHealth h = recorder.Snapshot(t0 + 25ms);
    EXPECT_EQ(h.latencySamples, kLatencyWindow);
    EXPECT_EQ(h.latencyMin, 501us);
    EXPECT_EQ(h.latencyMedian, 1001us);
    EXPECT_EQ(h.latencyMax, 1500us);
    EXPECT_EQ(h.lastGoodAge, 25ms);
}

TEST(LinkHealth, CountsAddUpOverALine)
{
    LinkHealthRecorder a, b;
    const Clock::time_point t0 = Clock::now();
    for (LinkEvent e : {LinkEvent::Exchange, LinkEvent::Exchange, LinkEvent::Timeout,
                        LinkEvent::Resync, LinkEvent::StaleAnswer})
        a.Count(e);
    for (LinkEvent e : {LinkEvent::Exchange, LinkEvent::ChecksumFailure, LinkEvent::ShortFrame,
                        LinkEvent::EchoMismatch, LinkEvent::Resync})
        b.Count(e);
    a.Good(t0, 3ms, true);
    b.Good(t0 + 10ms, 1ms, true);
    b.Good(t0 + 10ms, 2ms, true);

    LinkHealth line;
    std::vector<uint32_t> samples;
    AddCounts(line, a.Snapshot(t0 + 20ms, &samples));
    AddCounts(line, b.Snapshot(t0 + 20ms, &samples));
    SetLatencies(line, samples);
    const LinkCounts& c = line.counts;
    EXPECT_EQ(c.exchanges, 3u);
    EXPECT_EQ(c.timeouts, 1u);
    EXPECT_EQ(c.checksumFailures, 1u);
    EXPECT_EQ(c.shortFrames, 1u);
    EXPECT_EQ(c.echoMismatches, 1u);
    EXPECT_EQ(c.resyncs, 2u);
    EXPECT_EQ(c.staleAnswers, 1u);
    EXPECT_EQ(line.latencySamples, 3u);
    EXPECT_EQ(line.latencyMin, 1ms);
    EXPECT_EQ(line.latencyMedian, 2ms);
    EXPECT_EQ(line.latencyMax, 3ms);
    EXPECT_EQ(line.lastGoodAge, 10ms); // the younger of the two

    EXPECT_EQ(LinkHealthText(line),
              "exchanges 3, time-outs 1, checksum 1, short 1, echo 1, resyncs 2, stale 1; "
              "latency 1.0/2.0/3.0 ms (min/median/max of 3); last answer 10 ms ago");
    a.Clear();
    EXPECT_EQ(a.Snapshot(t0).counts.exchanges, 0u);
    EXPECT_EQ(a.Snapshot(t0).latencySamples, 0u);
}

// Written by exchanging threads while another reads: TSan must stay quiet.
TEST(LinkHealth, RecordsAndReadsFromSeveralThreads)
{
    LinkHealthRecorder recorder;
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            recorder.Count(LinkEvent::Exchange);
            recorder.Good(Clock::now(), std::chrono::microseconds(i % 100), true);
        }
    });
    uint64_t seen = 0;
    for (int i = 0; i < 200; ++i) {
        const LinkHealth h = recorder.Snapshot(Clock::now());
        EXPECT_GE(h.counts.exchanges, seen);
        seen = h.counts.exchanges;
    }
    writer.join();
    EXPECT_EQ(recorder.Snapshot(Clock::now()).counts.exchanges, 20000u);
}

} // namespace
