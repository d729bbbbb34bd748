// Result codes of every operation in the program, in the HRESULT convention the device link and
// the file formats were designed around: negative values are failures, 0 is success, and 1 is a
// success meaning "nothing to do" (already open, already running) or "echo differed".
// Callers test only for negative results.
#pragma once

#include <cstdint>

using Result = int32_t;

inline constexpr Result S_OK = 0;
inline constexpr Result S_FALSE = 1;
inline constexpr Result E_NOTIMPL = static_cast<Result>(0x80004001u);
inline constexpr Result E_POINTER = static_cast<Result>(0x80004003u);
inline constexpr Result E_ABORT = static_cast<Result>(0x80004004u);
inline constexpr Result E_FAIL = static_cast<Result>(0x80004005u);
inline constexpr Result E_UNEXPECTED = static_cast<Result>(0x8000FFFFu);
inline constexpr Result E_ACCESSDENIED = static_cast<Result>(0x80070005u);
inline constexpr Result E_HANDLE = static_cast<Result>(0x80070006u);
inline constexpr Result E_OUTOFMEMORY = static_cast<Result>(0x8007000Eu);
inline constexpr Result E_INVALIDARG = static_cast<Result>(0x80070057u);
// A text was cut to fit its buffer; the cut text is used as it is.
inline constexpr Result E_TEXT_CUT = static_cast<Result>(0x8007007Au);

constexpr bool Failed(Result r)
{
    return r < 0;
}
constexpr bool Succeeded(Result r)
{
    return r >= 0;
}

// Short name of a result code for messages of the command-line tools ("E_ABORT", "0x80070002").
const char* ResultName(Result r);
