/*
 * Shows a card's recorded line changes in a window of its own, either live from a Recorder that
 * the window does not own, or from a Recording read from a value change dump that the window owns
 * and deletes on close. build lays out the toolbar, the TimelineView and the status labels, wires
 * their signals, and starts a 40 ms timer that feeds the view the recorder's revision and earliest
 * change. showFigures rewrites the three status labels from the view's cursors, its selected edge
 * and the recording's totals. For live windows, the shown lines, span and keep are written to the
 * card's settings group, with lines in the comma-separated text of timelineLinesText and
 * timelineLinesFrom.
 */
#include "timelinewindow.h"

#include "kavrosettings.h"
#include "timelinerecorder.h"
#include "timelineview.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

using kavro::timeline::Recorder;
using kavro::timeline::Recording;

namespace {

// What a card shows before anything was chosen: its first eight inputs and outputs.
std::vector<int> defaultLines(const Recording &recording)
{
    std::vector<int> lines;
    // Inputs come first, then outputs, each capped at eight, so a card with 16 inputs and 4
    // outputs gives 8 input lines followed by 4 output lines.
    for (int bit = 0; bit < std::min(8, recording.inputs()); ++bit)
        lines.push_back(recording.inputLine(bit));
    for (int bit = 0; bit < std::min(8, recording.outputs()); ++bit)
        lines.push_back(recording.outputLine(bit));
    return lines;
}

} // namespace

// Names each line by its kind and its bit within that kind, so output bit 3 becomes "out3". Names
// are joined by bare commas, and an empty vector gives an empty string.
QString timelineLinesText(const Recording &recording, const std::vector<int> &lines)
{
    QStringList names;
    for (int line : lines)
        names << (recording.isOutput(line) ? QStringLiteral("out%1") : QStringLiteral("in%1"))
                     .arg(recording.bitOf(line));
    return names.join(QLatin1Char(','));
}

// Reverses timelineLinesText. Names that are unknown, malformed or out of range are skipped
// without an error, and duplicates are kept as given.
std::vector<int> timelineLinesFrom(const Recording &recording, const QString &text)
{
    std::vector<int> lines;
    // SkipEmptyParts lets "in0,,out1" and a trailing comma through with no empty names.
    for (const QString &name : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString n = name.trimmed();
        const bool output = n.startsWith(QLatin1String("out"));
        if (!output && !n.startsWith(QLatin1String("in")))
            continue;
        bool ok = false;
        // The digits after the prefix are read in base 10, so "in07" gives bit 7. "in-1" parses as
        // -1 and is rejected by the next test.
        const int bit = n.mid(output ? 3 : 2).toInt(&ok, 10);
        // A bit past this recording's count is dropped, so saved text from a wider card simply
        // shrinks; "out9" on a card with eight outputs vanishes.
        if (!ok || bit < 0 || bit >= (output ? recording.outputs() : recording.inputs()))
            continue;
        lines.push_back(output ? recording.outputLine(bit) : recording.inputLine(bit));
    }
    return lines;
}

// Live window: m_recording points at the recorder's recording, and the view's clock is the
// recorder's current time.
TimelineWindow::TimelineWindow(Recorder *recorder, int comno, const QString &cardName,
                               QWidget *parent)
    : QWidget(parent, Qt::Window), m_recorder(recorder), m_recording(&recorder->recording()),
      m_card(comno), m_name(cardName)
{
    // build must come first because it creates m_view; the view gets the recording before the
    // saved lines and span are applied to it.
    build();
    m_view->setRecording(m_recording, [recorder] { return recorder->nowUs(); });
    restoreSettings();
    retranslate();
    showFigures();
}

// Dump window: owns its recording and deletes itself when closed. It reads no settings and shows
// every line the recording knows, fitted to the whole time range.
TimelineWindow::TimelineWindow(std::unique_ptr<Recording> recording, int card,
                               const QString &source, QWidget *parent)
    : QWidget(parent, Qt::Window), m_owned(std::move(recording)), m_recording(m_owned.get()),
      m_card(card), m_name(source)
{
    setAttribute(Qt::WA_DeleteOnClose);
    build();
    m_view->setRecording(m_recording, nullptr);
    std::vector<int> lines;
    for (int line = 0; line < m_recording->lineCount(); ++line)
        if (m_recording->known(line))
            lines.push_back(line);
    m_view->setLines(lines);
    m_view->fitAll();
    retranslate();
    showFigures();
}

