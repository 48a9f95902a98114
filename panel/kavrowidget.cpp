/*
 * Panel for one card of the board library: it reads the card's identity, shows input and output
 * lamps for the selected group, switches outputs on click, runs a loop that flips outputs one
 * after another, starts and stops pulse generators, arms the timed switch-off of output 0, and
 * feeds a timeline recorder and its window. Reports come in on the library's thread through
 * boardCallback, hop to the GUI thread through the queued Signal_IOChange, are stored by
 * receiveReport and drawn at most every 16 ms by processIOUpdate. A one-second poll follows the
 * link and redraws from the card after it comes back. Field values come from the card's group in
 * KAVRO.cfg at construction and are saved when the loop or a pulse train starts. The recorder is
 * made before the callback is set, and the destructor removes the callback before anything it
 * touches goes.
 */
#include "kavrowidget.h"

#include "cardfacts/cardtype.h"
#include "errortext.h"
#include "kavro_iolb.h"
#include "kavrosettings.h"
#include "ledbutton.h"
#include "ledwidget.h"
#include "timelinerecorder.h"
#include "timelinewindow.h"
#include "ui_kavrowidget.h"

#include <algorithm>
#include <climits>

#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>

namespace {

// Runs on the board library's thread: hands the report to the panel's GUI thread and nothing
// more.
void boardCallback(void *context, unsigned short comno, unsigned short group,
                   unsigned int inputstatus, unsigned int outputstatus,
                   unsigned int inputstatus_last, unsigned int outputstatus_last,
                   unsigned char framenum)
{
    // A null context has no panel to report to.
    if (!context)
        return;
    auto *panel = static_cast<KAVROWidget *>(context);
    // The recorder sees the report here on the library's thread, and again through report() once
    // the queued signal reaches the GUI thread.
    panel->timeline().stamp(group, inputstatus, outputstatus, framenum);
    // The connection made in the constructor is queued, so receiveReport runs on the GUI thread
    // and not on the library's.
    emit panel->Signal_IOChange(comno, group, inputstatus, outputstatus, inputstatus_last,
                                outputstatus_last, framenum);
}

// Explicitly base 10; text that is not a number, such as an empty selector, gives 0.
int decimalInt(const QString &text)
{
    return text.toInt(nullptr, 10);
}

} // namespace

