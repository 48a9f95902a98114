/*
 * Shows one card's link counters in a non-modal dialog that deletes itself when closed. A
 * one-second timer calls refresh(), which reads the counters from the board library, adds them to
 * m_health with the dialog's own elapsed time, and passes them to showStats to fill the labels and
 * the LinkHistogram. A failed read keeps the figures already shown and puts the error in the red
 * status line. resetCounts clears the library's counts and m_health together, then reads again.
 * retranslate rebuilds every text from m_lastResult and the latest stored reading, so a language
 * change needs no new read.
 */
#include "linkwindow.h"

#include "errortext.h"

#include <algorithm>

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Shown wherever a figure cannot be given yet, for example rates or a round-trip p99 that
// LinkHealth does not have.
const QString kDash = QStringLiteral("\u2013");
// Separator between the parts of the compact line and of the "Counted over" line.
const QString kDot = QStringLiteral(" \u00b7 ");
const QColor kBar(58, 118, 178);
// Used for the status line and for any fault count above zero.
const char *const kTroubleLook = "color: rgb(200, 0, 0); font-weight: bold;";

// The captions of the counters, in the order of kLinkCounters.
const char *const kCaptions[] = {
    QT_TRANSLATE_NOOP("LinkWindow", "Commands sent"),
    QT_TRANSLATE_NOOP("LinkWindow", "Frames received"),
    QT_TRANSLATE_NOOP("LinkWindow", "Heartbeats"),
    QT_TRANSLATE_NOOP("LinkWindow", "Bad checksums"),
    QT_TRANSLATE_NOOP("LinkWindow", "Bytes skipped"),
    QT_TRANSLATE_NOOP("LinkWindow", "Answer time-outs"),
    QT_TRANSLATE_NOOP("LinkWindow", "Unconfirmed writes"),
    QT_TRANSLATE_NOOP("LinkWindow", "Reconnects"),
    QT_TRANSLATE_NOOP("LinkWindow", "Round trips timed"),
};
// Keeps the captions and the counter table the same length, so retranslate's index into kCaptions
// cannot pass the end of either.
static_assert(std::size(kCaptions) == kLinkCounters.size());

QString number(unsigned long long n)
{
    return QString::number(n);
}

// Formats a microsecond figure through linkMsText and adds the translated unit; the compact line
// and the round-trip summary both use it.
QString msText(unsigned us)
{
    return LinkWindow::tr("%1 ms").arg(QString::fromStdString(linkMsText(us)));
}

} // namespace

LinkHistogram::LinkHistogram(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("linkHistogram"));
    // Expanding both ways, so the histogram takes the stretch the dialog's layout gives it.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void LinkHistogram::setCounts(const std::array<unsigned, 12> &counts)
{
    // Repaints only when a count changed, because refresh runs every second and most readings
    // would otherwise redraw the same bars.
    if (counts == m_counts)
        return;
    m_counts = counts;
    update();
}

QString LinkHistogram::bucketLabel(int bucket)
{
    // A bucket index at or past the size of the bounds table is the overflow bucket: it reuses the
    // last bound with ">" in place of "≤". A bound under 1000 µs prints in µs; any other prints in
    // whole ms by integer division, so 1500 µs would read "1 ms".
    const bool longer = bucket >= int(kRoundTripBucketsUs.size());
    const unsigned us = kRoundTripBucketsUs[std::size_t(longer ? bucket - 1 : bucket)];
    return (longer ? QStringLiteral(">") : QStringLiteral("\u2264")) +
           (us < 1000 ? QStringLiteral("%1 \u00b5s").arg(us)
                      : QStringLiteral("%1 ms").arg(us / 1000));
}

QSize LinkHistogram::sizeHint() const
{
    // Twelve of the widest label plus spacing across, and eight text lines tall. The minimum drops
    // the spacing and allows five lines.
    return {12 * fontMetrics().horizontalAdvance(QStringLiteral("\u2264100 ms  ")),
            8 * fontMetrics().height()};
}

QSize LinkHistogram::minimumSizeHint() const
{
    return {12 * fontMetrics().horizontalAdvance(QStringLiteral("\u2264100 ms")),
            5 * fontMetrics().height()};
}