TimelineWindow::~TimelineWindow() = default;

void TimelineWindow::build()
{
    setObjectName(QStringLiteral("timelineWindow"));
    resize(900, 560);
    m_view = new TimelineView(this);

    // Makes a push button with the given object name; the buttons never act as default buttons.
    const auto button = [this](const char *name, bool checkable = false) {
        auto *b = new QPushButton(this);
        b->setObjectName(QLatin1String(name));
        b->setCheckable(checkable);
        b->setAutoDefault(false);
        return b;
    };
    m_pause = button("pushButtonPause", true);
    m_fit = button("pushButtonFitAll");
    m_zoomIn = new QToolButton(this);
    m_zoomIn->setObjectName(QStringLiteral("toolButtonZoomIn"));
    m_zoomIn->setText(QStringLiteral("+"));
    m_zoomOut = new QToolButton(this);
    m_zoomOut->setObjectName(QStringLiteral("toolButtonZoomOut"));
    m_zoomOut->setText(QStringLiteral("−"));
    m_linesButton = button("pushButtonLines");
    m_cursors = button("pushButtonCursors", true);
    m_export = new QToolButton(this);
    m_export->setObjectName(QStringLiteral("toolButtonExport"));
    m_export->setPopupMode(QToolButton::InstantPopup);
    m_export->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // retranslate and showFigures reach these actions by index, so their order here (whole, range,
    // picture) must stay as it is.
    auto *exportMenu = new QMenu(m_export);
    exportMenu->addAction(QString(), this, &TimelineWindow::exportWholeVcd)
        ->setObjectName(QStringLiteral("actionExportVcd"));
    exportMenu->addAction(QString(), this, &TimelineWindow::exportRangeVcd)
        ->setObjectName(QStringLiteral("actionExportRange"));
    exportMenu->addAction(QString(), this, &TimelineWindow::exportPng)
        ->setObjectName(QStringLiteral("actionExportPng"));
    m_export->setMenu(exportMenu);
    m_import = button("pushButtonImport");
    m_keepCaption = new QLabel(this);
    m_keep = new QSpinBox(this);
    m_keep->setObjectName(QStringLiteral("spinBoxKeep"));
    // The spin box starts from the recording's current keep value, not from the settings.
    m_keep->setRange(int(kavro::timeline::kMinKeep), int(kavro::timeline::kMaxKeep));
    m_keep->setSingleStep(10000);
    m_keep->setGroupSeparatorShown(true);
    m_keep->setValue(int(m_recording->keep()));

    auto *bar = new QHBoxLayout;
    bar->setSpacing(4);
    bar->addWidget(m_pause);
    bar->addWidget(m_fit);
    bar->addWidget(m_zoomOut);
    bar->addWidget(m_zoomIn);
    bar->addSpacing(10);
    bar->addWidget(m_linesButton);
    bar->addWidget(m_cursors);
    bar->addSpacing(10);
    bar->addWidget(m_export);
    bar->addWidget(m_import);
    bar->addStretch(1);
    bar->addWidget(m_keepCaption);
    bar->addWidget(m_keep);

    m_cursorText = new QLabel(this);
    m_cursorText->setObjectName(QStringLiteral("labelCursors"));
    m_cursorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_selectionText = new QLabel(this);
    m_selectionText->setObjectName(QStringLiteral("labelEdge"));
    m_selectionText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_recordingText = new QLabel(this);
    m_recordingText->setObjectName(QStringLiteral("labelRecording"));
    auto *status = new QHBoxLayout;
    status->addWidget(m_cursorText, 1);
    status->addWidget(m_recordingText);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    layout->addLayout(status);
    layout->addWidget(m_selectionText);

    // Pausing and the keep limit only mean something for a recorder, so dump windows hide them.
    const bool live = m_recorder != nullptr;
    m_pause->setVisible(live);
    m_keepCaption->setVisible(live);
    m_keep->setVisible(live);

    // The checkable button's clicked(bool) carries the checked state, and checked means paused,
    // hence the negation.
    connect(m_pause, &QPushButton::clicked, this, [this](bool paused) { m_view->setLive(!paused); });
    // Keeps the button's check and its Pause/Go live text in step when live changes from
    // elsewhere, such as the Space shortcut.
    connect(m_view, &TimelineView::liveChanged, this, [this](bool isLive) {
        m_pause->setChecked(!isLive);
        retranslate();
    });
    connect(m_fit, &QPushButton::clicked, m_view, &TimelineView::fitAll);
    connect(m_zoomIn, &QToolButton::clicked, this, [this] { m_view->zoomBy(0.5); });
    connect(m_zoomOut, &QToolButton::clicked, this, [this] { m_view->zoomBy(2.0); });
    connect(m_linesButton, &QPushButton::clicked, this, &TimelineWindow::chooseLines);
    // The toggle and the view's cursorsChanged feed each other; the check state mirrors
    // cursorsShown, and the status labels are rebuilt each time.
    connect(m_cursors, &QPushButton::toggled, m_view, &TimelineView::setCursorsShown);
    connect(m_view, &TimelineView::cursorsChanged, this, [this] {
        m_cursors->setChecked(m_view->cursorsShown());
        showFigures();
    });
    connect(m_view, &TimelineView::selectionChanged, this, &TimelineWindow::showFigures);
    connect(m_import, &QPushButton::clicked, this, &TimelineWindow::importVcd);
    // editingFinished also fires on focus loss, so an unchanged value is ignored to avoid needless
    // saves. The change goes through the recorder because m_recording is a const pointer.
    connect(m_keep, &QSpinBox::editingFinished, this, [this] {
        if (!m_recorder || std::size_t(m_keep->value()) == m_recording->keep())
            return;
        m_recorder->recording().setKeep(std::size_t(m_keep->value()));
        saveSettings();
        m_view->update();
        showFigures();
    });

    auto *space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    connect(space, &QShortcut::activated, this, [this] { m_view->setLive(!m_view->isLive()); });
    auto *fit = new QShortcut(QKeySequence(Qt::Key_F), this);
    connect(fit, &QShortcut::activated, m_view, &TimelineView::fitAll);

    // 25 pictures a second while live; otherwise only when something new was recorded.
    m_clock.setInterval(40);
    // Hidden windows do no work.
    connect(&m_clock, &QTimer::timeout, this, [this] {
        if (!isVisible())
            return;
        // A dump window passes revision 0 and the largest int64 as the earliest change, as it has
        // no recorder.
        const std::uint64_t revision = m_recorder ? m_recorder->revision() : 0;
        m_view->tick(revision, m_recorder ? m_recorder->takeEarliest()
                                          : std::numeric_limits<std::int64_t>::max());
        // With no recorder the revision stays 0 and equals the initial m_shownRevision, so a dump
        // window refreshes its figures only while live.
        if (m_view->isLive() || revision != m_shownRevision) {
            m_shownRevision = revision;
            showFigures();
        }
    });
    m_clock.start();
}

