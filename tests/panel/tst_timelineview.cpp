// The timeline window of a card panel on a simulated card (kavro-board-host, through the
// network board library), driven as a user drives it: a pulse train of 5 x 100 ms started from
// the panel and measured with the cursors dragged onto its edges, an edge clicked, a dropped
// link marked. Runs in real X windows (under Xvfb) and offscreen. With KAVRO_TIMELINE_SHOTS set
// to a folder it saves the window there in English and Chinese.
#include "hostprocess.h"
#include "kavro_iolb.h"
#include "panel/kavrowidget.h"
#include "panel/ledbutton.h"
#include "panel/ledwidget.h"
#include "panel/timelinerecorder.h"
#include "panel/timelineview.h"
#include "panel/timelinewindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

using kavro::timeline::MarkerKind;
using kavro::timeline::Recording;

namespace {

// How far a pulse of the simulated card may stray from what was asked of it. Its edges are
// timed where the reports arrive, so a busy machine (a sanitizer build beside other tests)
// stretches them by a few frames; the view itself is held to the recorded times exactly.
constexpr double kCardSlackMs = 40.0;

template <typename T> T *child(QWidget *w, const char *name)
{
    T *found = w->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning("no %s", name);
    return found;
}

// The x ranges at which a row's trace is high: the runs of the trace's colour on the row's
// high level.
QVector<QPair<int, int>> highRuns(TimelineView *view, int row)
{
    const QImage image = view->grab().toImage();
    const QRect r = view->rowRect(row);
    const int y = r.top() + 5;
    const QColor trace(25, 80, 180);
    QVector<QPair<int, int>> runs;
    int start = -1;
    for (int x = r.left(); x <= r.right() + 1; ++x) {
        const bool on = x <= r.right() && image.pixelColor(x, y) == trace;
        if (on && start < 0)
            start = x;
        if (!on && start >= 0) {
            runs.append({start, x - 1});
            start = -1;
        }
    }
    return runs;
}

void send(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButton button)
{
    QMouseEvent event(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Presses on the ruler above x, drags down onto the row and lets go there: the cursor snaps to
// that row's edge.
void dragCursor(TimelineView *view, int x, int row, Qt::MouseButton button)
{
    const QPoint ruler(x, view->rulerRect().center().y());
    const QPoint onRow(x, view->rowRect(row).center().y());
    send(view, QEvent::MouseButtonPress, ruler, button);
    send(view, QEvent::MouseMove, (ruler + onRow) / 2, button);
    send(view, QEvent::MouseMove, onRow, button);
    send(view, QEvent::MouseButtonRelease, onRow, button);
}

double deltaMs(const QString &cursorText)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Δ ([0-9.]+) (µs|ms|s)")).match(cursorText);
    if (!m.hasMatch())
        return -1;
    const double unit = m.captured(2) == QLatin1String("s") ? 1000.0
                        : m.captured(2) == QLatin1String("ms") ? 1.0
                                                               : 0.001;
    return m.captured(1).toDouble() * unit;
}

// The time from one recorded change of a line to another, in µs, and the same read from a text
// the window shows (which gives durations to the µs).
std::int64_t recordedUs(const Recording &rec, int line, std::size_t from, std::size_t to)
{
    return rec.change(line, to).us - rec.change(line, from).us;
}
std::int64_t shownUs(double ms) { return std::llround(ms * 1000.0); }

} // namespace

class TstTimelineView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void pulseTrainMeasuredByTheCursors()
    {
        QTemporaryDir dir;
        const QString scenario = dir.filePath(QStringLiteral("wired.yaml"));
        {
            QFile f(scenario);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("cards:\n  - inputs:\n"
                    "      - {input: all, follows: {output: all, delay_ms: 2}}\n");
        }
        HostProcess host(0, false, {"--scenario", scenario.toStdString()});
        QVERIFY(host.started());
        QCOMPARE(iolb_board_open(host.portText().c_str(), 0), 0);
        {
            // What the window shows comes from the card's settings.
            QSettings settings(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                                   QStringLiteral("/KAVRO.cfg"),
                               QSettings::IniFormat);
            settings.remove(QString());
            settings.setValue(QStringLiteral("Card0/timeline_lines"),
                              QStringLiteral("in0,in1,in3,out0,out1,out3"));
        }
        KAVROWidget panel(0, PanelVariant{});
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTRY_COMPARE(child<QLabel>(&panel, "labelIsConnectedTxt")->text(),
                     QStringLiteral("Connected"));

        QTest::mouseClick(child<QPushButton>(&panel, "pushButtonTimeline"), Qt::LeftButton);
        TimelineWindow *window = panel.timelineWindow();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        TimelineView *view = window->view();
        const Recording &rec = window->recording();
        QCOMPARE(view->lines(), (std::vector<int>{0, 1, 3, 32, 33, 35}));
        QVERIFY(view->isLive());

