// The card panel against the scriptable stand-in of the board library.
#include "fakeboard.h"
#include "cardfacts/cardtype.h"
#include "panel/errortext.h"
#include "panel/kavrowidget.h"
#include "panel/ledbutton.h"
#include "panel/ledwidget.h"
#include "support/messageboxes.h"

#include <climits>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>
#include <QtTest>

using kavro::fake::FakeBoard;

namespace {

// Every test shares the one FakeBoard instance; init resets it, so results, callbacks and recorded
// calls never carry over between tests.
FakeBoard &fake()
{
    return FakeBoard::instance();
}

// The panel's settings file in Qt's config location; initTestCase enables test mode so these files
// live apart from the user's, and init deletes the file before each test.
QString settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/KAVRO.cfg");
}

// Answers the next modal box and hands back its title and text.

std::vector<std::vector<long long>> argsOf(const char *function)
{
    // Keeps only the argument lists of the named function's recorded calls, in call order, so a
    // test can compare them with one literal.
    std::vector<std::vector<long long>> out;
    for (const auto &c : fake().callsOf(function))
        out.push_back(c.args);
    return out;
}

} // namespace

class TstKavroWidget : public QObject
{
    Q_OBJECT

    template <typename T> static T *child(QWidget *w, const char *name)
    {
        // findChild searches the whole tree, so widgets nested in group boxes are found by object
        // name alone.
        return w->findChild<T *>(QString::fromLatin1(name));
    }

    // Sets the version and card type the fake reports, opens card comno through the library, then
    // builds the panel; the card type text is already filled before the panel is shown, as
    // cardTypes checks.
    std::unique_ptr<KAVROWidget> makePanel(int comno, int type = 7, int version = 12,
                                           PanelVariant variant = {})
    {
        fake().setBoardInfo(std::uint8_t(version), std::uint8_t(type));
        iolb_board_open("127.0.0.1:8088", quint16(comno));
        return std::make_unique<KAVROWidget>(comno, variant);
    }