// Sets every user-visible string, including the window title: the card number and type for a live
// window, or the file and scope for a dump. It ends with showFigures because those labels hold
// translated text too.
void TimelineWindow::retranslate()
{
    setWindowTitle(m_recorder ? tr("Timeline – card %1 (%2)").arg(m_card).arg(m_name)
                              : tr("Timeline – %1").arg(m_name));
    m_pause->setText(m_view->isLive() ? tr("Pause") : tr("Go live"));
    m_pause->setToolTip(tr("Stop or resume following the card (Space); recording goes on"));
    m_fit->setText(tr("Fit all"));
    m_fit->setToolTip(tr("The whole recording in view (F)"));
    m_zoomIn->setToolTip(tr("Zoom in (wheel up, +)"));
    m_zoomOut->setToolTip(tr("Zoom out (wheel down, -)"));
    m_linesButton->setText(tr("Lines…"));
    m_cursors->setText(tr("Cursors"));
    m_cursors->setToolTip(
        tr("Two cursors: click the ruler (left A, right B) or drag their handles; they snap to "
           "edges unless Shift is held"));
    m_export->setText(tr("Export"));
    const QList<QAction *> actions = m_export->menu()->actions();
    // The indexes rely on the action order set in build.
    actions[0]->setText(tr("Whole recording as value change dump…"));
    actions[1]->setText(tr("Cursor range as value change dump…"));
    actions[2]->setText(tr("View as picture (PNG)…"));
    m_import->setText(tr("Import…"));
    m_import->setToolTip(tr("Open a value change dump, kavro-board-host --vcd FILE say"));
    m_keepCaption->setText(tr("Keep per line:"));
    m_keep->setToolTip(tr("How many changes each line keeps; older ones are dropped"));
    showFigures();
}

