/*
 * A Qt widget that draws a Recording as one row per chosen line, under a time ruler and a lane of
 * marks, with two measuring cursors and one selected edge, and turns wheel, mouse and key input
 * into zoom, pan, cursor moves and selection. The view is a start time and a span in microseconds;
 * xOf and timeAt map between that and the pixels of plotRect, which leaves room for the label
 * column and the row scroll bar. While live, followNow pins the right edge to the clock given to
 * setRecording and puts the left edge on a pixel grid fixed in time, and tick scrolls what is
 * already drawn and repaints only the new strip and whatever was recorded since the last tick.
 * paintEvent draws ruler, marks, rows, names and cursors in that order, only within the region
 * asked for.
 */
#include "timelineview.h"

#include "errortext.h"

#include <algorithm>
#include <cmath>

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

using kavro::timeline::Change;
using kavro::timeline::Marker;
using kavro::timeline::MarkerKind;
using kavro::timeline::Recording;

namespace {

constexpr int kLabelWidth = 68;
constexpr int kRulerHeight = 32;
constexpr int kMarkerHeight = 16;
constexpr int kRowHeight = 26;
// How far, in pixels, a click or a dragged cursor reaches to catch an edge; snapped and
// mouseReleaseEvent turn it into microseconds at the current zoom.
constexpr int kSnapPixels = 6;
// The span stays between 20 us and thirty days; niceStep and paintRuler also stop growing their
// step at kMaxSpanUs.
constexpr std::int64_t kMinSpanUs = 20;
constexpr std::int64_t kMaxSpanUs = 30LL * 24 * 3600 * 1000000;

const QColor kInputColor(20, 120, 50);
const QColor kOutputColor(25, 80, 180);
const QColor kCursorColor[2] = {QColor(0, 140, 200), QColor(200, 40, 140)};
const QColor kSelectedColor(240, 120, 0);

// Red for trouble on the link, green when it comes back, and one colour for each pair of panel
// actions; the black after the switch is reached only for a value outside the enum.
QColor markerColor(MarkerKind kind)
{
    switch (kind) {
    case MarkerKind::LinkDown:
    case MarkerKind::Timeouts:
    case MarkerKind::BadFrames:
        return QColor(210, 30, 30);
    case MarkerKind::LinkUp:
        return QColor(30, 160, 60);
    case MarkerKind::OutputSwitched:
    case MarkerKind::DelayOffStarted:
        return QColor(120, 60, 170);
    case MarkerKind::LoopStarted:
    case MarkerKind::LoopStopped:
        return QColor(150, 110, 20);
    case MarkerKind::PulseStarted:
    case MarkerKind::PulseStopped:
        return QColor(0, 130, 140);
    }
    return Qt::black;
}

// 1, 2 or 5 times a power of ten microseconds, at least `least`.
std::int64_t niceStep(double least)
{
    // For least 37: power 1 gives 1, 2 and 5, all too small; power 10 gives 10, 20, then 50, which
    // is returned. Once power passes kMaxSpanUs the loop returns the power itself, so a huge least
    // still ends the loop.
    std::int64_t power = 1;
    while (true) {
        for (std::int64_t m : {1, 2, 5}) {
            if (double(m * power) >= least)
                return m * power;
        }
        if (power > kMaxSpanUs)
            return power;
        power *= 10;
    }
}

QString tickLabel(std::int64_t us, std::int64_t step)
{
    // One decimal for each power of ten the step lies below a second, at most six: step 5000 gives
    // 3 (1000000, 100000 and 10000 are larger, 1000 is not), so 12345000 us reads 12.345 s.
    int decimals = 0;
    for (std::int64_t s = 1000000; s > step && decimals < 6; s /= 10)
        ++decimals;
    return QString::number(double(us) / 1e6, 'f', decimals) + QStringLiteral(" s");
}

} // namespace

// Mouse tracking stays off, so move events arrive only while a button is held, which is all the
// drags need; the widget paints every pixel itself. The scroll bar's value is the index of the
// first row drawn.
TimelineView::TimelineView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("timelineView"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_rows = new QScrollBar(Qt::Vertical, this);
    m_rows->setObjectName(QStringLiteral("timelineRows"));
    connect(m_rows, &QScrollBar::valueChanged, this, [this](int value) {
        m_firstRow = value;
        update();
    });
    updateScrollBar();
}

QSize TimelineView::sizeHint() const
{
    return {820, kRulerHeight + kMarkerHeight + 16 * kRowHeight};
}

QSize TimelineView::minimumSizeHint() const
{
    return {kLabelWidth + 200, kRulerHeight + kMarkerHeight + 3 * kRowHeight};
}

void TimelineView::setRecording(const Recording *recording, std::function<std::int64_t()> now)
{
    // The selection names a line and time of the previous recording, so it is dropped; without a
    // clock there is no now to follow, so live is switched off.
    m_recording = recording;
    m_now = std::move(now);
    m_selected.reset();
    if (!m_now)
        setLive(false);
    update();
}

