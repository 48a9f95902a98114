#pragma once

#include "timelinerecording.h"

#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

class QScrollBar;

// The lines of a recording as a logic analyser draws them: one row a line, levels as steps,
// edges marked (and their frame numbers once there is room), a time ruler with the marks of
// link events and of what the user did, two cursors and a selected edge. Drawn with QPainter
// from the recording itself: for each row only the changes in view are looked up (a binary
// search), and where several fall on one pixel column the column is drawn as one bar, so a
// frame costs about the same whether the line holds a hundred changes or a million.
//
// Wheel: zoom about the pointer (over the names: scroll the rows; with Shift: pan). Drag: pan.
// Click on an edge: select it. Ruler: left click or drag puts cursor A, right click cursor B;
// a cursor's handle drags it. A cursor snaps to an edge within a few pixels unless Shift is
// held.
class TimelineView : public QWidget
{
    Q_OBJECT
public:
    explicit TimelineView(QWidget *parent = nullptr);

    // now: the time at the right edge while live; none for a recording that has ended.
    void setRecording(const kavro::timeline::Recording *recording,
                      std::function<std::int64_t()> now);
    const kavro::timeline::Recording *recording() const { return m_recording; }
    void setLines(const std::vector<int> &lines);
    const std::vector<int> &lines() const { return m_lines; }
    QString lineName(int line) const;

    bool isLive() const { return m_live; }
    void setLive(bool live);
    std::int64_t spanUs() const { return m_spanUs; }
    void setSpanUs(std::int64_t span);
    // The time at the left edge of the plot.
    std::int64_t startUs() const;
    void setStartUs(std::int64_t us);
    void fitAll();
    void zoomBy(double factor, double anchorX);
    void zoomBy(double factor);
    void panByPixels(double dx);

    bool cursorsShown() const { return m_cursorsShown; }
    void setCursorsShown(bool shown);
    std::int64_t cursorTime(int which) const { return m_cursor[which]; }
    void setCursorTime(int which, std::int64_t us);

    struct Selection
    {
        int line = -1;
        std::int64_t us = 0;
    };
    std::optional<Selection> selectedEdge() const { return m_selected; }
    void selectEdge(std::optional<Selection> selection);

    // Where things are drawn, for the window's tests and the bench.
    QRect plotRect() const;
    QRect rulerRect() const;
    QRect markerRect() const;
    QRect rowRect(int row) const;
    int firstRow() const { return m_firstRow; }
    double xOf(std::int64_t us) const;
    std::int64_t timeAt(double x) const;
    std::int64_t endUs() const;

    // Called by the window's clock with the recording's revision and the earliest time it
    // recorded anything at since the last call: draws again what can have changed. While live
    // the picture moves on by whole pixels; what is drawn already is scrolled, and only the new
    // strip at the right (and whatever came in late) is drawn.
    void tick(std::uint64_t revision, std::int64_t earliestChange);
    // The recording's revision the picture shows.
    std::uint64_t revision() const { return m_revision; }

    static QString formatTime(std::int64_t us);
    static QString formatDuration(std::int64_t us);
    static QString formatFrequency(double hz);
    static QString markerText(const kavro::timeline::Marker &marker);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void cursorsChanged();
    void selectionChanged();
    void liveChanged(bool live);
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void paintRuler(QPainter &p, std::int64_t t0, std::int64_t t1);
    void paintMarkers(QPainter &p, std::int64_t t0, std::int64_t t1);
    void paintRow(QPainter &p, int line, const QRect &row, double t0, std::int64_t from,
                  std::int64_t to);
    void paintCursors(QPainter &p);
    int rowAt(int y) const;
    int visibleRows() const;
    void updateScrollBar();
    std::int64_t snapped(std::int64_t us, int y, bool snap) const;
    std::optional<int> cursorNear(double x) const;
    std::int64_t clampSpan(std::int64_t span) const;
    double startTime() const;
    void followNow();

    const kavro::timeline::Recording *m_recording = nullptr;
    std::function<std::int64_t()> m_now;
    std::vector<int> m_lines;
    QScrollBar *m_rows = nullptr;
    int m_firstRow = 0;

    bool m_live = true;
    std::int64_t m_spanUs = 10'000'000;
    std::int64_t m_startUs = 0; // while paused
    double m_liveStart = 0;     // while live: the left edge, on a grid of whole pixels
    std::int64_t m_liveEnd = 0; // while live: the time now when the picture was taken
    std::uint64_t m_revision = 0;

    bool m_cursorsShown = false;
    std::int64_t m_cursor[2] = {0, 0};
    std::optional<Selection> m_selected;

    enum class Drag { None, Maybe, Pan, Cursor };
    Drag m_drag = Drag::None;
    int m_dragCursor = 0;
    QPoint m_pressAt;
    std::int64_t m_pressStartUs = 0;
};