// m_view is null until build has created the widgets, so a language change that arrives earlier is
// passed on without retranslating.
void TimelineWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange && m_view)
        retranslate();
    QWidget::changeEvent(event);
}

void TimelineWindow::hideEvent(QHideEvent *event)
{
    // Saves whenever the window hides; saveSettings does nothing for dump windows.
    saveSettings();
    QWidget::hideEvent(event);
}

QString TimelineWindow::cursorText() const
{
    return m_cursorText->text();
}

QString TimelineWindow::selectionText() const
{
    return m_selectionText->text();
}

QString TimelineWindow::recordingText() const
{
    return m_recordingText->text();
}

// Rebuilds the cursor, selected-edge and recording labels from the current view and recording.
// Both the timer and the view's signals call it.
void TimelineWindow::showFigures()
{
    if (!m_view)
        return;
    // Range export needs both cursors, so that action follows their visibility; exportRangeVcd
    // checks the same condition again.
    m_export->menu()->actions()[1]->setEnabled(m_view->cursorsShown());
    if (m_view->cursorsShown()) {
        const std::int64_t a = m_view->cursorTime(0);
        const std::int64_t b = m_view->cursorTime(1);
        const auto f = kavro::timeline::cursorFigures(a, b);
        m_cursorText->setText(tr("A %1   B %2   Δ %3   %4")
                                  .arg(TimelineView::formatTime(a), TimelineView::formatTime(b),
                                       TimelineView::formatDuration(f.deltaUs),
                                       TimelineView::formatFrequency(f.hz)));
    } else {
        m_cursorText->setText(tr("Cursors: click the ruler, left for A and right for B"));
    }

    const auto selected = m_view->selectedEdge();
    if (selected) {
        const Recording &rec = *m_recording;
        // The selected edge is kept as a line and time, so the change is found again by time. The
        // keep limit may have dropped it since it was clicked.
        const std::size_t index = rec.lowerBound(selected->line, selected->us);
        if (index < rec.changeCount(selected->line) &&
            rec.change(selected->line, index).us == selected->us) {
            const auto e = rec.edge(selected->line, index);
            const QString name = m_view->lineName(selected->line);
            // e.level is the level after the edge, so a rising edge (level true) was low before
            // and high after.
            const QString before = e.level ? tr("low") : tr("high");
            const QString after = e.level ? tr("high") : tr("low");
            QString text = (e.level ? tr("%1 rose at %2") : tr("%1 fell at %2"))
                               .arg(name, TimelineView::formatTime(e.us));
            if (e.frame >= 0)
                text += tr(", frame %1").arg(e.frame);
            text += QStringLiteral("   ");
            text += e.before ? tr("%1 before: %2").arg(before, TimelineView::formatDuration(*e.before))
                             : tr("%1 before: not recorded").arg(before);
            text += QStringLiteral("   ");
            // An edge with no later change is measured up to the view's end and marked "so far".
            text += e.after ? tr("%1 after: %2").arg(after, TimelineView::formatDuration(*e.after))
                            : tr("%1 after: %2 so far")
                                  .arg(after, TimelineView::formatDuration(m_view->endUs() - e.us));
            m_selectionText->setText(text);
        } else {
            m_selectionText->setText(tr("The selected edge is no longer recorded"));
        }
    } else {
        m_selectionText->setText(tr("Click an edge for its time and the pulses before and after it"));
    }

    const Recording &rec = *m_recording;
    // Once any change has been dropped the label turns orange and shows the drop count and the
    // per-line limit instead of the total.
    if (rec.droppedTotal() > 0) {
        m_recordingText->setStyleSheet(QStringLiteral("color: rgb(200, 90, 0);"));
        m_recordingText->setText(tr("%1 older changes dropped (each line keeps its last %2)")
                                     .arg(QLocale().toString(qulonglong(rec.droppedTotal())))
                                     .arg(QLocale().toString(qulonglong(rec.keep()))));
    } else {
        m_recordingText->setStyleSheet(QString());
        m_recordingText->setText(
            tr("%1 changes recorded").arg(QLocale().toString(qulonglong(rec.changeTotal()))));
    }
}

