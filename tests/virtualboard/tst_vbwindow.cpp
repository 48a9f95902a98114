/*
 * Drives the virtual board's MainWindow through its child widgets, found by object name, and
 * checks language choice, opening and closing the TCP link, the LED panels, the input cycler,
 * language switching and the close question. Before each test, init clears the stored settings and
 * forces the system tray to count as available, so every window starts as on a first run unless
 * the test stores a language itself; cleanup hands tray detection back. Tests open the link
 * through openOn, which fills the address and port fields and clicks Open, the same path a user
 * takes. MCU::instance() is one object shared by all tests, so tests that close also check that it
 * stopped.
 */
#include "virtualboard/ledlabel.h"
#include "linkclient.h"
#include "virtualboard/mainwindow.h"
#include "virtualboard/mcu.h"
#include "virtualboard/mcudevice.h"
#include "virtualboard/tcpserver.h"
#include "support/messageboxes.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QStatusBar>
#include <QtTest>

using kavro::link::Command;
using kavro::link::CommandFrame;

namespace {

const QString kAppName = QStringLiteral("KAVROVirtualBoard_Network");

// Opens the native user-scope store under the same application name the window uses, so a test can
// preset the language before building a window or read back what the window stored.
QSettings settings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vastrel"),
                     kAppName);
}

