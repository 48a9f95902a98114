#pragma once

#include "cardfacts/linkhealth.h"

#include <array>

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

// The confirmed writes by round trip as bars, one for each of the twelve buckets, each with its
// count above and its bound below.
class LinkHistogram : public QWidget
{
    Q_OBJECT
public:
    explicit LinkHistogram(QWidget *parent = nullptr);

    void setCounts(const std::array<unsigned, 12> &counts);
    const std::array<unsigned, 12> &counts() const { return m_counts; }
    // "≤50 µs" ... "≤100 ms", ">100 ms".
    static QString bucketLabel(int bucket);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::array<unsigned, 12> m_counts{};
};

// Everything the board library counts on one card's link, read once a second: the traffic
// with its rates, the faults (red once there are any), the round trip's p50, p99 and maximum
// with its histogram, and a Reset that starts the counts again. Its parent should be the card's
// panel, so that it goes when the card is closed.
class LinkWindow : public QDialog
{
    Q_OBJECT
public:
    LinkWindow(int comno, const QString &cardName, QWidget *parent = nullptr);

    int comno() const { return m_comno; }
    const LinkHealth &health() const { return m_health; }

    // The compact line of a card: "Link up 00:12:34 · 54 frames/s · 0 bad · RTT p99 0.21 ms ·
    // 0 reconnects"; what it cannot tell yet reads "–".
    static QString lineText(const LinkHealth &health);
    // The text of a failed reading, for the line and the window.
    static QString unavailableText(int result);

public slots:
    void refresh();
    void resetCounts();

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void showStats(const iolb_link_stats &s);

    const int m_comno;
    const QString m_cardName;
    LinkHealth m_health;
    QElapsedTimer m_clock;
    QTimer m_timer;
    int m_lastResult = 0;

    QLabel *m_state = nullptr;
    QLabel *m_since = nullptr;
    QLabel *m_trafficTitle = nullptr;
    QLabel *m_faultTitle = nullptr;
    std::array<QLabel *, 9> m_captions{};
    std::array<QLabel *, 9> m_values{};
    std::array<QLabel *, 9> m_rates{};
    QLabel *m_roundTrip = nullptr;
    LinkHistogram *m_histogram = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_reset = nullptr;
    QPushButton *m_close = nullptr;
};