KAVROWidget::KAVROWidget(int comno, const PanelVariant &variant, QWidget *parent)
    : QWidget(parent), ui(new Ui::KAVROWidget), m_variant(variant), m_comno(comno)
{
    ui->setupUi(this);
    // Left empty until the groups are added below and index 0 is chosen.
    ui->comboBoxGroupNo->setCurrentIndex(-1);

    {
        using namespace kavrosettings;
        QSettings settings(path(), QSettings::IniFormat);
        settings.beginGroup(settingsGroup());
        // Before the callback: the library's thread stamps reports into it from then on.
        m_timeline = std::make_unique<kavro::timeline::Recorder>(
            0, 0, std::size_t(settings.value(TimelineKeep, qulonglong(kavro::timeline::kDefaultKeep))
                                  .toULongLong()));
        // A key never saved leaves the form's default in its field.
        const auto restore = [&settings](QLineEdit *field, QLatin1String key) {
            // The field's current text serves as the default, so a missing key changes nothing.
            field->setText(settings.value(key, field->text()).toString());
        };
        restore(ui->lineEditPulserComno, PulserBit);
        ui->checkBoxPulserPN->setChecked(settings.value(PulserPositive, false).toBool());
        restore(ui->lineEditPulserCount, PulserCount);
        restore(ui->lineEditPulserPosTime, PulserTimePositive);
        restore(ui->lineEditPulserNegTime, PulserTimeNegative);
        restore(ui->lineEditPulserPreTime, PulserTimeFirst);
        restore(ui->lineEditSpanTime, LoopInterval);
    }

    showConnection(false);
    ui->pushButtonCycleOutput->setText(tr("Start"));
    // The property holds the loop's state: 0 stopped, 1 running.
    ui->pushButtonCycleOutput->setProperty("OnOff", 0);

    ui->labelJD->hide();
    ui->labelBS->hide();
    ui->comboBoxJD->hide();
    ui->comboBoxBS->hide();
    // Index 0, 1 and 2 become time-base codes 18, 19 and 20 in outputClicked, the same codes
    // delayTimeBase gives for 1, 5 and 10 tenths.
    ui->comboBoxJD->addItems(
        {QStringLiteral("0.1s"), QStringLiteral("0.5s"), QStringLiteral("1.0s")});
    // Index i stands for multiple i+1, so x1 to x9 map to 1 to 9.
    for (int i = 1; i <= 9; ++i)
        ui->comboBoxBS->addItem(QStringLiteral("x%1").arg(i));

    // Single-shot at 16 ms: a burst of reports restarts nothing and is drawn once when it fires.
    refreshTimer.setSingleShot(true);
    refreshTimer.setInterval(16);
    connect(&refreshTimer, &QTimer::timeout, this, &KAVROWidget::processIOUpdate);

    iolb_board_setcallback(quint16(m_comno), &boardCallback, this);
    connect(this, &KAVROWidget::Signal_IOChange, this, &KAVROWidget::receiveReport,
            Qt::QueuedConnection);

    unsigned char version = 0;
    unsigned char type = 0;
    // On failure the type and firmware keep their initial values, and showIdentity shows "Unknown"
    // while the firmware is negative.
    if (iolb_board_getboardinfo(quint16(m_comno), &version, &type) == 0) {
        m_cardType = type;
        m_firmwareVersion = version;
    }
    showIdentity();

    // For a network card whose info could not be read, version stays 0, which is below 11, so the
    // pulser controls are disabled.
    if (m_variant.pcie) {
        ui->label_Pusler_Note->hide();
        ui->groupBoxPulser->setTitle(tr("Pulse Generator (up to 32 units)"));
    } else if (version < 11) {
        ui->label_Pusler_Note->show();
        for (QWidget *w : std::initializer_list<QWidget *>{
                 ui->pushButtonPulserStart, ui->pushButtonPulserStop, ui->lineEditPulserComno,
                 ui->checkBoxPulserPN, ui->lineEditPulserCount, ui->lineEditPulserPosTime,
                 ui->lineEditPulserNegTime, ui->lineEditPulserPreTime})
            w->setEnabled(false);
    } else {
        ui->label_Pusler_Note->hide();
    }

    const bool manyGroups = inputCount() > IOLB_CHANNELS_PER_GROUP;
    ui->labelGroupNo->setEnabled(manyGroups);
    ui->comboBoxGroupNo->setEnabled(manyGroups);
    // Rounds up: one input more than a group holds makes two groups.
    const int groups = (inputCount() + IOLB_CHANNELS_PER_GROUP - 1) / IOLB_CHANNELS_PER_GROUP;
    for (int g = 0; g < groups; ++g)
        ui->comboBoxGroupNo->addItem(QString::number(g));
    ui->comboBoxGroupNo->setCurrentIndex(0);

    for (int c = 0; c < 8; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Lamp i sits at row i/8 and column i%8, so the top row holds 0 to 7; lamps past the
            // card's counts are hidden. Only output lamps are connected to clicks.
            const int i = r * 8 + c;
            auto *in = new LedWidget(false, i, this);
            ui->gridLayoutInput->addWidget(in, r, c);
            inputLeds[std::size_t(i)] = in;
            in->setVisible(i < inputCount());
            auto *out = new LedWidget(true, i, this);
            ui->gridLayoutOutput->addWidget(out, r, c);
            outputLeds[std::size_t(i)] = out;
            out->setVisible(i < outputCount());
            connect(out, &LedWidget::on_click, this, &KAVROWidget::outputClicked);
        }
    }

    auto *poll = new QTimer(this);
    poll->setInterval(1000);
    connect(poll, &QTimer::timeout, this, &KAVROWidget::pollConnection);
    poll->start();
    // Taken once here, so the first poll redraws the lamps only after a real change from down to
    // up.
    m_linkUp = iolb_board_isconnected(quint16(m_comno)) != 0;

    loopTimer = new QTimer(this);
    // A coarse timer may fire up to 5% early, and the average time must never read below the
    // interval.
    loopTimer->setTimerType(Qt::PreciseTimer);
    connect(loopTimer, &QTimer::timeout, this, &KAVROWidget::loopStep);

    showPorts(0);
    // If this read fails, m_framenum keeps its previous value and that is shown.
    iolb_board_getcurframeno(quint16(m_comno), &m_framenum);
    ui->lineEditFrameNo->setText(QString::number(m_framenum));
    showRunState();

    // With the counts known, the recorder gets its shape, the link state and every group's current
    // words as its starting point.
    m_timeline->reshape(inputCount(), outputCount());
    m_timeline->linkPolled(m_linkUp);
    recordLevels();
    // In the bottom row of the left column, where the delayed output's fields leave room.
    m_timelineButton = new QPushButton(tr("Timeline"), this);
    m_timelineButton->setObjectName(QStringLiteral("pushButtonTimeline"));
    // Placed at fixed coordinates on the form, outside its layouts.
    m_timelineButton->setGeometry(490, 404, 88, 26);
    m_timelineButton->setToolTip(tr("Every line of the card over time (Ctrl+T)"));
    connect(m_timelineButton, &QPushButton::clicked, this, &KAVROWidget::toggleTimeline);
    auto *timelineKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    // Ctrl+T reaches this panel only while focus is inside it, so panels shown together each
    // answer their own key.
    timelineKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(timelineKey, &QShortcut::activated, this, &KAVROWidget::toggleTimeline);
}

