#include "linkcorner.h"

#include "panel/kavrowidget.h"
#include "panel/linkwindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QToolButton>

LinkCorner::LinkCorner(QTabWidget *tabs) : QWidget(tabs), m_tabs(tabs)
{
    setObjectName(QStringLiteral("linkCorner"));
    auto *layout = new QHBoxLayout(this);
    // The tab bar's height is all there is: anything taller would push the panels down.
    layout->setContentsMargins(6, 0, 2, 0);
    layout->setSpacing(6);
    m_line = new QLabel(this);
    m_line->setObjectName(QStringLiteral("labelLinkLine"));
    layout->addWidget(m_line);
    m_button = new QToolButton(this);
    m_button->setObjectName(QStringLiteral("toolButtonLink"));
    m_button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    layout->addWidget(m_button);
    connect(m_button, &QToolButton::clicked, this, &LinkCorner::openLinkWindow);

    tabs->setCornerWidget(this, Qt::TopRightCorner);
    // A card read for the first time is read at once; the others keep their one-second pace,
    // which their rates are taken over.
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        if (KAVROWidget *panel = currentPanel(); panel && !cardOf(panel))
            read(panel);
        showCurrent();
    });
    retranslate();
    m_clock.start();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &LinkCorner::refresh);
    m_timer.start();
    showCurrent();
}

KAVROWidget *LinkCorner::currentPanel() const
{
    return qobject_cast<KAVROWidget *>(m_tabs->currentWidget());
}

const LinkCorner::Card *LinkCorner::cardOf(const KAVROWidget *panel) const
{
    const auto it = m_cards.find(panel);
    // An entry whose panel is gone belongs to a closed card, whatever its address.
    return it != m_cards.end() && it->second.panel == panel ? &it->second : nullptr;
}

LinkWindow *LinkCorner::linkWindowOf(KAVROWidget *panel)
{
    return panel ? panel->findChild<LinkWindow *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QString LinkCorner::lineText() const
{
    return m_fullLine;
}

void LinkCorner::showLine(const QString &text)
{
    // The corner keeps to the tab widget, whatever the fonts make of the line: at least a tab's
    // room stays for the tabs, and what does not fit is cut with an ellipsis, whole in the tip.
    m_fullLine = text;
    const int room = m_tabs->width() - kRoomForTabs - m_button->sizeHint().width() - 14;
    const QString shown = m_line->fontMetrics().elidedText(text, Qt::ElideRight, qMax(0, room));
    m_line->setText(shown);
    m_line->setToolTip(shown == text ? QString() : text);
}

void LinkCorner::refresh()
{
    for (auto it = m_cards.begin(); it != m_cards.end();)
        it = it->second.panel ? std::next(it) : m_cards.erase(it);
    for (int i = 0; i < m_tabs->count(); ++i) {
        auto *panel = qobject_cast<KAVROWidget *>(m_tabs->widget(i));
        // A card first read between two ticks waits for the next: a rate over a few
        // milliseconds says little.
        const Card *card = cardOf(panel);
        if (panel && (!card || m_clock.elapsed() - card->readAt >= 500))
            read(panel);
    }
    showCurrent();
}

void LinkCorner::read(KAVROWidget *panel)
{
    Card &card = m_cards[panel];
    if (card.panel != panel)
        card = Card{panel, {}, 0, 0};
    iolb_link_stats s{};
    s.size = sizeof s;
    card.result = iolb_board_getlinkstats(quint16(panel->comno()), &s);
    card.readAt = m_clock.elapsed();
    if (card.result == 0)
        card.health.add(s, card.readAt);
}

void LinkCorner::showCurrent()
{
    KAVROWidget *panel = currentPanel();
    m_button->setEnabled(panel != nullptr);
    const Card *card = cardOf(panel);
    if (!card) {
        showLine(QString());
        return;
    }
    showLine(card->result != 0           ? LinkWindow::unavailableText(card->result)
             : card->health.hasReading() ? LinkWindow::lineText(card->health)
                                         : QString());
}

void LinkCorner::openLinkWindow()
{
    KAVROWidget *panel = currentPanel();
    if (!panel)
        return;
    LinkWindow *window = linkWindowOf(panel);
    if (!window) {
        // A child of the panel: it goes with the card.
        window = new LinkWindow(panel->comno(), m_tabs->tabText(m_tabs->currentIndex()), panel);
        window->show();
    }
    window->raise();
    window->activateWindow();
}

void LinkCorner::retranslate()
{
    m_button->setText(tr("Link\u2026"));
    m_button->setToolTip(tr("Every count of this card's link, its round trips and a reset"));
    showCurrent();
}

void LinkCorner::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}
