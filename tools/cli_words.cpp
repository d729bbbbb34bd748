#include "tools/cli_words.h"

#include "device/device_manager.h"

bool AnsweredNothing(Result result, const LinkCounts& before, const LinkCounts& after)
{
    return result == E_ABORT || after.timeouts > before.timeouts;
}

std::string ExchangeFailureText(Result result, const LinkCounts& before, const LinkCounts& after,
                                bool verbose)
{
    std::string text;
    if (result == E_HANDLE)
        text = ResultWords(result);
    else if (AnsweredNothing(result, before, after))
        text = "no answer within " + std::to_string(kAnswerTimeoutMs) + " ms";
    else if (after.checksumFailures > before.checksumFailures)
        text = "an answer failed its checksum";
    else if (after.shortFrames > before.shortFrames)
        text = "an answer was cut short";
    else if (after.echoMismatches > before.echoMismatches)
        text = "the device's answer did not echo what was sent";
    else if (after.staleAnswers > before.staleAnswers)
        text = "an answer belonged to an earlier request";
    else
        text = ResultWords(result);
    if (verbose)
        text += std::string(" (") + ResultName(result) + ")";
    return text;
}

std::string ResultWords(Result result)
{
    switch (result) {
    case E_ABORT: return "no answer within " + std::to_string(kAnswerTimeoutMs) + " ms";
    case E_HANDLE: return "the line was lost";
    case E_POINTER: return "the line is closed";
    case E_ACCESSDENIED: return "the port is busy with another exchange";
    case E_FAIL: return "the device did not accept the request";
    case E_UNEXPECTED: return "the line failed while sending or receiving";
    case E_INVALIDARG: return "the device has no such channel";
    case E_NOTIMPL: return "the device does not support this";
    case E_OUTOFMEMORY: return "out of memory";
    default: break;
    }
    return std::string("failed with code ") + ResultName(result);
}
