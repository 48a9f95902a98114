// The card timeline's cost: the time to draw one picture of 64 lines holding a million changes,
// zoomed all the way out and zoomed to one second (and while panning there), and the card
// panel's lamp updates per second with the timeline window open under a flood of reports,
// beside the same flood with the window closed. Runs offscreen unless a platform is given.
//   bench_timeline [SECONDS_PER_FLOOD]
#include "fakeboard.h"
#include "panel/kavrowidget.h"
#include "panel/timelinerecorder.h"
#include "panel/timelinerecording.h"
#include "panel/timelineview.h"
#include "panel/timelinewindow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QStandardPaths>
#include <QTimer>

using Clock = std::chrono::steady_clock;
using kavro::timeline::Recording;

namespace {

// Reads the CPU time the calling thread has used so far; flood samples it on the GUI thread before
// and after the event loop runs, and the difference is the GUI thread's share.
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Whole seconds plus nanoseconds: 2 s and 500,000,000 ns give 2.5.
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// 32 inputs and 32 outputs, a million changes over about 100 s, spread at random over the
// lines (about 15,600 a line), one change a report.
Recording millionChanges()
{
    Recording r(32, 32, 50000);
    // A fixed seed, so every run records the same changes and the timings can be compared across
    // runs.
    std::mt19937 random(7);
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    std::int64_t t = 0;
    // Records the starting words, all lines low, at time 0; each later report flips one bit, so
    // each adds one change.
    r.update(t, 0, in, out, 0);
    for (int frame = 1; r.changeTotal() < 1000000; ++frame) {
        // Gaps of 0 to 199 µs, about 99.5 on average, so a million reports span about 100 s.
        t += std::int64_t(random() % 200);
        const unsigned line = random() % 64;
        (line < 32 ? in : out) ^= 1u << (line % 32);
        // The frame number is kept within one byte: frame 256 is passed as 0.
        r.update(t, 0, in, out, frame & 0xFF);
    }
    return r;
}

// The mean and the worst time of one picture, in milliseconds.
struct Figures
{
    double meanMs;
    double maxMs;
};

// Draws `frames` pictures, calling `step` before each, and times them.
template <typename Step> Figures draw(TimelineView &view, int frames, Step step)
{
    // Sized to the view so each render draws the whole picture, and reused so that no allocation
    // is timed.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    view.render(&image); // warm-up
    double total = 0;
    double most = 0;
    for (int i = 0; i < frames; ++i) {
        // The step runs outside the timed span, so only the drawing is measured, not the pan or
        // zoom itself. frames must be above zero for the mean.
        step(i);
        const auto start = Clock::now();
        view.render(&image);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        total += ms;
        most = std::max(most, ms);
    }
    return {total / frames, most};
}

// Wall and GUI-thread CPU seconds of one flood, the reports sent, and the changes and lamp updates
// the panel made meanwhile.
struct Flood
{
    double wall;
    int reports;
    std::uint64_t changes;
    int updates;
    double cpu;
};

// perSecond reports for `seconds` into the panel, from another thread as the library's would
// come (stamped, then handed over); each report changes `bits` lines.
Flood flood(QApplication &app, KAVROWidget &panel, int perSecond, double seconds, int bits)
{
    // The poll below ends the flood once this field shows the last report's number, so the wall
    // time includes the panel catching up.
    auto *frameNo = panel.findChild<QLineEdit *>(QStringLiteral("lineEditFrameNo"));
    const int total = int(perSecond * seconds);
    // The panel and its recording carry over from flood to flood, so counts are taken as
    // differences.
    const int updatesBefore = panel.lampUpdates();
    const std::uint64_t changesBefore = panel.timeline().recording().changeTotal();
    const double cpuBefore = threadCpuSeconds();
    const auto start = Clock::now();
    // Set after the last report; the poll needs it because frame numbers repeat every 256 reports
    // and an earlier report can show the same number.
    std::atomic<bool> sent{false};
    std::thread thread([&] {
        // 10,000 reports a second give a period of 100,000 ns.
        const auto period = std::chrono::nanoseconds(1000000000 / perSecond);
        std::uint32_t in = 0, out = 0, lastIn = 0, lastOut = 0;
        for (int i = 0; i < total; ++i) {
            // Sleeps to a time counted from start rather than for one period, so a late report
            // does not delay the rest; a sender that falls behind sends at once until it catches
            // up.
            std::this_thread::sleep_until(start + period * i);
            if (bits == 1) {
                // Walks the 64 lines in turn, one bit a report.
                const int line = i % 64;
                (line < 32 ? in : out) ^= 1u << (line % 32);
            } else {
                in = std::uint32_t(i) * 2654435761u;
                out = ~in;
            }
            // Stamped in the timeline first, then emitted, in the order the library's reports
            // come; both carry the frame number quint8(i).
            panel.timeline().stamp(0, in, out, quint8(i));
            emit panel.Signal_IOChange(0, 0, in, out, lastIn, lastOut, quint8(i));
            // This report's words go out with the next one as its last-known state.
            lastIn = in;
            lastOut = out;
        }
        sent = true;
    });
    // The last report's number within one byte: 30,000 reports end on quint8(29,999), which is 47.
    const QString last = QString::number(quint8(total - 1));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (sent && frameNo->text() == last)
            app.quit();
    });
    poll.start(5);
    // Runs the event loop on this thread, where the panel takes the reports, until the poll quits
    // it.
    app.exec();
    Flood f;
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Only this thread's CPU, over the same span as the wall time.
    f.cpu = threadCpuSeconds() - cpuBefore;
    thread.join();
    f.reports = total;
    f.updates = panel.lampUpdates() - updatesBefore;
    f.changes = panel.timeline().recording().changeTotal() - changesBefore;
    return f;
}

