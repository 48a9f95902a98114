/*
 * Turns board library result codes into English text through a table of codes and messages.
 * resultMessage() scans the table by magnitude, and resultText() chooses between the long form,
 * which carries that message, and the bare code. The static_assert ties the long-form limit to the
 * last code in the table.
 */
#include "resultmessages.h"

#include "kavro_iolb.h"

#ifndef QT_TRANSLATE_NOOP
// Without Qt the marker yields its text, so the same table builds without the translation tools.
#define QT_TRANSLATE_NOOP(scope, text) text
#endif

namespace {

struct Message
{
    int code;
    const char *text;
};

// Codes without an entry, up to the last one, show the code with nothing after it.
const Message kMessages[] = {
    {IOLB_OK, QT_TRANSLATE_NOOP("Global", "Success")},
    {IOLB_ERR_COMNO,
     QT_TRANSLATE_NOOP("Global",
                       "The value of comno exceeds the maximum number of boards 0<=comno<=15")},
    {IOLB_ERR_OPEN,
     QT_TRANSLATE_NOOP("Global",
                       "Failed to open board: The port does not exist or is already in use")},
    {IOLB_ERR_NOT_OPEN,
     QT_TRANSLATE_NOOP("Global", "The board has not been opened, meaning the "
                                 "iolb_board_open function has not been called.")},
    {IOLB_ERR_DELAYOFF,
     QT_TRANSLATE_NOOP("Global", "The secondevery parameter in iolb_set_delayOff() is incorrect.")},
    {IOLB_ERR_IN_USE,
     QT_TRANSLATE_NOOP("Global", "The comno has already been used in iolb_board_open().")},
    {IOLB_ERR_PULSER_CREATE, QT_TRANSLATE_NOOP("Global", "Failed to create pulse generator")},
    {IOLB_ERR_PULSER_NONE, QT_TRANSLATE_NOOP("Global", "Pulse generator not created")},
    {IOLB_ERR_TIMEOUT, QT_TRANSLATE_NOOP("Global", "Operation timeout")},
    {IOLB_ERR_BITNO, QT_TRANSLATE_NOOP("Global", "bitno Error")},
    {IOLB_ERR_PULSER_LIMIT,
     QT_TRANSLATE_NOOP("Global",
                       "The number of pulse generators exceeds the maximum limit (8 units).")},
    {IOLB_ERR_ADC_IN_CALLBACK,
     QT_TRANSLATE_NOOP("Global", "Retrieve the ADC (by calling the function iolb_board_getadc) "
                                 "within the KAV_IO_CALLBACK function.")},
    {IOLB_ERR_NOT_READY, QT_TRANSLATE_NOOP("Global", "Not ready")},
    {IOLB_ERR_WRITE, QT_TRANSLATE_NOOP("Global", "Write Failure")},
    {IOLB_ERR_READ, QT_TRANSLATE_NOOP("Global", "Read failure")},
    {IOLB_ERR_WRITE_TIMEOUT, QT_TRANSLATE_NOOP("Global", "Write Timeout")},
    {IOLB_ERR_UNSUPPORTED, QT_TRANSLATE_NOOP("Global", "This feature is not supported.")},
    {IOLB_ERR_UNKNOWN, QT_TRANSLATE_NOOP("Global", "Unknown error")},
};

static_assert(kResultLongFormLimit == IOLB_ERR_UNKNOWN + 1,
              "the long form covers every code up to the last one with a text");

} // namespace

const char *resultMessage(std::uint32_t magnitude)
{
    // Linear scan over the table. Codes are compared as unsigned magnitudes, so a negative code
    // must pass through resultMagnitude() first.
    for (const Message &m : kMessages)
        if (std::uint32_t(m.code) == magnitude)
            return m.text;
    return "";
}

std::string resultText(int code)
{
    const std::uint32_t magnitude = resultMagnitude(code);
    // The sign is kept in the printed code but not in the lookup: code -3 gives "Error Code(-3):"
    // followed by the entry for 3, or by nothing when 3 has no entry, and code 30 gives "Error
    // Code(30)".
    if (magnitude < kResultLongFormLimit)
        return "Error Code(" + std::to_string(code) + "):" + resultMessage(magnitude);
    return "Error Code(" + std::to_string(code) + ")";
}