void KAVROWidget::recordLevels()
{
    // Groups are counted from the larger of the two counts, so a card with more outputs than
    // inputs still records every output group.
    const int groups = (std::max(inputCount(), outputCount()) + IOLB_CHANNELS_PER_GROUP - 1) /
                       IOLB_CHANNELS_PER_GROUP;
    for (int g = 0; g < groups; ++g)
        m_timeline->levels(g, iolb_read_inport(quint16(m_comno), g),
                           iolb_read_outport(quint16(m_comno), quint16(g)));
}

TimelineWindow *KAVROWidget::timelineWindow() const
{
    return m_timelineWindow;
}

void KAVROWidget::toggleTimeline()
{
    if (m_timelineWindow && m_timelineWindow->isVisible()) {
        m_timelineWindow->hide();
        return;
    }
    // The window is made on first use and kept as a child of the panel; later toggles only hide
    // and show it.
    if (!m_timelineWindow) {
        const CardTypeInfo info = cardTypeInfo(m_cardType);
        m_timelineWindow = new TimelineWindow(
            m_timeline.get(), m_comno, info.name ? QString::fromLatin1(info.name) : tr("Unknown"),
            this);
    }
    m_timelineWindow->show();
    m_timelineWindow->raise();
    m_timelineWindow->activateWindow();
}

KAVROWidget::~KAVROWidget()
{
    // The callback goes first: once removed, the library calls it no more.
    iolb_board_setcallback(quint16(m_comno), nullptr, nullptr);
    // The window is deleted in the body, before the members and so before m_timeline, which it
    // reads.
    iolb_board_close(quint16(m_comno));
    // Before the recorder it shows goes.
    delete m_timelineWindow.data();
    delete ui;
}

int KAVROWidget::inputCount() const
{
    return cardTypeInfo(m_cardType).inputs;
}

int KAVROWidget::outputCount() const
{
    return cardTypeInfo(m_cardType).outputs;
}

QString KAVROWidget::settingsGroup() const
{
    return kavrosettings::cardGroup(m_comno);
}

int KAVROWidget::shownGroup() const
{
    // Taken from the selector's text, not its index; empty text gives group 0.
    return decimalInt(ui->comboBoxGroupNo->currentText());
}