// Saves as soon as the lines change, not only when the window hides.
void TimelineWindow::setLines(const std::vector<int> &lines)
{
    m_view->setLines(lines);
    saveSettings();
}

// Modal dialog on the stack. Each list row stores its line index under Qt::UserRole and is checked
// if the view shows it now. The quick buttons recheck every row by a predicate.
void TimelineWindow::chooseLines()
{
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("timelineLinesDialog"));
    dialog.setWindowTitle(tr("Lines shown"));
    auto *list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("listWidgetLines"));
    const std::vector<int> &shown = m_view->lines();
    for (int line = 0; line < m_recording->lineCount(); ++line) {
        auto *item = new QListWidgetItem(m_view->lineName(line), list);
        item->setData(Qt::UserRole, line);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(std::find(shown.begin(), shown.end(), line) != shown.end()
                                ? Qt::Checked
                                : Qt::Unchecked);
    }
    // Generic lambda: wanted is any callable taking (const Recording *, line), which lets each
    // quick button pass its own lambda type.
    const auto checkWhere = [list, this](auto wanted) {
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(
                wanted(m_recording, list->item(i)->data(Qt::UserRole).toInt()) ? Qt::Checked
                                                                               : Qt::Unchecked);
    };
    auto *quick = new QHBoxLayout;
    const auto quickButton = [&](const QString &text, auto wanted) {
        auto *b = new QPushButton(text, &dialog);
        b->setAutoDefault(false);
        // checkWhere and wanted are captured by copy because the slot outlives this helper call.
        connect(b, &QPushButton::clicked, &dialog, [checkWhere, wanted] { checkWhere(wanted); });
        quick->addWidget(b);
    };
    quickButton(tr("All"), [](const Recording *, int) { return true; });
    quickButton(tr("Inputs"), [](const Recording *r, int l) { return !r->isOutput(l); });
    quickButton(tr("Outputs"), [](const Recording *r, int l) { return r->isOutput(l); });
    quickButton(tr("None"), [](const Recording *, int) { return false; });
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(list, 1);
    layout->addLayout(quick);
    layout->addWidget(buttons);
    dialog.resize(260, 420);
    // Cancel leaves the shown lines unchanged.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The result is in list order, which is line-index order, so any earlier custom order of the
    // shown lines is lost.
    std::vector<int> lines;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            lines.push_back(list->item(i)->data(Qt::UserRole).toInt());
    setLines(lines);
}

void TimelineWindow::restoreSettings()
{
    using namespace kavrosettings;
    QSettings settings(path(), QSettings::IniFormat);
    settings.beginGroup(cardGroup(m_card));
    // A missing key gives the default eight inputs and eight outputs. A saved empty string is
    // valid and gives no lines at all.
    const QVariant lines = settings.value(TimelineLines);
    m_view->setLines(lines.isValid() ? timelineLinesFrom(*m_recording, lines.toString())
                                     : defaultLines(*m_recording));
    // With no saved span, the default is 10'000'000.
    m_view->setSpanUs(settings.value(TimelineSpan, qlonglong(10'000'000)).toLongLong());
}

void TimelineWindow::saveSettings() const
{
    // Dump windows never write settings, so opening a dump does not change the card's saved view.
    if (!m_recorder)
        return;
    using namespace kavrosettings;
    QSettings settings(path(), QSettings::IniFormat);
    settings.beginGroup(cardGroup(m_card));
    settings.setValue(TimelineLines, timelineLinesText(*m_recording, m_view->lines()));
    settings.setValue(TimelineSpan, qlonglong(m_view->spanUs()));
    settings.setValue(TimelineKeep, qulonglong(m_recording->keep()));
}

