// Health of the link to one device (and, summed, of one line): what went wrong in its exchanges,
// how often the line had to be brought back in step, and how fast the device answers.
//
// Threads: the threads that exchange frames (port worker, poll thread, user-interface thread)
// record into a LinkHealthRecorder; any thread reads it. Its small lock is never held across I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What one exchange can end in, as counted.
enum class LinkEvent {
    Exchange,        // a request sent (every Transact / TransactMulti, and each in-step check)
    Timeout,         // no answer (or no echo, or the write did not finish) in time
    ChecksumFailure, // an answer of full length that failed the frame check
    ShortFrame,      // an answer cut short by the inter-byte gap
    EchoMismatch,    // the line's echo or a write's data echo differed from what was sent
    Resync,          // the line was drained and purged after a failed exchange
    StaleAnswer,     // an answer that its content showed to belong to another request
};

struct LinkCounts {
    uint64_t exchanges = 0;
    uint64_t timeouts = 0;
    uint64_t checksumFailures = 0;
    uint64_t shortFrames = 0;
    uint64_t echoMismatches = 0;
    uint64_t resyncs = 0;
    uint64_t staleAnswers = 0;
};

// A copy of the health at one moment.
struct LinkHealth {
    LinkCounts counts;
    // Answer latency (start of the request to the complete answer) over the last kLatencyWindow
    // single-frame answers; all 0 while there is none.
    size_t latencySamples = 0;
    std::chrono::microseconds latencyMin{0};
    std::chrono::microseconds latencyMedian{0};
    std::chrono::microseconds latencyMax{0};
    // Time since the last answer that was taken; negative while there has been none.
    std::chrono::milliseconds lastGoodAge{-1};
    // The line is out of step: answers not verified by their content are not taken yet.
    bool outOfStep = false;
};

inline constexpr size_t kLatencyWindow = 1000;

class LinkHealthRecorder {
public:
    using Clock = std::chrono::steady_clock;

    void Count(LinkEvent event);
    // A taken answer: its latency (for a single-frame answer; zero for a block read, which is
    // not timed) and the time it was taken.
    void Good(Clock::time_point when, std::chrono::microseconds latency, bool timed);
    // The health now; the latency samples in *samples when given (for sums over records).
    LinkHealth Snapshot(Clock::time_point now, std::vector<uint32_t>* samples = nullptr) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    LinkCounts counts_;
    std::vector<uint32_t> latencyUs_; // a ring of at most kLatencyWindow samples, grown on use
    size_t latencyNext_ = 0;          // ring position of the next sample once it is full
    Clock::time_point lastGood_{};
    bool anyGood_ = false;
};

// Min, median and max of latency samples (microseconds) into health.
void SetLatencies(LinkHealth& health, std::vector<uint32_t> samples);
// Adds b's counts to a and keeps the younger last good answer; latencies are not summed.
void AddCounts(LinkHealth& a, const LinkHealth& b);

// One line of text: "exchanges 1200, time-outs 3, checksum 1, short 0, echo 0, resyncs 4,
// stale 1; latency 2.1/2.4/9.8 ms (min/median/max of 1000); last answer 12 ms ago".
std::string LinkHealthText(const LinkHealth& health);
// The same, one "name: value" per line.
std::string LinkHealthLines(const LinkHealth& health);
