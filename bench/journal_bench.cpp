// The journal's cost against what it records: one journal row (written pending while the piece
// is sent, its outcome after the echo) against one verified piece write on a timed 38400-baud
// simulated wire, both in the same run; and the history of a device with 100,000 rows.
//
// Counters: write_ms (one WriteBlock of one piece on the wire, less the row), row_us (the time
// the write spends in the journal's calls, timed inside the write: the pending row kept before
// the send, send_us of it, and the verdict written after the echo; waking the journal's thread
// to commit it while the piece is on the wire, on_wire_us, is within the wait for the echo),
// row/write (the share of the
// write the row costs; goal at most 0.02); the history collected whole and streamed in words
// (collected_ms, streamed_ms); the same piece write with and without the journal observing it,
// rounds taken in turn (plain_ms, journaled_ms, journaled/plain - 1 as extra); and the companion's
// history command printing those rows to /dev/null, a file and a pipe (command_ms, file_ms,
// pipe_ms) against the same command for a device without rows (no_history_ms). BM_PieceWritePhases
// splits the journaled write's time: the journal's calls before the send and after the echo, and
// the time on the wire to the echo against that of the same write unobserved. The write benchmarks
// run twice: with the simulator on threads of this process (own_process:0) and as `q5vrkd-sim` in a
// process of its own behind its pseudo-terminal (own_process:1), as a real device shares nothing
// with the program; the differences are given as means and as medians (median_extra,
// wire_median_extra_us).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "device/device_transactions.h"
#include "device/worker_thread.h"
#include "journal/device_journal.h"
#include "journal/history_text.h"
#include "journal/journal.h"
#include "platform/port_map.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A journal in a fresh folder beside the benchmark (on the disk, as the user's state folder
// is), removed afterwards.
struct ScratchJournal {
    ScratchJournal()
    {
        folder =
            std::filesystem::current_path() / ("q5-journal-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::string error;
        journal = journal::Journal::Open((folder / "journal.sqlite").string(), "bench", &error);
    }
    ~ScratchJournal()
    {
        journal.reset();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    std::unique_ptr<journal::Journal> journal;
};

const journal::DeviceIdentity kDevice{"20150304-000000-0001", "Q5-VRKD-UV-P10", "/dev/pts/9", 252};

// The simulator as the user meets a device: `q5vrkd-sim` in a process of its own, one direct
// device on a timed wire behind a pseudo-terminal, so that nothing it does shares this process.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::filesystem::path& folder)
    {
        int out[2] = {-1, -1};
        if (::pipe(out) != 0)
            return;
        const std::string ports = (folder / "ports").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::freopen("/dev/null", "r", stdin); // runs until it is signalled
            ::execl(Q5VRKD_SIM, Q5VRKD_SIM, "--direct", "--channels", "1", "--wire-timing",
                    "--folder", ports.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Its first line: registered path, slave path, kind, addresses (tab-separated).
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        if (first != std::string::npos && second != std::string::npos)
            slavePath_ = line.substr(first + 1, second - first - 1);
    }
    ~SimulatorProcess()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Empty when it did not start.
    const std::string& SlavePath() const { return slavePath_; }

private:
    pid_t pid_ = -1;
    std::string slavePath_;
};

// Where the simulated device runs: on threads of this process, or in a process of its own.
enum class Simulator { InProcess, OwnProcess };

// One identified direct device on a timed simulated wire, its parameters read.
struct TimedDevice {
    TimedDevice(Simulator where, const std::filesystem::path& folder)
    {
        std::string slavePath;
        if (where == Simulator::OwnProcess) {
            process = std::make_unique<SimulatorProcess>(folder);
            slavePath = process->SlavePath();
        } else {
            sim::LineConfig config;
            config.kind = sim::LineKind::Direct;
            config.wireTiming = true;
            sim::DeviceConfig device;
            device.channelCount = 1;
            config.devices.push_back(device);
            line = sim::CreateLine(config);
            if (line)
                slavePath = line->SlavePath();
        }
        if (slavePath.empty() ||
            Failed(manager.InitDeviceManager(&scan, PortNumberForPath(slavePath))))
            return;
        manager.SetScanStopEvent(&scan.stopEvent);
        DeviceRecord& r = manager.Record(kDirectAddress);
        ok = Succeeded(IdentifyDevice(r)) && Succeeded(ReadAllParameters(r));
    }
    std::unique_ptr<SimulatorProcess> process;
    WorkerThread scan;
    std::unique_ptr<sim::SimulatedLine> line;
    DeviceManager manager;
    bool ok = false;
};

// A timed device whose writes a scratch journal can observe.
struct JournaledTimedDevice {
    // False, with the benchmark marked skipped, when the device or the journal is not ready.
    bool Ready(benchmark::State& state) const
    {
        if (device.ok && journal)
            return true;
        state.SkipWithError("simulated device or journal not ready");
        return false;
    }
    DeviceRecord& Record() { return device.manager.Record(kDirectAddress); }

    explicit JournaledTimedDevice(const benchmark::State& state)
        : device(state.range(0) ? Simulator::OwnProcess : Simulator::InProcess, scratch.folder)
    {
    }
    ScratchJournal scratch;
    TimedDevice device;
    std::unique_ptr<journal::DeviceJournal> journal =
        scratch.journal ? std::make_unique<journal::DeviceJournal>(std::move(scratch.journal))
                        : nullptr;
};

// The middle one of `times`, in ms (0 for none). Beside the means: on a loaded machine a few late
// wake-ups move a mean of a few hundred writes by as much as the journal costs.
double MedianMs(std::vector<Ms> times)
{
    if (times.empty())
        return 0.0;
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2].count();
}

// A write benchmark with the simulator in this process (own_process:0) and in its own (1).
void OnBothSimulators(benchmark::internal::Benchmark* b)
{
    b->ArgName("own_process")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The journal's calls as a piece write meets them, timed inside the write: keeping the pending
// row before the send and writing the verdict after the echo (spent), and waking the journal's
// thread to commit the row while the piece is on the wire (onWire, within the wait for the echo).
class TimedObserver final : public WriteObserver {
public:
    explicit TimedObserver(WriteObserver& journal) : journal_(journal) {}
    int64_t PieceSending(const DeviceRecord& record, int channel, int offset, const uint8_t* before,
                         const uint8_t* written) override
    {
        const auto start = Clock::now();
        const int64_t token = journal_.PieceSending(record, channel, offset, before, written);
        spent += Clock::now() - start;
        sending += Clock::now() - start;
        return token;
    }
    void PieceOnWire(int64_t token) override
    {
        const auto start = Clock::now();
        journal_.PieceOnWire(token);
        onWire += Clock::now() - start;
    }
    void PieceJudged(int64_t token, WriteVerdict verdict) override
    {
        const auto start = Clock::now();
        journal_.PieceJudged(token, verdict);
        spent += Clock::now() - start;
        ++rows;
    }
    void StoreJudged(const DeviceRecord& record, WriteVerdict verdict) override
    {
        journal_.StoreJudged(record, verdict);
    }
    void CalibrationJudged(const DeviceRecord& record, int channel, WriteVerdict verdict) override
    {
        journal_.CalibrationJudged(record, channel, verdict);
    }

    Ms spent{0};
    Ms sending{0};
    Ms onWire{0};
    int rows = 0;

private:
    WriteObserver& journal_;
};

void BM_RowAgainstPieceWrite(benchmark::State& state)
{
    JournaledTimedDevice bench(state);
    if (!bench.Ready(state))
        return;
    DeviceRecord& record = bench.Record();
    journal::DeviceJournal& journal = *bench.journal;
    TimedObserver timed(journal);
    SetWriteObserver(&timed);
    Ms writes{0};
    int writeCount = 0;
    int failures = 0;
    for (auto _ : state) {
        // One piece (windowTo) differs each round: one verified WriteChannelBlock exchange, in
        // a change set of its own as an edit in the window makes it.
        const float to = writeCount % 2 ? 1.0f : 0.75f;
        record.Update([&](DeviceRecordData& d) { d.workingBlocks[0].windowTo = to; });
        const auto start = Clock::now();
        {
            const journal::ActionScope action(&journal, "bench");
            if (Failed(WriteBlock(record, 0)))
                ++failures;
        }
        writes += Clock::now() - start;
        ++writeCount;
    }
    SetWriteObserver(nullptr);
    const double rowUs = 1000.0 * timed.spent.count() / std::max(timed.rows, 1);
    const double wireMs = (writes - timed.spent).count() / writeCount;
    state.counters["write_ms"] = wireMs;
    state.counters["row_us"] = rowUs;
    state.counters["send_us"] = 1000.0 * timed.sending.count() / std::max(timed.rows, 1);
    state.counters["on_wire_us"] = 1000.0 * timed.onWire.count() / std::max(timed.rows, 1);
    state.counters["row/write"] = rowUs / 1000.0 / wireMs;
    state.counters["failures"] = failures + (writeCount - timed.rows);
}
BENCHMARK(BM_RowAgainstPieceWrite)->Apply(OnBothSimulators)->Iterations(100);

// The parts of a piece write, timed around the journal's calls or around none: before the send
// (the pending row handed over), the piece on the wire to its echo, and after it (the verdict).
class PhaseObserver final : public WriteObserver {
public:
    explicit PhaseObserver(WriteObserver* journal) : journal_(journal) {}
    int64_t PieceSending(const DeviceRecord& record, int channel, int offset, const uint8_t* before,
                         const uint8_t* written) override
    {
        const auto start = Clock::now();
        const int64_t token =
            journal_ ? journal_->PieceSending(record, channel, offset, before, written) : 0;
        sent_ = Clock::now();
        sending += sent_ - start;
        return token;
    }
    void PieceOnWire(int64_t token) override
    {
        const auto start = Clock::now();
        if (journal_)
            journal_->PieceOnWire(token);
        onWire += Clock::now() - start;
    }
    void PieceJudged(int64_t token, WriteVerdict verdict) override
    {
        const auto echoed = Clock::now();
        wire += echoed - sent_;
        wires.push_back(echoed - sent_);
        if (journal_)
            journal_->PieceJudged(token, verdict);
        judging += Clock::now() - echoed;
        ++pieces;
    }
    void StoreJudged(const DeviceRecord&, WriteVerdict) override {}
    void CalibrationJudged(const DeviceRecord&, int, WriteVerdict) override {}

    Ms sending{0};
    Ms onWire{0}; // within wire
    Ms wire{0};
    std::vector<Ms> wires; // each piece's
    Ms judging{0};
    int pieces = 0;

private:
    WriteObserver* journal_;
    Clock::time_point sent_;
};

// Where a journaled write's time goes against the same write with nothing observing it, every
// other round: the piece's time on the wire to its echo, journaled (while the journal's thread,
// woken at on_wire_us, commits the pending row) and not (wire_ms, plain_wire_ms, wire_extra_us),
// and the journal's calls before the send and after the echo (send_us, verdict_us).
void BM_PieceWritePhases(benchmark::State& state)
{
    JournaledTimedDevice bench(state);
    if (!bench.Ready(state))
        return;
    DeviceRecord& record = bench.Record();
    journal::DeviceJournal& journal = *bench.journal;
    SetWriteObserver(nullptr);
    PhaseObserver phases[2] = {PhaseObserver(nullptr), PhaseObserver(&journal)};
    int round = 0;
    for (auto _ : state) {
        const int journaled = round % 2;
        const float to = round % 2 ? 1.0f : 0.75f; // differs from the last round's
        ++round;
        record.Update([&](DeviceRecordData& d) { d.workingBlocks[0].windowTo = to; });
        SetWriteObserver(&phases[journaled]);
        const journal::ActionScope action(journaled ? &journal : nullptr, "bench");
        WriteBlock(record, 0);
    }
    SetWriteObserver(nullptr);
    const auto mean = [](Ms total, int count) { return total.count() / std::max(count, 1); };
    const PhaseObserver& plain = phases[0];
    const PhaseObserver& journaled = phases[1];
    state.counters["wire_ms"] = mean(journaled.wire, journaled.pieces);
    state.counters["plain_wire_ms"] = mean(plain.wire, plain.pieces);
    state.counters["wire_extra_us"] =
        1000.0 * (mean(journaled.wire, journaled.pieces) - mean(plain.wire, plain.pieces));
    state.counters["wire_median_extra_us"] =
        1000.0 * (MedianMs(journaled.wires) - MedianMs(plain.wires));
    state.counters["send_us"] = 1000.0 * mean(journaled.sending, journaled.pieces);
    state.counters["on_wire_us"] = 1000.0 * mean(journaled.onWire, journaled.pieces);
    state.counters["verdict_us"] = 1000.0 * mean(journaled.judging, journaled.pieces);
    state.counters["failures"] = round - journaled.pieces - plain.pieces;
}
BENCHMARK(BM_PieceWritePhases)->Apply(OnBothSimulators)->Iterations(400);

// A piece write as the user meets it: through WriteBlock with the journal as its observer (a
// row pending before the send, its verdict after, in the change set of an action), against
// the same write unobserved, every other round.
void BM_PieceWriteJournaledAgainstPlain(benchmark::State& state)
{
    JournaledTimedDevice bench(state);
    if (!bench.Ready(state))
        return;
    DeviceRecord& record = bench.Record();
    journal::DeviceJournal& observer = *bench.journal;
    SetWriteObserver(nullptr);
    Ms times[2] = {Ms{0}, Ms{0}};
    std::vector<Ms> each[2];
    int counts[2] = {0, 0};
    int failures = 0;
    int round = 0;
    for (auto _ : state) {
        const int journaled = round % 2;
        const float to = round % 2 ? 1.0f : 0.75f; // differs from the last round's
        ++round;
        record.Update([&](DeviceRecordData& d) { d.workingBlocks[0].windowTo = to; });
        SetWriteObserver(journaled ? &observer : nullptr);
        const auto start = Clock::now();
        {
            const journal::ActionScope action(journaled ? &observer : nullptr, "bench");
            if (Failed(WriteBlock(record, 0)))
                ++failures;
        }
        const Ms took = Clock::now() - start;
        times[journaled] += took;
        each[journaled].push_back(took);
        ++counts[journaled];
    }
    SetWriteObserver(nullptr);
    const double plain = times[0].count() / std::max(counts[0], 1);
    const double journaled = times[1].count() / std::max(counts[1], 1);
    state.counters["plain_ms"] = plain;
    state.counters["journaled_ms"] = journaled;
    state.counters["extra"] = journaled / plain - 1.0;
    state.counters["median_extra"] = MedianMs(each[1]) / MedianMs(each[0]) - 1.0;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_PieceWriteJournaledAgainstPlain)->Apply(OnBothSimulators)->Iterations(400);

// One device with 100,000 rows (10,000 change sets of ten rows), among 20,000 rows of another.
void FillHistory(journal::Journal& j)
{
    const uint8_t before[8] = {};
    const uint8_t written[8] = {1};
    journal::DeviceIdentity other = kDevice;
    other.serialNumber = "20150304-000000-0002";
    for (int s = 0; s < 12'000; ++s) {
        const auto set = j.BeginChangeSet(s % 6 == 5 ? other : kDevice, "bench");
        for (int r = 0; r < 10; ++r)
            j.FinishWrite(j.BeginWrite(set, r % 2, 8 * r, before, written),
                          journal::Outcome::Verified);
    }
}

// Counts what the history hands out, each piece row's fields put into words.
class CountingReader : public journal::HistoryReader, FieldSink {
public:
    size_t rows = 0;
    size_t characters = 0;
    bool RowsTimed() const override { return false; }
    bool ChangeSetBegins(const journal::ChangeSet&) override { return true; }
    void Row(const journal::ChangeSet&, const journal::RowView& row) override
    {
        ++rows;
        journal::RowFields(row, *this);
    }
    void Field(std::string_view name, std::string_view from, std::string_view to) override
    {
        characters += name.size() + from.size() + to.size();
    }
};

// The history of that device (all of it, and the newest 100 change sets), read in the process
// both ways in turn: collected whole (History), and streamed with every row put into words as
// the companion and the window read it (ReadHistory); collected_ms and streamed_ms.
void BM_History(benchmark::State& state)
{
    ScratchJournal scratch;
    if (!scratch.journal) {
        state.SkipWithError("journal not ready");
        return;
    }
    journal::Journal& j = *scratch.journal;
    FillHistory(j);
    const size_t limit = static_cast<size_t>(state.range(0));
    Ms times[2] = {Ms{0}, Ms{0}};
    int counts[2] = {0, 0};
    size_t rowsRead[2] = {0, 0};
    int round = 0;
    for (auto _ : state) {
        const int streamed = round++ % 2;
        const auto start = Clock::now();
        if (streamed) {
            CountingReader reader;
            j.ReadHistory(kDevice.serialNumber, 0, limit, reader);
            rowsRead[1] = reader.rows;
            benchmark::DoNotOptimize(reader.characters);
        } else {
            const auto history = j.History(kDevice.serialNumber, 0, limit);
            rowsRead[0] = 0;
            for (const auto& set : history)
                rowsRead[0] += set.rows.size();
        }
        times[streamed] += Clock::now() - start;
        ++counts[streamed];
    }
    state.counters["rows"] = static_cast<double>(rowsRead[0]);
    state.counters["streamed_rows"] = static_cast<double>(rowsRead[1]);
    state.counters["collected_ms"] = times[0].count() / std::max(counts[0], 1);
    state.counters["streamed_ms"] = times[1].count() / std::max(counts[1], 1);
}
BENCHMARK(BM_History)
    ->Arg(100)
    ->Arg(1'000'000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the companion's output goes: /dev/null, a file (written afresh each time, as "> FILE"
// does), or a pipe that this process reads to the end (as "| less" would).
enum class Output { Null, File, Pipe };

// The same history as the user asks for it: `q5vrkd-cli history SERIAL` as a process of its own,
// its 100,000 rows in words going to /dev/null (command_ms), to a file (file_ms) and through a
// pipe (pipe_ms), taken in turn; against the process doing no more than opening the journal
// (`history` of a device that has none, no_history_ms).
void BM_HistoryCommand(benchmark::State& state)
{
    ScratchJournal scratch;
    if (!scratch.journal) {
        state.SkipWithError("journal not ready");
        return;
    }
    FillHistory(*scratch.journal);
    scratch.journal.reset();
    // The companion finds the journal at $XDG_STATE_HOME/q5vrkd/journal.sqlite.
    const std::filesystem::path stateHome = scratch.folder / "state";
    std::filesystem::create_directories(stateHome / "q5vrkd");
    std::filesystem::rename(scratch.folder / "journal.sqlite",
                            stateHome / "q5vrkd" / "journal.sqlite");
    const std::string outFile = (scratch.folder / "history.txt").string();
    const auto run = [&](const char* serial, Output output) {
        int pipeFds[2] = {-1, -1};
        if (output == Output::Pipe && ::pipe(pipeFds) != 0)
            return Ms{-1};
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
            if (output == Output::Pipe) {
                ::dup2(pipeFds[1], STDOUT_FILENO);
                ::close(pipeFds[0]);
                ::close(pipeFds[1]);
            } else {
                std::freopen(output == Output::File ? outFile.c_str() : "/dev/null", "w", stdout);
            }
            ::execl(Q5VRKD_CLI, Q5VRKD_CLI, "history", serial, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (output == Output::Pipe) {
            ::close(pipeFds[1]);
            static char sink[1 << 16];
            while (::read(pipeFds[0], sink, sizeof sink) > 0) {
            }
            ::close(pipeFds[0]);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const Ms took = Clock::now() - start;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : Ms{-1};
    };
    Ms times[3] = {Ms{0}, Ms{0}, Ms{0}};
    Ms empty{0};
    int rounds = 0;
    for (auto _ : state) {
        for (const Output output : {Output::Null, Output::File, Output::Pipe}) {
            const Ms took = run(kDevice.serialNumber.c_str(), output);
            if (took.count() < 0) {
                state.SkipWithError("the history command failed");
                return;
            }
            times[static_cast<int>(output)] += took;
        }
        const Ms e = run("20150304-000000-0009", Output::Null);
        if (e.count() < 0) {
            state.SkipWithError("the history command failed");
            return;
        }
        empty += e;
        ++rounds;
    }
    state.counters["command_ms"] = times[0].count() / rounds;
    state.counters["file_ms"] = times[1].count() / rounds;
    state.counters["pipe_ms"] = times[2].count() / rounds;
    state.counters["no_history_ms"] = empty.count() / rounds;
}
BENCHMARK(BM_HistoryCommand)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