void KAVROWidget::showPorts(int group)
{
    // Also protects calls that come before the lamps exist.
    if (!inputLeds[0])
        return; // the group selector fills before the lamps exist
    const quint32 in = iolb_read_inport(quint16(m_comno), group);
    const quint32 out = iolb_read_outport(quint16(m_comno), quint16(group));
    // Bit i of the word lights lamp i: a word of 5 lights lamps 0 and 2.
    for (int i = 0; i < inputCount() && i < IOLB_CHANNELS_PER_GROUP; ++i)
        inputLeds[std::size_t(i)]->ledButton()->setChecked((in >> i) & 1u);
    for (int i = 0; i < outputCount() && i < IOLB_CHANNELS_PER_GROUP; ++i)
        outputLeds[std::size_t(i)]->ledButton()->setChecked((out >> i) & 1u);
}

void KAVROWidget::showConnection(bool connected)
{
    ui->labelIsConnectedTxt->setText(connected ? tr("Connected") : tr("Disconnected"));
    ui->labelIsConnected->setStyleSheet(
        QString::fromLatin1(connected ? LedButton::OnLook : LedButton::OffLook));
}

void KAVROWidget::showIdentity()
{
    // A negative firmware value means the identity was never read.
    if (m_firmwareVersion < 0) {
        ui->lineEditCardType->setText(tr("Unknown"));
        ui->lineEditFirmwareVer->setText(tr("Unknown"));
        return;
    }
    const CardTypeInfo info = cardTypeInfo(m_cardType);
    ui->lineEditCardType->setText(info.name ? QString::fromLatin1(info.name) : tr("Unknown"));
    ui->lineEditFirmwareVer->setText(QString::number(m_firmwareVersion));
}

void KAVROWidget::pollConnection()
{
    const bool up = iolb_board_isconnected(quint16(m_comno)) != 0;
    m_timeline->linkPolled(up);
    iolb_link_stats stats{};
    stats.size = sizeof stats;
    if (iolb_board_getlinkstats(quint16(m_comno), &stats) == 0)
        m_timeline->linkStats(stats);
    // While the link was down the card may have changed, and a report that changes nothing in
    // the library's words is never passed on: the lamps are drawn from the card's words again.
    if (up && !m_linkUp) {
        recordLevels();
        showPorts(shownGroup());
        if (iolb_board_getcurframeno(quint16(m_comno), &m_framenum) == 0)
            ui->lineEditFrameNo->setText(QString::number(m_framenum));
    }
    m_linkUp = up;
    showConnection(up);
}

void KAVROWidget::showWriteResult(int bit, int result)
{
    if (result == 0) {
        ui->labelWriteResult->clear();
        return;
    }
    // The lamp lit or went out under the click; the card did not follow, so it shows the
    // level the library knows again. A box per click would stop the user's work; the panel
    // keeps the last failure in view until a write succeeds.
    const int shownBit = bit - shownGroup() * IOLB_CHANNELS_PER_GROUP;
    if (shownBit >= 0 && shownBit < IOLB_CHANNELS_PER_GROUP)
        outputLeds[std::size_t(shownBit)]->ledButton()->setChecked(
            iolb_read_outbit(quint16(m_comno), bit) != 0);
    ui->labelWriteResult->setText(
        tr("Output %1 was not switched: %2").arg(bit).arg(errorText(result)));
}

bool KAVROWidget::readField(QLineEdit *field, QLabel *caption, qint64 min, qint64 max,
                            qint64 *value)
{
    bool ok = false;
    // Surrounding spaces are ignored; min and max are both allowed, and *value is left alone on
    // failure.
    const qint64 number = field->text().trimmed().toLongLong(&ok, 10);
    if (ok && number >= min && number <= max) {
        *value = number;
        return true;
    }
    QString name = caption->text().trimmed();
    // Trailing colons, ASCII or full-width, are cut off so the message names the field as "Count"
    // and not "Count:".
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QChar(0xFF1A)))
        name.chop(1);
    QMessageBox::critical(nullptr, tr("Error"),
                          tr("\"%1\" must be a whole number from %2 to %3.")
                              .arg(name)
                              .arg(min)
                              .arg(max));
    // Focus goes back to the field so the user can correct it at once.
    field->setFocus();
    return false;
}