    // Only the pcie flag is set; every other variant field keeps its default.
    static PanelVariant variantOf(bool pcie)
    {
        PanelVariant variant;
        variant.pcie = pcie;
        return variant;
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Removing the file and resetting the fake makes each test start from the form defaults and an
    // empty call log.
    void init()
    {
        QFile::remove(settingsPath());
        fake().reset();
    }

    // Settings saved under a card's group fill that card's pulser and loop fields; another card
    // with no group gets the form defaults.
    void settingsFillTheFields()
    {
        {
            // The QSettings object is closed at the end of this block, so the values are on disk
            // before the panel for card 3 reads them.
            QSettings s(settingsPath(), QSettings::IniFormat);
            s.beginGroup(QStringLiteral("Card3"));
            s.setValue(QStringLiteral("pulser_nBit"), 6);
            s.setValue(QStringLiteral("pulser_bPositive"), true);
            s.setValue(QStringLiteral("pulser_dwCount"), 7);
            s.setValue(QStringLiteral("pulser_dwTimePositive"), 11);
            s.setValue(QStringLiteral("pulser_dwTimeNegative"), 12);
            s.setValue(QStringLiteral("pulser_dwTimeFirst"), 13);
            s.setValue(QStringLiteral("cycleoutput_nSpanTime"), 250);
        }
        auto panel = makePanel(3);
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditPulserComno")->text(), QStringLiteral("6"));
        QVERIFY(child<QCheckBox>(panel.get(), "checkBoxPulserPN")->isChecked());
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditPulserCount")->text(), QStringLiteral("7"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditPulserPosTime")->text(),
                 QStringLiteral("11"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditPulserNegTime")->text(),
                 QStringLiteral("12"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditPulserPreTime")->text(),
                 QStringLiteral("13"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditSpanTime")->text(), QStringLiteral("250"));

        // A card with no group of its own in the file starts from the form's defaults.
        auto other = makePanel(4);
        // Form defaults: pulser port 0, count 10, positive and negative times 500, prelude 100,
        // loop interval 200.
        const std::pair<const char *, const char *> defaults[] = {
            {"lineEditPulserComno", "0"},     {"lineEditPulserCount", "10"},
            {"lineEditPulserPosTime", "500"}, {"lineEditPulserNegTime", "500"},
            {"lineEditPulserPreTime", "100"}, {"lineEditSpanTime", "200"}};
        for (const auto &[name, text] : defaults)
            QCOMPARE(child<QLineEdit>(other.get(), name)->text(), QString::fromLatin1(text));
        QVERIFY(!child<QCheckBox>(other.get(), "checkBoxPulserPN")->isChecked());
    }

    // Each row gives a card type, the result of the board info call, and the expected type name,
    // firmware text, visible input and output lamps and group count.
    void cardTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("infoResult");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("inputs");
        QTest::addColumn<int>("outputs");
        QTest::addColumn<int>("groups");
        QTest::newRow("type 2") << 2 << 0 << "5In4Out"
                                << "12" << 5 << 4 << 1;
        QTest::newRow("type 7") << 7 << 0 << "32In32Out"
                                << "12" << 32 << 32 << 1;
        QTest::newRow("type 255") << 255 << 0 << "I/O_MAXADC"
                                  << "12" << 32 << 32 << 5;
        QTest::newRow("unlisted 9") << 9 << 0 << "Unknown"
                                    << "12" << 32 << 32 << 1;
        // Result 21 makes board info fail, so the type 2 set on the fake is never read: name and
        // version both show Unknown and the lamps fall back to 32 each.
        QTest::newRow("board info fails") << 2 << 21 << "Unknown"
                                          << "Unknown" << 32 << 32 << 1;
    }

    void cardTypes()
    {
        QFETCH(int, type);
        QFETCH(int, infoResult);
        QFETCH(QString, name);
        QFETCH(QString, version);
        QFETCH(int, inputs);
        QFETCH(int, outputs);
        QFETCH(int, groups);
        fake().setResult("iolb_board_getboardinfo", infoResult);
        auto panel = makePanel(0, type);
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditCardType")->text(), name);
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditFirmwareVer")->text(), version);
        auto *groupBox = child<QComboBox>(panel.get(), "comboBoxGroupNo");
        // The group box lists 0 to groups-1, starts at 0, and is enabled with its label only when
        // there is more than one group.
        QCOMPARE(groupBox->count(), groups);
        QCOMPARE(groupBox->currentIndex(), 0);
        QCOMPARE(groupBox->itemText(groups - 1), QString::number(groups - 1));
        QCOMPARE(groupBox->isEnabled(), groups > 1);
        QCOMPARE(child<QLabel>(panel.get(), "labelGroupNo")->isEnabled(), groups > 1);

        // isVisible is true only once the top-level window is shown, so the panel is shown and
        // exposed before lamp visibility is checked.
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
        auto *inGrid = child<QGroupBox>(panel.get(), "groupBoxInput")->findChild<QGridLayout *>();
        // All 32 lamps of each kind exist on every card; only the first inputs or outputs are
        // visible, e.g. type 2 shows input lamps 0 to 4 and output lamps 0 to 3.
        for (int i = 0; i < 32; ++i) {
            QCOMPARE(panel->inputLed(i)->isVisible(), i < inputs);
            QCOMPARE(panel->outputLed(i)->isVisible(), i < outputs);
            QCOMPARE(panel->outputLed(i)->numberLabel()->text(), QString::number(i));
            int row, column, rs, cs;
            inGrid->getItemPosition(inGrid->indexOf(panel->inputLed(i)), &row, &column, &rs, &cs);
            // Input lamps sit in a grid of 8 columns: lamp 13 is at row 1, column 5.
            QCOMPARE(row, i / 8);
            QCOMPARE(column, i % 8);
        }
    }

    // The panel of each build from its variant alone: the other build's panel lives beside it,
    // and each keeps its own pulse generator box through a change to Chinese and back.
    void pulserBoxFollowsTheVariant_data()
    {
        // A network or serial panel enables its pulse generator only from firmware 11 on; a PCIe
        // panel enables it at both versions, and the two variants show different box titles.
        QTest::addColumn<bool>("pcie");
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("chineseTitle");
        const QString eight = QStringLiteral("Pulse Generator (up to 8)");
        const QString eightZh = QStringLiteral("脉冲发生器（最多8个）");
        const QString thirtyTwo = QStringLiteral("Pulse Generator (up to 32 units)");
        const QString thirtyTwoZh = QStringLiteral("脉冲发生器（最多32个）");
        QTest::newRow("network or serial, version 10") << false << 10 << false << eight << eightZh;
        QTest::newRow("network or serial, version 11") << false << 11 << true << eight << eightZh;
        QTest::newRow("pcie, version 10") << true << 10 << true << thirtyTwo << thirtyTwoZh;
        QTest::newRow("pcie, version 11") << true << 11 << true << thirtyTwo << thirtyTwoZh;
    }

    void pulserBoxFollowsTheVariant()
    {
        QFETCH(bool, pcie);
        QFETCH(int, version);
        QFETCH(bool, enabled);
        QFETCH(QString, title);
        QFETCH(QString, chineseTitle);
        auto panel = makePanel(0, 7, version, variantOf(pcie));
        // Both variants exist at once, so the test sees each panel keep its own title while the
        // other is alive.
        auto other = makePanel(1, 7, version, variantOf(!pcie));
        panel->show();
        for (const char *name :
             {"pushButtonPulserStart", "pushButtonPulserStop", "lineEditPulserComno",
              "checkBoxPulserPN", "lineEditPulserCount", "lineEditPulserPosTime",
              "lineEditPulserNegTime", "lineEditPulserPreTime"})
            QCOMPARE(child<QWidget>(panel.get(), name)->isEnabled(), enabled);
        // The note label is visible exactly when the pulser controls are disabled.
        QCOMPARE(child<QLabel>(panel.get(), "label_Pusler_Note")->isVisible(), !enabled);
        auto *box = child<QGroupBox>(panel.get(), "groupBoxPulser");
        QCOMPARE(box->title(), title);
        QVERIFY(child<QGroupBox>(other.get(), "groupBoxPulser")->title() != title);

        // Installing a translator sends a language change to the widgets, which the panel handles
        // by retranslating, so the Chinese title is awaited with QTRY.
        QTranslator translator;
        QVERIFY(translator.load(QCoreApplication::applicationDirPath() +
                                QStringLiteral("/kavro_panel_zh_CN.qm")));
        QCoreApplication::installTranslator(&translator);
        QTRY_COMPARE(box->title(), chineseTitle);
        QCoreApplication::removeTranslator(&translator);
        // Waiting for the Input title shows the switch back to English has been handled before the
        // pulser title is compared.
        QTRY_COMPARE(child<QGroupBox>(panel.get(), "groupBoxInput")->title(),
                     QStringLiteral("Input"));
        QCOMPARE(box->title(), title);
    }

    void reportsArriveQueuedAndCoalesce()
    {
        auto panel = makePanel(2);
        QVERIFY(fake().hasCallback(2));
        // Arguments are card, group, input word, output word, two more words and a frame number;
        // three reports for card 2, group 0 come in one burst.
        QVERIFY(fake().fireCallback(2, 0, 0x1, 0x2, 0, 0, 10));
        QVERIFY(fake().fireCallback(2, 0, 0x3, 0x4, 0x1, 0x2, 11));
        QVERIFY(fake().fireCallback(2, 0, 0x80000005, 0x80000006, 0x3, 0x4, 12));
        QCOMPARE(panel->lampUpdates(), 0); // nothing happened on the library's thread
        // The three reports must merge into one lamp update; the 40 ms wait shows no second update
        // follows for the same burst.
        QTRY_COMPARE(panel->lampUpdates(), 1);
        QTest::qWait(40);
        QCOMPARE(panel->lampUpdates(), 1);
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditFrameNo")->text(), QStringLiteral("12"));
        for (int i = 0; i < 32; ++i) {
            // Only the last report counts: 0x80000005 lights inputs 0, 2 and 31, and 0x80000006
            // lights outputs 1, 2 and 31.
            QCOMPARE(panel->inputLed(i)->ledButton()->isChecked(), ((0x80000005u >> i) & 1u) != 0);
            QCOMPARE(panel->outputLed(i)->ledButton()->isChecked(), ((0x80000006u >> i) & 1u) != 0);
        }
        // Output 1 is lit and output 0 is not, so their style sheets must be the on and off looks.
        QCOMPARE(panel->outputLed(1)->ledButton()->styleSheet(),
                 QString::fromLatin1(LedButton::OnLook));
        QCOMPARE(panel->outputLed(0)->ledButton()->styleSheet(),
                 QString::fromLatin1(LedButton::OffLook));
    }

    void reportsOfAnotherGroupLeaveTheLamps()
    {
        auto panel = makePanel(2, 255);
        panel->show();
        // Type 255 has several groups; a report for group 1 while group 0 is shown updates the
        // frame number but no lamp.
        QVERIFY(fake().fireCallback(2, 1, 0xFF, 0xFF, 0, 0, 3));
        // The report arrives queued; then give the lamps' refresh time to run, were it started.
        QTRY_COMPARE(child<QLineEdit>(panel.get(), "lineEditFrameNo")->text(), QStringLiteral("3"));
        QTest::qWait(50);
        QCOMPARE(panel->lampUpdates(), 0);
        QVERIFY(!panel->inputLed(0)->ledButton()->isChecked());
        // Once group 1 is selected, its next report lights lamps: input word 0xF0 lights input
        // lamp 4.
        child<QComboBox>(panel.get(), "comboBoxGroupNo")->setCurrentIndex(1);
        QVERIFY(fake().fireCallback(2, 1, 0xF0, 0x0F, 0xFF, 0xFF, 4));
        QTRY_COMPARE(panel->lampUpdates(), 1);
        QVERIFY(panel->inputLed(4)->ledButton()->isChecked());
    }

    // Destroying the panel makes exactly two calls: setcallback with card 6 and 0, then close,
    // after which the fake holds no callback for card 6.
    void destructionRemovesTheCallbackBeforeClosing()
    {
        auto panel = makePanel(6);
        fake().clearCalls();
        panel.reset();
        const auto calls = fake().calls();
        QCOMPARE(int(calls.size()), 2);
        QCOMPARE(QString::fromStdString(calls[0].function),
                 QStringLiteral("iolb_board_setcallback"));
        QCOMPARE(calls[0].args, (std::vector<long long>{6, 0}));
        QCOMPARE(QString::fromStdString(calls[1].function), QStringLiteral("iolb_board_close"));
        QVERIFY(!fake().hasCallback(6));
    }

    void groupSelectionReadsOnlyWhileVisible()
    {
        // The fake's words for card 1, group 3 are 0x10 in and 0x20 out, so after the read input
        // lamp 4 and output lamp 5 are lit.
        fake().setWords(1, 3, 0x10, 0x20);
        auto panel = makePanel(1, 255);
        fake().clearCalls();
        auto *groups = child<QComboBox>(panel.get(), "comboBoxGroupNo");
        groups->setCurrentIndex(2); // hidden: reads nothing
        QVERIFY(fake().callsOf("iolb_read_inport").empty());
        panel->show();
        // Once shown, the group change reads the in port once, with card 1 and group 3.
        groups->setCurrentIndex(3);
        QCOMPARE(argsOf("iolb_read_inport"), (std::vector<std::vector<long long>>{{1, 3}}));
        QVERIFY(panel->inputLed(4)->ledButton()->isChecked());
        QVERIFY(panel->outputLed(5)->ledButton()->isChecked());

        fake().clearCalls();
        // Output lamp 5 of group 3 is bit 3*32 + 5 = 101; it was lit, so the click writes 0.
        QTest::mouseClick(panel->outputLed(5), Qt::LeftButton);
        QCOMPARE(argsOf("iolb_write_outbit"), (std::vector<std::vector<long long>>{{1, 101, 0}}));
        QTest::mouseClick(panel->inputLed(5), Qt::LeftButton);
        QCOMPARE(fake().calls().size(), std::size_t(1)); // input lamps are not clickable
        QVERIFY(!panel->inputLed(5)->ledButton()->isChecked());
    }

    // Output 0 of group 0 can be switched on through delayOff; the JD and BS boxes that shape it
    // are hidden until the checkbox is on.
    void delayedOutputZero()
    {
        auto panel = makePanel(0, 255);
        panel->show();
        auto *check = child<QCheckBox>(panel.get(), "checkBoxIO0Delay");
        QVERIFY(!child<QComboBox>(panel.get(), "comboBoxJD")->isVisible());

        // Unchecked: lamp 0 is an ordinary output.
        QTest::mouseClick(panel->outputLed(0), Qt::LeftButton);
        // With the checkbox off, clicking dark lamp 0 writes bit 0 on; the second click turns it
        // off, so the next part starts dark.
        QCOMPARE(argsOf("iolb_write_outbit").back(), (std::vector<long long>{0, 0, 1}));
        QTest::mouseClick(panel->outputLed(0), Qt::LeftButton);

        check->click();
        QVERIFY(child<QComboBox>(panel.get(), "comboBoxJD")->isVisible());
        QVERIFY(child<QLabel>(panel.get(), "labelBS")->isVisible());
        QCOMPARE(child<QComboBox>(panel.get(), "comboBoxBS")->count(), 9);
        struct Case
        {
            int jd, bs;
            long long code, factor;
        };
        // In these cases JD index 0, 1 and 2 send codes 18, 19 and 20, and BS index b sends factor
        // b+1, e.g. BS 8 sends 9.
        for (const Case &k : {Case{1, 3, 19, 4}, Case{2, 8, 20, 9}, Case{0, 0, 18, 1}}) {
            child<QComboBox>(panel.get(), "comboBoxJD")->setCurrentIndex(k.jd);
            child<QComboBox>(panel.get(), "comboBoxBS")->setCurrentIndex(k.bs);
            fake().clearCalls();
            QTest::mouseClick(panel->outputLed(0), Qt::LeftButton); // on: delayed
            QCOMPARE(argsOf("iolb_write_delayOff"),
                     (std::vector<std::vector<long long>>{{0, k.code, k.factor}}));
            QVERIFY(argsOf("iolb_write_outbit").empty());
            QTest::mouseClick(panel->outputLed(0), Qt::LeftButton); // off: written at once
            QCOMPARE(argsOf("iolb_write_outbit"), (std::vector<std::vector<long long>>{{0, 0, 0}}));
        }

        // Leaving the mode while armed switches output 0 off; unarmed it does not.
        QTest::mouseClick(panel->outputLed(0), Qt::LeftButton);
        fake().clearCalls();
        check->click();
        QVERIFY(!child<QComboBox>(panel.get(), "comboBoxJD")->isVisible());
        // Leaving the mode while armed writes bit 0 off at once.
        QCOMPARE(argsOf("iolb_write_outbit"), (std::vector<std::vector<long long>>{{0, 0, 0}}));
        check->click();
        QTest::mouseClick(panel->outputLed(0), Qt::LeftButton); // lamp was on: now off, disarmed
        fake().clearCalls();
        check->click();
        // Unarmed, leaving the mode writes nothing.
        QVERIFY(argsOf("iolb_write_outbit").empty());

        // In group 1, lamp 0 is bit 32 and never delayed.
        check->click();
        child<QComboBox>(panel.get(), "comboBoxGroupNo")->setCurrentIndex(1);
        fake().clearCalls();
        QTest::mouseClick(panel->outputLed(0), Qt::LeftButton);
        QVERIFY(argsOf("iolb_write_delayOff").empty());
        QCOMPARE(argsOf("iolb_write_outbit").size(), std::size_t(1));
        QCOMPARE(argsOf("iolb_write_outbit")[0][1], 32LL);
    }

    // Type 1 has 4 outputs; type 255 has 160, five groups of 32, so the loop walks every output of
    // every group, not only the 32 on screen.
    void loopOutputWalksOverAllOutputs_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("outputs");
        QTest::newRow("4 outputs") << 1 << 4;
        QTest::newRow("160 outputs") << 255 << 160;
    }

    void loopOutputWalksOverAllOutputs()
    {
        QFETCH(int, type);
        QFETCH(int, outputs);
        auto panel = makePanel(0, type);
        auto *button = child<QPushButton>(panel.get(), "pushButtonCycleOutput");
        auto *interval = child<QLineEdit>(panel.get(), "lineEditSpanTime");
        // An interval of 0 lets the loop step as fast as its timer allows.
        interval->setText(QStringLiteral("0"));
        fake().clearCalls();
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Stop"));
        // Waiting for one full round plus two more steps makes sure the second round's first
        // writes exist to check.
        QTRY_VERIFY(int(fake().callsOf("iolb_write_outbit").size()) >= outputs + 2);
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Start"));
        const auto writes = argsOf("iolb_write_outbit");
        const auto reads = argsOf("iolb_read_outbit");
        // Write n goes to bit n mod outputs, e.g. 0, 1, 2, 3, 0, 1 with 4 outputs, and read n is
        // of that same bit.
        for (std::size_t n = 0; n < writes.size(); ++n) {
            QCOMPARE(writes[n][1], (long long)(n % std::size_t(outputs)));
            // Each step inverts what it read.
            QCOMPARE(reads[n][1], writes[n][1]);
        }
        // The second round switches the first outputs back off.
        QCOMPARE(writes[0][2], 1LL);
        QCOMPARE(writes[std::size_t(outputs)][2], 0LL);
        // The total counts one step per write, and with every write at result 0 there are no
        // failures.
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditTotalCount")->text(),
                 QString::number(writes.size()));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditFailCount")->text(), QStringLiteral("0"));
    }

