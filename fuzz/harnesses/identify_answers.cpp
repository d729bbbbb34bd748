// The answer decoders of the identification (type name, device information, serial number):
// IdentifyDevice talks to a device played by the harness on a pseudo-terminal, which answers
// each request with the next frame of the input.
#include <algorithm>
#include <cstring>

#include "device/device_transactions.h"
#include "fuzz/harnesses/fuzz_harness.h"
#include "fuzz/harnesses/fuzz_support.h"

namespace {

// Identify twice, ReadDeviceInfo, two halves of ReadSerialNumber.
constexpr size_t kMaxAnswers = 5;

struct IdentifyLink {
    PtyDeviceLink link;
    FrameResponder responder{link.Master()};
};

bool HasLoneSurrogate(const std::u16string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

} // namespace

int FuzzIdentifyAnswers(const uint8_t* data, size_t size)
{
    static IdentifyLink fixture;
    FuzzCheck(fixture.link.Ok(), "the pseudo-terminal link opens in Direct mode");
    const uint8_t keepChecksum = size > 0 ? data[0] : 0;
    std::vector<Frame> answers(kMaxAnswers);
    for (size_t k = 0; k < kMaxAnswers; ++k) {
        const size_t offset = 1 + k * kFrameSize;
        if (offset < size)
            std::memcpy(answers[k].bytes.data(), data + offset,
                        std::min(kFrameSize, size - offset));
        if (!(keepChecksum & (1u << k)))
            SetChecksum(answers[k]);
    }
    fixture.responder.Load(answers);

    DeviceManager& manager = fixture.link.Manager();
    DeviceRecord& record = manager.Record(kDirectAddress);
    FuzzCheck(ResetRecord(record, &manager, kDirectAddress) == S_OK, "the record resets");
    const Result result = IdentifyDevice(record);
    const DeviceRecordData d = record.Snapshot();

    FuzzCheck(d.status == result, "the record's status is the result");
    FuzzCheck(d.typeName.size() <= kTypeNameMaxChars, "the type name keeps its limit");
    FuzzCheck(d.serialNumber.size() <= kSerialNumberMaxChars, "the serial number keeps its limit");
    FuzzCheck(!HasLoneSurrogate(d.typeName) && !HasLoneSurrogate(d.serialNumber),
              "decoded texts hold no broken surrogate pair");
    const std::vector<FrameResponder::Exchange> exchanges = fixture.responder.Exchanges();
    FuzzCheck(!exchanges.empty() && exchanges.size() <= kMaxAnswers, "every request is answered");
    for (const FrameResponder::Exchange& e : exchanges)
        FuzzCheck(CheckFrame(e.request) == S_OK && e.request[3] == kDirectAddress,
                  "requests carry their checksum and the device's address");
    if (Succeeded(result)) {
        const Frame* ident = nullptr;
        const Frame* info = nullptr;
        for (const FrameResponder::Exchange& e : exchanges) {
            if (e.request[1] == static_cast<uint8_t>(FrameKind::Identify))
                ident = &e.answer;
            else if (e.request[4] == static_cast<uint8_t>(RequestCommand::ReadDeviceInfo))
                info = &e.answer;
        }
        FuzzCheck(ident && d.identAnswer == *ident, "identAnswer is the accepted answer");
        FuzzCheck(info &&
                      std::memcmp(d.deviceInfo.bytes.data(), info->Payload(), kPayloadSize) == 0,
                  "deviceInfo is the answer's payload");
        FuzzCheck(d.deviceInfo.FamilyCode() == fixture.link.Scan().familyCode,
                  "a device of another family is refused");
    } else {
        FuzzCheck(d.typeName.empty() && d.serialNumber.empty() && d.identAnswer == Frame{},
                  "a failed identification sets only the status");
    }
    return 0;
}