void KAVROWidget::showRunState()
{
    ui->pushButtonCycleOutput->setText(
        ui->pushButtonCycleOutput->property("OnOff").toInt() == 1 ? tr("Stop") : tr("Start"));
    showConnection(iolb_board_isconnected(quint16(m_comno)) != 0);
}

void KAVROWidget::refreshTexts()
{
    // The form's caption pass also puts its default texts back into the fields: what the user
    // typed and the loop's figures stay.
    const QList<QLineEdit *> fields = findChildren<QLineEdit *>();
    QStringList texts;
    for (const QLineEdit *field : fields)
        texts << field->text();
    ui->retranslateUi(this);
    for (int i = 0; i < fields.size(); ++i)
        fields[i]->setText(texts[i]);
    // Texts the form does not hold (identity, title, button caption, connection) are set again
    // after the caption pass.
    showIdentity();
    // The form's title is the network card's; the PCIe panel keeps its own.
    if (m_variant.pcie)
        ui->groupBoxPulser->setTitle(tr("Pulse Generator (up to 32 units)"));
    showRunState();
    if (m_timelineButton) {
        m_timelineButton->setText(tr("Timeline"));
        m_timelineButton->setToolTip(tr("Every line of the card over time (Ctrl+T)"));
    }
}

void KAVROWidget::changeEvent(QEvent *event)
{
    // The base class still sees every event.
    if (event->type() == QEvent::LanguageChange)
        refreshTexts();
    QWidget::changeEvent(event);
}

void KAVROWidget::on_comboBoxGroupNo_currentIndexChanged(int index)
{
    // While the panel is not shown (for example during construction, when the selector is filled)
    // the lamps are drawn by showPorts elsewhere.
    if (isVisible())
        showPorts(index);
}

void KAVROWidget::receiveReport(quint16 comno, quint16 group, quint32 inputstatus,
                                quint32 outputstatus, quint32 inputstatus_last,
                                quint32 outputstatus_last, quint8 framenum)
{
    // The recorder gets every report, while the fields keep only the latest, so lamps drawn after
    // a burst show its last report.
    m_timeline->report(group, inputstatus, outputstatus, framenum);
    m_reportComno = comno;
    m_reportGroup = group;
    m_inputstatus = inputstatus;
    m_outputstatus = outputstatus;
    m_inputstatusLast = inputstatus_last;
    m_outputstatusLast = outputstatus_last;
    m_framenum = framenum;
    if (!refreshPending) {
        refreshPending = true;
        refreshTimer.start();
    }
}

void KAVROWidget::processIOUpdate()
{
    refreshPending = false;
    // The frame number is shown whatever group the report was for.
    ui->lineEditFrameNo->setText(QString::number(m_framenum));
    // The lamps show the selected group only: another group's words would lie under its number.
    if (m_reportGroup != shownGroup())
        return;
    ++m_lampUpdates;
    for (int i = 0; i < inputCount() && i < IOLB_CHANNELS_PER_GROUP; ++i)
        inputLeds[std::size_t(i)]->ledButton()->setChecked((m_inputstatus >> i) & 1u);
    for (int i = 0; i < outputCount() && i < IOLB_CHANNELS_PER_GROUP; ++i)
        outputLeds[std::size_t(i)]->ledButton()->setChecked((m_outputstatus >> i) & 1u);
}