void TimelineView::setLines(const std::vector<int> &lines)
{
    // Only lines the recording has are kept, sorted and without duplicates, which the binary
    // search below and the row order rely on; with no recording every line is dropped. A selection
    // on a line no longer shown is cleared and announced.
    m_lines.clear();
    for (int line : lines)
        if (m_recording && line >= 0 && line < m_recording->lineCount())
            m_lines.push_back(line);
    std::sort(m_lines.begin(), m_lines.end());
    m_lines.erase(std::unique(m_lines.begin(), m_lines.end()), m_lines.end());
    if (m_selected && !std::binary_search(m_lines.begin(), m_lines.end(), m_selected->line)) {
        m_selected.reset();
        emit selectionChanged();
    }
    updateScrollBar();
    update();
}

QString TimelineView::lineName(int line) const
{
    if (!m_recording)
        return {};
    return m_recording->isOutput(line) ? tr("out %1").arg(m_recording->bitOf(line))
                                       : tr("in %1").arg(m_recording->bitOf(line));
}

void TimelineView::setLive(bool live)
{
    // Live needs a clock: asked for without one, it stays off. Leaving live copies the live start,
    // rounded down, into m_startUs so the picture does not jump.
    live = live && m_now;
    if (live == m_live)
        return;
    if (!live)
        m_startUs = startUs(); // paused where it stands
    m_live = live;
    followNow();
    update();
    emit liveChanged(m_live);
    emit viewChanged();
}

std::int64_t TimelineView::clampSpan(std::int64_t span) const
{
    return std::clamp(span, kMinSpanUs, kMaxSpanUs);
}

void TimelineView::setSpanUs(std::int64_t span)
{
    m_spanUs = clampSpan(span);
    followNow();
    update();
    emit viewChanged();
}

std::int64_t TimelineView::endUs() const
{
    // The clock's now when there is one, else the last time the recording saw; 0 with neither.
    if (m_now)
        return m_now();
    return m_recording ? m_recording->endUs() : 0;
}

std::int64_t TimelineView::startUs() const
{
    return std::int64_t(std::floor(startTime()));
}

double TimelineView::startTime() const
{
    return m_live ? m_liveStart : double(m_startUs);
}

void TimelineView::followNow()
{
    if (!m_live)
        return;
    // The right edge at now or within a pixel after it, the left edge on a whole pixel of a
    // grid fixed in time: from one picture to the next, everything moves by whole pixels.
    const double usPerPixel = double(m_spanUs) / std::max(1, plotRect().width());
    // For a span of 10000 us over 1000 px (10 us a pixel) and now at 123456: 113456 / 10 is
    // 11345.6, rounded up to 11346, so the left edge is 113460 on the 10 us grid and the right
    // edge 123460 lies 4 us after now.
    m_liveEnd = endUs();
    m_liveStart = std::ceil(double(m_liveEnd - m_spanUs) / usPerPixel) * usPerPixel;
}

void TimelineView::setStartUs(std::int64_t us)
{
    setLive(false);
    m_startUs = us;
    update();
    emit viewChanged();
}

void TimelineView::fitAll()
{
    // The span is the recording's length (at least 1000 us) plus 2%, started 1% before its first
    // time, so 1% is left after the end; for 10 s the span is 10.2 s starting 0.1 s early. With a
    // clock, the length runs to now.
    if (!m_recording || m_recording->empty())
        return;
    const std::int64_t from = m_recording->startUs();
    const std::int64_t length = std::max<std::int64_t>(endUs() - from, 1000);
    setLive(false);
    m_spanUs = clampSpan(length + length / 50);
    m_startUs = from - length / 100;
    update();
    emit viewChanged();
}

void TimelineView::zoomBy(double factor)
{
    const QRect plot = plotRect();
    // Live zooms about the right edge, where now sits one pixel past plot.right(); otherwise about
    // the middle.
    zoomBy(factor, m_live ? plot.right() + 1 : plot.center().x());
}

void TimelineView::zoomBy(double factor, double anchorX)
{
    const QRect plot = plotRect();
    // The time under anchorX stays under it: with a span of 1000 us over 100 px and 5500 under a
    // point 50 px into the plot, a factor of 0.8 gives span 800 and start 5500 - 50 * 8 = 5100.
    // Live leaves the start to followNow; factors below 1 zoom in.
    const std::int64_t anchor = timeAt(anchorX);
    const std::int64_t span = clampSpan(std::int64_t(std::llround(double(m_spanUs) * factor)));
    if (!m_live)
        m_startUs = anchor - std::int64_t(std::llround((anchorX - plot.left()) * double(span) /
                                                       std::max(1, plot.width())));
    m_spanUs = span; // live: the right edge stays at now
    followNow();
    update();
    emit viewChanged();
}

void TimelineView::panByPixels(double dx)
{
    // Positive dx moves the picture right, to earlier times; any pan leaves live through
    // setStartUs.
    const QRect plot = plotRect();
    const std::int64_t start = startUs() - std::int64_t(std::llround(
                                                dx * double(m_spanUs) / std::max(1, plot.width())));
    setStartUs(start);
}

void TimelineView::setCursorsShown(bool shown)
{
    if (shown == m_cursorsShown)
        return;
    m_cursorsShown = shown;
    if (shown) {
        // Where the user looks: a third and two thirds into the view.
        const std::int64_t t0 = startUs();
        m_cursor[0] = t0 + m_spanUs / 3;
        m_cursor[1] = t0 + 2 * m_spanUs / 3;
    }
    update();
    emit cursorsChanged();
}

