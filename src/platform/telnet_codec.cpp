#include "platform/telnet_codec.h"

namespace telnet {

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kNul = 0;
constexpr uint8_t kLastServerCommand =
    kServerOffset + static_cast<uint8_t>(ComPortCommand::PurgeData);

void Send(std::vector<uint8_t>& out, uint8_t verb, uint8_t option)
{
    out.insert(out.end(), {kIac, verb, option});
}

} // namespace

Codec::Codec(bool comPort) : offerComPort_(comPort) {}

bool Codec::WantLocal(uint8_t option) const
{
    return option == kBinary || option == kSuppressGoAhead || (option == kComPort && offerComPort_);
}

// The server's echo is refused on purpose: the device link reads a bus line's echo as the sign
// of a bus, which a server echoing by itself would fake.
bool Codec::WantRemote(uint8_t option) const
{
    return option == kBinary || option == kSuppressGoAhead;
}

void Codec::Start(std::vector<uint8_t>& out)
{
    for (const uint8_t option : {kBinary, kSuppressGoAhead, kComPort}) {
        if (WantLocal(option) && local_[option] == OptionState::No) {
            local_[option] = OptionState::WantYes;
            Send(out, kWill, option);
        }
        if (WantRemote(option) && remote_[option] == OptionState::No) {
            remote_[option] = OptionState::WantYes;
            Send(out, kDo, option);
        }
    }
}

// RFC 1143 without the queue: an answer is sent only when a request changes the state, so two
// sides that both follow it never loop.
void Codec::OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies)
{
    answered_ = true;
    const bool enable = verb == kWill || verb == kDo;
    const bool theirs = verb == kWill || verb == kWont; // the server's side of the option
    OptionState& state = theirs ? remote_[option] : local_[option];
    const bool wanted = theirs ? WantRemote(option) : WantLocal(option);
    const uint8_t agree = theirs ? kDo : kWill;
    const uint8_t refuse = theirs ? kDont : kWont;
    switch (state) {
    case OptionState::No:
        if (enable) {
            if (wanted) {
                state = OptionState::Yes;
                Send(replies, agree, option);
            } else {
                Send(replies, refuse, option);
            }
        }
        break;
    case OptionState::Yes:
        if (!enable) {
            state = OptionState::No;
            Send(replies, refuse, option);
        }
        break;
    case OptionState::WantNo: state = OptionState::No; break;
    case OptionState::WantYes: state = enable ? OptionState::Yes : OptionState::No; break;
    }
}

void Codec::OnSubnegotiation()
{
    if (sbOverflow_ || sb_.size() < 2 || sb_[0] != kComPort || !offerComPort_)
        return;
    const uint8_t code = sb_[1];
    if (code < kServerOffset || code > kLastServerCommand)
        return; // a client's command sent to us: not ours to answer
    comPortReplies_.push_back({static_cast<ComPortCommand>(code - kServerOffset),
                               std::vector<uint8_t>(sb_.begin() + 2, sb_.end())});
}

// The byte after an IAC that is not a second IAC.
void Codec::OnCommand(uint8_t b)
{
    if (b == kWill || b == kWont || b == kDo || b == kDont) {
        verb_ = b;
        state_ = State::Verb;
    } else if (b == kSb) {
        sb_.clear();
        sbOverflow_ = false;
        state_ = State::Sb;
    } else {
        state_ = State::Data; // NOP, GA, DM, AYT, a stray SE...: nothing to do
    }
}

void Codec::Decode(std::span<const uint8_t> in, std::vector<uint8_t>& data,
                   std::vector<uint8_t>& replies)
{
    for (const uint8_t b : in) {
        switch (state_) {
        case State::Cr:
            state_ = State::Data;
            if (b == kNul)
                break; // CR NUL is a plain CR
            [[fallthrough]];
        case State::Data:
            if (b == kIac) {
                state_ = State::Iac;
            } else {
                data.push_back(b);
                if (b == kCr && remote_[kBinary] != OptionState::Yes)
                    state_ = State::Cr;
            }
            break;
        case State::Iac:
            if (b == kIac) {
                data.push_back(kIac);
                state_ = State::Data;
            } else {
                OnCommand(b);
            }
            break;
        case State::Verb:
            OnVerb(verb_, b, replies);
            state_ = State::Data;
            break;
        case State::Sb:
            if (b == kIac) {
                state_ = State::SbIac;
            } else if (sb_.size() < kMaxSubnegotiation) {
                sb_.push_back(b);
            } else {
                sbOverflow_ = true;
            }
            break;
        case State::SbIac:
            if (b == kIac) {
                if (sb_.size() < kMaxSubnegotiation)
                    sb_.push_back(kIac);
                else
                    sbOverflow_ = true;
                state_ = State::Sb;
            } else if (b == kSe) {
                OnSubnegotiation();
                state_ = State::Data;
            } else {
                // IAC and a command inside a subnegotiation: the subnegotiation was cut off
                // (RFC 855 leaves it to the receiver); drop it and take the command.
                OnCommand(b);
            }
            break;
        }
    }
}

void Codec::EncodeData(std::span<const uint8_t> data, std::vector<uint8_t>& out) const
{
    const bool binary = local_[kBinary] == OptionState::Yes;
    for (const uint8_t b : data) {
        out.push_back(b);
        if (b == kIac)
            out.push_back(kIac);
        else if (b == kCr && !binary)
            out.push_back(kNul);
    }
}

void Codec::EncodeComPort(ComPortCommand command, std::span<const uint8_t> value,
                          std::vector<uint8_t>& out)
{
    out.insert(out.end(), {kIac, kSb, kComPort, static_cast<uint8_t>(command)});
    for (const uint8_t b : value) {
        out.push_back(b);
        if (b == kIac)
            out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

std::vector<ComPortReply> Codec::TakeComPortReplies()
{
    std::vector<ComPortReply> replies;
    replies.swap(comPortReplies_);
    return replies;
}

} // namespace telnet