void KAVROWidget::outputClicked(int nID, bool bChecked)
{
    // The lamp number is offset by the shown group: lamp 3 in group 1 is bit 3 plus one group's
    // channels.
    const int bit = shownGroup() * IOLB_CHANNELS_PER_GROUP + nID;
    using kavro::timeline::MarkerKind;
    // Every output except 0, and output 0 when the delay box is off, is written at once.
    if (bit != 0 || !ui->checkBoxIO0Delay->isChecked()) {
        const int result = iolb_write_outbit(quint16(m_comno), bit, bChecked ? 1 : 0);
        // Each write is marked in the timeline with its result, whether it succeeded or failed.
        m_timeline->mark(MarkerKind::OutputSwitched, bit, bChecked ? 1 : 0, result);
        showWriteResult(bit, result);
        return;
    }
    // Delayed output 0.
    if (bChecked) {
        const int index = ui->comboBoxJD->currentIndex();
        // Example: index 1 with multiple x3 sends time base 19 and multiple 3, and marks 500×3 =
        // 1500, half a second being counted as 500.
        const int timeBase = index == 1 ? 19 : index == 2 ? 20 : 18;
        const int result =
            iolb_write_delayOff(quint16(m_comno), timeBase, ui->comboBoxBS->currentIndex() + 1);
        if (result == 0)
            m_timeline->mark(MarkerKind::DelayOffStarted,
                             (index == 1 ? 500 : index == 2 ? 1000 : 100) *
                                 (ui->comboBoxBS->currentIndex() + 1));
        else
            m_timeline->mark(MarkerKind::OutputSwitched, 0, 1, result);
        // Armed only when the card accepted the switch-off, so unchecking the delay box turns
        // output 0 off only then.
        delayArmed = result == 0;
        showWriteResult(0, result);
    } else {
        delayArmed = false;
        const int result = iolb_write_outbit(quint16(m_comno), 0, 0);
        m_timeline->mark(MarkerKind::OutputSwitched, 0, 0, result);
        if (result == 0)
            outputLeds[0]->ledButton()->setChecked(false);
        showWriteResult(0, result);
    }
}

void KAVROWidget::on_checkBoxIO0Delay_clicked(bool checked)
{
    ui->labelJD->setVisible(checked);
    ui->labelBS->setVisible(checked);
    ui->comboBoxJD->setVisible(checked);
    ui->comboBoxBS->setVisible(checked);
    // The result of this write is not shown.
    if (!checked && delayArmed)
        iolb_write_outbit(quint16(m_comno), 0, 0);
}

void KAVROWidget::on_pushButtonCycleOutput_clicked()
{
    if (ui->pushButtonCycleOutput->property("OnOff").toInt() != 0) {
        ui->pushButtonCycleOutput->setText(tr("Start"));
        ui->pushButtonCycleOutput->setProperty("OnOff", 0);
        loopTimer->stop();
        m_timeline->mark(kavro::timeline::MarkerKind::LoopStopped, loopTotal, loopFailed);
        return;
    }
    // An empty or mistyped interval would run the steps back to back; a negative one would
    // read "Stop" and never step.
    qint64 interval = 0;
    // Accepted from 0 to INT_MAX inclusive, which also fits the int the timer takes.
    if (!readField(ui->lineEditSpanTime, ui->label_5, 0, INT_MAX, &interval))
        return;
    ui->pushButtonCycleOutput->setText(tr("Stop"));
    ui->pushButtonCycleOutput->setProperty("OnOff", 1);
    // The counters are reset before the first step, so its average divides by exactly 1.
    loopTotal = 0;
    loopFailed = 0;
    ui->lineEditFailCount->setText(QStringLiteral("0"));
    ui->lineEditTotalCount->setText(QStringLiteral("0"));
    ui->lineEditAvgUseTime->clear();
    loopIndex = 0;
    // The clock first: started after the timer, it would miss the start of the first wait.
    loopClock.start();
    loopTimer->start(int(interval));
    m_timeline->mark(kavro::timeline::MarkerKind::LoopStarted, int(interval));
    QSettings settings(kavrosettings::path(), QSettings::IniFormat);
    settings.beginGroup(settingsGroup());
    // Saved only when the loop starts, into this card's group.
    settings.setValue(kavrosettings::LoopInterval, int(interval));
}

