#include "addresscompleter.h"

#include "discovery/addresses.h"

QStringList AddressCompleter::splitPath(const QString &path) const
{
    // No item starts with a NUL: a whole address finds nothing to complete.
    if (kavro::discovery::isDottedQuad(path.toStdString()))
        return {QString(QChar(0))};
    return QCompleter::splitPath(path);
}