void TimelineView::setCursorTime(int which, std::int64_t us)
{
    // Any nonzero which means cursor B. Setting a time also shows the cursors, and the other one
    // keeps whatever time it held.
    which = which != 0 ? 1 : 0;
    m_cursorsShown = true;
    m_cursor[which] = us;
    update();
    emit cursorsChanged();
}

void TimelineView::selectEdge(std::optional<Selection> selection)
{
    m_selected = selection;
    update();
    emit selectionChanged();
}

QRect TimelineView::plotRect() const
{
    // Right of the label column, below ruler and mark lane, ending at the scroll bar when it is
    // shown; width and height are at least 1, so the divisions by them elsewhere are never by
    // zero.
    const int top = kRulerHeight + kMarkerHeight;
    const int right = m_rows->isVisible() ? m_rows->x() : width();
    return {kLabelWidth, top, std::max(1, right - kLabelWidth), std::max(1, height() - top)};
}

QRect TimelineView::rulerRect() const
{
    const QRect plot = plotRect();
    return {plot.left(), 0, plot.width(), kRulerHeight};
}

QRect TimelineView::markerRect() const
{
    const QRect plot = plotRect();
    return {plot.left(), kRulerHeight, plot.width(), kMarkerHeight};
}

QRect TimelineView::rowRect(int row) const
{
    const QRect plot = plotRect();
    // Rows above m_firstRow get a negative offset and land above the plot; callers clip to the
    // plot.
    return {plot.left(), plot.top() + (row - m_firstRow) * kRowHeight, plot.width(), kRowHeight};
}

int TimelineView::visibleRows() const
{
    return std::max(1, plotRect().height() / kRowHeight);
}

int TimelineView::rowAt(int y) const
{
    const QRect plot = plotRect();
    // -1 above the rows and below the last line shown.
    if (y < plot.top())
        return -1;
    const int row = m_firstRow + (y - plot.top()) / kRowHeight;
    return row < int(m_lines.size()) ? row : -1;
}

double TimelineView::xOf(std::int64_t us) const
{
    const QRect plot = plotRect();
    // xOf and timeAt invert each other up to rounding: with start 1000, span 2000 and a plot 200
    // px wide at left 68, time 1500 lies at x 118, and x 118 gives back 1500.
    return plot.left() + (double(us) - startTime()) * plot.width() / double(m_spanUs);
}

std::int64_t TimelineView::timeAt(double x) const
{
    const QRect plot = plotRect();
    return std::llround(startTime() + (x - plot.left()) * double(m_spanUs) / plot.width());
}

void TimelineView::updateScrollBar()
{
    // Works from the widget's size rather than plotRect, since plotRect asks whether the bar is
    // visible, which this decides. The bar shows only when the lines do not fit, and its range is
    // the number of rows hidden.
    const int extent = m_rows->sizeHint().width();
    const int top = kRulerHeight + kMarkerHeight;
    const int rowsInView = std::max(1, (height() - top) / kRowHeight);
    const int hidden = std::max(0, int(m_lines.size()) - rowsInView);
    m_rows->setGeometry(width() - extent, top, extent, std::max(0, height() - top));
    m_rows->setRange(0, hidden);
    m_rows->setPageStep(rowsInView);
    m_rows->setVisible(hidden > 0);
    // Set here as well, since the valueChanged lambda runs only when the bar's value actually
    // changes.
    m_firstRow = std::min(m_rows->value(), hidden);
}

void TimelineView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width changes the microseconds a pixel, so the live edges are put on the new grid.
    updateScrollBar();
    followNow();
}

void TimelineView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        update();
    QWidget::changeEvent(event);
}

void TimelineView::tick(std::uint64_t revision, std::int64_t earliestChange)
{
    // revision is the recording's, earliestChange the first time changed since the last tick
    // (int64 max when none). While live, the view moves to now and dx counts the whole pixels the
    // picture moved.
    if (!isVisible() || !m_recording)
        return;
    const QRect plot = plotRect();
    const bool changed = revision != m_revision;
    m_revision = revision;
    int dx = 0;
    if (m_live) {
        const double before = m_liveStart;
        followNow();
        dx = int(std::llround((m_liveStart - before) * plot.width() / double(m_spanUs)));
    }
    // A move backwards, or by half the plot or more, is redrawn whole instead of scrolled.
    if (dx < 0 || dx >= plot.width() / 2) {
        update();
        return;
    }
    // The lanes above the rows carry labels that must not be cut: always drawn whole.
    if (dx > 0)
        update(QRect(plot.left(), 0, plot.width(), plot.top()));
    // The rows: what is drawn moves left; the strip that comes in, the last edges' frame
    // numbers and arrow heads (they need room to their right), and anything recorded since
    // the last picture are drawn.
    int from = plot.right() + 1;
    if (dx > 0) {
        scroll(-dx, 0, plot);
        // The repaint reaches 48 px left of the incoming strip, for the labels and arrow heads of
        // the last edges.
        from = plot.right() + 1 - dx - 48;
    }
    // A change recorded since the last tick may lie left of the new strip; the repaint then starts
    // 48 px before it.
    if (changed && earliestChange < std::numeric_limits<std::int64_t>::max())
        from = std::min(from, int(std::floor(xOf(earliestChange))) - 48);
    from = std::max(from, plot.left());
    // When not live and nothing changed, from stays right of the plot and nothing is repainted.
    if (from <= plot.right())
        update(QRect(from, plot.top(), plot.right() + 1 - from, plot.height()));
}