void KAVROWidget::loopStep()
{
    // Each step reads the library's level of one output and writes the opposite, so with four
    // outputs the steps go 0, 1, 2, 3, 0 and each pass flips every output once.
    const int level = iolb_read_outbit(quint16(m_comno), loopIndex);
    const int result = iolb_write_outbit(quint16(m_comno), loopIndex, level == 0 ? 1 : 0);
    if (result != 0) {
        ++loopFailed;
        ui->lineEditFailCount->setText(QString::number(loopFailed));
    }
    ++loopTotal;
    ui->lineEditTotalCount->setText(QString::number(loopTotal));
    if (++loopIndex >= outputCount())
        loopIndex = 0;
    // loopTotal is at least 1 here; 1000 on the clock after 10 steps shows 100, the division
    // dropping any remainder.
    ui->lineEditAvgUseTime->setText(QString::number(loopClock.elapsed() / loopTotal));
}

void KAVROWidget::on_pushButtonPulserStart_clicked()
{
    // Every field is checked before the card is asked anything: an empty or mistyped one would
    // otherwise start a train on output 0, or one of 0 pulses.
    qint64 port = 0;
    qint64 count = 0;
    qint64 posTime = 0;
    qint64 negTime = 0;
    qint64 preTime = 0;
    // The || chain stops at the first bad field, so only one message box appears; the 0 to 65535
    // range makes the quint16 casts below exact.
    if (!readField(ui->lineEditPulserComno, ui->label_10, 0, 65535, &port) ||
        !readField(ui->lineEditPulserCount, ui->label_11, 0, 65535, &count) ||
        !readField(ui->lineEditPulserPosTime, ui->label_12, 0, 65535, &posTime) ||
        !readField(ui->lineEditPulserNegTime, ui->label_13, 0, 65535, &negTime) ||
        !readField(ui->lineEditPulserPreTime, ui->label_14, 0, 65535, &preTime))
        return;
    unsigned char busy = 0;
    // A failed busy query is reported with its own error text, and no train is started.
    const int busyResult = iolb_board_pulser_isbusy(quint16(m_comno), quint16(port), &busy);
    if (busyResult != 0) {
        QMessageBox::critical(nullptr, tr("Operation failed"), errorText(busyResult));
        return;
    }
    if (busy != 0) {
        QMessageBox::critical(nullptr, tr("Error"),
                              tr("The pulse generator on the output port [%1] of the current "
                                 "card is busy. Please wait for it to finish before proceeding!")
                                  .arg(port));
        return;
    }
    const bool positive = ui->checkBoxPulserPN->isChecked();
    {
        using namespace kavrosettings;
        // The fields are saved before the request, so they are kept even if the card refuses the
        // train.
        QSettings settings(path(), QSettings::IniFormat);
        settings.beginGroup(settingsGroup());
        settings.setValue(PulserBit, int(port));
        settings.setValue(PulserBoardNo, positive);
        settings.setValue(PulserPositive, positive);
        settings.setValue(PulserCount, int(count));
        settings.setValue(PulserTimePositive, int(posTime));
        settings.setValue(PulserTimeNegative, int(negTime));
        settings.setValue(PulserTimeFirst, int(preTime));
        settings.endGroup();
    }
    const int result =
        iolb_board_pulser_pulse(quint16(m_comno), quint16(port), positive ? 1 : 0, quint16(count),
                                quint16(posTime), quint16(negTime), quint16(preTime));
    // The timeline is marked only when the card accepted the train.
    if (result == 0)
        m_timeline->mark(kavro::timeline::MarkerKind::PulseStarted, int(port), int(count),
                         int(posTime), int(negTime));
    else
        QMessageBox::critical(nullptr, tr("Operation failed"), errorText(result));
}

void KAVROWidget::on_pushButtonPulserStop_clicked()
{
    // A mistyped port would stop output 0's train instead.
    qint64 port = 0;
    // Terminate is only called for a port that passed the check, and the timeline is marked only
    // when it succeeds.
    if (readField(ui->lineEditPulserComno, ui->label_10, 0, 65535, &port) &&
        iolb_board_pulser_terminate(quint16(m_comno), quint16(port)) == 0)
        m_timeline->mark(kavro::timeline::MarkerKind::PulseStopped, int(port));
}
