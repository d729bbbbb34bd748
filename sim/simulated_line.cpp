// A simulated line: one thread per line runs an event loop over the pseudo-terminal's master side
// and a wake-up eventfd. Received bytes are cut into 20-byte frames; answers, echoes and hang-ups
// are timed events, written when due (clock_nanosleep to absolute deadlines for the last stretch,
// so paced bytes do not drift).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "sim/pseudo_terminal.h"
#include "sim/simulated_device.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// steady_clock is CLOCK_MONOTONIC on Linux, so its time points are absolute deadlines there.
timespec ToTimespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class LineModel final : public SimulatedLine {
public:
    explicit LineModel(const LineConfig& config);
    ~LineModel() override;
    Result Start();

    const LineConfig& Config() const override { return config_; }
    std::string SlavePath() const override;
    std::string Register(const std::string& folder) override;
    std::string RegisteredPath() const override;
    void Unregister() override;
    SimulatedDevice* Device(uint8_t address) override { return Find(address); }
    std::vector<ReceivedFrame> ReceivedFrames() const override;
    void ClearReceivedFrames() override;
    void InjectFault(Fault fault, int count) override;
    void SetFaultRates(const FaultRates& rates) override;
    void HangUp() override;
    Result Reconnect() override;
    bool IsConnected() const override { return connected_.load(); }

private:
    struct Event {
        enum class Kind { Write, Process, HangUp } kind;
        std::vector<uint8_t> bytes; // Write
        Frame frame;                // Process
    };

    DeviceModel* Find(uint8_t address);
    void StartWorker();
    void StopWorker();
    void UnregisterLocked();

    // The worker thread and what only it touches.
    void Run();
    bool ReadInput(); // false when the master side has failed
    void OnBytes(const uint8_t* data, size_t size, Clock::time_point readTime);
    void RecordReceived(const Frame& frame, Clock::time_point arrival);
    void Process(const Frame& frame, Clock::time_point time);
    bool RunDueEvents(); // false once the line hung up
    void WriteNow(const uint8_t* data, size_t size);
    void Schedule(Clock::time_point time, Event event) { events_.emplace(time, std::move(event)); }
    std::optional<Fault> TakeLineFault();
    bool Draw(double probability);

    LineConfig config_;
    std::vector<std::unique_ptr<DeviceModel>> devices_;
    int wakeFd_ = -1;

    std::mutex controlMutex_; // serialises start, stop, hang-up, reconnect and registration
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    PseudoTerminal pty_; // the worker's while it runs; the controller's once it is joined

    mutable std::mutex stateMutex_;
    std::string slavePath_;
    std::string registeredPath_;
    std::string registeredTarget_;
    std::deque<ReceivedFrame> received_;
    std::deque<Fault> faults_;
    FaultRates rates_;

    std::multimap<Clock::time_point, Event> events_; // equal times keep their order
    std::vector<uint8_t> partial_;
    std::vector<uint8_t> echo_;
    Clock::time_point lastByte_{};
    Clock::time_point wireFreeAt_{};
    std::map<uint8_t, Clock::time_point> deviceFreeAt_; // when each device's last answer ends
    std::mt19937_64 rng_;
};

LineModel::LineModel(const LineConfig& config) : config_(config), rng_(config.seed)
{
    if (config_.kind == LineKind::Direct) {
        DeviceConfig device = config_.devices.empty() ? DeviceConfig{} : config_.devices.front();
        device.address = kDirectAddress;
        config_.devices = {device};
    }
    uint64_t seed = config_.seed;
    for (const DeviceConfig& device : config_.devices) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        devices_.push_back(std::make_unique<DeviceModel>(device, seed));
    }
}

LineModel::~LineModel()
{
    std::lock_guard lock(controlMutex_);
    StopWorker();
    ClosePseudoTerminal(pty_);
    UnregisterLocked();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

Result LineModel::Start()
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0 || Failed(OpenPseudoTerminal(pty_)))
        return E_FAIL;
    slavePath_ = pty_.slavePath;
    if (config_.name.empty())
        config_.name = "sim-pts" + slavePath_.substr(slavePath_.rfind('/') + 1);
    std::lock_guard lock(controlMutex_);
    StartWorker();
    return S_OK;
}

