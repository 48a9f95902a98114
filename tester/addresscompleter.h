#pragma once

#include <QCompleter>

// Completes the address field inline from the listed addresses, but never a text that already
// is a whole address: 127.0.0.1 stays 127.0.0.1 with 127.0.0.10 in the list, where plain inline
// completion would extend it and Open would open the other card.
class AddressCompleter : public QCompleter
{
    Q_OBJECT
public:
    using QCompleter::QCompleter;

    QStringList splitPath(const QString &path) const override;
};
