// The telnet layer of a network serial port: what the server sends is split into data, answers
// to its option requests and COM-PORT-OPTION replies, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/telnet_codec.h"

namespace {

using namespace telnet;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kGa = 249;
constexpr uint8_t kDm = 242;
constexpr uint8_t kTerminalType = 24;
constexpr uint8_t kLineMode = 34;

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char piece[4];
    for (const uint8_t b : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", b);
        text += piece;
    }
    return text;
}

struct DecodeCase {
    const char* what;
    bool comPort;
    Bytes in;
    Bytes data;
    Bytes replies;
    std::vector<ComPortReply> comPortReplies;
};

// Each case starts from a fresh codec that has sent its opening requests.
TEST(TelnetCodec, DecodesDataCommandsAndSubnegotiations)
{
    const std::vector<DecodeCase> cases = {
        {"plain data passes", true, {1, 2, 3, 0xFE}, {1, 2, 3, 0xFE}, {}, {}},
        {"IAC IAC is one data byte 255", true, {7, kIac, kIac, 8}, {7, kIac, 8}, {}, {}},
        {"NOP, GA and DM carry no data",
         true,
         {1, kIac, kNop, kIac, kGa, kIac, kDm, 2},
         {1, 2},
         {},
         {}},
        {"the server's echo is refused", true, {kIac, kWill, kEcho}, {}, {kIac, kDont, kEcho}, {}},
        {"an unknown option the server offers is refused",
         true,
         {kIac, kWill, kTerminalType},
         {},
         {kIac, kDont, kTerminalType},
         {}},
        {"an unknown option asked of us is refused",
         true,
         {kIac, kDo, kLineMode},
         {},
         {kIac, kWont, kLineMode},
         {}},
        {"refusals of options never enabled need no answer",
         true,
         {kIac, kDont, kLineMode, kIac, kWont, kEcho},
         {},
         {},
         {}},
        {"an answer to our own request is not answered again",
         true,
         {kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kComPort},
         {},
         {},
         {}},
        {"a request already in effect is not answered (no loop)",
         true,
         {kIac, kDo, kBinary, kIac, kDo, kBinary, kIac, kDo, kBinary},
         {},
         {},
         {}},
        {"a baud rate reply",
         true,
         {kIac, kSb, kComPort, 101, 0, 0, 0x96, 0, kIac, kSe},
         {},
         {},
         {{ComPortCommand::SetBaudRate, {0, 0, 0x96, 0}}}},
        {"IAC IAC inside a subnegotiation is 255",
         true,
         {kIac, kSb, kComPort, 101, 0, 0, kIac, kIac, 0, kIac, kSe},
         {},
         {},
         {{ComPortCommand::SetBaudRate, {0, 0, 0xFF, 0}}}},
        {"data around a subnegotiation stays in order",
         true,
         {5, kIac, kSb, kComPort, 112, 3, kIac, kSe, 6},
         {5, 6},
         {},
         {{ComPortCommand::PurgeData, {3}}}},
        {"a client's command sent to us is ignored",
         true,
         {kIac, kSb, kComPort, 1, 0, 0, 0x96, 0, kIac, kSe},
         {},
         {},
         {}},
        {"another option's subnegotiation is ignored",
         true,
         {kIac, kSb, kTerminalType, 1, kIac, kSe, 9},
         {9},
         {},
         {}},
        {"without the COM-PORT-OPTION its replies are ignored",
         false,
         {kIac, kSb, kComPort, 101, 0, 0, 0x96, 0, kIac, kSe},
         {},
         {},
         {}},
        {"a subnegotiation cut off by a command is dropped, the command taken",
         true,
         {kIac, kSb, kComPort, 101, 0, kIac, kWill, kEcho, 4},
         {4},
         {kIac, kDont, kEcho},
         {}},
        {"CR NUL is CR before binary is agreed",
         true,
         {kCr, 0, kCr, kLf, 0},
         {kCr, kCr, kLf, 0},
         {},
         {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Codec codec(c.comPort);
        Bytes opening;
        codec.Start(opening);
        Bytes data, replies;
        codec.Decode(c.in, data, replies);
        EXPECT_EQ(data, c.data) << Hex(data);
        EXPECT_EQ(replies, c.replies) << Hex(replies);
        EXPECT_EQ(codec.TakeComPortReplies(), c.comPortReplies);

        // The same bytes one at a time: a command or subnegotiation split over reads.
        Codec split(c.comPort);
        split.Start(opening);
        Bytes splitData, splitReplies;
        for (const uint8_t b : c.in)
            split.Decode({&b, 1}, splitData, splitReplies);
        EXPECT_EQ(splitData, c.data) << Hex(splitData);
        EXPECT_EQ(splitReplies, c.replies) << Hex(splitReplies);
        EXPECT_EQ(split.TakeComPortReplies(), c.comPortReplies);
    }
}

TEST(TelnetCodec, OpensWithBinarySuppressGoAheadAndTheComPortOption)
{
    Codec codec(true);
    Bytes opening;
    codec.Start(opening);
    EXPECT_EQ(opening,
              (Bytes{kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead, kIac,
                     kDo, kSuppressGoAhead, kIac, kWill, kComPort}))
        << Hex(opening);
    Codec raw(false);
    Bytes rawOpening;
    raw.Start(rawOpening);
    EXPECT_EQ(rawOpening.size(), 12u) << "no COM-PORT-OPTION offered";
}

// ser2net's own opening crosses ours; both settle without a loop and the options end agreed.
TEST(TelnetCodec, SettlesAgainstTheOpeningOfATypicalServer)
{
    Codec codec(true);
    Bytes opening, data, replies;
    codec.Start(opening);
    EXPECT_FALSE(codec.Negotiated());
    const Bytes server = {kIac, kWill, kSuppressGoAhead,
                          kIac, kDo,   kSuppressGoAhead,
                          kIac, kWill, kEcho,
                          kIac, kDont, kEcho,
                          kIac, kDo,   kBinary,
                          kIac, kWill, kBinary,
                          kIac, kDo,   kComPort};
    codec.Decode(server, data, replies);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(replies, (Bytes{kIac, kDont, kEcho})) << Hex(replies);
    EXPECT_TRUE(codec.Negotiated());
    EXPECT_TRUE(codec.ComPortAccepted());
    EXPECT_FALSE(codec.ComPortRefused());
    EXPECT_EQ(codec.Local(kBinary), OptionState::Yes);
    EXPECT_EQ(codec.Remote(kBinary), OptionState::Yes);
    EXPECT_EQ(codec.Remote(kEcho), OptionState::No);

    // Binary both ways now: CR travels alone, 255 is still doubled.
    data.clear();
    codec.Decode(Bytes{kCr, 0}, data, replies);
    EXPECT_EQ(data, (Bytes{kCr, 0}));
    Bytes out;
    codec.EncodeData(Bytes{kCr, kIac, 0}, out);
    EXPECT_EQ(out, (Bytes{kCr, kIac, kIac, 0}));

    // The server turns binary off again: we agree, once.
    replies.clear();
    codec.Decode(Bytes{kIac, kDont, kBinary, kIac, kDont, kBinary}, data, replies);
    EXPECT_EQ(replies, (Bytes{kIac, kWont, kBinary}));
    out.clear();
    codec.EncodeData(Bytes{kCr}, out);
    EXPECT_EQ(out, (Bytes{kCr, 0})) << "a CR is sent as CR NUL without binary";
}

TEST(TelnetCodec, ARefusedComPortOptionIsSeen)
{
    Codec codec(true);
    Bytes opening, data, replies;
    codec.Start(opening);
    codec.Decode(Bytes{kIac, kDont, kComPort}, data, replies);
    EXPECT_TRUE(codec.ComPortRefused());
    EXPECT_FALSE(codec.ComPortAccepted());
    EXPECT_TRUE(replies.empty()) << "a refusal of our request is not answered";
}

TEST(TelnetCodec, EncodesComPortCommandsWithTheirValueEscaped)
{
    Bytes out;
    Codec::EncodeComPort(ComPortCommand::SetBaudRate, Bytes{0, 0, 0x96, 0}, out);
    Codec::EncodeComPort(ComPortCommand::SetControl, Bytes{kControlRtsOff}, out);
    Codec::EncodeComPort(ComPortCommand::SetBaudRate, Bytes{0, 0, 0xFF, 0xFF}, out);
    EXPECT_EQ(out, (Bytes{kIac, kSb, kComPort, 1,    0,    0,    0x96, 0,    kIac, kSe,
                          kIac, kSb, kComPort, 5,    12,   kIac, kSe,  kIac, kSb,  kComPort,
                          1,    0,   0,        kIac, kIac, kIac, kIac, kIac, kSe}))
        << Hex(out);
}

// A server flooding a subnegotiation cannot grow the codec: it is dropped whole, and the data
// after it still arrives.
TEST(TelnetCodec, AnOverlongSubnegotiationIsDropped)
{
    Codec codec(true);
    Bytes opening, data, replies;
    codec.Start(opening);
    Bytes in = {kIac, kSb, kComPort, 101};
    in.insert(in.end(), 10000, 7);
    in.insert(in.end(), {kIac, kSe, 42});
    codec.Decode(in, data, replies);
    EXPECT_TRUE(codec.TakeComPortReplies().empty());
    EXPECT_EQ(data, (Bytes{42}));
}

} // namespace