void print(const char *what, const Flood &f)
{
    // Each rate is divided by the wall time; the GUI-thread share is CPU over wall, so 0.6 s in 3
    // s reads 20%.
    std::printf("  %-34s %7.0f reports/s %9.0f changes/s  lamps %5.1f/s  GUI thread %5.1f%%\n",
                what, f.reports / f.wall, double(f.changes) / f.wall, f.updates / f.wall,
                100.0 * f.cpu / f.wall);
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is made, which reads the platform when it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Qt's test mode points the standard paths at test locations, so the panel's files do not land
    // among the user's.
    QStandardPaths::setTestModeEnabled(true);
    // Seconds per flood, 3 by default.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

    {
        const auto built = Clock::now();
        const Recording recording = millionChanges();
        const double buildMs =
            std::chrono::duration<double, std::milli>(Clock::now() - built).count();
        TimelineView view;
        // The recording is declared before the view in this block, so it outlives the view that
        // reads it.
        view.setRecording(&recording, nullptr);
        std::vector<int> lines(64);
        for (int i = 0; i < 64; ++i)
            lines[std::size_t(i)] = i;
        view.setLines(lines);
        // Every row in view: 64 rows of the view's height, 1,000 pixels of time.
        view.resize(1000 + 68, 32 + 16 + 64 * 26);
        std::printf("== drawing the timeline: 64 lines, %llu changes stored (%.1f s of them, "
                    "%.0f ms to record), a %dx%d picture ==\n",
                    static_cast<unsigned long long>(recording.changeTotal()),
                    double(recording.endUs() - recording.startUs()) / 1e6, buildMs, view.width(),
                    view.height());
        view.fitAll();
        const Figures all = draw(view, 30, [](int) {});
        std::printf("  full zoom-out:            %6.2f ms a picture (max %.2f ms)\n", all.meanMs,
                    all.maxMs);
        const std::int64_t middle = (recording.startUs() + recording.endUs()) / 2;
        // A one-second window starting at the recording's midpoint.
        view.setSpanUs(1000000);
        view.setStartUs(middle);
        const Figures second = draw(view, 30, [](int) {});
        std::printf("  zoom of one second:       %6.2f ms a picture (max %.2f ms)\n",
                    second.meanMs, second.maxMs);
        // Each picture is panned 17 pixels first, 60 times over.
        const Figures pan = draw(view, 60, [&view](int) { view.panByPixels(-17); });
        std::printf("  panning at one second:    %6.2f ms a picture (max %.2f ms)\n", pan.meanMs,
                    pan.maxMs);
        view.fitAll();
        // Twenty zooms by 0.8, then twenty by 1.25, about the plot's centre; the forty factors
        // multiply to 1.
        const Figures zoom = draw(view, 40, [&view](int i) {
            view.zoomBy(i < 20 ? 0.8 : 1.25, view.plotRect().center().x());
        });
        std::printf("  zooming in and out:       %6.2f ms a picture (max %.2f ms)\n",
                    zoom.meanMs, zoom.maxMs);
    }

    std::printf("\n== lamp updates under a flood of reports, %.0f s each ==\n", seconds);
    kavro::fake::FakeBoard::instance().setBoardInfo(12, 7);
    iolb_board_open("127.0.0.1:8088", 0);
    KAVROWidget panel(0, PanelVariant{});
    panel.show();
    QCoreApplication::processEvents();
    // Both floods with the window closed run first, as the baseline.
    const Flood quietOne = flood(app, panel, 10000, seconds, 1);
    const Flood quietMany = flood(app, panel, 10000, seconds, 32);
    panel.toggleTimeline();
    TimelineWindow *window = panel.timelineWindow();
    std::vector<int> every(64);
    for (int i = 0; i < 64; ++i)
        every[std::size_t(i)] = i;
    window->setLines(every);
    window->resize(900, 32 + 16 + 64 * 26 + 80);
    QCoreApplication::processEvents();
    const Flood openOne = flood(app, panel, 10000, seconds, 1);
    const Flood openMany = flood(app, panel, 10000, seconds, 32);
    std::printf("one line changes a report (10,000 changes a second):\n");
    print("timeline window closed", quietOne);
    print("timeline window open, 64 lines live", openOne);
    std::printf("every report changes half the lines (as bench_panel floods):\n");
    print("timeline window closed", quietMany);
    print("timeline window open, 64 lines live", openMany);
    // The rate with the window open over the rate with it closed; 1.00 means opening the window
    // cost no lamp updates.
    std::printf("lamp updates with the window open / closed: %.2f and %.2f\n",
                (openOne.updates / openOne.wall) / (quietOne.updates / quietOne.wall),
                (openMany.updates / openMany.wall) / (quietMany.updates / quietMany.wall));
    const Recording &rec = panel.timeline().recording();
    // Totals over all four floods, since the panel's recording was never cleared.
    std::printf("recorded: %llu changes, %llu of them dropped (the last %zu a line kept)\n",
                static_cast<unsigned long long>(rec.changeTotal()),
                static_cast<unsigned long long>(rec.droppedTotal()), rec.keep());
    return 0;
}