        // Output 3 clicked on and off, output 0 on with its delayed switch-off (0.5 s).
        QTest::mouseClick(panel.outputLed(3), Qt::LeftButton);
        QVERIFY(host.waitForLine("out 3 1"));
        QTest::qWait(150);
        QTest::mouseClick(panel.outputLed(3), Qt::LeftButton);
        QVERIFY(host.waitForLine("out 3 0"));
        child<QCheckBox>(&panel, "checkBoxIO0Delay")->click();
        child<QComboBox>(&panel, "comboBoxJD")->setCurrentIndex(1); // 0.5 s
        QTest::mouseClick(panel.outputLed(0), Qt::LeftButton);
        QVERIFY(host.waitForLine("out 0 1"));

        // The pulse train: output 1, 5 pulses of 100 ms on and 100 ms off.
        const std::pair<const char *, const char *> fields[] = {
            {"lineEditPulserComno", "1"},    {"lineEditPulserCount", "5"},
            {"lineEditPulserPosTime", "100"}, {"lineEditPulserNegTime", "100"},
            {"lineEditPulserPreTime", "0"}};
        for (const auto &[name, text] : fields)
            child<QLineEdit>(&panel, name)->setText(QString::fromLatin1(text));
        child<QCheckBox>(&panel, "checkBoxPulserPN")->setChecked(true);
        child<QPushButton>(&panel, "pushButtonPulserStart")->click();
        const int out1 = rec.outputLine(1);

        // Live, the picture moves on by scrolling, and only the strip that comes in and what
        // was recorded since the last picture are drawn: mid-train, what is on the screen is
        // what a picture drawn whole shows.
        QTRY_VERIFY_WITH_TIMEOUT(rec.changeCount(out1) >= 3, 5000);
        int differing = -1;
        for (int attempt = 0; attempt < 200 && differing < 0; ++attempt) {
            QTest::qWait(7);
            // Drawn up to date, with no clock tick after it (posted events only, no timers).
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
            if (view->revision() != panel.timeline().revision())
                continue; // a report came in after the last picture: the next one shows it
            const QPoint at = view->mapTo(window, QPoint(0, 0));
            const QImage onScreen = window->screen()
                                        ->grabWindow(window->winId(), at.x(), at.y(),
                                                     view->width(), view->height())
                                        .toImage()
                                        .convertToFormat(QImage::Format_RGB32);
            const QImage whole = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(onScreen.size(), whole.size());
            differing = 0;
            for (int y = 0; y < whole.height(); ++y)
                for (int x = 0; x < whole.width(); ++x)
                    differing += onScreen.pixel(x, y) != whole.pixel(x, y);
        }
        QVERIFY2(differing == 0, qPrintable(QStringLiteral("%1 pixels differ").arg(differing)));
        QVERIFY(view->isLive());

        QTRY_VERIFY_WITH_TIMEOUT(rec.changeCount(out1) >= 10, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rec.changeCount(rec.outputLine(0)) >= 2, 3000);
        QTRY_VERIFY(rec.changeCount(rec.inputLine(1)) >= 10);

        // What the user did is marked, in order.
        QStringList marks;
        for (std::size_t i = 0; i < rec.markerCount(); ++i)
            marks << TimelineView::markerText(rec.marker(i));
        QCOMPARE(marks, (QStringList{QStringLiteral("Output 3 switched to 1 in the panel"),
                                     QStringLiteral("Output 3 switched to 0 in the panel"),
                                     QStringLiteral("Output 0 on, off by itself after 500 ms"),
                                     QStringLiteral("Pulse train on output 1: 5 pulses, 100 ms "
                                                    "on, 100 ms off")}));

        // Everything in view, paused; the pulses as the picture shows them.
        QTest::mouseClick(child<QPushButton>(window, "pushButtonFitAll"), Qt::LeftButton);
        QVERIFY(!view->isLive());
        QCOMPARE(child<QPushButton>(window, "pushButtonPause")->text(), QStringLiteral("Go live"));
        const int row = 4; // out1
        const auto runs = highRuns(view, row);
        QCOMPARE(runs.size(), 5);

        // Cursor A onto the first rising edge, B onto the first falling edge: one pulse.
        dragCursor(view, runs[0].first, row, Qt::LeftButton);
        dragCursor(view, runs[0].second, row, Qt::RightButton);
        QVERIFY(view->cursorsShown());
        QCOMPARE(view->cursorTime(0), rec.change(out1, 0).us); // on the edge itself
        QCOMPARE(view->cursorTime(1), rec.change(out1, 1).us);
        const double width = deltaMs(window->cursorText());
        QCOMPARE(shownUs(width), recordedUs(rec, out1, 0, 1));
        QVERIFY2(std::abs(width - 100.0) <= kCardSlackMs, qPrintable(window->cursorText()));
        QVERIFY2(window->cursorText().contains(QStringLiteral(" Hz")), qPrintable(window->cursorText()));
        // B onto the next rising edge: one period.
        dragCursor(view, runs[1].first, row, Qt::RightButton);
        const double period = deltaMs(window->cursorText());
        QCOMPARE(shownUs(period), recordedUs(rec, out1, 0, 2));
        QVERIFY2(std::abs(period - 200.0) <= kCardSlackMs, qPrintable(window->cursorText()));
        // Every pulse, from the last one's edges.
        dragCursor(view, runs[4].first, row, Qt::LeftButton);
        dragCursor(view, runs[4].second, row, Qt::RightButton);
        QCOMPARE(shownUs(deltaMs(window->cursorText())), recordedUs(rec, out1, 8, 9));
        dragCursor(view, runs[0].first, row, Qt::LeftButton);
        dragCursor(view, runs[0].second, row, Qt::RightButton);