// Listening on port 0 makes the system pick an unused localhost port, whose number is read back;
// the probe server is destroyed on return, which leaves the port for the window to take.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TstVbWindow : public QObject
{
    Q_OBJECT

    template <typename T> static T *child(MainWindow &w, const char *name)
    {
        // Returns null when no child of type T carries that object name.
        return w.findChild<T *>(QString::fromLatin1(name));
    }

    static LEDLabel *led(MainWindow &w, const char *kind, int n)
    {
        // Builds names such as outputLed_3 or inputLed_5 from a kind and an index from 0 to 31.
        return w.findChild<LEDLabel *>(QStringLiteral("%1Led_%2").arg(QLatin1String(kind)).arg(n));
    }

    static void openOn(MainWindow &w, quint16 port)
    {
        // The click reads both fields, so the address and the port must be set before it.
        child<QComboBox>(w, "comboBoxCOM")->setCurrentText(QStringLiteral("127.0.0.1"));
        child<QLineEdit>(w, "lineEditPort")->setText(QString::number(port));
        child<QPushButton>(w, "pushButtonOpen")->click();
    }

    // Compares the language only, so every Chinese territory counts.
    static bool systemIsChinese() { return QLocale::system().language() == QLocale::Chinese; }

private slots:
    void initTestCase()
    {
        // Test mode keeps QStandardPaths away from the user's real locations; the Chinese
        // catalogue must sit beside the test binary because several tests expect translated
        // captions.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() +
                              QStringLiteral("/KAVROVirtualBoard_CN.qm")));
    }

    void init()
    {
        // An empty store makes the window take the first-start path and pick the language from the
        // system.
        settings().clear();
        // Makes close-to-tray behaviour the same whether or not the machine has a tray;
        // closeQuestion overrides this per data row.
        MainWindow::setSystemTrayAvailableForTest(true);
    }

    void cleanup()
    {
        // std::nullopt returns the window to its real tray check; processing events afterwards
        // lets events queued by the finished test run before the next one starts.
        MainWindow::setSystemTrayAvailableForTest(std::nullopt);
        QCoreApplication::processEvents();
    }

    void firstStartFollowsTheSystemLanguage()
    {
        MainWindow w;
        QCoreApplication::processEvents();
        const bool chinese = systemIsChinese();
        QCOMPARE(settings().value(QStringLiteral("language")).toInt(), chinese ? 1 : 0);
        QCOMPARE(child<QComboBox>(w, "comboBoxLan")->currentIndex(), chinese ? 1 : 0);
        QCOMPARE(child<QLabel>(w, "labelCardNo")->text(),
                 chinese ? QStringLiteral("卡号") : QStringLiteral("CardNo"));
        QCOMPARE(w.windowTitle(), kAppName);
        QCOMPARE(w.trayIcon()->toolTip(), kAppName);
        QCOMPARE(child<QComboBox>(w, "comboBoxCOM")
                     ->itemText(child<QComboBox>(w, "comboBoxCOM")->count() - 1),
                 QStringLiteral("127.0.0.1"));
        QCOMPARE(child<QLineEdit>(w, "lineEditPort")->text(), QStringLiteral("8088"));
        QVERIFY(!child<QPushButton>(w, "pushButtonCycleInput")->isEnabled());
        QVERIFY(child<QLineEdit>(w, "lineEditPort")->isEnabled());
    }

    void firstStartWithoutTheChineseCatalogue()
    {
        if (!systemIsChinese())
            QSKIP("needs a Chinese desktop (the _zh run of this test)");
        const QString qm =
            QCoreApplication::applicationDirPath() + QStringLiteral("/KAVROVirtualBoard_CN.qm");
        const QString aside = qm + QStringLiteral(".aside");
        // The test fails here, before any window is built, if the catalogue cannot be moved aside.
        QVERIFY(QFile::rename(qm, aside));
        // Put back however the checks below end: the tests after this one need it.
        const auto restore = qScopeGuard([&] { QFile::rename(aside, qm); });
        MainWindow w;
        QCoreApplication::processEvents();
        QCOMPARE(settings().value(QStringLiteral("language")).toInt(), 1);
        // The texts stay English; the title is the program's, not the form's placeholder.
        QCOMPARE(w.windowTitle(), kAppName);
        QCOMPARE(child<QLabel>(w, "labelCardNo")->text(), QStringLiteral("CardNo"));
    }

    void savedLanguageWins()
    {
        // Stores 1 and then 0; each time the stored choice must override the system language, as
        // seen in the combo index and in the caption of Open.
        for (int saved : {1, 0}) {
            settings().setValue(QStringLiteral("language"), saved);
            MainWindow w;
            QCoreApplication::processEvents();
            QCOMPARE(child<QComboBox>(w, "comboBoxLan")->currentIndex(), saved);
            QCOMPARE(child<QPushButton>(w, "pushButtonOpen")->text(),
                     saved ? QStringLiteral("打开") : QStringLiteral("Open"));
        }
    }

    void openShowsIdentityInTitleAndTooltip()
    {
        settings().setValue(QStringLiteral("language"), 0);
        MainWindow w;
        openOn(w, freePort());
        QVERIFY(w.isOpened());
        QCOMPARE(child<QPushButton>(w, "pushButtonOpen")->text(), QStringLiteral("Close"));
        QVERIFY(w.configResponder()->isRunning());
        const QString mac = w.configResponder()->mac();
        // Only the 02:DE: prefix is fixed; the remaining bytes of the MAC are not checked.
        QVERIFY(mac.startsWith(QLatin1String("02:DE:")));
        // The gateway comes from the first local address, whatever address was opened.
        QStringList first = child<QComboBox>(w, "comboBoxCOM")->itemText(0).split('.');
        first[3] = QStringLiteral("1");
        const QString gw = first.join('.');
        QCOMPARE(w.configResponder()->gateway(), gw);
        // The title joins the identity parts with two spaces; the tray tooltip puts a carriage
        // return before each part, so there they show on separate lines.
        QCOMPARE(w.windowTitle(), kAppName + QStringLiteral("  MAC:") + mac +
                                      QStringLiteral("  IP:127.0.0.1  GW:") + gw);
        QCOMPARE(w.trayIcon()->toolTip(), kAppName + QStringLiteral("\r  MAC:") + mac +
                                              QStringLiteral("\r  IP:127.0.0.1\r  GW:") + gw);
        // While the link is open, the address and port are locked and the cycle and IO-group
        // controls are unlocked.
        QVERIFY(!child<QComboBox>(w, "comboBoxCOM")->isEnabled());
        QVERIFY(!child<QLineEdit>(w, "lineEditPort")->isEnabled());
        QVERIFY(child<QPushButton>(w, "pushButtonCycleInput")->isEnabled());
        QVERIFY(child<QComboBox>(w, "comboBoxIOGroup")->isEnabled());

        // A second click on the same button closes the link; closing must stop both the MCU
        // singleton and the config responder and restore the bare title.
        child<QPushButton>(w, "pushButtonOpen")->click();
        QVERIFY(!w.isOpened());
        QCOMPARE(w.windowTitle(), kAppName);
        QVERIFY(!MCU::instance()->isRunning());
        QVERIFY(!w.configResponder()->isRunning());
    }

    void openOnABusyPortLeavesEverythingClosed()
    {
        settings().setValue(QStringLiteral("language"), 0);
        QTcpServer occupier;
        // The occupier keeps the port for the first half of the test, so the window's listen on it
        // fails.
        QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
        MainWindow w;
        openOn(w, occupier.serverPort());
        QVERIFY(!w.isOpened());
        QCOMPARE(child<QPushButton>(w, "pushButtonOpen")->text(), QStringLiteral("Open"));
        QCOMPARE(w.windowTitle(), kAppName);
        QVERIFY(child<QLineEdit>(w, "lineEditPort")->isEnabled());
        QVERIFY(!child<QPushButton>(w, "pushButtonCycleInput")->isEnabled());
        QVERIFY(!MCU::instance()->isRunning());
        QVERIFY(!w.configResponder()->isRunning());
        // Closed, and it says why.
        const QString said = child<QStatusBar>(w, "statusbar")->currentMessage();
        // QVERIFY2 prints the actual status text when the check fails.
        QVERIFY2(said.contains(QStringLiteral("127.0.0.1:%1").arg(occupier.serverPort())) &&
                     said.contains(QLatin1String("in use"), Qt::CaseInsensitive),
                 qPrintable(said));

        // Once the port is free, Open works and the complaint goes.
        const quint16 port = occupier.serverPort();
        occupier.close();
        // The port field still holds the port that was refused, so this click retries the same
        // port, and the server must come up on exactly that port.
        child<QPushButton>(w, "pushButtonOpen")->click();
        QVERIFY(w.isOpened());
        QVERIFY(child<QStatusBar>(w, "statusbar")->currentMessage().isEmpty());
        QCOMPARE(w.tcpServer()->serverPort(), port);
    }

    void inputsAndOutputsFollowTheLink()
    {
        settings().setValue(QStringLiteral("language"), 0);
        MainWindow w;
        // The window is shown and exposed so that mouse clicks on the LEDs reach them.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const quint16 port = freePort();
        openOn(w, port);
        QVERIFY(w.isOpened());
        LinkClient client;
        QVERIFY(client.connectTo(port));

        // Writing the word 0 to group 0 clears every output first, so output 3 starts dark before
        // SetOutBit lights it.
        client.send(CommandFrame::make(Command::WriteOutWord, 0, 0, 0));
        client.send(CommandFrame::make(Command::SetOutBit, 0, 3));
        // Frames arrive through the socket and the event loop, so QTRY polls until the LED lights
        // or the timeout expires.
        QTRY_VERIFY(led(w, "output", 3)->state());
        QCOMPARE(w.outputState(3), 1);
        client.send(CommandFrame::make(Command::ClearOutBit, 0, 3));
        QTRY_VERIFY(!led(w, "output", 3)->state());

        // A click on input 5 reaches the client through the next input scan.
        LEDLabel *in5 = led(w, "input", 5);
        // Clicks at (15, 15), inside the lamp.
        QTest::mouseClick(in5, Qt::LeftButton, Qt::NoModifier, QPoint(15, 15));
        QVERIFY(in5->state());
        QCOMPARE(w.inputState(5), 1);
        // 1u << 5 is 0x20, the bit for input 5 in the reported input word.
        QTRY_VERIFY(!client.frames.isEmpty() && (client.frames.last().inputWord() & (1u << 5)));

        // Output and legend lamps ignore clicks.
        QTest::mouseClick(led(w, "output", 7), Qt::LeftButton, Qt::NoModifier, QPoint(15, 15));
        QVERIFY(!led(w, "output", 7)->state());
        auto *legend = w.findChild<LEDLabel *>(QStringLiteral("legendLedOff"));
        QTest::mouseClick(legend, Qt::LeftButton, Qt::NoModifier, QPoint(15, 15));
        QVERIFY(!legend->state());

        // Closing keeps the levels; opening again clears them.
        child<QPushButton>(w, "pushButtonOpen")->click();
        // Waits until the server has dropped the client; the input levels must still be there
        // afterwards.
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(in5->state());
        QCOMPARE(w.inputState(5), 1);
        openOn(w, port);
        QVERIFY(w.isOpened());
        QVERIFY(!in5->state());
        QCOMPARE(w.inputState(5), 0);
    }

    void outputNotificationsAreCollectedPerRefresh()
    {
        MainWindow w;
        // Waits out any refresh the constructor scheduled, so the counters read below form a
        // stable baseline.
        QTest::qWait(40);
        QVector<int> before;
        for (int n = 0; n < 32; ++n)
            before << led(w, "output", n)->styleUpdates();
        // Setting all 32 outputs at once must cost a single refresh pass and exactly one style
        // update per LED.
        const int passes = w.outputRefreshPasses();
        for (int n = 0; n < 32; ++n)
            emit MCU::instance()->SetOutBitLevel(0, uchar(n), false);
        // Out of range: touches nothing.
        emit MCU::instance()->SetOutBitLevel(1, 0, false);
        emit MCU::instance()->SetOutBitLevel(0, 32, false);
        // Exactly one extra pass must run; waiting another 50 ms checks that no second pass
        // follows.
        QTRY_COMPARE(w.outputRefreshPasses(), passes + 1);
        QTest::qWait(50);
        QCOMPARE(w.outputRefreshPasses(), passes + 1);
        for (int n = 0; n < 32; ++n) {
            QVERIFY(led(w, "output", n)->state());
            QCOMPARE(led(w, "output", n)->styleUpdates(), before[n] + 1);
        }
        // Input reads outside group 0 or past index 31 return false.
        QCOMPARE(emit MCU::instance()->GetInBitLevel(0, 40), false);
        QCOMPARE(emit MCU::instance()->GetInBitLevel(3, 0), false);
    }

    void cycleInputWalksThroughTheInputs()
    {
        settings().setValue(QStringLiteral("language"), 0);
        MainWindow w;
        openOn(w, freePort());
        auto *button = child<QPushButton>(w, "pushButtonCycleInput");
        // A 10 ms step makes the full 64-step walk about 640 ms long, well inside the QTRY
        // timeout.
        child<QLineEdit>(w, "lineEditTimerInterval")->setText(QStringLiteral("10"));
        button->click();
        // The button turns red while the cycle runs and loses its style sheet when the cycle
        // stops.
        QCOMPARE(button->styleSheet(), QStringLiteral("background-color: rgb(255, 0, 0);"));
        QTRY_VERIFY(w.inputState(0) == 1 && w.inputState(31) == 0);
        // After all 32 are lit, they go dark from input 0 on.
        QTRY_VERIFY(w.inputState(0) == 0 && w.inputState(31) == 1);
        button->click();
        QCOMPARE(button->styleSheet(), QString());
        // The walk is lit 0..31, then dark 0..31: stopped, the lit ones form a suffix.
        bool seenLit = false;
        for (int n = 0; n < 32; ++n) {
            if (w.inputState(n))
                seenLit = true;
            else
                QVERIFY2(!seenLit, "inputs go dark in order");
        }
        // Polls until the lamp of input 31 shows the level its state reports.
        QTRY_COMPARE(led(w, "input", 31)->state(), w.inputState(31) == 1);
        // Closing stops the cycle.
        button->click();
        child<QPushButton>(w, "pushButtonOpen")->click();
        QCOMPARE(button->styleSheet(), QString());
    }

    void languageSwitchKeepsFieldsAndTitle()
    {
        settings().setValue(QStringLiteral("language"), 0);
        MainWindow w;
        const quint16 port = freePort();
        openOn(w, port);
        const QString title = w.windowTitle();
        QVERIFY(title.contains(QLatin1String("MAC:")));
        child<QLineEdit>(w, "lineEditTimerInterval")->setText(QStringLiteral("7"));

        // Index 1 selects Chinese; the choice must be stored as soon as it is made.
        child<QComboBox>(w, "comboBoxLan")->setCurrentIndex(1);
        // The legend follows the language-change event, which comes after the caption pass.
        QTRY_COMPARE(w.findChild<LEDLabel *>(QStringLiteral("legendLedOn"))->text(),
                     QStringLiteral("有信号"));
        QCOMPARE(child<QLabel>(w, "labelCardNo")->text(), QStringLiteral("卡号"));
        QCOMPARE(settings().value(QStringLiteral("language")).toInt(), 1);
        // A language switch changes texts only: the port it listens on, the typed interval and
        // the identity in the title stay.
        QCOMPARE(w.windowTitle(), title);
        QCOMPARE(child<QLineEdit>(w, "lineEditPort")->text(), QString::number(port));
        QCOMPARE(child<QLineEdit>(w, "lineEditTimerInterval")->text(), QStringLiteral("7"));
        QCOMPARE(child<QLabel>(w, "labelCardNo")->text(), QStringLiteral("卡号"));
        QCOMPARE(child<QPushButton>(w, "pushButtonOpen")->text(), QStringLiteral("关闭"));
        QCOMPARE(w.findChild<LEDLabel *>(QStringLiteral("legendLedOn"))->text(),
                 QStringLiteral("有信号"));
        // The entries of the language list are themselves translated.
        QCOMPARE(child<QComboBox>(w, "comboBoxLan")->itemText(0), QStringLiteral("英文"));

        child<QComboBox>(w, "comboBoxLan")->setCurrentIndex(0);
        QTRY_COMPARE(child<QLabel>(w, "labelCardNo")->text(), QStringLiteral("CardNo"));
        QCOMPARE(child<QPushButton>(w, "pushButtonOpen")->text(), QStringLiteral("Close"));
        QCOMPARE(settings().value(QStringLiteral("language")).toInt(), 0);

        // Closed and opened again, it listens where it did.
        child<QPushButton>(w, "pushButtonOpen")->click();
        QVERIFY(!w.isOpened());
        child<QPushButton>(w, "pushButtonOpen")->click();
        QVERIFY(w.isOpened());
        QCOMPARE(w.tcpServer()->serverPort(), port);
    }

    void closeQuestion_data()
    {
        // When answer is 0, no message box is expected and none is answered.
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("visibleAfter");
        // No sends the window to the tray: close() refuses and the window hides. Cancel also
        // refuses, but the window stays visible.
        QTest::newRow("no: into the tray") << true << int(QMessageBox::No) << false << false;
        QTest::newRow("cancel") << true << int(QMessageBox::Cancel) << false << true;
        // Without a tray no question is asked and the window simply closes.
        QTest::newRow("no system tray: no question") << false << 0 << true << false;
        // Last: the application's quit stays in force for every later modal loop.
        QTest::newRow("yes") << true << int(QMessageBox::Yes) << true << false;
    }

    void closeQuestion()
    {
        QFETCH(bool, tray);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(bool, visibleAfter);
        // Overrides the tray setting from init for this row only.
        MainWindow::setSystemTrayAvailableForTest(tray);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        std::shared_ptr<testsupport::BoxSeen> answered;
        if (answer)
            answered = testsupport::answerBoxes(QMessageBox::StandardButton(answer), true);
        QCOMPARE(w.close(), closes);
        QTRY_COMPARE(w.isVisible(), visibleAfter);
        // No modal box may be left open after the close attempt.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        if (answer)
            QCOMPARE(answered->count, 1);
    }
};

// Creates the application object and runs each private slot as a test, with init and cleanup
// around each one.
QTEST_MAIN(TstVbWindow)
#include "tst_vbwindow.moc"