// Drawing.

void TimelineView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QRect plot = plotRect();
    // Drawing is clipped to what is to be drawn; the rows are gone through only where that is.
    const QRect rows = (event->region() & plot).boundingRect();
    const bool lanes = event->region().intersects(QRect(0, 0, width(), plot.top()));
    p.fillRect(rect(), palette().color(QPalette::Base));
    p.fillRect(QRect(0, 0, kLabelWidth, height()), palette().color(QPalette::Window));
    p.fillRect(QRect(plot.left(), 0, plot.width(), kRulerHeight + kMarkerHeight),
               palette().color(QPalette::AlternateBase));
    if (!m_recording)
        return;

    // t0 keeps its fraction so traces line up with the live pixel grid; left and t1 are whole
    // microseconds that cover the view.
    const double t0 = startTime();
    const std::int64_t left = std::int64_t(std::floor(t0));
    const std::int64_t t1 = std::int64_t(std::ceil(t0 + double(m_spanUs)));
    // A strip needs the changes of its own time, and a little before it for the edges at its
    // border.
    const std::int64_t from = rows.isEmpty() ? t1 : std::max(left, timeAt(rows.left() - 60));
    const std::int64_t to = rows.isEmpty() ? t1 : std::min(t1, timeAt(rows.right() + 60));
    if (lanes)
        paintRuler(p, left, t1);

    // With nothing of the rows to paint, first and last are both 0 and no row is drawn.
    const int first = rows.isEmpty() ? 0 : std::max(m_firstRow, rowAt(rows.top()));
    const int last = rows.isEmpty()
                         ? 0
                         : std::min(int(m_lines.size()), m_firstRow + visibleRows() + 1);
    p.save();
    p.setClipRect(plot);
    // Every other row gets a light band.
    for (int row = first; row < last; ++row)
        if (row % 2)
            p.fillRect(rowRect(row), QColor(246, 247, 250));
    p.restore();
    // The marks' lines behind the traces, their glyphs in their lane.
    paintMarkers(p, lanes ? left : from, lanes ? t1 : to);
    p.save();
    p.setClipRect(plot);
    for (int row = first; row < last; ++row)
        paintRow(p, m_lines[std::size_t(row)], rowRect(row), t0, from, to);
    p.restore();

    // Names, over the left column.
    if (rows.left() < plot.left() || event->rect().left() < plot.left()) {
        p.save();
        p.setClipRect(QRect(0, plot.top(), kLabelWidth, plot.height()));
        for (int row = m_firstRow; row < std::min(int(m_lines.size()),
                                                  m_firstRow + visibleRows() + 1); ++row) {
            const int line = m_lines[std::size_t(row)];
            const QRect r = rowRect(row);
            p.setPen(m_recording->isOutput(line) ? kOutputColor : kInputColor);
            p.drawText(QRect(6, r.top(), kLabelWidth - 10, r.height()),
                       Qt::AlignVCenter | Qt::AlignLeft, lineName(line));
        }
        p.restore();
    }
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(plot.left() - 1, 0, plot.left() - 1, height());
    p.drawLine(0, plot.top() - 1, width(), plot.top() - 1);

    // The cursors and the selection come last, over the traces.
    paintCursors(p);
}

void TimelineView::paintRuler(QPainter &p, std::int64_t t0, std::int64_t t1)
{
    const QRect ruler = rulerRect();
    // Pixels a microsecond.
    const double scale = double(ruler.width()) / double(m_spanUs);
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.85);
    p.setFont(small);
    // The finest step whose labels (as wide as the step's digits make them) keep apart.
    std::int64_t step = niceStep(40.0 / scale);
    int labelWidth = 0;
    while (true) {
        // Measured at the view's end, where the seconds have the most digits.
        labelWidth = p.fontMetrics().horizontalAdvance(tickLabel(t1 + step, step));
        if (double(step) * scale >= labelWidth + 14 || step >= kMaxSpanUs)
            break;
        step = niceStep(double(step) + 1);
    }
    // Steps of 5 us and up are all multiples of 5 and get fifths; a step of 2 gets halves, and a
    // step of 1 gives 0, which draws no minor ticks.
    const std::int64_t minor = step % 5 == 0 ? step / 5 : step / 2;
    p.setPen(palette().color(QPalette::Text));
    p.save();
    p.setClipRect(ruler);
    if (minor > 0) {
        p.setPen(palette().color(QPalette::Mid));
        for (std::int64_t t = (t0 / minor) * minor; t <= t1; t += minor) {
            const int x = int(std::floor(xOf(t)));
            p.drawLine(x, ruler.bottom() - 3, x, ruler.bottom());
        }
    }
    p.setPen(palette().color(QPalette::Text));
    // Major ticks run from a step before the first multiple to a step past t1; the clip keeps them
    // inside the ruler.
    for (std::int64_t t = (t0 / step) * step - step; t <= t1 + step; t += step) {
        const int x = int(std::floor(xOf(t)));
        p.drawLine(x, ruler.bottom() - 7, x, ruler.bottom());
        // Whole labels only: a cut one reads as another time.
        const QString label = tickLabel(t, step);
        if (x + 3 >= ruler.left() && x + 3 + p.fontMetrics().horizontalAdvance(label) <= ruler.right())
            p.drawText(QRect(x + 3, ruler.top(), labelWidth + 8, 16),
                       Qt::AlignLeft | Qt::AlignVCenter, label);
    }
    p.restore();
    p.setFont(font());
}

