// The timeline's recording and the panel's recorder, without a screen: the bounded rings, pulse
// widths and cursor figures from a recorded sequence, the stamps taken on the library's thread,
// link marks, and the value change dump both ways (read back by sigrok-cli, and the host's own
// dump imported).
#include "hostprocess.h"
#include "panel/timelinerecorder.h"
#include "panel/timelinerecording.h"

#include <sstream>
#include <thread>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace kavro::timeline;

namespace {

constexpr std::int64_t ms = 1000;

// A 32-in, 32-out card from time 0: output 1 runs 5 pulses of 100 ms on and 100 ms off from
// 1 s on, input 2 follows it 2 ms later, output 0 is on from 0.5 s to 3 s. Each change comes in
// a report of its own, with frame numbers counting from 1.
Recording pulseTrain()
{
    Recording r(32, 32);
    r.update(0, 0, 0, 0, 0);
    const auto out1 = [](std::int64_t t) {
        return t >= 1000 * ms && t < 2000 * ms && (t - 1000 * ms) % (200 * ms) < 100 * ms;
    };
    std::vector<std::int64_t> times = {500 * ms, 3000 * ms};
    for (int k = 0; k < 10; ++k) {
        times.push_back(1000 * ms + k * 100 * ms);
        times.push_back(1000 * ms + k * 100 * ms + 2 * ms);
    }
    std::sort(times.begin(), times.end());
    int frame = 1;
    for (std::int64_t t : times) {
        const std::uint32_t out = (t >= 500 * ms && t < 3000 * ms ? 1u : 0u) | (out1(t) ? 2u : 0u);
        const std::uint32_t in = out1(t - 2 * ms) ? 4u : 0u;
        r.update(t, 0, in, out, frame++);
    }
    r.seen(3500 * ms);
    return r;
}

QStringList sigrok(const QString &vcd, const QString &decoder, const QString &annotations)
{
    QProcess p;
    p.start(QStringLiteral("sigrok-cli"), {QStringLiteral("-I"), QStringLiteral("vcd"),
                                           QStringLiteral("-i"), vcd, QStringLiteral("-P"), decoder,
                                           QStringLiteral("-A"), annotations});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {QStringLiteral("sigrok-cli failed: ") + QString::fromUtf8(p.readAllStandardError())};
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList times(int n, const char *line)
{
    QStringList lines;
    for (int i = 0; i < n; ++i)
        lines << QString::fromUtf8(line);
    return lines;
}

bool writeFile(const QString &path, const std::string &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) &&
           f.write(text.data(), qint64(text.size())) == qint64(text.size());
}

std::string dumpOf(const Recording &r, int card, std::int64_t from, std::int64_t to)
{
    std::ostringstream out;
    r.writeVcd(out, card, from, to);
    return out.str();
}

} // namespace