void LinkHistogram::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics fm = fontMetrics();
    // Strip under the baseline for the bucket labels: text height plus 4 px.
    const int labelHeight = fm.height() + 4;
    // Headroom at the top for the count printed above the tallest bar.
    const int top = fm.height() + 2;
    const int baseline = height() - labelHeight;
    // At least 1, so a very small widget never gets zero or negative room for bars.
    const int room = std::max(1, baseline - top);
    // Columns are fractional. Each cell's left and right edges are rounded separately, so the
    // twelve cells together span the full width without gaps or drift.
    const double column = width() / 12.0;
    // The tallest bar fills the room and the others scale against it. It is only divided by when
    // some count is above zero, and then it is nonzero too.
    const unsigned most = *std::max_element(m_counts.begin(), m_counts.end());

    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, baseline, width() - 1, baseline);
    for (int i = 0; i < 12; ++i) {
        const int left = int(i * column);
        const int right = int((i + 1) * column);
        const QRect cell(left, 0, right - left, height());
        const unsigned n = m_counts[std::size_t(i)];
        // An empty bucket draws only its label. A bar's height is room·n/most rounded to the
        // nearest pixel: room 100, n 1 and most 3 give 33.
        if (n > 0) {
            // A bucket with anything in it shows at least a sliver.
            const int h = std::max(2, int(double(room) * n / most + 0.5));
            // Bars take 60% of the column, at least 4 px, centred in their cell.
            const int barWidth = std::max(4, int(column * 0.6));
            const QRect bar(left + (right - left - barWidth) / 2, baseline - h, barWidth, h);
            p.fillRect(bar, kBar);
            p.setPen(palette().color(QPalette::WindowText));
            // The count sits just above the top of its bar.
            p.drawText(QRect(left, bar.top() - fm.height() - 1, cell.width(), fm.height()),
                       Qt::AlignHCenter | Qt::AlignBottom, QString::number(n));
        }
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(left, baseline + 3, cell.width(), fm.height()), Qt::AlignHCenter,
                   bucketLabel(i));
    }
}