void TimelineView::paintMarkers(QPainter &p, std::int64_t t0, std::int64_t t1)
{
    const QRect lane = markerRect();
    const QRect plot = plotRect();
    // Six pixels in microseconds, more than a glyph's half width of 5, so a mark just outside the
    // range still draws its glyph's edge.
    const double pad = double(m_spanUs) * 6.0 / plot.width();
    p.save();
    p.setClipRect(QRect(plot.left(), lane.top(), plot.width(), height() - lane.top()));
    p.setRenderHint(QPainter::Antialiasing, true);
    // Marks come in time order, so marks in the same column follow each other and only the first
    // gets a glyph.
    int lastX = INT_MIN;
    for (std::size_t i = m_recording->markerLowerBound(t0 - std::int64_t(pad));
         i < m_recording->markerCount(); ++i) {
        const Marker &m = m_recording->marker(i);
        if (m.us > t1 + std::int64_t(pad))
            break;
        const int x = int(std::floor(xOf(m.us)));
        if (x == lastX)
            continue; // one glyph a pixel column
        lastX = x;
        const QColor color = markerColor(m.kind);
        QColor line = color;
        // Link marks get a stronger dashed line across the rows, the others a fainter dotted one.
        line.setAlpha(kavro::timeline::isLinkMarker(m.kind) ? 170 : 90);
        p.setPen(QPen(line, 1, kavro::timeline::isLinkMarker(m.kind) ? Qt::DashLine : Qt::DotLine));
        p.drawLine(x, plot.top(), x, plot.bottom());
        const QPolygon glyph({QPoint(x - 5, lane.top() + 3), QPoint(x + 5, lane.top() + 3),
                              QPoint(x, lane.bottom() - 2)});
        p.setPen(color.darker(130));
        p.setBrush(color);
        p.drawPolygon(glyph);
    }
    p.restore();
}

void TimelineView::paintRow(QPainter &p, int line, const QRect &row, double t0,
                            std::int64_t t0Drawn, std::int64_t t1)
{
    const Recording &rec = *m_recording;
    const int yHigh = row.top() + 5;
    const int yLow = row.bottom() - 5;
    const int mid = (yHigh + yLow) / 2;
    const double left = row.left();
    const double scale = double(row.width()) / double(m_spanUs);
    // Rounds down to a pixel and clamps to 2 px past the row's ends, so far times still fit an int
    // and lines leave the row beyond the clip.
    const auto px = [&](std::int64_t us) {
        const double x = left + std::floor((double(us) - t0) * scale);
        return int(std::clamp(x, left - 2.0, left + row.width() + 2.0));
    };
    const QColor color = rec.isOutput(line) ? kOutputColor : kInputColor;
    // A light tint of the trace's colour, opaque: filling without blending is cheaper.
    const auto tint = [](int c) { return 255 - (255 - c) * 16 / 100; };
    const QColor fill(tint(color.red()), tint(color.green()), tint(color.blue()));

    // Before the line's history: nothing is known (not seen yet, or older changes dropped).
    const std::int64_t known =
        rec.known(line) ? rec.knownFrom(line) : std::numeric_limits<std::int64_t>::max();
    // While live, the time of the picture (set by the clock's tick), not the time of drawing.
    const std::int64_t end = std::min(t1, m_live ? m_liveEnd : endUs());
    // Hatching covers the drawn part before the line's history, up to the end of the view at most.
    if (known > t0Drawn) {
        const int x = px(std::min(known, t1));
        // The hatching belongs to the time axis, so that it moves with the picture.
        p.setBrushOrigin(int(std::llround(left - t0 * scale)) % 8, 0);
        p.fillRect(QRect(row.left(), yHigh, x - row.left(), yLow - yHigh + 1),
                   QBrush(QColor(170, 170, 170), Qt::BDiagPattern));
    }
    // Nothing more to draw when the history starts only at or after the picture's end.
    const std::int64_t from = std::max(t0Drawn, known);
    if (from >= end)
        return;

    QVector<QLine> traces;
    QVector<QRect> highs;
    QVector<QRect> bars;
    // x is the edge's pixel column; INT_MIN stands for a bar of several changes.
    struct Edge
    {
        int x;
        bool level;
        int frame;
    };
    std::vector<Edge> edges;

    // High draws the top line with a tinted fill under it, low only the bottom line.
    const auto segment = [&](int x1, int x2, bool level) {
        if (x2 < x1)
            return;
        if (level) {
            traces.append(QLine(x1, yHigh, x2, yHigh));
            highs.append(QRect(x1, yHigh, x2 - x1, yLow - yHigh));
        } else {
            traces.append(QLine(x1, yLow, x2, yLow));
        }
    };

    bool level = rec.levelAt(line, from);
    int x = px(from);
    const std::size_t n = rec.changeCount(line);
    std::size_t i = rec.lowerBound(line, from + 1);
    // Each pass draws the level up to the next change, then that change; all changes in its pixel
    // column are taken at once, so the work grows with columns, not with changes.
    while (true) {
        if (i >= n) {
            segment(x, px(end), level);
            break;
        }
        const Change c = rec.change(line, i);
        if (c.us > end) {
            segment(x, px(end), level);
            break;
        }
        const int ex = px(c.us);
        // The first change right of this pixel column.
        const std::int64_t nextColumn =
            std::int64_t(std::ceil(t0 + double(ex + 1 - row.left()) / scale));
        const std::size_t j = rec.lowerBoundFrom(line, i + 1, nextColumn);
        segment(x, ex, level);
        // After a bar the level is that of the last change in the column.
        if (j > i + 1) {
            // Several changes in one column: a bar, merged with the one before it.
            if (!bars.isEmpty() && bars.last().right() + 1 >= ex)
                bars.last().setRight(ex);
            else
                bars.append(QRect(ex, yHigh, 1, yLow - yHigh + 1));
            level = rec.change(line, j - 1).level;
            edges.push_back({INT_MIN, level, -1}); // breaks the run of single edges
        } else {
            // A lone change gets a vertical stroke and keeps its frame for a label.
            traces.append(QLine(ex, yHigh, ex, yLow));
            level = c.level;
            edges.push_back({ex, level, c.frame});
        }
        x = ex;
        i = j;
    }

    // Fills first, traces over them, bars last.
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRects(highs);
    p.setPen(QPen(color, 1));
    p.drawLines(traces);
    if (!bars.isEmpty()) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRects(bars);
    }

    // Single edges with room around them get an arrow head, and their frame numbers when
    // there is room for those too.
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.75);
    p.setFont(small);
    // Room for a three-digit frame number and a gap.
    const int labelWidth = p.fontMetrics().horizontalAdvance(QStringLiteral("#888")) + 6;
    const int endX = px(end);
    p.setBrush(color);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const Edge &e = edges[k];
        if (e.x == INT_MIN)
            continue;
        // The first edge has no left neighbour and counts as having room; the last one measures to
        // the picture's end; a bar next to an edge gives a gap of 0.
        const int prevGap = k > 0 ? (edges[k - 1].x == INT_MIN ? 0 : e.x - edges[k - 1].x) : 1000;
        const int nextGap = k + 1 < edges.size()
                                ? (edges[k + 1].x == INT_MIN ? 0 : edges[k + 1].x - e.x)
                                : endX - e.x;
        // Arrow heads need 8 px free on both sides.
        if (prevGap < 8 || nextGap < 8)
            continue;
        p.setPen(Qt::NoPen);
        // A rise points up, a fall down.
        const QPolygon head = e.level ? QPolygon({QPoint(e.x - 3, mid + 2), QPoint(e.x + 3, mid + 2),
                                                  QPoint(e.x, mid - 2)})
                                      : QPolygon({QPoint(e.x - 3, mid - 2), QPoint(e.x + 3, mid - 2),
                                                  QPoint(e.x, mid + 2)});
        p.drawPolygon(head);
        // A frame number needs a known frame and a label's width to the right.
        if (e.frame >= 0 && nextGap >= labelWidth) {
            p.setPen(palette().color(QPalette::Dark));
            p.drawText(QRect(e.x + 4, yHigh, labelWidth, yLow - yHigh),
                       Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("#%1").arg(e.frame));
        }
    }
    p.setFont(font());
}

