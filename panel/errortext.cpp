/*
 * Turns a board-library result code into translated text such as "Error Code(code):message",
 * dropping the message for codes whose magnitude is not below kResultLongFormLimit; a code with an
 * empty message still ends in the colon.
 */
#include "errortext.h"

#include "cardfacts/resultmessages.h"

#include <cstdint>

#include <QCoreApplication>

QString errorText(int code)
{
    const std::uint32_t magnitude = resultMagnitude(code);
    if (magnitude < kResultLongFormLimit) {
        const char *message = resultMessage(magnitude);
        const QString text = *message ? QCoreApplication::translate("Global", message) : QString();
        return QCoreApplication::translate("Global", "Error Code(%1):%2").arg(code).arg(text);
    }
    return QCoreApplication::translate("Global", "Error Code(%1)").arg(code);
}