class TstTimeline : public QObject
{
    Q_OBJECT

private slots:
    // The last N changes of each line stay; what went is counted, and the line's level before
    // the oldest kept change is the level the last dropped one left.
    void ringKeepsTheLastChanges_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("changes");
        QTest::addColumn<int>("keepAfter"); // then setKeep(keepAfter)
        QTest::newRow("room to spare") << 100 << 60 << 100;
        QTest::newRow("exactly full") << 100 << 100 << 100;
        QTest::newRow("wrapped twice and a half") << 100 << 250 << 100;
        QTest::newRow("fewer kept afterwards") << 200 << 150 << 120;
        QTest::newRow("more kept afterwards") << 100 << 250 << 400;
    }
    void ringKeepsTheLastChanges()
    {
        QFETCH(int, keep);
        QFETCH(int, changes);
        QFETCH(int, keepAfter);
        Recording r(4, 4, std::size_t(keep));
        r.update(0, 0, 0, 0, 0);
        // Output 2 toggles every 10 us from 10 us on; input 1 once, at the end.
        for (int k = 1; k <= changes; ++k)
            r.update(10 * k, 0, 0, (k % 2) ? 4u : 0u, k % 256);
        r.update(10 * changes + 5, 0, 2u, (changes % 2) ? 4u : 0u, 7);
        r.setKeep(std::size_t(keepAfter));

        const int line = r.outputLine(2);
        const int kept = std::min({changes, keep, keepAfter});
        QCOMPARE(int(r.changeCount(line)), kept);
        QCOMPARE(int(r.dropped(line)), changes - kept);
        QCOMPARE(int(r.droppedTotal()), changes - kept);
        QCOMPARE(int(r.changeTotal()), changes + 1);
        // The oldest change kept, the newest, and what is known before them.
        const int first = changes - kept + 1;
        QCOMPARE(r.change(line, 0).us, std::int64_t(10 * first));
        QCOMPARE(r.change(line, 0).level, first % 2 == 1);
        QCOMPARE(r.change(line, 0).frame, first % 256);
        QCOMPARE(r.change(line, std::size_t(kept - 1)).us, std::int64_t(10 * changes));
        QCOMPARE(r.knownFrom(line), std::int64_t(changes == kept ? 0 : 10 * (first - 1)));
        QCOMPARE(r.levelAt(line, 10 * first - 1), (first - 1) % 2 == 1);
        QCOMPARE(r.lowerBound(line, 10 * first + 1), std::size_t(1));
        // Searched forward from any index, the same answers.
        for (std::int64_t t : {std::int64_t(0), std::int64_t(10 * first), std::int64_t(10 * first + 5),
                               std::int64_t(10 * changes - 3), std::int64_t(10 * changes + 1)})
            for (std::size_t from : {std::size_t(0), std::size_t(1), std::size_t(kept / 2)})
                QCOMPARE(r.lowerBoundFrom(line, from, t), std::max(from, r.lowerBound(line, t)));
        // The other lines are left alone.
        QCOMPARE(int(r.changeCount(r.inputLine(1))), 1);
        QCOMPARE(r.dropped(r.inputLine(1)), std::uint64_t(0));
        QCOMPARE(r.knownFrom(r.inputLine(1)), std::int64_t(0));
    }

    // Bits of a group land on the lines of that group; a card with fewer lines than a group
    // ignores the bits it lacks, and a line is unknown until its group is first seen.
    void groupsLandOnTheirLines()
    {
        Recording r(160, 20);
        r.update(100, 2, 1u << 5, 0xFFFFFFFFu, 9);
        QVERIFY(r.known(r.inputLine(69)));
        QVERIFY(r.level(r.inputLine(69)));
        QVERIFY(!r.level(r.inputLine(68)));
        QVERIFY(!r.known(r.inputLine(5)));
        QVERIFY(!r.known(r.outputLine(0))); // group 2 has no outputs on this card
        r.update(200, 0, 0, 0xFFFFFFFFu, 10);
        QVERIFY(r.level(r.outputLine(19)));
        QCOMPARE(r.changeCount(r.outputLine(19)), std::size_t(0)); // its first level, no change
        r.update(300, 2, 0, 0, 11);
        QCOMPARE(r.changeCount(r.inputLine(69)), std::size_t(1));
        QCOMPARE(r.change(r.inputLine(69), 0).frame, 11);
        // A report that comes with an earlier time is put at the last one.
        r.update(250, 0, 0, 0, 12);
        QCOMPARE(r.change(r.outputLine(3), 0).us, std::int64_t(300));
    }

    void pulseWidthsAroundAnEdge_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("index");
        QTest::addColumn<std::int64_t>("at");
        QTest::addColumn<bool>("level");
        QTest::addColumn<int>("frame");
        QTest::addColumn<std::int64_t>("before"); // -1: not recorded
        QTest::addColumn<std::int64_t>("after");  // -1: still at that level
        const int out1 = 32 + 1;
        const int in2 = 2;
        // out0 rose in frame 1; out1's k-th edge and in2's k-th edge alternate from frame 2 on.
        QTest::newRow("first rising edge") << out1 << 0 << 1000 * ms << true << 2 << std::int64_t(-1) << 100 * ms;
        QTest::newRow("first falling edge") << out1 << 1 << 1100 * ms << false << 4 << 100 * ms
                                            << 100 * ms;
        QTest::newRow("third rising edge") << out1 << 4 << 1400 * ms << true << 10 << 100 * ms
                                           << 100 * ms;
        QTest::newRow("last falling edge") << out1 << 9 << 1900 * ms << false << 20 << 100 * ms
                                           << std::int64_t(-1);
        QTest::newRow("input follows 2 ms later") << in2 << 1 << 1102 * ms << false << 5
                                                  << 100 * ms << 100 * ms;
        QTest::newRow("output 0 on for 2.5 s") << 32 << 1 << 3000 * ms << false << 22 << 2500 * ms
                                               << std::int64_t(-1);
    }
    void pulseWidthsAroundAnEdge()
    {
        QFETCH(int, line);
        QFETCH(int, index);
        QFETCH(std::int64_t, at);
        QFETCH(bool, level);
        QFETCH(int, frame);
        QFETCH(std::int64_t, before);
        QFETCH(std::int64_t, after);
        const Recording r = pulseTrain();
        const EdgeInfo e = r.edge(line, std::size_t(index));
        QCOMPARE(e.us, at);
        QCOMPARE(e.level, level);
        QCOMPARE(e.frame, frame);
        QCOMPARE(e.before.value_or(-1), before);
        QCOMPARE(e.after.value_or(-1), after);
    }

    // Cursors put near edges snap to them (within reach, on the lines asked), and their figures
    // follow.
    void cursorFiguresFromSnappedEdges_data()
    {
        QTest::addColumn<std::int64_t>("a");
        QTest::addColumn<std::int64_t>("b");
        QTest::addColumn<std::int64_t>("delta");
        QTest::addColumn<double>("hz");
        QTest::newRow("rising to falling") << 1003 * ms << 1098 * ms << 100 * ms << 10.0;
        QTest::newRow("rising to next rising") << 997 * ms << 1204 * ms << 200 * ms << 5.0;
        QTest::newRow("B before A") << 1804 * ms << 1003 * ms << 800 * ms << 1.25;
        QTest::newRow("first to last edge") << 1000 * ms << 1900 * ms << 900 * ms << 1e6 / 900e3;
        QTest::newRow("out of reach: not snapped") << 1050 * ms << 1150 * ms << 100 * ms << 10.0;
        QTest::newRow("both on one edge") << 1299 * ms << 1301 * ms << std::int64_t(0) << 0.0;
    }
    void cursorFiguresFromSnappedEdges()
    {
        QFETCH(std::int64_t, a);
        QFETCH(std::int64_t, b);
        QFETCH(std::int64_t, delta);
        QFETCH(double, hz);
        const Recording r = pulseTrain();
        const std::vector<int> lines = {r.outputLine(1)};
        const auto snap = [&](std::int64_t t) {
            const auto edge = r.nearestEdge(lines, t, 10 * ms);
            return edge ? edge->us : t;
        };
        const CursorFigures f = cursorFigures(snap(a), snap(b));
        QCOMPARE(f.deltaUs, delta);
        QVERIFY2(std::abs(f.hz - hz) < 1e-9, qPrintable(QString::number(f.hz)));
    }

    // A report takes the time its stamp was taken on the library's thread, however late the
    // GUI thread gets to it; a report without one is timed on arrival and leaves the stamps of
    // later reports alone.
    void reportsKeepTheirStampedTimes()
    {
        Recorder rec(32, 32);
        rec.levels(0, 0, 0);
        std::thread library([&rec] {
            rec.stamp(0, 1, 0, 5);
            rec.stamp(0, 1, 2, 6);
        });
        library.join();
        const std::int64_t stamped = rec.nowUs();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rec.report(0, 1, 0, 4); // a report the library did not stamp (frame 4)
        rec.report(0, 1, 0, 5);
        rec.report(0, 1, 2, 6);
        const Recording &r = rec.recording();
        QCOMPARE(r.changeCount(r.inputLine(0)), std::size_t(1));
        QVERIFY(r.change(r.inputLine(0), 0).us >= stamped + 40 * ms); // frame 4, on arrival
        QCOMPARE(r.change(r.inputLine(0), 0).frame, 4);
        QCOMPARE(r.changeCount(r.outputLine(1)), std::size_t(1));
        QVERIFY(r.change(r.outputLine(1), 0).us >= stamped + 40 * ms); // clamped: never back
        QCOMPARE(rec.unstamped(), std::uint64_t(1));

        // Once the stamps line up again, times are the stamps'.
        Recorder fresh(32, 32);
        fresh.levels(0, 0, 0);
        std::thread([&fresh] { fresh.stamp(0, 8, 0, 1); }).join();
        const std::int64_t at = fresh.nowUs();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fresh.report(0, 8, 0, 1);
        const Recording &f = fresh.recording();
        QVERIFY(f.change(f.inputLine(3), 0).us <= at);
        QCOMPARE(fresh.unstamped(), std::uint64_t(0));
    }

    void linkMarks_data()
    {
        QTest::addColumn<QString>("script"); // up/down, or t=TIMEOUTS/BAD
        QTest::addColumn<QString>("marks");
        QTest::newRow("steady link") << "up up up" << "";
        QTest::newRow("down and back") << "up down down up" << "down up";
        QTest::newRow("first reading is the base") << "3/1 5/1 5/4" << "timeouts2 bad3";
        QTest::newRow("counts reset") << "3/1 0/0 2/0" << "timeouts2";
        QTest::newRow("both at once") << "0/0 1/6" << "timeouts1 bad6";
    }
    void linkMarks()
    {
        QFETCH(QString, script);
        QFETCH(QString, marks);
        Recorder rec(4, 4);
        std::int64_t t = 0;
        for (const QString &step : script.split(QLatin1Char(' '))) {
            t += 1000 * ms;
            if (step == QLatin1String("up") || step == QLatin1String("down")) {
                rec.linkPolledAt(t, step == QLatin1String("up"));
                continue;
            }
            iolb_link_stats s{};
            s.size = sizeof s;
            s.answer_timeouts = step.section(QLatin1Char('/'), 0, 0).toULongLong();
            s.bad_checksums = step.section(QLatin1Char('/'), 1, 1).toULongLong();
            rec.linkStatsAt(t, s);
        }
        QStringList seen;
        const Recording &r = rec.recording();
        for (std::size_t i = 0; i < r.markerCount(); ++i) {
            const Marker &m = r.marker(i);
            QVERIFY(isLinkMarker(m.kind));
            switch (m.kind) {
            case MarkerKind::LinkDown: seen << QStringLiteral("down"); break;
            case MarkerKind::LinkUp: seen << QStringLiteral("up"); break;
            case MarkerKind::Timeouts: seen << QStringLiteral("timeouts%1").arg(m.a); break;
            case MarkerKind::BadFrames: seen << QStringLiteral("bad%1").arg(m.a); break;
            default: seen << QStringLiteral("?");
            }
        }
        QCOMPARE(seen.join(QLatin1Char(' ')), marks);
    }

    // Markers are bounded too, and found by time.
    void markersAreBounded()
    {
        Recording r(1, 1);
        for (std::size_t k = 0; k < kMarkerKeep + 5; ++k)
            r.addMarker({std::int64_t(k) * 10, MarkerKind::OutputSwitched, int(k % 32), 1});
        QCOMPARE(r.markerCount(), kMarkerKeep);
        QCOMPARE(r.markersDropped(), std::uint64_t(5));
        QCOMPARE(r.marker(0).us, std::int64_t(50));
        QCOMPARE(r.markerLowerBound(95), std::size_t(5)); // the one at 100
    }

    // The export read by an independent reader: the whole recording, and the range between
    // two cursors (which starts with the levels at its start).
    void exportReadBySigrok()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("sigrok-cli")).isEmpty())
            QSKIP("sigrok-cli is not installed");
        QTemporaryDir dir;
        const Recording r = pulseTrain();
        const QString whole = dir.filePath(QStringLiteral("whole.vcd"));
        QVERIFY(writeFile(whole, dumpOf(r, 3, r.startUs(), r.endUs())));

        QStringList rising = sigrok(whole, QStringLiteral("timing:data=card3_out1:edge=rising"),
                                    QStringLiteral("timing=time"));
        QCOMPARE(rising, times(4, "timing-1: 200.000 ms (5.000 Hz)"));
        const QStringList any = sigrok(whole, QStringLiteral("timing:data=card3_out1:edge=any"),
                                       QStringLiteral("timing=time"));
        QCOMPARE(any, times(9, "timing-1: 100.000 ms (10.000 Hz)"));
        QCOMPARE(sigrok(whole, QStringLiteral("timing:data=card3_out0:edge=any"),
                        QStringLiteral("timing=time")),
                 QStringList{QStringLiteral("timing-1: 2.500 s  (0.400 Hz)")});
        // The input's edges are 2 ms after the output's: rising to rising across the two.
        QCOMPARE(sigrok(whole, QStringLiteral("timing:data=card3_in2:edge=rising"),
                        QStringLiteral("timing=time")),
                 rising);

        const QString range = dir.filePath(QStringLiteral("range.vcd"));
        QVERIFY(writeFile(range, dumpOf(r, 3, 1250 * ms, 1650 * ms)));
        QCOMPARE(sigrok(range, QStringLiteral("counter:data=card3_out1:data_edge=rising"),
                        QStringLiteral("counter=edge_count")),
                 (QStringList{QStringLiteral("counter-1: 1"), QStringLiteral("counter-1: 2")}));
        QCOMPARE(sigrok(range, QStringLiteral("timing:data=card3_out1:edge=any"),
                        QStringLiteral("timing=time")),
                 times(3, "timing-1: 100.000 ms (10.000 Hz)"));
    }

    // Export, then import: every line's changes come back (frames are not in a dump), and a
    // line not known at the start of the dump comes back known from when it was.
    void exportReadsBackTheSame()
    {
        Recording r(40, 40);
        r.update(0, 0, 0x5, 0x3, 0);
        for (int k = 1; k <= 300; ++k)
            r.update(k * 1234, 0, std::uint32_t(k * 2654435761u), std::uint32_t(k * 40503u), k);
        r.update(200 * 1234 + 7, 1, 0x80, 0x1, 3); // group 1 first seen here
        r.update(400 * 1234, 1, 0x0, 0x1, 4);
        std::istringstream in(dumpOf(r, 0, 0, 400 * 1234 + 50));
        std::string error;
        const auto dump = parseVcd(in, &error);
        QVERIFY2(dump, error.c_str());
        QCOMPARE(cardScopes(*dump), std::vector<std::string>{"card0"});
        QCOMPARE(dump->endUs, std::int64_t(400 * 1234 + 50));
        const auto back = recordingFromVcd(*dump, "card0");
        QVERIFY(back);
        QCOMPARE(back->inputs(), 40);
        QCOMPARE(back->outputs(), 40);
        for (int line = 0; line < r.lineCount(); ++line) {
            QCOMPARE(back->known(line), r.known(line));
            QCOMPARE(back->knownFrom(line), r.knownFrom(line));
            QCOMPARE(back->changeCount(line), r.changeCount(line));
            for (std::size_t i = 0; i < r.changeCount(line); ++i) {
                QCOMPARE(back->change(line, i).us, r.change(line, i).us);
                QCOMPARE(back->change(line, i).level, r.change(line, i).level);
                QCOMPARE(back->change(line, i).frame, -1);
            }
        }
    }

    void readsDumps_data()
    {
        QTest::addColumn<QByteArray>("body"); // after a header that declares wire ! (a.in0)
        QTest::addColumn<QByteArray>("timescale");
        QTest::addColumn<QString>("changes"); // of the wire, "level@us ..."; "error" if refused
        QTest::newRow("microseconds") << QByteArray("#0 $dumpvars 0! $end #15 1! #40 0!")
                                      << QByteArray("1 us") << "0@0 1@15 0@40";
        QTest::newRow("tens of microseconds") << QByteArray("#0 0! #15 1!")
                                              << QByteArray("10us") << "0@0 1@150";
        QTest::newRow("nanoseconds") << QByteArray("#0 0! #1500000 1!") << QByteArray("1 ns")
                                     << "0@0 1@1500";
        QTest::newRow("milliseconds, split over lines") << QByteArray("#0 0! #3 1!")
                                                        << QByteArray("\n 1\n ms\n")
                                                        << "0@0 1@3000";
        QTest::newRow("x and z, vectors, comments")
            << QByteArray("#0 x! b1010 # $comment a note $end #5 z! #7 1! r2.5 %")
            << QByteArray("1 us") << "x@0 z@5 1@7";
        QTest::newRow("last value at one time wins") << QByteArray("#0 0! #9 1! 0! 1!")
                                                     << QByteArray("1 us") << "0@0 1@9";
        QTest::newRow("time going back") << QByteArray("#10 1! #5 0!") << QByteArray("1 us")
                                         << "error";
        QTest::newRow("unknown unit") << QByteArray("#0 0!") << QByteArray("1 min") << "error";
        QTest::newRow("garbage") << QByteArray("#0 0! hello") << QByteArray("1 us") << "error";
    }
    void readsDumps()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, timescale);
        QFETCH(QString, changes);
        const QByteArray text = "$date today $end\n$timescale " + timescale +
                                " $end\n$scope module a $end\n$var wire 1 ! a_in0 $end\n"
                                "$var wire 4 # bus [3:0] $end\n$var real 1 % level $end\n"
                                "$upscope $end\n$enddefinitions $end\n" +
                                body + "\n";
        std::istringstream in(text.toStdString());
        std::string error;
        const auto dump = parseVcd(in, &error);
        if (changes == QLatin1String("error")) {
            QVERIFY(!dump);
            QVERIFY(!error.empty());
            return;
        }
        QVERIFY2(dump, error.c_str());
        QCOMPARE(int(dump->wires.size()), 1);
        QCOMPARE(dump->skippedWires, 2);
        QStringList seen;
        for (const auto &[us, value] : dump->wires[0].changes)
            seen << QStringLiteral("%1@%2").arg(QLatin1Char(value)).arg(us);
        QCOMPARE(seen.join(QLatin1Char(' ')), changes);
    }

    void refusesWhatIsNoDump_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("no end of definitions")
            << QByteArray("$timescale 1 us $end $var wire 1 ! card0_in0 $end");
        QTest::newRow("a value among the definitions")
            << QByteArray("$var wire 1 ! card0_in0 $end 1! $enddefinitions $end");
        QTest::newRow("empty") << QByteArray();
    }
    void refusesWhatIsNoDump()
    {
        QFETCH(QByteArray, text);
        std::istringstream in(text.toStdString());
        std::string error;
        QVERIFY(!parseVcd(in, &error));
        QVERIFY(!error.empty());
    }

    // A dump of several cards names each card's scope; wires that are no card's line are left
    // out, and each card comes as a recording of its own.
    void cardsOfADump()
    {
        std::istringstream in("$timescale 1 us $end\n"
                              "$scope module card0 $end\n$var wire 1 ! card0_in0 $end\n"
                              "$var wire 1 \" card0_out2 $end\n$upscope $end\n"
                              "$scope module card1 $end\n$var wire 1 # card1_out0 $end\n"
                              "$upscope $end\n$var wire 1 $ clk $end\n$enddefinitions $end\n"
                              "#0\n$dumpvars\n0!\n0\"\n1#\n0$\n$end\n#100\n1\"\n0#\n#200\n");
        std::string error;
        const auto dump = parseVcd(in, &error);
        QVERIFY2(dump, error.c_str());
        QCOMPARE(cardScopes(*dump), (std::vector<std::string>{"card0", "card1"}));
        const auto card0 = recordingFromVcd(*dump, "card0");
        QCOMPARE(card0->inputs(), 1);
        QCOMPARE(card0->outputs(), 3);
        QVERIFY(!card0->known(card0->outputLine(0)));
        QCOMPARE(card0->change(card0->outputLine(2), 0).us, std::int64_t(100));
        QCOMPARE(card0->endUs(), std::int64_t(200));
        const auto card1 = recordingFromVcd(*dump, "card1");
        QCOMPARE(card1->inputs(), 0);
        QVERIFY(!card1->level(card1->outputLine(0)));
        QVERIFY(!recordingFromVcd(*dump, "card7"));
    }

    // kavro-board-host's own dump of a card whose input is switched from its standard input:
    // the lines are the card's, and the widths are those sigrok-cli reads from the same file.
    void importsTheHostsDump()
    {
        QTemporaryDir dir;
        const QString vcd = dir.filePath(QStringLiteral("host.vcd"));
        {
            HostProcess host(0, false, {"--vcd", vcd.toStdString()});
            QVERIFY(host.started());
            host.setInput(3, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            host.setInput(3, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            host.setInput(3, true);
            host.sendLine("stats 0"); // answered once the lines before it are carried out
            QVERIFY(!host.waitForLineStarting("stats 0").empty());
        } // end of input: the host completes its dump and stops

        QFile file(vcd);
        QVERIFY(file.open(QIODevice::ReadOnly));
        std::istringstream in(file.readAll().toStdString());
        std::string error;
        const auto dump = parseVcd(in, &error);
        QVERIFY2(dump, error.c_str());
        QCOMPARE(cardScopes(*dump), std::vector<std::string>{"card0"});
        const auto r = recordingFromVcd(*dump, "card0");
        QVERIFY(r);
        QCOMPARE(r->inputs(), 32);
        QCOMPARE(r->outputs(), 32);
        for (int line = 0; line < r->lineCount(); ++line)
            QVERIFY(r->known(line));
        const int in3 = r->inputLine(3);
        QCOMPARE(r->changeCount(in3), std::size_t(3));
        const EdgeInfo fell = r->edge(in3, 1);
        QVERIFY(!fell.level);
        // The host times an input when it reads its line: roughly the waits between them.
        QVERIFY2(*fell.before >= 50 * ms && *fell.before < 2000 * ms,
                 qPrintable(QString::number(*fell.before)));
        QVERIFY2(*fell.after >= 25 * ms && *fell.after < 2000 * ms,
                 qPrintable(QString::number(*fell.after)));

        if (QStandardPaths::findExecutable(QStringLiteral("sigrok-cli")).isEmpty())
            QSKIP("sigrok-cli is not installed: widths not compared with it");
        const QStringList widths = sigrok(vcd, QStringLiteral("timing:data=card0_in3:edge=any"),
                                          QStringLiteral("timing=time"));
        const auto ms3 = [](std::int64_t us) {
            return QStringLiteral("timing-1: %1 ms").arg(QString::number(double(us) / 1000, 'f', 3));
        };
        QCOMPARE(widths.size(), 2);
        QVERIFY2(widths[0].startsWith(ms3(*fell.before)), qPrintable(widths[0]));
        QVERIFY2(widths[1].startsWith(ms3(*fell.after)), qPrintable(widths[1]));
    }
};

QTEST_GUILESS_MAIN(TstTimeline)
#include "tst_timeline.moc"
