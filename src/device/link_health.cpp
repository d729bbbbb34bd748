#include "device/link_health.h"

#include <algorithm>
#include <cstdio>

void LinkHealthRecorder::Count(LinkEvent event)
{
    std::lock_guard lock(mutex_);
    switch (event) {
    case LinkEvent::Exchange: ++counts_.exchanges; break;
    case LinkEvent::Timeout: ++counts_.timeouts; break;
    case LinkEvent::ChecksumFailure: ++counts_.checksumFailures; break;
    case LinkEvent::ShortFrame: ++counts_.shortFrames; break;
    case LinkEvent::EchoMismatch: ++counts_.echoMismatches; break;
    case LinkEvent::Resync: ++counts_.resyncs; break;
    case LinkEvent::StaleAnswer: ++counts_.staleAnswers; break;
    }
}

void LinkHealthRecorder::Good(Clock::time_point when, std::chrono::microseconds latency, bool timed)
{
    std::lock_guard lock(mutex_);
    lastGood_ = when;
    anyGood_ = true;
    if (!timed)
        return;
    const auto us = std::clamp<int64_t>(latency.count(), 0, UINT32_MAX);
    if (latencyUs_.size() < kLatencyWindow) {
        latencyUs_.push_back(static_cast<uint32_t>(us));
        return;
    }
    latencyUs_[latencyNext_] = static_cast<uint32_t>(us);
    latencyNext_ = (latencyNext_ + 1) % kLatencyWindow;
}

LinkHealth LinkHealthRecorder::Snapshot(Clock::time_point now, std::vector<uint32_t>* samples) const
{
    LinkHealth health;
    std::vector<uint32_t> latencies;
    {
        std::lock_guard lock(mutex_);
        health.counts = counts_;
        latencies = latencyUs_;
        if (anyGood_)
            health.lastGoodAge =
                std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - lastGood_));
    }
    if (samples)
        samples->insert(samples->end(), latencies.begin(), latencies.end());
    SetLatencies(health, std::move(latencies));
    return health;
}

void LinkHealthRecorder::Clear()
{
    std::lock_guard lock(mutex_);
    counts_ = {};
    latencyUs_.clear();
    latencyNext_ = 0;
    anyGood_ = false;
}

void SetLatencies(LinkHealth& health, std::vector<uint32_t> samples)
{
    health.latencySamples = samples.size();
    if (samples.empty()) {
        health.latencyMin = health.latencyMedian = health.latencyMax = {};
        return;
    }
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    health.latencyMin = std::chrono::microseconds(*lo);
    health.latencyMax = std::chrono::microseconds(*hi);
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    health.latencyMedian = std::chrono::microseconds(*middle);
}

void AddCounts(LinkHealth& a, const LinkHealth& b)
{
    a.counts.exchanges += b.counts.exchanges;
    a.counts.timeouts += b.counts.timeouts;
    a.counts.checksumFailures += b.counts.checksumFailures;
    a.counts.shortFrames += b.counts.shortFrames;
    a.counts.echoMismatches += b.counts.echoMismatches;
    a.counts.resyncs += b.counts.resyncs;
    a.counts.staleAnswers += b.counts.staleAnswers;
    if (b.lastGoodAge.count() >= 0 && (a.lastGoodAge.count() < 0 || b.lastGoodAge < a.lastGoodAge))
        a.lastGoodAge = b.lastGoodAge;
    a.outOfStep = a.outOfStep || b.outOfStep;
}

namespace {

std::string Ms(std::chrono::microseconds us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us.count()) / 1000.0);
    return text;
}

std::string Age(const LinkHealth& h)
{
    return h.lastGoodAge.count() < 0 ? std::string("none")
                                     : std::to_string(h.lastGoodAge.count()) + " ms ago";
}

std::string Latency(const LinkHealth& h)
{
    if (h.latencySamples == 0)
        return "none";
    return Ms(h.latencyMin) + "/" + Ms(h.latencyMedian) + "/" + Ms(h.latencyMax) +
           " ms (min/median/max of " + std::to_string(h.latencySamples) + ")";
}

} // namespace

std::string LinkHealthText(const LinkHealth& h)
{
    const LinkCounts& c = h.counts;
    return "exchanges " + std::to_string(c.exchanges) + ", time-outs " +
           std::to_string(c.timeouts) + ", checksum " + std::to_string(c.checksumFailures) +
           ", short " + std::to_string(c.shortFrames) + ", echo " +
           std::to_string(c.echoMismatches) + ", resyncs " + std::to_string(c.resyncs) +
           ", stale " + std::to_string(c.staleAnswers) + "; latency " + Latency(h) +
           "; last answer " + Age(h) + (h.outOfStep ? "; out of step" : "");
}

std::string LinkHealthLines(const LinkHealth& h)
{
    const LinkCounts& c = h.counts;
    return "exchanges: " + std::to_string(c.exchanges) +
           "\ntime-outs: " + std::to_string(c.timeouts) +
           "\nchecksum failures: " + std::to_string(c.checksumFailures) +
           "\nshort frames: " + std::to_string(c.shortFrames) +
           "\necho mismatches: " + std::to_string(c.echoMismatches) +
           "\nresynchronisations: " + std::to_string(c.resyncs) +
           "\nstale answers caught: " + std::to_string(c.staleAnswers) +
           "\nanswer latency: " + Latency(h) + "\nlast good answer: " + Age(h) +
           "\nin step: " + (h.outOfStep ? "no" : "yes");
}