DeviceModel* LineModel::Find(uint8_t address)
{
    for (const auto& device : devices_)
        if (device->Config().address == address)
            return device.get();
    return nullptr;
}

std::string LineModel::SlavePath() const
{
    std::lock_guard lock(stateMutex_);
    return slavePath_;
}

std::string LineModel::Register(const std::string& folder)
{
    std::lock_guard control(controlMutex_);
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (Failed(MakeFolders(base)))
        return {};
    const std::string link = base + "/" + config_.name;
    const std::string target = SlavePath();
    if (Failed(PointSymlink(link, target)))
        return {};
    std::lock_guard lock(stateMutex_);
    if (!registeredPath_.empty() && registeredPath_ != link)
        RemoveSymlinkTo(registeredPath_, registeredTarget_);
    registeredPath_ = link;
    registeredTarget_ = target;
    return link;
}

std::string LineModel::RegisteredPath() const
{
    std::lock_guard lock(stateMutex_);
    return registeredPath_;
}

void LineModel::Unregister()
{
    std::lock_guard control(controlMutex_);
    UnregisterLocked();
}

void LineModel::UnregisterLocked()
{
    std::lock_guard lock(stateMutex_);
    if (!registeredPath_.empty())
        RemoveSymlinkTo(registeredPath_, registeredTarget_);
    registeredPath_.clear();
    registeredTarget_.clear();
}

std::vector<ReceivedFrame> LineModel::ReceivedFrames() const
{
    std::lock_guard lock(stateMutex_);
    return {received_.begin(), received_.end()};
}

void LineModel::ClearReceivedFrames()
{
    std::lock_guard lock(stateMutex_);
    received_.clear();
}

void LineModel::InjectFault(Fault fault, int count)
{
    std::lock_guard lock(stateMutex_);
    for (int i = 0; i < count; ++i)
        faults_.push_back(fault);
}

void LineModel::SetFaultRates(const FaultRates& rates)
{
    std::lock_guard lock(stateMutex_);
    rates_ = rates;
}

void LineModel::HangUp()
{
    std::lock_guard control(controlMutex_);
    StopWorker();
    connected_ = false; // before the close, so whoever sees the hang-up sees it here too
    ClosePseudoTerminal(pty_);
}

Result LineModel::Reconnect()
{
    std::lock_guard control(controlMutex_);
    StopWorker();
    connected_ = false; // before the close, so whoever sees the hang-up sees it here too
    ClosePseudoTerminal(pty_);
    if (Failed(OpenPseudoTerminal(pty_)))
        return E_FAIL;
    Result result = S_OK;
    {
        std::lock_guard lock(stateMutex_);
        slavePath_ = pty_.slavePath;
        if (!registeredPath_.empty()) {
            if (Succeeded(PointSymlink(registeredPath_, slavePath_)))
                registeredTarget_ = slavePath_;
            else
                result = E_FAIL;
        }
    }
    StartWorker();
    return result;
}

void LineModel::StartWorker()
{
    events_.clear();
    partial_.clear();
    echo_.clear();
    lastByte_ = wireFreeAt_ = Clock::time_point{};
    deviceFreeAt_.clear();
    stop_ = false;
    connected_ = true;
    worker_ = std::thread(&LineModel::Run, this);
}

void LineModel::StopWorker()
{
    if (!worker_.joinable())
        return;
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    worker_.join();
    uint64_t drained;
    [[maybe_unused]] const ssize_t m = read(wakeFd_, &drained, sizeof drained);
}