LinkWindow::LinkWindow(int comno, const QString &cardName, QWidget *parent)
    : QDialog(parent), m_comno(comno), m_cardName(cardName)
{
    setObjectName(QStringLiteral("linkWindow"));
    // Deleted when closed. The header asks for the card's panel as parent, so the window also goes
    // when the card's panel goes.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto *layout = new QVBoxLayout(this);
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("labelLinkState"));
    QFont big = m_state->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.15);
    m_state->setFont(big);
    layout->addWidget(m_state);
    m_since = new QLabel(this);
    m_since->setObjectName(QStringLiteral("labelLinkSince"));
    layout->addWidget(m_since);

    // Traffic on the left with its rates, faults on the right.
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    // Column 3 stays empty as a 24 px gap between Traffic and Faults.
    grid->setColumnMinimumWidth(3, 24);
    QFont bold = font();
    bold.setBold(true);
    m_trafficTitle = new QLabel(this);
    m_trafficTitle->setFont(bold);
    grid->addWidget(m_trafficTitle, 0, 0, 1, 3);
    m_faultTitle = new QLabel(this);
    m_faultTitle->setFont(bold);
    grid->addWidget(m_faultTitle, 0, 4, 1, 2);
    int trafficRow = 1;
    int faultRow = 1;
    // A counter goes to the Faults columns (4 and 5) when LinkHealth counts it as trouble, and
    // otherwise to Traffic (0 to 2) with a rate label. Only traffic rows create m_rates entries,
    // so fault entries stay null and showStats skips them.
    for (std::size_t i = 0; i < kLinkCounters.size(); ++i) {
        const QString name = QString::fromLatin1(kLinkCounters[i].name);
        const bool fault = LinkHealth::isTrouble(kLinkCounters[i].field);
        m_captions[i] = new QLabel(this);
        m_captions[i]->setObjectName(QStringLiteral("caption_") + name);
        m_values[i] = new QLabel(QStringLiteral("0"), this);
        m_values[i]->setObjectName(QStringLiteral("value_") + name);
        m_values[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Room for eight digits, so the grid does not shift as the values grow.
        m_values[i]->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00000000")));
        if (fault) {
            grid->addWidget(m_captions[i], faultRow, 4);
            grid->addWidget(m_values[i], faultRow, 5);
            ++faultRow;
        } else {
            m_rates[i] = new QLabel(this);
            m_rates[i]->setObjectName(QStringLiteral("rate_") + name);
            m_rates[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_rates[i]->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000/s")));
            grid->addWidget(m_captions[i], trafficRow, 0);
            grid->addWidget(m_values[i], trafficRow, 1);
            grid->addWidget(m_rates[i], trafficRow, 2);
            ++trafficRow;
        }
    }
    // Column 6 takes the spare width, so the counter columns keep their size.
    grid->setColumnStretch(6, 1);
    layout->addLayout(grid);
    layout->addSpacing(6);

    m_roundTrip = new QLabel(this);
    m_roundTrip->setObjectName(QStringLiteral("labelRoundTrip"));
    m_roundTrip->setFont(bold);
    layout->addWidget(m_roundTrip);
    m_histogram = new LinkHistogram(this);
    // Only the histogram gets the dialog's extra height.
    layout->addWidget(m_histogram, 1);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("labelLinkStatus"));
    m_status->setStyleSheet(QString::fromLatin1(kTroubleLook));
    // Hidden until a read or a reset fails.
    m_status->hide();
    layout->addWidget(m_status);

    auto *buttons = new QHBoxLayout;
    m_reset = new QPushButton(this);
    m_reset->setObjectName(QStringLiteral("pushButtonLinkReset"));
    // Not auto-default, so Enter in the dialog does not press Reset or Close.
    m_reset->setAutoDefault(false);
    buttons->addWidget(m_reset);
    buttons->addStretch(1);
    m_close = new QPushButton(this);
    m_close->setObjectName(QStringLiteral("pushButtonLinkClose"));
    m_close->setAutoDefault(false);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);
    connect(m_reset, &QPushButton::clicked, this, &LinkWindow::resetCounts);
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);

    // Texts are set before the first read, so the labels are filled even if that read fails.
    retranslate();
    // The clock starts here, so the times given to m_health are milliseconds since the window
    // opened.
    m_clock.start();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &LinkWindow::refresh);
    m_timer.start();
    // The first reading is taken at once, not one timer interval later.
    refresh();
}

QString LinkWindow::lineText(const LinkHealth &health)
{
    QStringList parts;
    // Each part has a fallback: "Link down" when the link is down, and the dash for rates or p99
    // until LinkHealth has them.
    parts << (health.up() ? tr("Link up %1")
                                .arg(QString::fromStdString(linkDurationText(health.connectedMs())))
                          : tr("Link down"));
    parts << tr("%1 frames/s")
                 .arg(health.hasRates()
                          ? QString::fromStdString(linkRateText(health.framesPerSecond()))
                          : kDash);
    parts << tr("%1 bad").arg(number(health.badFrames()));
    parts << tr("RTT p99 %1").arg(health.hasRoundTrips() ? msText(health.roundTripP99Us()) : kDash);
    // The singular form is used for exactly one reconnect; zero and every other count take the
    // plural.
    parts << (health.reconnects() == 1 ? tr("1 reconnect")
                                       : tr("%1 reconnects").arg(number(health.reconnects())));
    return parts.join(kDot);
}

QString LinkWindow::unavailableText(int result)
{
    return tr("No link counters: %1").arg(errorText(result));
}

void LinkWindow::refresh()
{
    // The struct is zeroed and carries its own size into the library call.
    iolb_link_stats s{};
    s.size = sizeof s;
    m_lastResult = iolb_board_getlinkstats(quint16(m_comno), &s);
    // Any nonzero result is a failed read. The old figures stay on screen and m_health gets
    // nothing. The result is kept in m_lastResult so retranslate can rewrite the message.
    if (m_lastResult != 0) {
        m_status->setText(unavailableText(m_lastResult));
        m_status->show();
        return;
    }
    m_status->hide();
    // m_health gets the reading with the window's elapsed time, from which it derives the rates
    // that showStats prints.
    m_health.add(s, m_clock.elapsed());
    showStats(s);
}

