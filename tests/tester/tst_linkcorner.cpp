// The network tester's link line and link windows against the scriptable stand-in of the board
// library.
#include "fakeboard.h"
#include "panel/kavrowidget.h"
#include "panel/linkwindow.h"
#include "shelltesthelpers.h"
#include "tester/devicemanager.h"
#include "tester/gqtranslatormanager.h"
#include "tester/linkcorner.h"
#include "tester/mainwindow.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStandardPaths>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

using kavro::fake::FakeBoard;

namespace {

// Every case reaches the one process-wide scriptable board through this, which is why init()
// resets it before each case.
FakeBoard &fake()
{
    return FakeBoard::instance();
}

// Fixed link counters behind the expected corner text: connected_ms 754000 is 754 s, shown as
// "00:12:34"; round_trip_p99_us 210 is shown as "0.21 ms"; bad_checksums and reconnects appear as
// "3 bad" and "2 reconnects".
iolb_link_stats scripted()
{
    iolb_link_stats s{};
    // The struct carries its own byte size, set before any counter is filled.
    s.size = sizeof s;
    s.counting_ms = 760000;
    s.connected_ms = 754000;
    s.frames_received = 3456;
    s.bad_checksums = 3;
    s.reconnects = 2;
    s.round_trips = 120;
    s.round_trip_window = 120;
    s.round_trip_p99_us = 210;
    return s;
}

} // namespace

// Qt Test cases for the corner widget in the tester's tab bar: its status line, its link button
// and the per-card link windows that button opens.
class TstLinkCorner : public QObject
{
    Q_OBJECT

    static std::unique_ptr<MainWindow> makeWindow()
    {
        // The refresh button enables once the start-up search has delivered; after 5 s this gives
        // up and returns null, so the caller's QVERIFY(w) fails instead of driving a half-built
        // window.
        auto w = std::make_unique<MainWindow>(testerVariant());
        w->show();
        const bool ready = QTest::qWaitFor(
            [&] { return child<QPushButton>(w.get(), "pushButtonRefresh")->isEnabled(); }, 5000);
        return ready ? std::move(w) : nullptr;
    }

    // Opens a card at the given address on port 8088 and returns the newest tab as a panel, or
    // null if that tab is not one; this relies on a successful open appending its tab at the end.
    static KAVROWidget *open(MainWindow &w, const QString &ip)
    {
        child<QComboBox>(&w, "comboBoxIP")->setEditText(ip);
        child<QLineEdit>(&w, "lineEditPort")->setText(QStringLiteral("8088"));
        child<QPushButton>(&w, "pushButtonOpen")->click();
        auto *tabs = child<QTabWidget>(&w, "tabWidget");
        return qobject_cast<KAVROWidget *>(tabs->widget(tabs->count() - 1));
    }