// Without cursors the range runs from the recording's start to the recorder's current time (live)
// or to the recording's end (dump). With cursors, min and max order them, so B left of A gives the
// same range as A left of B.
bool TimelineWindow::exportVcd(const QString &path, bool cursorRange, QString *error) const
{
    std::int64_t from = m_recording->startUs();
    std::int64_t to = m_recorder ? m_recorder->nowUs() : m_recording->endUs();
    if (cursorRange) {
        from = std::min(m_view->cursorTime(0), m_view->cursorTime(1));
        to = std::max(m_view->cursorTime(0), m_view->cursorTime(1));
    }
    // The whole dump is built in memory before the file is opened, so a bad path still costs the
    // full text.
    std::ostringstream text;
    m_recording->writeVcd(text, m_card, from, to);
    QFile file(path);
    const std::string bytes = text.str();
    // Truncate replaces an existing file. A failed open and a short write both report the file's
    // errorString, and only when error is given.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool TimelineWindow::savePng(const QString &path) const
{
    // Only the view widget is captured, not the toolbar or the labels.
    return m_view->grab().save(path, "PNG");
}

QString TimelineWindow::saveName(const QString &suffix) const
{
    // Card 3 with "vcd" gives "card3-timeline.vcd"; a dump whose scope has no number is card 0.
    return QStringLiteral("card%1-timeline.%2").arg(m_card).arg(suffix);
}

void TimelineWindow::exportWholeVcd()
{
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export the recording"), saveName(QStringLiteral("vcd")),
        tr("Value change dumps (*.vcd)"));
    QString error;
    // An empty path means the dialog was cancelled, which is not an error.
    if (!path.isEmpty() && !exportVcd(path, false, &error))
        QMessageBox::critical(this, tr("Export failed"), error);
}

void TimelineWindow::exportRangeVcd()
{
    if (!m_view->cursorsShown())
        return;
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export the cursor range"), saveName(QStringLiteral("vcd")),
        tr("Value change dumps (*.vcd)"));
    QString error;
    if (!path.isEmpty() && !exportVcd(path, true, &error))
        QMessageBox::critical(this, tr("Export failed"), error);
}

void TimelineWindow::exportPng()
{
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Save the view as a picture"), saveName(QStringLiteral("png")),
        tr("PNG pictures (*.png)"));
    if (!path.isEmpty() && !savePng(path))
        QMessageBox::critical(this, tr("Export failed"), tr("The picture could not be written."));
}

void TimelineWindow::importVcd()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a value change dump"),
                                                      QString(),
                                                      tr("Value change dumps (*.vcd);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    // The new window is parented to this one and deletes itself when closed.
    TimelineWindow *window = openVcd(path, this, &error);
    if (!window) {
        QMessageBox::critical(this, tr("Import failed"), error);
        return;
    }
    window->show();
}

// Reads the whole file, parses it as a dump, and picks a card scope, asking the user when there
// are several. It then returns a new dump window, or null with a reason in *error.
TimelineWindow *TimelineWindow::openVcd(const QString &path, QWidget *parent, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return nullptr;
    }
    // The whole file is read into memory before parsing.
    std::istringstream in(file.readAll().toStdString());
    std::string why;
    const auto dump = kavro::timeline::parseVcd(in, &why);
    if (!dump) {
        *error = tr("%1 is not a value change dump that can be read: %2")
                     .arg(QFileInfo(path).fileName(), QString::fromStdString(why));
        return nullptr;
    }
    const std::vector<std::string> scopes = kavro::timeline::cardScopes(*dump);
    if (scopes.empty()) {
        *error = tr("%1 holds no card lines (wires named cardN_inB or cardN_outB).")
                     .arg(QFileInfo(path).fileName());
        return nullptr;
    }
    // A single scope is used without asking.
    std::string scope = scopes.front();
    if (scopes.size() > 1) {
        QStringList names;
        for (const std::string &s : scopes)
            names << QString::fromStdString(s);
        bool ok = false;
        // The list is not editable, so the choice is always one of the names; ok is false when the
        // dialog is cancelled.
        const QString chosen = QInputDialog::getItem(parent, tr("Import"),
                                                     tr("The dump holds several cards. Show:"),
                                                     names, 0, false, &ok);
        if (!ok) {
            *error = tr("No card chosen.");
            return nullptr;
        }
        scope = chosen.toStdString();
    }
    auto recording = kavro::timeline::recordingFromVcd(*dump, scope);
    // The scope's number becomes the card number: "card12" leaves "12", giving 12. Anything
    // non-numeric left over, such as "1x", gives card 0.
    const QString digits = QString::fromStdString(scope).remove(QStringLiteral("card"));
    bool numbered = false;
    const int card = digits.toInt(&numbered, 10);
    return new TimelineWindow(std::move(recording), numbered ? card : 0,
                              QStringLiteral("%1 (%2)").arg(QFileInfo(path).fileName(),
                                                             QString::fromStdString(scope)),
                              parent);
}