void LinkWindow::resetCounts()
{
    const int result = iolb_board_resetlinkstats(quint16(m_comno));
    // On failure m_health is left alone, so its differences still match the library's counts,
    // which were not reset.
    if (result != 0) {
        m_status->setText(tr("The counts were not reset: %1").arg(errorText(result)));
        m_status->show();
        return;
    }
    // Clearing m_health together with the library's counts keeps it from differencing new readings
    // against the old, larger totals. refresh then shows the zeros at once.
    m_health.clear();
    refresh();
}

void LinkWindow::showStats(const iolb_link_stats &s)
{
    m_state->setText(
        s.connected
            ? tr("Link up for %1").arg(QString::fromStdString(linkDurationText(s.connected_ms)))
            : tr("Link down"));
    // A negative value means no frame yet. Under one second the time prints in ms, e.g. 250 reads
    // "last frame 250 ms ago". From one second on it prints as a duration.
    const QString lastFrame = s.ms_since_last_frame < 0 ? tr("no frame yet")
                              : s.ms_since_last_frame < 1000
                                  ? tr("last frame %1 ms ago").arg(s.ms_since_last_frame)
                                  : tr("last frame %1 ago")
                                        .arg(QString::fromStdString(linkDurationText(
                                            std::uint64_t(s.ms_since_last_frame))));
    m_since->setText(
        tr("Counted over %1").arg(QString::fromStdString(linkDurationText(s.counting_ms))) + kDot +
        lastFrame);
    for (std::size_t i = 0; i < kLinkCounters.size(); ++i) {
        const auto field = kLinkCounters[i].field;
        // The member pointer picks the counter out of s, so one table drives all nine rows.
        m_values[i]->setText(number(s.*field));
        // A fault value turns red while it is above zero and returns to the default look once it
        // is back at zero.
        if (LinkHealth::isTrouble(field))
            m_values[i]->setStyleSheet(s.*field > 0 ? QString::fromLatin1(kTroubleLook)
                                                    : QString());
        // Only traffic rows have a rate label.
        if (m_rates[i])
            m_rates[i]->setText(m_health.hasRates() ? tr("%1/s").arg(QString::fromStdString(
                                                          linkRateText(m_health.perSecond(field))))
                                                    : kDash);
    }
    m_roundTrip->setText(
        s.round_trip_window == 0
            ? tr("Round trip: no confirmed write timed yet")
            : tr("Round trip of the last %1 confirmed writes: p50 %2 · p99 %3 · max %4")
                  .arg(s.round_trip_window)
                  .arg(msText(s.round_trip_p50_us), msText(s.round_trip_p99_us),
                       msText(s.round_trip_max_us)));
    // The reading's histogram array is copied into the twelve-bucket array that LinkHistogram
    // takes, filling it from the front.
    std::array<unsigned, 12> counts{};
    std::copy(std::begin(s.round_trip_histogram), std::end(s.round_trip_histogram), counts.begin());
    m_histogram->setCounts(counts);
}

void LinkWindow::retranslate()
{
    setWindowTitle(tr("Link health \u2013 %1").arg(m_cardName));
    m_since->setToolTip(tr("Since the card was opened or the counts were last reset"));
    m_trafficTitle->setText(tr("Traffic"));
    m_faultTitle->setText(tr("Faults"));
    // Translated here: QT_TRANSLATE_NOOP only marked these strings in the LinkWindow context.
    for (std::size_t i = 0; i < kLinkCounters.size(); ++i)
        m_captions[i]->setText(tr(kCaptions[i]));
    m_reset->setText(tr("Reset"));
    m_reset->setToolTip(tr("Start every count again from zero"));
    m_close->setText(tr("Close"));
    // Rewrites a pending error in the new language.
    if (m_lastResult != 0)
        m_status->setText(unavailableText(m_lastResult));
    // With a stored reading, showStats rewrites every figure's text. Without one, only the
    // round-trip line needs a text, since the other labels hold numbers or nothing.
    if (m_health.hasReading())
        showStats(m_health.latest());
    else
        m_roundTrip->setText(tr("Round trip: no confirmed write timed yet"));
}

void LinkWindow::changeEvent(QEvent *event)
{
    // Only a language change rebuilds the texts; the base class still gets every event.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QDialog::changeEvent(event);
}
