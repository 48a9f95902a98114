// A card's link window and line texts against the scriptable stand-in of the board library.
#include "fakeboard.h"
#include "panel/errortext.h"
#include "panel/linkwindow.h"

#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

using kavro::fake::FakeBoard;

namespace {

// Every test shares this one FakeBoard, and init resets it before each of them.
FakeBoard &fake()
{
    return FakeBoard::instance();
}

// A fixed reading the texts below are checked against: 754000 ms connected reads 00:12:34, 760000
// ms counted reads 00:12:40, and 120 round trips fill the round-trip line.
iolb_link_stats scripted()
{
    iolb_link_stats s{};
    s.size = sizeof s;
    s.connected = 1;
    s.counting_ms = 760000;
    s.connected_ms = 754000;
    s.ms_since_last_frame = 12;
    s.commands_sent = 120;
    s.frames_received = 3456;
    s.heartbeats = 17;
    s.bad_checksums = 3;
    s.bytes_skipped = 48;
    s.answer_timeouts = 1;
    s.writes_unconfirmed = 0;
    s.reconnects = 2;
    s.round_trips = 120;
    s.round_trip_window = 120;
    s.round_trip_p50_us = 190;
    s.round_trip_p99_us = 210;
    s.round_trip_max_us = 1200;
    // Twelve buckets; only buckets 1 to 5 hold counts, and bucket 2, with 100, must draw the
    // tallest bar.
    const unsigned histogram[12] = {0, 3, 100, 15, 1, 1, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(histogram), std::end(histogram), s.round_trip_histogram);
    return s;
}

template <typename T> T *child(QWidget *w, const QString &name)
{
    return w->findChild<T *>(name);
}

QString valueOf(QWidget *w, const char *counter)
{
    // Each counter's value label is named value_ followed by that counter's name.
    return child<QLabel>(w, QStringLiteral("value_") + QLatin1String(counter))->text();
}

} // namespace

class TstLinkWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before every test; the board is opened as card 5, the number each
    // LinkWindow here is built with and the argument the link calls are expected to carry.
    void init()
    {
        fake().reset();
        iolb_board_open("10.0.0.5:8088", 5);
    }

    void showsEveryCounter()
    {
        const iolb_link_stats s = scripted();
        fake().setLinkStats(s);
        LinkWindow w(5, QStringLiteral("5-10.0.0.5"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Link health \u2013 5-10.0.0.5"));
        // Building the window already reads the counters once, for card 5.
        QCOMPARE(fake().callsOf("iolb_board_getlinkstats").at(0).args, std::vector<long long>{5});

        for (const LinkCounter &c : kLinkCounters) {
            auto *value = child<QLabel>(&w, QStringLiteral("value_") + QLatin1String(c.name));
            QVERIFY2(value, c.name);
            // s.*c.field reads the counter through the member pointer each kLinkCounters entry
            // carries, so the loop checks every listed counter against its label.
            QCOMPARE(value->text(), QString::number(s.*c.field));
            // A fault counted shows red; none counted stays plain, as does the traffic.
            const bool red = value->styleSheet().contains(QLatin1String("color"));
            QCOMPARE(red, LinkHealth::isTrouble(c.field) && s.*c.field > 0);
        }
        QCOMPARE(child<QLabel>(&w, "labelLinkState")->text(),
                 QStringLiteral("Link up for 00:12:34"));
        QCOMPARE(child<QLabel>(&w, "labelLinkSince")->text(),
                 QStringLiteral("Counted over 00:12:40 \u00b7 last frame 12 ms ago"));
        // Microsecond figures show as milliseconds: 190 as 0.19, 210 as 0.21, 1200 as 1.20.
        QCOMPARE(child<QLabel>(&w, "labelRoundTrip")->text(),
                 QStringLiteral("Round trip of the last 120 confirmed writes: p50 0.19 ms \u00b7 "
                                "p99 0.21 ms \u00b7 max 1.20 ms"));
        auto *histogram = child<LinkHistogram>(&w, "linkHistogram");
        QVERIFY(std::equal(histogram->counts().begin(), histogram->counts().end(),
                           std::begin(s.round_trip_histogram)));

        // A rate needs a second reading.
        auto *rate = child<QLabel>(&w, "rate_frames_received");
        QCOMPARE(rate->text(), QStringLiteral("\u2013"));
        // The second reading adds 100 frames and one counted second and reports the link down.
        iolb_link_stats later = s;
        later.frames_received += 100;
        later.counting_ms += 1000;
        later.connected = 0;
        fake().setLinkStats(later);
        fake().setConnected(false);
        // Some real time passes before the refresh so the two readings are not at one instant; the
        // rate is then matched by its form, not its value.
        QTest::qWait(20);
        w.refresh();
        QVERIFY2(
            QRegularExpression(QStringLiteral("^\\d+(\\.\\d+)?/s$")).match(rate->text()).hasMatch(),
            qPrintable(rate->text()));
        // Heartbeats did not change between the readings, so their rate reads 0.
        QCOMPARE(child<QLabel>(&w, "rate_heartbeats")->text(), QStringLiteral("0/s"));
        // 3456 + 100 frames.
        QCOMPARE(valueOf(&w, "frames_received"), QStringLiteral("3556"));
        QCOMPARE(child<QLabel>(&w, "labelLinkState")->text(), QStringLiteral("Link down"));
    }

    void histogramBarsStandWhereTheCountsAre()
    {
        const iolb_link_stats s = scripted();
        LinkHistogram h;
        std::array<unsigned, 12> counts{};
        std::copy(std::begin(s.round_trip_histogram), std::end(s.round_trip_histogram),
                  counts.begin());
        h.setCounts(counts);
        h.resize(600, 160);
        const QImage image = h.grab().toImage();
        // At 600 pixels wide each bucket has a 50-pixel column, sampled down its centre, e.g.
        // bucket 2 at x = int(2.5 × 50) = 125, counting pixels of the bar colour.
        const double column = image.width() / 12.0;
        int tallest = -1;
        int tallestHeight = 0;
        for (int i = 0; i < 12; ++i) {
            const int x = int((i + 0.5) * column);
            int barHeight = 0;
            for (int y = 0; y < image.height(); ++y)
                if (image.pixelColor(x, y) == QColor(58, 118, 178))
                    ++barHeight;
            // A bar shows exactly in the buckets with a count, here 1 to 5.
            QCOMPARE(barHeight > 0, counts[std::size_t(i)] > 0);
            if (barHeight > tallestHeight) {
                tallestHeight = barHeight;
                tallest = i;
            }
        }
        QCOMPARE(tallest, 2);
        QCOMPARE(LinkHistogram::bucketLabel(0), QStringLiteral("\u226450 \u00b5s"));
        QCOMPARE(LinkHistogram::bucketLabel(4), QStringLiteral("\u22641 ms"));
        QCOMPARE(LinkHistogram::bucketLabel(11), QStringLiteral(">100 ms"));
    }

    void resetCallsTheLibrary()
    {
        fake().setLinkStats(scripted());
        LinkWindow w(5, QStringLiteral("5-10.0.0.5"));
        QCOMPARE(valueOf(&w, "bad_checksums"), QStringLiteral("3"));

        // Refused: the counts stay, and the window says why.
        fake().setResult("iolb_board_resetlinkstats", IOLB_ERR_NOT_OPEN);
        child<QPushButton>(&w, "pushButtonLinkReset")->click();
        auto *status = child<QLabel>(&w, "labelLinkStatus");
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(),
                 QStringLiteral("The counts were not reset: ") + errorText(IOLB_ERR_NOT_OPEN));
        // The refused reset leaves the shown count at its earlier 3.
        QCOMPARE(valueOf(&w, "bad_checksums"), QStringLiteral("3"));

        fake().setResult("iolb_board_resetlinkstats", 0);
        // Earlier calls are dropped so the count and order checked below come from this click
        // alone.
        fake().clearCalls();
        child<QPushButton>(&w, "pushButtonLinkReset")->click();
        QCOMPARE(fake().callsOf("iolb_board_resetlinkstats").size(), std::size_t(1));
        QCOMPARE(fake().callsOf("iolb_board_resetlinkstats")[0].args, std::vector<long long>{5});
        // Read again at once: every count from zero, and no rate across the reset.
        QCOMPARE(fake().calls().back().function, std::string("iolb_board_getlinkstats"));
        for (const LinkCounter &c : kLinkCounters)
            QCOMPARE(valueOf(&w, c.name), QStringLiteral("0"));
        // The new counts are lower than the ones before, so by the LinkHealth rule that counts
        // going back start over, no rate spans the reset.
        QCOMPARE(child<QLabel>(&w, "rate_frames_received")->text(), QStringLiteral("\u2013"));
        QVERIFY(status->isHidden());
    }

    void aFailedReadingSaysWhy()
    {
        fake().setResult("iolb_board_getlinkstats", IOLB_ERR_NOT_OPEN);
        LinkWindow w(5, QStringLiteral("5-10.0.0.5"));
        auto *status = child<QLabel>(&w, "labelLinkStatus");
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(),
                 QStringLiteral("No link counters: ") + errorText(IOLB_ERR_NOT_OPEN));
        // The status text is the one unavailableText builds for that code.
        QCOMPARE(status->text(), LinkWindow::unavailableText(IOLB_ERR_NOT_OPEN));
        fake().setResult("iolb_board_getlinkstats", 0);
        // A successful reading hides the status again.
        w.refresh();
        QVERIFY(status->isHidden());
    }

    // Each row gives the link state, whether an earlier reading exists, round-trip and reconnect
    // counts, and the line expected.
    void lineText_data()
    {
        QTest::addColumn<bool>("up");
        QTest::addColumn<bool>("twoReadings");
        QTest::addColumn<unsigned>("roundTrips");
        QTest::addColumn<unsigned>("reconnects");
        QTest::addColumn<QString>("line");
        // 108 frames over 2 s gives 54 frames/s and 3 bad is bad_checksums; later rows show "–"
        // for no earlier reading or no round trip, the singular for one reconnect, and a rate even
        // with the link down.
        QTest::newRow("up, rates") << true << true << 120u << 2u
                                   << QStringLiteral("Link up 00:12:34 · 54 frames/s · 3 bad · "
                                                     "RTT p99 0.21 ms · 2 reconnects");
        QTest::newRow("first reading") << true << false << 120u << 0u
                                       << QStringLiteral("Link up 00:12:34 · – frames/s · 3 bad "
                                                         "· RTT p99 0.21 ms · 0 reconnects");
        QTest::newRow("no round trip yet") << true << true << 0u << 1u
                                           << QStringLiteral("Link up 00:12:34 · 54 frames/s · 3 "
                                                             "bad · RTT p99 – · 1 reconnect");
        QTest::newRow("down") << false << true << 120u << 2u
                              << QStringLiteral("Link down · 54 frames/s · 3 bad · RTT p99 0.21 "
                                                "ms · 2 reconnects");
    }

    void lineText()
    {
        QFETCH(bool, up);
        QFETCH(bool, twoReadings);
        QFETCH(unsigned, roundTrips);
        QFETCH(unsigned, reconnects);
        QFETCH(QString, line);
        iolb_link_stats s = scripted();
        s.connected = up ? 1 : 0;
        s.round_trips = roundTrips;
        s.reconnects = reconnects;
        LinkHealth health;
        // The earlier reading is 108 frames and 2000 counted ms behind, at time 10000 against
        // 12000, so the rate is 108 / 2 = 54.
        if (twoReadings) {
            iolb_link_stats before = s;
            before.frames_received -= 108;
            before.counting_ms -= 2000;
            health.add(before, 10000);
        }
        health.add(s, 12000);
        QCOMPARE(LinkWindow::lineText(health), line);
    }

    // The texts come from the panel's catalogue as the code says them.
    void chineseTexts()
    {
        fake().setLinkStats(scripted());
        LinkWindow w(5, QStringLiteral("5-10.0.0.5"));
        QTranslator translator;
        // The catalogue is loaded from the test binary's own directory.
        QVERIFY(translator.load(QCoreApplication::applicationDirPath() +
                                QStringLiteral("/kavro_panel_zh_CN.qm")));
        QCoreApplication::installTranslator(&translator);
        // QTRY_COMPARE waits, since installing a translator posts a language-change event that the
        // window only handles once the event loop runs.
        QTRY_COMPARE(w.windowTitle(), QStringLiteral("链路状态 – 5-10.0.0.5"));
        QCOMPARE(child<QLabel>(&w, "caption_bad_checksums")->text(), QStringLiteral("校验错误"));
        QCOMPARE(child<QPushButton>(&w, "pushButtonLinkReset")->text(), QStringLiteral("清零"));
        QCOMPARE(child<QLabel>(&w, "labelRoundTrip")->text(),
                 QStringLiteral("最近 120 次已确认写入的往返时间：p50 0.19 ms · p99 0.21 ms · "
                                "最大 1.20 ms"));
        LinkHealth health;
        health.add(scripted(), 0);
        QCOMPARE(LinkWindow::lineText(health),
                 QStringLiteral("链路已连接 00:12:34 · – 帧/秒 · 坏帧 3 · 往返 p99 0.21 ms · "
                                "重连 2 次"));
        // Removing the translator must bring the English texts back the same way.
        QCoreApplication::removeTranslator(&translator);
        QTRY_COMPARE(child<QPushButton>(&w, "pushButtonLinkReset")->text(),
                     QStringLiteral("Reset"));
    }
};

// QTEST_MAIN builds the application object the widgets need and runs every private slot as a test;
// the moc include supplies the Q_OBJECT code for a class defined in this .cpp file.
QTEST_MAIN(TstLinkWindow)
#include "tst_linkwindow.moc"