void LineModel::Run()
{
    while (!stop_.load()) {
        if (!RunDueEvents())
            return;
        timespec wait{};
        timespec* timeout = nullptr;
        if (!events_.empty()) {
            const Clock::time_point next = events_.begin()->first;
            const Clock::duration ahead = next - Clock::now();
            if (ahead <= 1ms) {
                // Sleep to the absolute deadline, then only look for input without waiting.
                const timespec deadline = ToTimespec(next.time_since_epoch());
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) ==
                       EINTR) {
                }
            } else {
                wait = ToTimespec(ahead - 500us);
            }
            timeout = &wait;
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {pty_.master, POLLIN, 0}};
        if (ppoll(fds, 2, timeout, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] const ssize_t n = read(wakeFd_, &value, sizeof value);
        }
        const bool failed = (fds[1].revents & POLLIN)
                                ? !ReadInput()
                                : (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (failed) {
            // Cannot happen while the kept slave is open; end instead of spinning if it does.
            connected_ = false;
            ClosePseudoTerminal(pty_);
            return;
        }
    }
}

bool LineModel::ReadInput()
{
    uint8_t buffer[512];
    bool alive = true;
    for (;;) {
        const ssize_t n = read(pty_.master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        OnBytes(buffer, static_cast<size_t>(n), Clock::now());
    }
    if (!echo_.empty()) {
        WriteNow(echo_.data(), echo_.size());
        echo_.clear();
    }
    return alive;
}

void LineModel::OnBytes(const uint8_t* data, size_t size, Clock::time_point readTime)
{
    const bool bus = config_.kind == LineKind::Bus;
    for (size_t i = 0; i < size; ++i) {
        if (!partial_.empty() && readTime - lastByte_ > kFrameGap)
            partial_.clear();
        // On a timed wire a byte arrives one byte time after the previous one at the earliest.
        const Clock::time_point arrival =
            config_.wireTiming ? std::max(readTime, lastByte_) + kByteTime : readTime;
        lastByte_ = arrival;
        if (bus) {
            if (config_.wireTiming)
                Schedule(arrival, {Event::Kind::Write, {data[i]}, {}});
            else
                echo_.push_back(data[i]);
        }
        partial_.push_back(data[i]);
        if (partial_.size() == kFrameSize) {
            Event event{Event::Kind::Process, {}, {}};
            std::copy(partial_.begin(), partial_.end(), event.frame.bytes.begin());
            partial_.clear();
            // Counted as received now, before its echo goes out: whoever has seen the echo
            // finds the frame among the received ones.
            RecordReceived(event.frame, arrival);
            Schedule(arrival, std::move(event));
        }
    }
}

void LineModel::RecordReceived(const Frame& frame, Clock::time_point arrival)
{
    std::lock_guard lock(stateMutex_);
    if (received_.size() >= kReceivedFrameLimit)
        received_.pop_front();
    received_.push_back({frame, arrival});
}

bool LineModel::RunDueEvents()
{
    while (!events_.empty() && events_.begin()->first <= Clock::now()) {
        auto node = events_.extract(events_.begin());
        Event& event = node.mapped();
        switch (event.kind) {
        case Event::Kind::Write: WriteNow(event.bytes.data(), event.bytes.size()); break;
        case Event::Kind::Process: Process(event.frame, node.key()); break;
        case Event::Kind::HangUp:
            events_.clear();
            connected_ = false;
            ClosePseudoTerminal(pty_);
            return false;
        }
    }
    return true;
}

void LineModel::Process(const Frame& frame, Clock::time_point time)
{
    FaultRates lineRates;
    {
        std::lock_guard lock(stateMutex_);
        lineRates = rates_;
    }
    if (Failed(CheckFrame(frame)))
        return;
    if (frame[1] != static_cast<uint8_t>(FrameKind::Identify) &&
        frame[1] != static_cast<uint8_t>(FrameKind::Request))
        return;
    DeviceModel* device = Find(frame[3]);
    if (!device)
        return;
    const std::vector<Frame> answers = device->Answer(frame);
    const FaultRates deviceRates = device->Rates();
    const double dropRate = std::max(lineRates.dropAnswer, deviceRates.dropAnswer);
    const double lateRate = std::max(lineRates.lateAnswer, deviceRates.lateAnswer);
    const double corruptRate = std::max(lineRates.corruptByte, deviceRates.corruptByte);

    // The device answers in order: not before it has sent its previous answer.
    Clock::time_point& deviceFree = deviceFreeAt_[frame[3]];
    Clock::time_point start = time + device->Config().answerDelay;
    if (!config_.lateOutOfBand)
        start = std::max(time, deviceFree) + device->Config().answerDelay;
    if (config_.wireTiming)
        start = std::max(start, wireFreeAt_);
    bool late = false;
    for (const Frame& answer : answers) {
        std::optional<Fault> fault = TakeLineFault();
        if (!fault)
            fault = device->TakeFault();
        if (!fault && Draw(dropRate))
            fault = Fault::DropAnswer;
        if (!fault && Draw(lateRate))
            fault = Fault::LateAnswer;

        std::vector<uint8_t> bytes(answer.bytes.begin(), answer.bytes.end());
        if (fault) {
            switch (*fault) {
            case Fault::DropAnswer: continue;
            case Fault::CorruptChecksum: bytes[0] ^= 0xA5; break;
            case Fault::LateAnswer:
                late = true;
                start = std::max(start, time + kLateAnswerDelay);
                break;
            case Fault::ShortFrame: bytes.resize(kShortFrameBytes); break;
            case Fault::Garbage: {
                Frame garbage;
                for (uint8_t& b : garbage.bytes)
                    b = static_cast<uint8_t>(rng_());
                garbage[0] = static_cast<uint8_t>(ComputeChecksum(garbage) + 1);
                bytes.assign(garbage.bytes.begin(), garbage.bytes.end());
                break;
            }
            case Fault::HangUp: Schedule(start, {Event::Kind::HangUp, {}, {}}); return;
            }
        }
        for (uint8_t& b : bytes)
            if (Draw(corruptRate))
                b ^= static_cast<uint8_t>(1u << (rng_() % 8));

        if (config_.wireTiming) {
            for (uint8_t b : bytes) {
                start += kByteTime;
                Schedule(start, {Event::Kind::Write, {b}, {}});
            }
        } else {
            Schedule(start, {Event::Kind::Write, std::move(bytes), {}});
        }
    }
    // `start` is now where the answer ends. An out-of-band late answer holds back nothing.
    if (late && config_.lateOutOfBand)
        return;
    deviceFree = std::max(deviceFree, start);
    if (config_.wireTiming)
        wireFreeAt_ = std::max(wireFreeAt_, start);
}

void LineModel::WriteNow(const uint8_t* data, size_t size)
{
    while (size > 0 && pty_.master >= 0) {
        const ssize_t n = write(pty_.master, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nobody reads and the buffer is full: the bytes are lost, as on a wire
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::optional<Fault> LineModel::TakeLineFault()
{
    std::lock_guard lock(stateMutex_);
    if (faults_.empty())
        return std::nullopt;
    const Fault fault = faults_.front();
    faults_.pop_front();
    return fault;
}

bool LineModel::Draw(double probability)
{
    if (probability <= 0.0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

bool IsUsable(const LineConfig& config)
{
    if (!config.name.empty() && !IsPlainFileName(config.name))
        return false;
    std::set<uint8_t> addresses;
    const size_t used = config.kind == LineKind::Direct ? std::min<size_t>(1, config.devices.size())
                                                        : config.devices.size();
    for (size_t i = 0; i < used; ++i) {
        const DeviceConfig& device = config.devices[i];
        if (device.channelCount < 1 || device.channelCount > 15)
            return false;
        if (config.kind == LineKind::Bus && !addresses.insert(device.address).second)
            return false;
    }
    return true;
}

} // namespace

std::unique_ptr<SimulatedLine> CreateLine(const LineConfig& config)
{
    if (!IsUsable(config))
        return nullptr;
    auto line = std::make_unique<LineModel>(config);
    if (Failed(line->Start()))
        return nullptr;
    return line;
}

} // namespace sim