    static LinkCorner *cornerOf(MainWindow &w) { return child<LinkCorner>(&w, "linkCorner"); }

private slots:
    // Settings go to test-mode locations, discovery only reaches localhost port 9, and the English
    // catalogue is selected so the English texts compared below hold.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        registerSearchTypes();
        DeviceManager::setDiscoveryTargetsForTest({{QHostAddress::LocalHost, 9}});
        GQTranslatorManager::instance()->setCatalogueBase(testerVariant().catalogueBase);
        GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
    }

    void init()
    {
        QFile::remove(testerSettingsPath());
        fake().reset();
    }

    // The corner takes what the tab bar leaves: the panels' form stays where it was.
    void cornerMovesNothing()
    {
        auto w = makeWindow();
        QVERIFY(w);
        KAVROWidget *panel = open(*w, QStringLiteral("10.0.0.5"));
        QVERIFY(panel);
        auto *tabs = child<QTabWidget>(w.get(), "tabWidget");
        LinkCorner *corner = cornerOf(*w);
        QCOMPARE(tabs->cornerWidget(Qt::TopRightCorner), corner);
        // The line is empty until the card has been read, so the geometry is only measured after
        // text has arrived.
        QTRY_VERIFY(!corner->lineText().isEmpty());
        QVERIFY(corner->isVisible());
        // The panel's rectangle with the corner in place; it is compared with the rectangle taken
        // after the corner is removed, to show the corner costs the panel no space.
        const QRect withCorner(panel->mapTo(w.get(), QPoint()), panel->size());
        const QRect cornerArea(corner->mapTo(w.get(), QPoint()), corner->size());
        QTabBar *bar = tabs->tabBar();
        const int tabsEnd = bar->mapTo(w.get(), bar->rect().topRight()).x();

        tabs->setCornerWidget(nullptr, Qt::TopRightCorner);
        const QRect without(panel->mapTo(w.get(), QPoint()), panel->size());
        QCOMPARE(withCorner, without);
        // Whole: the tab widget squeezes a corner taller than its tab bar.
        QVERIFY(cornerArea.height() >= corner->sizeHint().height());
        QVERIFY(cornerArea.width() >= corner->sizeHint().width());
        // In the window, right of the tabs and above the panel.
        QVERIFY(w->rect().contains(cornerArea));
        QVERIFY(cornerArea.bottom() < without.top());
        QVERIFY(cornerArea.left() > tabsEnd);
        QCOMPARE(w->size(), QSize(850, 570));
        // The corner is put back so the window is torn down as it was built.
        tabs->setCornerWidget(corner, Qt::TopRightCorner);
    }

    void lineFollowsTheCurrentCard()
    {
        // Scripted before the window exists, so the very first reading already carries these
        // counters.
        fake().setLinkStats(scripted());
        auto w = makeWindow();
        QVERIFY(w);
        LinkCorner *corner = cornerOf(*w);
        // With no card open there is nothing to show a link window for.
        QVERIFY(!corner->linkButton()->isEnabled());
        QVERIFY(open(*w, QStringLiteral("10.0.0.5")));
        // The card is read as its tab comes forward; a rate waits for the second reading.
        QCOMPARE(corner->lineText(), QStringLiteral("Link up 00:12:34 · – frames/s · 3 bad · "
                                                    "RTT p99 0.21 ms · 2 reconnects"));
        QVERIFY(corner->linkButton()->isEnabled());

        // 540 more frames over 1000 ms more of counting, so the next reading can produce a rate.
        iolb_link_stats more = scripted();
        more.frames_received += 540;
        more.counting_ms += 1000;
        fake().setLinkStats(more);
        // The dash marks a rate not yet known; it goes once two readings exist.
        QTRY_VERIFY_WITH_TIMEOUT(!corner->lineText().contains(QStringLiteral("–")), 3000);
        const auto m = QRegularExpression(QStringLiteral("^Link up 00:12:34 · (\\d+) frames/s · 3 "
                                                         "bad · RTT p99 0.21 ms · 2 reconnects$"))
                           .match(corner->lineText());
        QVERIFY2(m.hasMatch(), qPrintable(corner->lineText()));
        // 540 frames between readings half a second to a second and a half apart.
        const int rate = m.captured(1).toInt();
        QVERIFY2(rate >= 360 && rate <= 1080, qPrintable(corner->lineText()));

        // The link down, then the counters refused: the line says so within a tick.
        fake().setConnected(false);
        QTRY_VERIFY_WITH_TIMEOUT(corner->lineText().startsWith(QStringLiteral("Link down · ")),
                                 3000);
        // Once the counters call fails, the corner shows the same wording the link window uses for
        // that error code.
        fake().setResult("iolb_board_getlinkstats", IOLB_ERR_NOT_OPEN);
        QTRY_COMPARE_WITH_TIMEOUT(corner->lineText(),
                                  LinkWindow::unavailableText(IOLB_ERR_NOT_OPEN), 3000);
        // Every stats call asked for card number 0, the only card open here.
        QVERIFY(!fake().callsOf("iolb_board_getlinkstats").empty());
        for (const auto &call : fake().callsOf("iolb_board_getlinkstats"))
            QCOMPARE(call.args, std::vector<long long>{0});
    }

    // One link window a card, of the card whose tab is in front, going with its card.
    void linkWindowsOneACard()
    {
        fake().setLinkStats(scripted());
        auto w = makeWindow();
        QVERIFY(w);
        auto *tabs = child<QTabWidget>(w.get(), "tabWidget");
        KAVROWidget *first = open(*w, QStringLiteral("10.0.0.5"));
        KAVROWidget *second = open(*w, QStringLiteral("10.0.0.6"));
        QVERIFY(first && second && first != second);
        QCOMPARE(tabs->currentWidget(), first);
        QToolButton *button = cornerOf(*w)->linkButton();

        // A second click on the same card brings back its window rather than making another.
        button->click();
        button->click();
        QCOMPARE(first->findChildren<LinkWindow *>().size(), 1);
        // QPointer becomes null when the window is deleted, which the later checks on closing
        // depend on.
        QPointer<LinkWindow> firstWindow = LinkCorner::linkWindowOf(first);
        QVERIFY(firstWindow && firstWindow->isVisible() && !firstWindow->isModal());
        QCOMPARE(firstWindow->comno(), first->comno());
        // The title carries the tab's own "number-address" text.
        QCOMPARE(firstWindow->windowTitle(), QStringLiteral("Link health – 0-10.0.0.5"));
        QVERIFY(!LinkCorner::linkWindowOf(second));

        tabs->setCurrentWidget(second);
        button->click();
        QPointer<LinkWindow> secondWindow = LinkCorner::linkWindowOf(second);
        QVERIFY(secondWindow && secondWindow != firstWindow);
        QCOMPARE(secondWindow->comno(), second->comno());
        QCOMPARE(secondWindow->windowTitle(), QStringLiteral("Link health – 1-10.0.0.6"));

        // Reset in the window resets that card's counts.
        fake().clearCalls();
        child<QPushButton>(secondWindow.data(), "pushButtonLinkReset")->click();
        QCOMPARE(fake().callsOf("iolb_board_resetlinkstats").at(0).args,
                 std::vector<long long>{second->comno()});

        // Closing a tab closes its card and its window; closing a window keeps the card.
        emit tabs->tabCloseRequested(tabs->indexOf(second));
        QVERIFY(!secondWindow);
        QVERIFY(firstWindow);
        firstWindow->close();
        // Closing a window deletes it later, hence the wait, while its card and tab stay.
        QTRY_VERIFY(!firstWindow);
        QCOMPARE(tabs->currentWidget(), first);
        // With the old window gone, the button opens a new one for the same card.
        button->click();
        QVERIFY(LinkCorner::linkWindowOf(first));
    }

    void chineseCorner()
    {
        fake().setLinkStats(scripted());
        auto w = makeWindow();
        QVERIFY(w);
        QVERIFY(open(*w, QStringLiteral("10.0.0.5")));
        LinkCorner *corner = cornerOf(*w);
        // The switch happens while the window is open, so both the button and the status line must
        // retranslate in place.
        GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::ZH_CN);
        QTRY_COMPARE(corner->linkButton()->text(), QStringLiteral("链路…"));
        QTRY_VERIFY2(corner->lineText().startsWith(QStringLiteral("链路已连接 00:12:34 · ")),
                     qPrintable(corner->lineText()));
        // English is restored for the process-wide language manager.
        GQTranslatorManager::instance()->setLanguage(GQTranslatorManager::EN_US);
        QTRY_COMPARE(corner->linkButton()->text(), QStringLiteral("Link…"));
    }
};

// Builds the application object and runs the private slots in their declared order.
QTEST_MAIN(TstLinkCorner)
#include "tst_linkcorner.moc"
