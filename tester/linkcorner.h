#pragma once

#include "cardfacts/linkhealth.h"

#include <map>

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class KAVROWidget;
class LinkWindow;
class QLabel;
class QTabWidget;
class QToolButton;

// The link line of the current tab's card in the top right corner of the tab widget, where the
// tab bar leaves room and the panels' form has none, with a button that opens that card's link
// window (one a card). Every open card is read once a second, so that a tab brought forward
// shows its rates at once.
class LinkCorner : public QWidget
{
    Q_OBJECT
public:
    explicit LinkCorner(QTabWidget *tabs);

    QString lineText() const;
    QToolButton *linkButton() const { return m_button; }
    // The card's link window when one is open.
    static LinkWindow *linkWindowOf(KAVROWidget *panel);

public slots:
    void refresh();
    void openLinkWindow();

protected:
    void changeEvent(QEvent *event) override;

private:
    KAVROWidget *currentPanel() const;
    void read(KAVROWidget *panel);
    void showCurrent();
    void retranslate();

    QTabWidget *m_tabs;
    void showLine(const QString &text);

    static constexpr int kRoomForTabs = 160;
    QLabel *m_line;
    QString m_fullLine;
    QToolButton *m_button;
    QTimer m_timer;
    QElapsedTimer m_clock;
    struct Card
    {
        QPointer<KAVROWidget> panel;
        LinkHealth health;
        int result = 0; // of the last reading
        std::int64_t readAt = 0;
    };
    // By panel: a card closed and another opened under its number start apart.
    std::map<const KAVROWidget *, Card> m_cards;
    const Card *cardOf(const KAVROWidget *panel) const;
};