void TimelineView::paintCursors(QPainter &p)
{
    const QRect plot = plotRect();
    const QRect ruler = rulerRect();
    p.save();
    p.setClipRect(QRect(plot.left(), 0, plot.width(), height()));

    if (m_selected) {
        const auto row = std::find(m_lines.begin(), m_lines.end(), m_selected->line);
        const int index = int(row - m_lines.begin());
        // Drawn only while its line is among the rows on screen, the partly shown last one
        // included.
        if (row != m_lines.end() && index >= m_firstRow && index < m_firstRow + visibleRows() + 1) {
            const QRect r = rowRect(index);
            const int x = int(std::floor(xOf(m_selected->us)));
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(QPen(kSelectedColor, 2));
            p.drawLine(x, r.top() + 2, x, r.bottom() - 2);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPoint(x, r.center().y()), 6, 6);
            p.setRenderHint(QPainter::Antialiasing, false);
        }
    }

    if (m_cursorsShown) {
        const int xa = int(std::floor(xOf(m_cursor[0])));
        const int xb = int(std::floor(xOf(m_cursor[1])));
        // A translucent band between the two cursors, from the handles down.
        QColor band(255, 220, 120, 70);
        p.fillRect(QRect(std::min(xa, xb), ruler.bottom() - 14, std::abs(xb - xa), height()), band);
        for (int which = 0; which < 2; ++which) {
            const int x = which == 0 ? xa : xb;
            p.setPen(QPen(kCursorColor[which], 1));
            p.drawLine(x, ruler.bottom() - 14, x, height());
            // Below the ruler's labels, on its ticks.
            const QRect handle(x - 7, ruler.bottom() - 14, 14, 14);
            p.fillRect(handle, kCursorColor[which]);
            p.setPen(Qt::white);
            p.drawText(handle, Qt::AlignCenter, which == 0 ? QStringLiteral("A") : QStringLiteral("B"));
        }
        // The distance between the cursors, always positive.
        const QString delta = QStringLiteral("Δ ") +
                              formatDuration(std::abs(m_cursor[1] - m_cursor[0]));
        const int w = p.fontMetrics().horizontalAdvance(delta) + 8;
        // Shown only with 20 px to spare between the cursors.
        if (std::abs(xb - xa) > w + 20) {
            const QRect box((xa + xb) / 2 - w / 2, ruler.bottom() - 14, w, 14);
            p.fillRect(box, QColor(255, 250, 230));
            p.setPen(palette().color(QPalette::Text));
            p.drawText(box, Qt::AlignCenter, delta);
        }
    }
    p.restore();
}

