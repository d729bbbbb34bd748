// The failures of device exchanges in words for q5vrkd-cli's messages: what the link saw
// ("no answer within 150 ms", "an answer failed its checksum") and what a result code means,
// with the code's name only when asked for (--verbose).
#pragma once

#include <string>

#include "device/link_health.h"
#include "platform/result.h"

// Why an exchange failed with `result`, from the counts of the device's link before and after
// it; falls back to ResultWords. With verbose, the code's name follows in parentheses.
std::string ExchangeFailureText(Result result, const LinkCounts& before, const LinkCounts& after,
                                bool verbose);

// True when the counts show that the device did not answer in time.
bool AnsweredNothing(Result result, const LinkCounts& before, const LinkCounts& after);

// What a result code of the device layer means, in words ("the line was lost").
std::string ResultWords(Result result);