    // Every write returns 22, so every step fails, yet the loop keeps going: after at least 5
    // steps the fail count equals the total.
    void loopOutputCountsFailuresTimeAndRestarts()
    {
        auto panel = makePanel(5, 7);
        auto *button = child<QPushButton>(panel.get(), "pushButtonCycleOutput");
        child<QLineEdit>(panel.get(), "lineEditSpanTime")->setText(QStringLiteral("20"));
        fake().setResult("iolb_write_outbit", 22);
        button->click();
        // OnOff is 1 while running, and the average field is cleared at the start.
        QCOMPARE(button->property("OnOff").toInt(), 1);
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditAvgUseTime")->text(), QString());
        QTRY_VERIFY(child<QLineEdit>(panel.get(), "lineEditTotalCount")->text().toInt() >= 5);
        button->click();
        const int total = child<QLineEdit>(panel.get(), "lineEditTotalCount")->text().toInt();
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditFailCount")->text().toInt(), total);
        // The average includes the 20 ms waits, so it is at least 20.
        QVERIFY(child<QLineEdit>(panel.get(), "lineEditAvgUseTime")->text().toInt() >= 20);
        {
            QSettings s(settingsPath(), QSettings::IniFormat);
            // Starting saved the interval under Card5.
            QCOMPARE(s.value(QStringLiteral("Card5/cycleoutput_nSpanTime")).toInt(), 20);
        }

        fake().setResult("iolb_write_outbit", 0);
        fake().clearCalls();
        // A restart clears both counters and begins again at bit 0, not where the last run
        // stopped.
        button->click();
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditTotalCount")->text(), QStringLiteral("0"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditFailCount")->text(), QStringLiteral("0"));
        QTRY_VERIFY(!fake().callsOf("iolb_write_outbit").empty());
        button->click();
        QCOMPARE(argsOf("iolb_write_outbit")[0][1], 0LL); // starts again at bit 0
    }

    void loopRefusesAnIntervalThatIsNoNumber_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "fast";
        QTest::newRow("negative") << "-20";
    }

    // Empty, letters and negative intervals each raise one box quoting "Interval Time". The loop
    // then stays stopped with Start and OnOff 0, no write follows within 50 ms, and no interval is
    // saved.
    void loopRefusesAnIntervalThatIsNoNumber()
    {
        QFETCH(QString, interval);
        auto panel = makePanel(2);
        auto *button = child<QPushButton>(panel.get(), "pushButtonCycleOutput");
        child<QLineEdit>(panel.get(), "lineEditSpanTime")->setText(interval);
        // box collects the count, title and text of the boxes shown while the button is clicked.
        const auto box = testsupport::answerBoxes(QMessageBox::Ok, true);
        button->click();
        QCOMPARE(box->count, 1);
        QVERIFY2(box->text.contains(QLatin1String("\"Interval Time\"")), qPrintable(box->text));
        QCOMPARE(button->property("OnOff").toInt(), 0);
        QCOMPARE(button->text(), QStringLiteral("Start"));
        QTest::qWait(50);
        QVERIFY(fake().callsOf("iolb_write_outbit").empty());
        QVERIFY(!QSettings(settingsPath(), QSettings::IniFormat)
                     .contains("Card2/cycleoutput_nSpanTime"));
    }

    // A write the card did not take puts the lamp back and says so in the panel, without a box;
    // the next write that succeeds clears the message.
    void failedWritePutsTheLampBackAndSaysWhy_data()
    {
        QTest::addColumn<bool>("delayed");
        QTest::newRow("plain output") << false;
        QTest::newRow("delayed output 0") << true;
    }

    // Output 5 is tried as a plain write and output 0, with the delay mode on, as a delayed one;
    // result 21 makes the single call fail.
    void failedWritePutsTheLampBackAndSaysWhy()
    {
        QFETCH(bool, delayed);
        auto panel = makePanel(0);
        panel->show();
        auto *message = child<QLabel>(panel.get(), "labelWriteResult");
        QVERIFY(message->text().isEmpty());
        const int lamp = delayed ? 0 : 5;
        if (delayed)
            child<QCheckBox>(panel.get(), "checkBoxIO0Delay")->click();
        const char *function = delayed ? "iolb_write_delayOff" : "iolb_write_outbit";

        fake().setResult(function, 21);
        // noBox must see no box at all, even after 20 ms, since the failure is shown in
        // labelWriteResult.
        const auto noBox = testsupport::answerBoxes(QMessageBox::Ok, true);
        QTest::mouseClick(panel->outputLed(lamp), Qt::LeftButton);
        QCOMPARE(fake().callsOf(function).size(), std::size_t(1));
        QVERIFY(!panel->outputLed(lamp)->ledButton()->isChecked());
        // The message puts the output number before the error text, e.g. "Output 5 was not
        // switched: " followed by errorText(21).
        QCOMPARE(message->text(), QStringLiteral("Output %1 was not switched: ").arg(lamp) +
                                      errorText(21));
        QTest::qWait(20);
        QCOMPARE(noBox->count, 0);

        // A lit lamp that fails to go out stays lit.
        fake().setResult(function, 0);
        // With result 0 the click lights the lamp and clears the message.
        QTest::mouseClick(panel->outputLed(lamp), Qt::LeftButton);
        QVERIFY(panel->outputLed(lamp)->ledButton()->isChecked());
        QVERIFY(message->text().isEmpty());
        // Only the plain output is tried going off, since in delay mode switching output 0 off
        // goes through outbit and not delayOff.
        if (!delayed) {
            fake().setResult("iolb_write_outbit", 24);
            QTest::mouseClick(panel->outputLed(lamp), Qt::LeftButton);
            QVERIFY(panel->outputLed(lamp)->ledButton()->isChecked());
            QVERIFY(message->text().contains(errorText(24)));
        }
    }

    // While the link was down the card's outputs may have changed with no report to say so:
    // when it comes back the lamps are drawn from the card's words.
    void reconnectRedrawsTheLamps()
    {
        auto panel = makePanel(0);
        panel->show();
        QVERIFY(!panel->outputLed(3)->ledButton()->isChecked());
        // The status label confirms the link is down before the words change.
        fake().setConnected(false);
        QTRY_COMPARE(child<QLabel>(panel.get(), "labelIsConnectedTxt")->text(),
                     QStringLiteral("Disconnected"));
        fake().setWords(0, 0, 1u << 4, 1u << 3); // no callback: nothing changed in the library
        fake().setConnected(true);
        // On reconnect the panel reads the words itself: output word 1<<3 lights output lamp 3 and
        // input word 1<<4 lights input lamp 4.
        QTRY_VERIFY(panel->outputLed(3)->ledButton()->isChecked());
        QVERIFY(panel->inputLed(4)->ledButton()->isChecked());
        QCOMPARE(child<QLabel>(panel.get(), "labelIsConnectedTxt")->text(),
                 QStringLiteral("Connected"));
    }

    // The average includes the waits, so from the first step on it never reads below the
    // interval. Qt rounds a coarse timer's expiry to a grid of the interval, by up to 5%; the
    // starts are put where that rounding would make the steps come early.
    void loopAverageIsNeverBelowTheInterval()
    {
        auto panel = makePanel(0, 7);
        auto *button = child<QPushButton>(panel.get(), "pushButtonCycleOutput");
        auto *total = child<QLineEdit>(panel.get(), "lineEditTotalCount");
        auto *average = child<QLineEdit>(panel.get(), "lineEditAvgUseTime");
        const int interval = 50;
        child<QLineEdit>(panel.get(), "lineEditSpanTime")->setText(QString::number(interval));
        QStringList shown; // every text the field takes on, the same text once
        // Empty texts are skipped, since each start clears the field.
        connect(average, &QLineEdit::textChanged, average, [&shown](const QString &text) {
            if (!text.isEmpty())
                shown << text;
        });
        // For each phase of 5, 10, 15 and 20 ms, the test spins until the monotonic clock's
        // milliseconds modulo 50 equal the phase. It then starts the loop, runs at least 3 steps
        // and stops.
        for (int phase : {5, 10, 15, 20}) {
            QElapsedTimer now;
            do
                now.start();
            while (now.msecsSinceReference() % interval != phase);
            button->click();
            QTRY_VERIFY(total->text().toInt() >= 3);
            button->click();
        }
        QVERIFY(shown.size() >= 4); // each start shows a first average at least
        // Every average shown, over all four phases, must be at least 50; on failure the message
        // lists them all.
        for (const QString &text : shown)
            QVERIFY2(text.toInt() >= interval, qPrintable(shown.join(QLatin1Char(' '))));
    }

    // The port and count fields are read as numbers: spaces around the port are allowed and a
    // count of 65535 is still accepted.
    void pulserStartReadsFieldsAndSavesThem_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("count");
        QTest::addColumn<long long>("sentPort");
        QTest::addColumn<long long>("sentCount");
        QTest::addColumn<int>("savedPort");
        QTest::newRow("plain") << "3"
                               << "10" << 3LL << 10LL << 3;
        QTest::newRow("spaces around") << " 2 "
                                       << "65535" << 2LL << 65535LL << 2;
    }

    void pulserStartReadsFieldsAndSavesThem()
    {
        QFETCH(QString, port);
        QFETCH(QString, count);
        QFETCH(long long, sentPort);
        QFETCH(long long, sentCount);
        QFETCH(int, savedPort);
        auto panel = makePanel(1);
        child<QLineEdit>(panel.get(), "lineEditPulserComno")->setText(port);
        child<QCheckBox>(panel.get(), "checkBoxPulserPN")->setChecked(true);
        child<QLineEdit>(panel.get(), "lineEditPulserCount")->setText(count);
        child<QLineEdit>(panel.get(), "lineEditPulserPosTime")->setText(QStringLiteral("300"));
        child<QLineEdit>(panel.get(), "lineEditPulserNegTime")->setText(QStringLiteral("200"));
        child<QLineEdit>(panel.get(), "lineEditPulserPreTime")->setText(QStringLiteral("50"));
        fake().clearCalls();
        child<QPushButton>(panel.get(), "pushButtonPulserStart")->click();
        // Start first asks whether port sentPort of card 1 is busy, then pulses. The pulse call
        // sends card, port, 1 for the checked positive box, the count, and the times 300, 200 and
        // 50.
        QCOMPARE(argsOf("iolb_board_pulser_isbusy"),
                 (std::vector<std::vector<long long>>{{1, sentPort}}));
        QCOMPARE(argsOf("iolb_board_pulser_pulse"),
                 (std::vector<std::vector<long long>>{{1, sentPort, 1, sentCount, 300, 200, 50}}));
        // The values sent are saved under Card1 with the same keys that settingsFillTheFields
        // reads back.
        QSettings s(settingsPath(), QSettings::IniFormat);
        s.beginGroup(QStringLiteral("Card1"));
        QCOMPARE(s.value(QStringLiteral("pulser_nBit")).toInt(), savedPort);
        QCOMPARE(s.value(QStringLiteral("pulser_bPositive")).toBool(), true);
        QCOMPARE(s.value(QStringLiteral("pulser_dwCount")).toLongLong(), sentCount);
        QCOMPARE(s.value(QStringLiteral("pulser_dwTimePositive")).toInt(), 300);
        QCOMPARE(s.value(QStringLiteral("pulser_dwTimeNegative")).toInt(), 200);
        QCOMPARE(s.value(QStringLiteral("pulser_dwTimeFirst")).toInt(), 50);

        fake().clearCalls();
        // Stop terminates the same port on card 1.
        child<QPushButton>(panel.get(), "pushButtonPulserStop")->click();
        QCOMPARE(argsOf("iolb_board_pulser_terminate"),
                 (std::vector<std::vector<long long>>{{1, sentPort}}));
    }

    // A field that is empty or holds no number in range stops Start (and Stop, for the port)
    // with a box naming the field, before the card is asked anything or a setting is written.
    void pulserFieldRefusals_data()
    {
        // Each row breaks one field, and the box must quote that field's label; 70000 shows counts
        // above 65535 are refused and 1.5 shows times must be whole numbers.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("named");
        QTest::newRow("empty port") << "lineEditPulserComno" << "" << "Port number (>=0)";
        QTest::newRow("port not a number") << "lineEditPulserComno" << "x" << "Port number (>=0)";
        QTest::newRow("port -1") << "lineEditPulserComno" << "-1" << "Port number (>=0)";
        QTest::newRow("empty count") << "lineEditPulserCount" << "" << "Number of Pulses";
        QTest::newRow("count -5") << "lineEditPulserCount" << "-5" << "Number of Pulses";
        QTest::newRow("count 70000") << "lineEditPulserCount" << "70000" << "Number of Pulses";
        QTest::newRow("positive time 1.5") << "lineEditPulserPosTime" << "1.5" << "Positive time";
        QTest::newRow("empty negative time") << "lineEditPulserNegTime" << "" << "Negative time";
        QTest::newRow("lead time 2x") << "lineEditPulserPreTime" << "2x" << "Pulse Prelude";
    }

    void pulserFieldRefusals()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, named);
        auto panel = makePanel(1);
        panel->findChild<QLineEdit *>(field)->setText(text);
        fake().clearCalls();
        const auto box = testsupport::answerBoxes(QMessageBox::Ok, true);
        child<QPushButton>(panel.get(), "pushButtonPulserStart")->click();
        QCOMPARE(box->count, 1);
        QCOMPARE(box->title, QStringLiteral("Error"));
        QVERIFY2(box->text.contains(QLatin1Char('"') + named + QLatin1Char('"')),
                 qPrintable(box->text));
        // Neither a call to the fake nor a pulser setting follows, so the fields are checked
        // before the busy query.
        QVERIFY(fake().calls().empty());
        QVERIFY(!QSettings(settingsPath(), QSettings::IniFormat).contains("Card1/pulser_nBit"));
        QCOMPARE(panel->findChild<QLineEdit *>(field)->text(), text); // nothing typed is lost

        // Only the port rows also press Stop, which must refuse with one box and never call
        // terminate.
        if (field == QLatin1String("lineEditPulserComno")) {
            const auto stopBox = testsupport::answerBoxes(QMessageBox::Ok, true);
            child<QPushButton>(panel.get(), "pushButtonPulserStop")->click();
            QCOMPARE(stopBox->count, 1);
            QVERIFY(fake().callsOf("iolb_board_pulser_terminate").empty());
        }
    }

    // Three failures in turn: a busy port, a failing busy query, and a failing pulse.
    void pulserRefusals()
    {
        auto panel = makePanel(1);
        child<QLineEdit>(panel.get(), "lineEditPulserComno")->setText(QStringLiteral("9"));
        auto *start = child<QPushButton>(panel.get(), "pushButtonPulserStart");

        // With port 9 busy, the box names output port [9] and nothing is pulsed or saved; the
        // settings file may not exist yet, so its absence also passes.
        fake().setPulserBusy(1, 9, true);
        const auto busy = testsupport::answerBoxes(QMessageBox::Ok, true);
        start->click();
        QVERIFY(busy->count == 1);
        QCOMPARE(busy->title, QStringLiteral("Error"));
        QVERIFY2(busy->text.contains(QLatin1String("output port [9]")), qPrintable(busy->text));
        QVERIFY(fake().callsOf("iolb_board_pulser_pulse").empty());
        QVERIFY(!QFile::exists(settingsPath()) ||
                !QSettings(settingsPath(), QSettings::IniFormat).contains("Card1/pulser_nBit"));

        // A busy query failing with 17 shows errorText(17) under the title Operation failed, again
        // without a pulse.
        fake().setResult("iolb_board_pulser_isbusy", 17);
        const auto failed = testsupport::answerBoxes(QMessageBox::Ok, true);
        start->click();
        QCOMPARE(failed->title, QStringLiteral("Operation failed"));
        QCOMPARE(failed->text, errorText(17));
        QVERIFY(fake().callsOf("iolb_board_pulser_pulse").empty());

        fake().setResult("iolb_board_pulser_isbusy", 0);
        fake().setPulserBusy(1, 9, false);
        // A pulse failing with 15 shows its error, yet the settings are written: pulser_nBit reads
        // 9.
        fake().setResult("iolb_board_pulser_pulse", 15);
        const auto pulseFailed = testsupport::answerBoxes(QMessageBox::Ok, true);
        start->click();
        QCOMPARE(pulseFailed->title, QStringLiteral("Operation failed"));
        QCOMPARE(pulseFailed->text, errorText(15));
        QCOMPARE(QSettings(settingsPath(), QSettings::IniFormat).value("Card1/pulser_nBit").toInt(),
                 9);
    }

    // Each code gives "Error Code(n):" and a message, and -5 shows the message of 5. Codes 7 and
    // 20 have an empty message after the colon. 27 and -27 get no colon at all, and INT_MIN prints
    // its full value.
    void errorTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Error Code(0):Success";
        QTest::newRow("5")
            << 5 << "Error Code(5):The secondevery parameter in iolb_set_delayOff() is incorrect.";
        QTest::newRow("-5")
            << -5
            << "Error Code(-5):The secondevery parameter in iolb_set_delayOff() is incorrect.";
        QTest::newRow("7, no message") << 7 << "Error Code(7):";
        QTest::newRow("20, no message") << 20 << "Error Code(20):";
        QTest::newRow("26") << 26 << "Error Code(26):Unknown error";
        QTest::newRow("27") << 27 << "Error Code(27)";
        QTest::newRow("-27") << -27 << "Error Code(-27)";
        QTest::newRow("most negative") << INT_MIN << "Error Code(-2147483648)";
    }

    void errorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(errorText(code), text);
    }

    // Every numeric field is set to 999 and OnOff to 1 without starting the loop, then the
    // language changes to Chinese. Labels, titles and the loop button text change, the button
    // showing its stop text since OnOff is 1. Typed values, the card type name and the window
    // title stay as they were.
    void chineseTextsAndLanguageChange()
    {
        auto panel = makePanel(0);
        panel->show();
        const QStringList fields = {
            "lineEditPulserComno",   "lineEditPulserCount",   "lineEditPulserPosTime",
            "lineEditPulserNegTime", "lineEditPulserPreTime", "lineEditSpanTime",
            "lineEditAvgUseTime",    "lineEditTotalCount",    "lineEditFailCount"};
        for (const QString &f : fields)
            panel->findChild<QLineEdit *>(f)->setText(QStringLiteral("999"));
        child<QPushButton>(panel.get(), "pushButtonCycleOutput")->setProperty("OnOff", 1);

        QTranslator translator;
        QVERIFY(translator.load(QCoreApplication::applicationDirPath() +
                                QStringLiteral("/kavro_panel_zh_CN.qm")));
        QCoreApplication::installTranslator(&translator);
        QCoreApplication::processEvents();

        // Texts change, nothing typed or counted does.
        for (const QString &f : fields)
            QCOMPARE(panel->findChild<QLineEdit *>(f)->text(), QStringLiteral("999"));
        QCOMPARE(child<QLineEdit>(panel.get(), "lineEditCardType")->text(),
                 QStringLiteral("32In32Out"));
        QCOMPARE(child<QGroupBox>(panel.get(), "groupBoxInput")->title(), QStringLiteral("输入"));
        QCOMPARE(child<QLabel>(panel.get(), "labelCardType")->text(), QStringLiteral("卡类型："));
        QCOMPARE(child<QPushButton>(panel.get(), "pushButtonCycleOutput")->text(),
                 QStringLiteral("停止"));
        QCOMPARE(panel->windowTitle(), QStringLiteral("Form"));
        // errorText follows the installed translator too: prefix and message both change, and code
        // 40 gets no colon, like 27.
        QCOMPARE(errorText(-5),
                 QStringLiteral("错误代码(-5):iolb_set_delayOff() 中的secondevery 参数不正确。"));
        QCOMPARE(errorText(40), QStringLiteral("错误代码(40)"));
        QCOMPARE(errorText(9), QStringLiteral("错误代码(9):"));

        // Removing the translator and processing events brings the English title back.
        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::processEvents();
        QCOMPARE(child<QGroupBox>(panel.get(), "groupBoxInput")->title(), QStringLiteral("Input"));
    }

    // An input lamp ignores presses: it stays dark and emits no on_click. An output lamp toggles
    // on a press of any mouse button and emits its number and new state. The state has already
    // changed when the signal goes out.
    void lampWidgets()
    {
        QWidget host;
        LedWidget input(false, 9, &host);
        LedWidget output(true, 31, &host);
        QSignalSpy inputClicks(&input, &LedWidget::on_click);
        QTest::mousePress(&input, Qt::LeftButton);
        QVERIFY(!input.ledButton()->isChecked());
        QCOMPARE(inputClicks.count(), 0);

        bool seenOnAtEmit = false;
        connect(&output, &LedWidget::on_click, this,
                [&](int, bool) { seenOnAtEmit = output.ledButton()->isChecked(); });
        QSignalSpy clicks(&output, &LedWidget::on_click);
        QTest::mousePress(&output, Qt::RightButton); // any button
        QVERIFY(seenOnAtEmit);
        QTest::mousePress(&output, Qt::LeftButton);
        QCOMPARE(clicks.count(), 2);
        QCOMPARE(clicks[0], (QList<QVariant>{31, true}));
        QCOMPARE(clicks[1], (QList<QVariant>{31, false}));
        QCOMPARE(output.numberLabel()->text(), QStringLiteral("31"));
        // Setting the state from code emits no on_click but still applies the on look.
        output.ledButton()->setChecked(true);
        QCOMPARE(clicks.count(), 2);
        QCOMPARE(output.ledButton()->styleSheet(), QString::fromLatin1(LedButton::OnLook));
    }
};

QTEST_MAIN(TstKavroWidget)
#include "tst_kavrowidget.moc"