// Texts.

QString TimelineView::formatTime(std::int64_t us)
{
    return QString::number(double(us) / 1e6, 'f', 6) + QStringLiteral(" s");
}

QString TimelineView::formatDuration(std::int64_t us)
{
    // Below 1 ms in whole microseconds, below 1 s in ms with three decimals, else in seconds: 1500
    // reads 1.500 ms, 2500000 reads 2.500000 s.
    if (us < 1000)
        return QStringLiteral("%1 µs").arg(us);
    if (us < 1000000)
        return QString::number(double(us) / 1e3, 'f', 3) + QStringLiteral(" ms");
    return QString::number(double(us) / 1e6, 'f', 6) + QStringLiteral(" s");
}

QString TimelineView::formatFrequency(double hz)
{
    // Zero or less (cursors together) shows a dash; 1000 Hz and up is shown in kHz.
    if (hz <= 0)
        return QStringLiteral("–");
    if (hz >= 1000)
        return QString::number(hz / 1000, 'f', 3) + QStringLiteral(" kHz");
    return QString::number(hz, 'f', 3) + QStringLiteral(" Hz");
}

QString TimelineView::markerText(const Marker &m)
{
    switch (m.kind) {
    case MarkerKind::LinkDown:
        return tr("Link down");
    case MarkerKind::LinkUp:
        return tr("Link up again");
    case MarkerKind::Timeouts:
        return tr("Answers that did not come in time: %1").arg(m.a);
    case MarkerKind::BadFrames:
        return tr("Frames with a bad checksum: %1").arg(m.a);
    case MarkerKind::OutputSwitched:
        // A result of 0 reads as switched; any other is shown through errorText.
        return m.c == 0 ? tr("Output %1 switched to %2 in the panel").arg(m.a).arg(m.b)
                        : tr("Output %1 not switched to %2: %3")
                              .arg(m.a)
                              .arg(m.b)
                              .arg(errorText(m.c));
    case MarkerKind::LoopStarted:
        return tr("Loop test started, every %1 ms").arg(m.a);
    case MarkerKind::LoopStopped:
        return tr("Loop test stopped after %1 steps, %2 failed").arg(m.a).arg(m.b);
    case MarkerKind::PulseStarted:
        return tr("Pulse train on output %1: %2 pulses, %3 ms on, %4 ms off")
            .arg(m.a)
            .arg(m.b)
            .arg(m.c)
            .arg(m.d);
    case MarkerKind::PulseStopped:
        return tr("Pulse train on output %1 stopped").arg(m.a);
    case MarkerKind::DelayOffStarted:
        return tr("Output 0 on, off by itself after %1 ms").arg(m.a);
    }
    return {};
}

// Input.

std::int64_t TimelineView::snapped(std::int64_t us, int y, bool snap) const
{
    // With snapping off or no recording, the time is returned as given.
    if (!snap || !m_recording)
        return us;
    std::vector<int> lines;
    // A y on a row snaps to that row's edges only; above the rows (the ruler passes -1) all lines
    // shown are searched.
    const int row = rowAt(y);
    if (row >= 0)
        lines.push_back(m_lines[std::size_t(row)]);
    else
        lines = m_lines;
    // kSnapPixels in microseconds: at 10 us a pixel, 60 us.
    const std::int64_t reach =
        std::int64_t(double(m_spanUs) * kSnapPixels / std::max(1, plotRect().width()));
    const auto edge = m_recording->nearestEdge(lines, us, reach);
    return edge ? edge->us : us;
}

std::optional<int> TimelineView::cursorNear(double x) const
{
    if (!m_cursorsShown)
        return std::nullopt;
    std::optional<int> best;
    // Within 5 px; with both in reach the nearer wins, and on a tie B, as <= lets the later one
    // through.
    double bestDistance = 5;
    for (int which = 0; which < 2; ++which) {
        const double d = std::abs(xOf(m_cursor[which]) - x);
        if (d <= bestDistance) {
            bestDistance = d;
            best = which;
        }
    }
    return best;
}

void TimelineView::wheelEvent(QWheelEvent *event)
{
    const QPoint angle = event->angleDelta();
    // One notch is 120 units; a sideways wheel uses its own axis.
    const double steps = double(angle.y() != 0 ? angle.y() : angle.x()) / 120.0;
    const QPointF at = event->position();
    // Over the labels the rows scroll, two a notch; a sideways wheel or Shift pans a tenth of the
    // plot a notch; otherwise each notch away zooms in by 0.8 about the pointer.
    if (at.x() < kLabelWidth && angle.y() != 0) {
        m_rows->setValue(m_rows->value() - int(std::lround(steps * 2)));
    } else if (angle.y() == 0 || (event->modifiers() & Qt::ShiftModifier)) {
        panByPixels(steps * plotRect().width() / 10.0);
    } else {
        zoomBy(std::pow(0.8, steps), at.x());
    }
    event->accept();
}