        // A click on the first falling edge: its time, frame and the pulses around it.
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier,
                          QPoint(runs[0].second, view->rowRect(row).center().y()));
        QVERIFY(view->selectedEdge());
        const QString edge = window->selectionText();
        QVERIFY2(edge.startsWith(QStringLiteral("out 1 fell at ")), qPrintable(edge));
        QVERIFY2(edge.contains(QStringLiteral(", frame ")), qPrintable(edge));
        const QRegularExpressionMatch around =
            QRegularExpression(QStringLiteral("high before: ([0-9.]+) ms.*low after: ([0-9.]+) ms"))
                .match(edge);
        QVERIFY2(around.hasMatch(), qPrintable(edge));
        QCOMPARE(shownUs(around.captured(1).toDouble()), recordedUs(rec, out1, 0, 1));
        QCOMPARE(shownUs(around.captured(2).toDouble()), recordedUs(rec, out1, 1, 2));

        // The link drops and the card refuses it for a while: marked as it goes and comes.
        host.sendLine("fault 0 refuse 1500");
        host.sendLine("fault 0 drop");
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&panel, "labelIsConnectedTxt")->text(),
                                  QStringLiteral("Disconnected"), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&panel, "labelIsConnectedTxt")->text(),
                                  QStringLiteral("Connected"), 5000);
        QCOMPARE(rec.marker(rec.markerCount() - 2).kind, MarkerKind::LinkDown);
        QCOMPARE(rec.marker(rec.markerCount() - 1).kind, MarkerKind::LinkUp);

        // The cursors' range exported starts with the levels at A and holds what followed up
        // to B; the whole recording exported and imported again shows the same edges.
        const QString range = dir.filePath(QStringLiteral("range.vcd"));
        QVERIFY(window->exportVcd(range, true));
        const QString whole = dir.filePath(QStringLiteral("whole.vcd"));
        QVERIFY(window->exportVcd(whole, false));
        QString error;
        std::unique_ptr<TimelineWindow> ranged(TimelineWindow::openVcd(range, nullptr, &error));
        QVERIFY2(ranged, qPrintable(error));
        const Recording &part = ranged->recording();
        QCOMPARE(part.knownFrom(part.outputLine(1)), rec.change(out1, 0).us);
        QVERIFY(part.levelAt(part.outputLine(1), rec.change(out1, 0).us));
        QCOMPARE(part.changeCount(part.outputLine(1)), std::size_t(1));
        QCOMPARE(part.change(part.outputLine(1), 0).us, rec.change(out1, 1).us);
        std::unique_ptr<TimelineWindow> imported(TimelineWindow::openVcd(whole, nullptr, &error));
        QVERIFY2(imported, qPrintable(error));
        QVERIFY(!imported->isLiveRecording());
        QCOMPARE(imported->windowTitle(), QStringLiteral("Timeline – whole.vcd (card0)"));
        QCOMPARE(imported->recording().changeCount(out1), rec.changeCount(out1));
        QCOMPARE(imported->view()->lines().size(), std::size_t(64));
        const QString png = dir.filePath(QStringLiteral("view.png"));
        QVERIFY(window->savePng(png));
        QCOMPARE(QImage(png).size(), view->size());

        // Hidden and shown again from the panel, it keeps its lines.
        child<QPushButton>(&panel, "pushButtonTimeline")->click();
        QVERIFY(!window->isVisible());
        child<QPushButton>(&panel, "pushButtonTimeline")->click();
        QVERIFY(window->isVisible());
        QCOMPARE(panel.timelineWindow(), window);

        const QString shots = qEnvironmentVariable("KAVRO_TIMELINE_SHOTS");
        if (!shots.isEmpty()) {
            // From the first click to the link's drop.
            window->resize(900, 300);
            const std::int64_t from = rec.marker(0).us - 100'000;
            view->setStartUs(from);
            view->setSpanUs(rec.marker(rec.markerCount() - 2).us + 150'000 - from);
            view->setCursorTime(0, rec.change(out1, 0).us);
            view->setCursorTime(1, rec.change(out1, 1).us);
            view->selectEdge(TimelineView::Selection{out1, rec.change(out1, 1).us});
            QTest::qWait(200);
            QVERIFY(window->grab().save(shots + QStringLiteral("/timeline-en.png")));
            QTranslator chinese;
            QVERIFY(chinese.load(QCoreApplication::applicationDirPath() +
                                 QStringLiteral("/kavro_panel_zh_CN.qm")));
            QCoreApplication::installTranslator(&chinese);
            QTest::qWait(200);
            QVERIFY(window->grab().save(shots + QStringLiteral("/timeline-zh.png")));
            QCoreApplication::removeTranslator(&chinese);
        }
    }
};

QTEST_MAIN(TstTimelineView)
#include "tst_timelineview.moc"
