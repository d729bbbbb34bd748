// Simulated devices of the converter family on the master side of pseudo-terminals, for tests,
// benchmarks and the q5vrkd-sim program. A line is direct (one device answering at address 252)
// or a bus (devices at chosen addresses, every byte the program writes echoed back as a
// half-duplex adapter does). Each line runs one thread; every accessor is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/frame.h"
#include "params/channel_parameter_block.h"
#include "platform/result.h"

namespace sim {

enum class LineKind { Direct, Bus };

// What a device or a line does wrong on request.
enum class Fault {
    DropAnswer,      // the request is not answered
    CorruptChecksum, // the answer carries a wrong checksum
    LateAnswer,      // the answer comes after the program's 150 ms answer time-out, and so
                     // does every answer of the same device queued behind it
    ShortFrame,      // only part of the answer is sent
    Garbage,         // random bytes instead of the answer
    HangUp,          // the line is hung up instead of answering
};

// Faults count answer frames: the sixteen frames of a block read are sixteen answers. A line's
// injected faults are taken before its devices' own. DropAnswer, CorruptChecksum, ShortFrame and
// Garbage spoil one frame; LateAnswer holds back that frame and the rest of the same answer;
// HangUp closes the line where the frame would have been sent.
//
// A device answers its requests in order, as a real one does: each answer starts the device's
// answer delay after the request, or after the device's previous answer has been sent when that
// ends later. So a late answer delays every answer queued behind it, and an answer that comes
// late for the program's time-out is followed by the answer to its next request.
// LineConfig::lateOutOfBand makes late answers leave the device's queue instead (the later
// answers come on time, as if the late one were sent by another device).

// Probabilities per answer for the soak tests, each 0..1. Draws come from the line's seeded
// generator (LineConfig::seed), so a soak run can be repeated.
struct FaultRates {
    double corruptByte = 0.0; // each answer byte is flipped with this probability
    double dropAnswer = 0.0;
    double lateAnswer = 0.0;
};

struct DeviceConfig {
    uint8_t address = kDirectAddress;
    std::string typeName = "Q5-VRKD-UV-P10";           // UTF-8, at most 14 bytes are sent
    std::string serialNumber = "20150304-000000-0000"; // UTF-8, at most 31 bytes are sent
    int channelCount = 2;                              // 1..15
    uint8_t familyCode = 16;
    uint8_t version[3] = {1, 0, 1};              // shown as V1.0.1
    std::chrono::microseconds answerDelay{1000}; // from the end of a request to the answer
};

struct LineConfig {
    LineKind kind = LineKind::Direct;
    std::vector<DeviceConfig> devices; // a direct line uses the first device, at address 252
    bool wireTiming = false;           // delay every byte by its time on a 38400-baud wire
    bool lateOutOfBand = false;        // late answers do not hold back the later ones
    std::string name;                  // registration name in the virtual-port folder
    uint64_t seed = 1;                 // noise of the measured values and random fault draws
};

// A frame the simulator received, with the time its last byte arrived. A line keeps the latest
// kReceivedFrameLimit of them, so that a simulator running for days does not grow without end.
inline constexpr size_t kReceivedFrameLimit = 100000;
struct ReceivedFrame {
    Frame frame;
    std::chrono::steady_clock::time_point time;
};

// One simulated device. Its blocks start from the built-in default set's values where they
// apply (channel 0 "Voltage" 0..10 V, channel 1 "Current" 0..20 mA, further channels alike);
// its measured values move slowly inside the range with noise, and its switching outputs
// follow the switch points (window, invert, hysteresis).
class SimulatedDevice {
public:
    virtual ~SimulatedDevice() = default;

    virtual const DeviceConfig& Config() const = 0;
    virtual ChannelParameterBlock Block(int channel) const = 0;
    virtual void SetBlock(int channel, const ChannelParameterBlock& block) = 0;
    // A parameter change made on the device itself: the block is replaced and the device change
    // state (byte 1 of its measured values) changes.
    virtual void ChangeOnDevice(int channel, const ChannelParameterBlock& block) = 0;
    virtual uint8_t ChangeState() const = 0;
    // Fixes the measured value of a channel (NaN: let it move again).
    virtual void SetMeasuredValue(int channel, float value) = 0;
    virtual int StoreCount() const = 0;                  // StoreParameters requests answered
    virtual std::vector<Frame> Calibrations() const = 0; // Calibrate requests answered
    // The next `count` answers of this device show the fault.
    virtual void InjectFault(Fault fault, int count = 1) = 0;
    virtual void SetFaultRates(const FaultRates& rates) = 0;
    // The next `count` writes of the chunk at `offset` of `channel` are refused: the device keeps
    // its bytes and answers with them in place of the data sent.
    virtual void RefuseWrites(int channel, int offset, int count = 1) = 0;
};

class SimulatedLine {
public:
    virtual ~SimulatedLine() = default; // hangs up, removes the registration, joins the thread

    virtual const LineConfig& Config() const = 0;
    // Path of the pseudo-terminal's slave side (/dev/pts/N), which the program opens.
    virtual std::string SlavePath() const = 0;
    // Registers the line as a virtual port: a symlink `folder/name` to the slave path (the
    // folder is created). Returns the symlink's path, empty on failure, also when the folder is
    // not the user's own or others may write to it. A link of the same name is replaced.
    virtual std::string Register(const std::string& folder) = 0;
    virtual std::string RegisteredPath() const = 0;
    virtual void Unregister() = 0;

    virtual SimulatedDevice* Device(uint8_t address) = 0; // null when no device there
    virtual std::vector<ReceivedFrame> ReceivedFrames() const = 0;
    virtual void ClearReceivedFrames() = 0;
    // The next `count` answers on this line (from any device) show the fault.
    virtual void InjectFault(Fault fault, int count = 1) = 0;
    // Random faults for every answer on the line, on top of the devices' own rates.
    virtual void SetFaultRates(const FaultRates& rates) = 0;

    // Closes the master side: the program's descriptor sees a hang-up. The registration stays.
    virtual void HangUp() = 0;
    // A new pseudo-terminal for the same devices; the registration is pointed at it (a line still
    // connected is hung up first). The devices keep their state. E_FAIL when no pseudo-terminal
    // could be made (the line stays hung up) or the registration could not be re-pointed (the
    // line runs on its new slave path).
    virtual Result Reconnect() = 0;
    virtual bool IsConnected() const = 0;
};

// Creates the pseudo-terminal and starts the line's thread. Null when the pseudo-terminal cannot
// be made or the configuration is unusable (a bus address used twice, a channel count outside
// 1..15, a name that is not a plain file name). A direct line always has exactly one device, at
// address 252, whatever the first device's address says; Config() shows it that way.
std::unique_ptr<SimulatedLine> CreateLine(const LineConfig& config);

// Wire time of one byte at 38400 baud, 8N1 (10 bits).
inline constexpr std::chrono::nanoseconds kByteTime{260417};
// A pause longer than this between two received bytes discards a partial frame.
inline constexpr std::chrono::milliseconds kFrameGap{10};
// When a LateAnswer fault sends its answer, counted from the request's last byte.
inline constexpr std::chrono::milliseconds kLateAnswerDelay{200};
// Bytes of a ShortFrame answer.
inline constexpr size_t kShortFrameBytes = 12;

} // namespace sim