void TimelineView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    const QPoint at = event->pos();
    const QRect plot = plotRect();
    if (at.x() < plot.left() || !m_recording)
        return;
    // Shift turns snapping off.
    const bool snap = !(event->modifiers() & Qt::ShiftModifier);
    const auto near = event->button() == Qt::LeftButton ? cursorNear(at.x()) : std::nullopt;
    // A left press near a cursor above the rows drags it at once.
    if (near && at.y() < plot.top()) {
        m_drag = Drag::Cursor;
        m_dragCursor = *near;
        return;
    }
    // In the ruler a left press places A, a right press B, and the drag goes on with that cursor.
    if (at.y() < kRulerHeight) {
        const int which = event->button() == Qt::RightButton ? 1 : 0;
        if (!m_cursorsShown) {
            setCursorsShown(true);
        }
        setCursorTime(which, snapped(timeAt(at.x()), -1, snap));
        m_drag = Drag::Cursor;
        m_dragCursor = which;
        return;
    }
    if (event->button() == Qt::LeftButton && at.y() >= plot.top()) {
        // On a row, a cursor line moves only once the pointer does: a click there still
        // selects the edge the cursor may sit on.
        m_drag = Drag::Maybe;
        m_dragCursor = near ? *near : -1;
        m_pressAt = at;
        // The pan is measured from the press, so rounding does not add up over moves.
        m_pressStartUs = startUs();
    }
}

void TimelineView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint at = event->pos();
    if (m_drag == Drag::Cursor) {
        const bool snap = !(event->modifiers() & Qt::ShiftModifier);
        // In the ruler the cursor snaps to any line shown, on a row to that row.
        setCursorTime(m_dragCursor, snapped(timeAt(at.x()), at.y() < kRulerHeight ? -1 : at.y(), snap));
        return;
    }
    // More than 3 px of movement turns a click into a drag.
    if (m_drag == Drag::Maybe && (at - m_pressAt).manhattanLength() > 3) {
        if (m_dragCursor >= 0) {
            m_drag = Drag::Cursor;
            // Handled again as a cursor drag, so this same move already moves it.
            mouseMoveEvent(event);
            return;
        }
        m_drag = Drag::Pan;
        setCursor(Qt::ClosedHandCursor);
    }
    if (m_drag == Drag::Pan) {
        const double dx = at.x() - m_pressAt.x();
        setStartUs(m_pressStartUs -
                   std::int64_t(std::llround(dx * double(m_spanUs) / plotRect().width())));
    }
}

void TimelineView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_drag == Drag::Maybe) {
        // A click: the edge under the pointer on that row, if one is near.
        const int row = rowAt(event->pos().y());
        std::optional<Selection> selection;
        if (row >= 0) {
            const std::int64_t reach = std::int64_t(double(m_spanUs) * kSnapPixels /
                                                    std::max(1, plotRect().width()));
            if (const auto edge = m_recording->nearestEdge({m_lines[std::size_t(row)]},
                                                           timeAt(event->pos().x()), reach))
                selection = Selection{edge->line, edge->us};
        }
        // A click away from any edge clears the selection.
        selectEdge(selection);
    }
    if (m_drag == Drag::Pan)
        unsetCursor();
    m_drag = Drag::None;
}

void TimelineView::contextMenuEvent(QContextMenuEvent *event)
{
    const QPoint at = event->pos();
    // Only over the rows; the snapped time is captured by the actions.
    if (at.x() < plotRect().left() || at.y() < kRulerHeight + kMarkerHeight || !m_recording)
        return;
    const std::int64_t t = snapped(timeAt(at.x()), at.y(), true);
    QMenu menu(this);
    menu.addAction(tr("Cursor A here"), this, [this, t] { setCursorTime(0, t); });
    menu.addAction(tr("Cursor B here"), this, [this, t] { setCursorTime(1, t); });
    menu.addSeparator();
    menu.addAction(tr("Fit all"), this, &TimelineView::fitAll);
    menu.exec(event->globalPos());
}

void TimelineView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        // Left shows earlier times, a tenth of the plot a press.
        panByPixels(plotRect().width() / 10.0);
        return;
    case Qt::Key_Right:
        panByPixels(-plotRect().width() / 10.0);
        return;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoomBy(0.8);
        return;
    case Qt::Key_Minus:
        zoomBy(1.25);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

bool TimelineView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip && m_recording) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QRect lane = markerRect();
        // Marks within 5 px of the pointer over the mark lane or 2 px below it, at most 12 of
        // them.
        if (lane.adjusted(0, 0, 0, 2).contains(help->pos())) {
            const std::int64_t reach =
                std::int64_t(double(m_spanUs) * 5 / std::max(1, plotRect().width()));
            const std::int64_t t = timeAt(help->pos().x());
            QStringList texts;
            for (std::size_t i = m_recording->markerLowerBound(t - reach);
                 i < m_recording->markerCount() && texts.size() < 12; ++i) {
                const Marker &m = m_recording->marker(i);
                if (m.us > t + reach)
                    break;
                texts << formatTime(m.us) + QStringLiteral("  ") + markerText(m);
            }
            if (!texts.isEmpty()) {
                QToolTip::showText(help->globalPos(), texts.join(QLatin1Char('\n')), this);
                return true;
            }
        }
        // Elsewhere no tooltip is shown; returning true keeps the base class from showing one of
        // its own.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}
