#pragma once

#include <cstdint>
#include <string>

// The English texts of the board library's result codes, without Qt, for the panel (which
// translates them) and for programs without a window. QT_TRANSLATE_NOOP marks them for the
// catalogues; without Qt it is the text itself.

// The message for a code's magnitude; empty for codes without one.
const char *resultMessage(std::uint32_t magnitude);

// The magnitude of a code in 32 bits, compared unsigned: the most negative code stays out of
// range.
inline std::uint32_t resultMagnitude(int code)
{
    return code < 0 ? std::uint32_t(0) - std::uint32_t(code) : std::uint32_t(code);
}

// Codes below this have the long form "Error Code(N):message", the others "Error Code(N)".
constexpr std::uint32_t kResultLongFormLimit = 27;

// "Error Code(15):Operation timeout", in English.
std::string resultText(int code);
