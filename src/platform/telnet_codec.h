// The telnet layer of a serial port on a network device server: option negotiation (RFC 854,
// RFC 855, with the loop-free rules of RFC 1143), IAC escaping in both directions, and the
// subnegotiations of the COM-PORT-OPTION (RFC 2217) that set up the server's serial port.
//
// Pure byte work without I/O: the line feeds received bytes in and sends what the codec gives
// back. One codec belongs to one connection and to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace telnet {

// Commands (RFC 854).
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kNop = 241;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kIac = 255;

// Options.
inline constexpr uint8_t kBinary = 0;          // RFC 856
inline constexpr uint8_t kEcho = 1;            // RFC 857
inline constexpr uint8_t kSuppressGoAhead = 3; // RFC 858
inline constexpr uint8_t kComPort = 44;        // RFC 2217

// COM-PORT-OPTION commands from the client; the server answers each with the same command plus
// kServerOffset and the value now in effect.
enum class ComPortCommand : uint8_t {
    Signature = 0,
    SetBaudRate = 1, // 4 bytes, network order
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopBitsOne = 1;
// SET-CONTROL values.
inline constexpr uint8_t kControlNoFlowOutbound = 1;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kControlNoFlowInbound = 14;
// PURGE-DATA values.
inline constexpr uint8_t kPurgeReceive = 1;
inline constexpr uint8_t kPurgeTransmit = 2;
inline constexpr uint8_t kPurgeBoth = 3;

// An answer of the server to a COM-PORT-OPTION command (the server's command code less
// kServerOffset), or one of its notifications.
struct ComPortReply {
    ComPortCommand command;
    std::vector<uint8_t> value;
    bool operator==(const ComPortReply&) const = default;
};

// Where an option stands on one side of the connection (RFC 1143).
enum class OptionState : uint8_t { No, Yes, WantNo, WantYes };

class Codec {
public:
    // comPort: this side offers the COM-PORT-OPTION (an rfc2217:// port); without it the codec
    // still negotiates binary transmission and refuses everything else.
    explicit Codec(bool comPort);

    // The opening requests: WILL and DO BINARY and SUPPRESS-GO-AHEAD, and WILL COM-PORT-OPTION
    // when offered. Appended to `out`.
    void Start(std::vector<uint8_t>& out);

    // Decodes bytes received from the server. Data bytes (IAC IAC as one 255; CR NUL as CR while
    // the server does not send binary) are appended to `data`; answers to the server's option
    // requests to `replies`, to be sent. A command or subnegotiation split over several calls is
    // completed by the later call. The server's COM-PORT-OPTION answers wait in TakeComPortReplies.
    void Decode(std::span<const uint8_t> in, std::vector<uint8_t>& data,
                std::vector<uint8_t>& replies);

    // Appends data for the server: 255 doubled; CR followed by NUL while this side does not send
    // binary.
    void EncodeData(std::span<const uint8_t> data, std::vector<uint8_t>& out) const;
    // Appends IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
    static void EncodeComPort(ComPortCommand command, std::span<const uint8_t> value,
                              std::vector<uint8_t>& out);

    // The COM-PORT-OPTION answers and notifications received since the last call, in order.
    std::vector<ComPortReply> TakeComPortReplies();

    OptionState Local(uint8_t option) const { return local_[option]; }
    OptionState Remote(uint8_t option) const { return remote_[option]; }
    // The server agreed to the COM-PORT-OPTION (DO COM-PORT-OPTION), or refused it (DONT).
    bool ComPortAccepted() const { return local_[kComPort] == OptionState::Yes; }
    bool ComPortRefused() const { return offerComPort_ && local_[kComPort] == OptionState::No; }
    // True once a reply to the opening requests came back, whatever it said.
    bool Negotiated() const { return answered_; }

    // A subnegotiation longer than this is dropped whole.
    static constexpr size_t kMaxSubnegotiation = 64;

private:
    enum class State : uint8_t { Data, Iac, Verb, Sb, SbIac, Cr };

    bool WantLocal(uint8_t option) const;
    bool WantRemote(uint8_t option) const;
    void OnCommand(uint8_t b);
    void OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
    void OnSubnegotiation();

    bool offerComPort_;
    bool answered_ = false;
    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
    bool sbOverflow_ = false;
    OptionState local_[256] = {};  // options this side performs (WILL/WONT from us)
    OptionState remote_[256] = {}; // options the server performs (DO/DONT from us)
    std::vector<ComPortReply> comPortReplies_;
};

} // namespace telnet
