#include "boardrig.h"
#include "linkclient.h"
#include "virtualboard/mcu.h"
#include "virtualboard/tcpserver.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using kavro::link::CardFrameKind;
using kavro::link::Command;
using kavro::link::CommandFrame;

// The board link over real TCP sockets on 127.0.0.1 with the real firmware thread.
class TstTcpLink : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Each test starts from a card with all outputs off.
        host = new BoardRig(this);
        QVERIFY(host->open(QStringLiteral("127.0.0.1"), 0, false));
        LinkClient reset;
        QVERIFY(reset.connectTo(host->port()));
        reset.send(CommandFrame::make(Command::WriteOutWord, 0, 0, 0));
        reset.send(CommandFrame::make(Command::ReadGroup));
        QTRY_VERIFY(reset.sawOutputWord(0));
    }

    void cleanup()
    {
        delete host;
        host = nullptr;
    }

    void setOutBitIsAnsweredWithCountedReport()
    {
        LinkClient client;
        QSignalSpy outputs(host, &BoardRig::outputChanged);
        QVERIFY(client.connectTo(host->port()));
        client.send(CommandFrame::make(Command::SetOutBit, 0, 3, 0, 9));
        QTRY_VERIFY(client.sawOutputWord(1u << 3));
        const auto &f = client.frames.last();
        QCOMPARE(int(f.status), 0x01);
        QVERIFY(f.sequence != 0);
        QCOMPARE(int(std::uint8_t(f.selector - f.sequence)), 9);
        QTRY_VERIFY(host->output(3));
        QCOMPARE(outputs.count(), 1);
        QCOMPARE(outputs.first().at(0).toInt(), 3);
        QCOMPARE(outputs.first().at(1).toBool(), true);
    }

    void twoClientsShareTheCard()
    {
        LinkClient a;
        LinkClient b;
        QVERIFY(a.connectTo(host->port()));
        QVERIFY(b.connectTo(host->port()));
        QTRY_COMPARE(host->findChild<TcpServer *>()->clientCount(), 2);
        a.send(CommandFrame::make(Command::SetOutBit, 0, 1));
        QTRY_VERIFY(b.sawOutputWord(0x2));
        b.send(CommandFrame::make(Command::SetOutBit, 0, 2));
        QTRY_VERIFY(a.sawOutputWord(0x6));
        QTRY_VERIFY(b.sawOutputWord(0x6));
        QVERIFY(a.sawOutputWord(0x2));
    }

    void closeDisconnectsAndReopenAcceptsOnTheSamePort()
    {
        const quint16 port = host->port();
        LinkClient client;
        QVERIFY(client.connectTo(port));
        QTRY_COMPARE(host->findChild<TcpServer *>()->clientCount(), 1);
        host->close();
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        const int framesAtClose = client.frames.size();

        QVERIFY(host->open(QStringLiteral("127.0.0.1"), port, false));
        LinkClient again;
        QVERIFY(again.connectTo(port));
        again.send(CommandFrame::make(Command::BlankQuery, 0x42));
        QTRY_VERIFY(again.sawBlankReply(0x42));
        QCOMPARE(client.frames.size(), framesAtClose);
    }

    void portInUseFailsWithTheSystemText()
    {
        QTcpServer occupier;
        QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
        TcpServer server;
        QSignalSpy started(&server, &TcpServer::serverStarted);
        QSignalSpy errors(&server, &TcpServer::errorOccurred);
        QVERIFY(!server.startServer(QStringLiteral("127.0.0.1"), occupier.serverPort(), 30));
        QCOMPARE(started.count(), 0);
        QCOMPARE(errors.count(), 1);
        const QString text = errors.first().first().toString();
        QVERIFY2(text.startsWith(QLatin1String("Failed to start TCP server: ")), qPrintable(text));
        QVERIFY(text.size() > int(qstrlen("Failed to start TCP server: ")));
        QVERIFY(!server.isListening());
    }

    void eachOpeningRunsTheLoopOnce()
    {
        const quint64 before = MCU::instance()->firmwareRuns();
        for (int i = 0; i < 3; ++i) {
            host->close();
            QVERIFY(host->open(QStringLiteral("127.0.0.1"), 0, false));
        }
        QTRY_COMPARE(MCU::instance()->firmwareRuns(), before + 3);
        QTest::qWait(50);
        QCOMPARE(MCU::instance()->firmwareRuns(), before + 3);
    }

    void burstIsExecutedWholeAndInOrderWithinTheIntakeBound()
    {
        // 16,384 bytes in one write: four times the bound. The link must hold the sender back,
        // not drop or overwrite.
        narrowIntake();
        constexpr std::uint32_t count = 4 * TestBound / 16;
        LinkClient client;
        QVERIFY(client.connectTo(host->port()));
        QByteArray bytes;
        for (std::uint32_t i = 1; i <= count; ++i) {
            const auto w = CommandFrame::make(Command::WriteOutWord, 0, 0, i << 4).encode();
            bytes.append(reinterpret_cast<const char *>(w.data()), int(w.size()));
        }
        client.socket.write(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(client.sawOutputWord(count << 4), 60000);
        std::uint32_t expected = 1;
        for (const auto &f : client.frames) {
            if (f.kind() == CardFrameKind::GroupReport && f.outputWord() == (expected << 4))
                ++expected;
        }
        QCOMPARE(expected, count + 1);
        QVERIFY2(MCU::instance()->intakeHighWater() <= TestBound,
                 qPrintable(QString::number(MCU::instance()->intakeHighWater())));
    }

    void floodingClientDoesNotStarveAnother()
    {
        // Commands without an answer, so the flooder need not read: 1 MiB of them, 256 bounds.
        narrowIntake();
        LinkClient flooder;
        LinkClient other;
        QVERIFY(flooder.connectTo(host->port()));
        QVERIFY(other.connectTo(host->port()));
        // What the link has handed to the card, and how much of it when the answer came.
        qint64 fed = 0;
        qint64 fedAtQuery = -1;
        qint64 fedAtAnswer = -1;
        connect(host->findChild<TcpServer *>(), &TcpServer::dataReceived, this,
                [&](const QByteArray &data) { fed += data.size(); });
        connect(&other.socket, &QTcpSocket::readyRead, this, [&] {
            if (fedAtAnswer < 0 && other.sawBlankReply(0x77))
                fedAtAnswer = fed;
        });
        QByteArray flood;
        const auto w = CommandFrame::make(Command::CancelDelayOff).encode();
        for (int i = 0; i < 65536; ++i)
            flood.append(reinterpret_cast<const char *>(w.data()), int(w.size()));
        flooder.socket.write(flood);
        QElapsedTimer clock;
        clock.start();
        while (fed < 2 * qint64(TestBound) && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QVERIFY2(fed >= 2 * qint64(TestBound), "the flood never reached the card");

        fedAtQuery = fed;
        other.send(CommandFrame::make(Command::BlankQuery, 0x77));
        QTRY_VERIFY_WITH_TIMEOUT(fedAtAnswer >= 0, 60000);
        const QString figures = QStringLiteral("fed %1 bytes of the flood before the query, %2 "
                                               "before its answer")
                                    .arg(fedAtQuery)
                                    .arg(fedAtAnswer);
        // The answer came while the flood went on, and waited for a few bounds of it, not for
        // the rest of the megabyte.
        QVERIFY2(fedAtAnswer < flood.size(), qPrintable(figures));
        QVERIFY2(fedAtAnswer - fedAtQuery <= 16 * qint64(TestBound), qPrintable(figures));
        QVERIFY(MCU::instance()->intakeHighWater() <= TestBound);
        qInfo().noquote() << figures;
    }

    // A card that frees its intake a few bytes at a time, with two clients' commands waiting:
    // the clients take turns, and neither one's frames are split by the other's bytes.
    void clientsTakingTurnsNeverSplitAFrame()
    {
        TcpServer server;
        quint64 fed = 0;
        quint64 consumed = 0;
        QByteArray intake;
        server.setIntakeLimit([&] { return fed - consumed; }, 40);
        connect(&server, &TcpServer::dataReceived, this, [&](const QByteArray &data) {
            fed += quint64(data.size());
            intake += data;
        });
        QVERIFY(server.startServer(QStringLiteral("127.0.0.1"), 0, 30));
        QTcpSocket a;
        QTcpSocket b;
        for (QTcpSocket *s : {&a, &b}) {
            s->connectToHost(QHostAddress::LocalHost, server.serverPort());
            QVERIFY(s->waitForConnected(3000));
        }
        QTRY_COMPARE(server.clientCount(), 2);
        a.write(QByteArray(8 * 16, 'a'));
        b.write(QByteArray(4 * 16, 'b'));
        QTimer card; // frees 7 bytes a millisecond
        connect(&card, &QTimer::timeout, this, [&] { consumed = qMin(fed, consumed + 7); });
        card.start(1);
        QTRY_COMPARE(intake.size(), 12 * 16);
        QString mixed;
        for (int i = 0; i < intake.size(); i += 16) {
            const QByteArray frame = intake.mid(i, 16);
            if (frame.count(frame.at(0)) != 16)
                mixed += QString::fromLatin1(frame) + QLatin1Char(' ');
        }
        QVERIFY2(mixed.isEmpty(), qPrintable(mixed));
        // Turns, not one client first and the other after.
        QVERIFY2(intake.indexOf('b') < intake.lastIndexOf('a'), intake.constData());
    }

    // A client that stops reading costs the others nothing: every frame is queued at once, the
    // window's thread never waits on a socket, and the laggard is dropped once it is a bound
    // behind, while a reading client gets every frame.
    void clientThatDoesNotReadIsDroppedWithoutStallingTheLoop()
    {
        TcpServer server;
        QVERIFY(server.startServer(QStringLiteral("127.0.0.1"), 0, 30));
        QTcpSocket laggard;
        laggard.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        laggard.setReadBufferSize(1);
        laggard.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(laggard.waitForConnected(3000));
        QTcpSocket reader;
        reader.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(reader.waitForConnected(3000));
        QTRY_COMPARE(server.clientCount(), 2);
        QSignalSpy errors(&server, &TcpServer::errorOccurred);

        const QByteArray frame(17, '\x5a');
        // The system buffers megabytes on loopback before the server's own queue grows: send
        // until the laggard is dropped (at most 32 MB), then some more.
        int frames = 0;
        int after = -1;
        qint64 received = 0;
        connect(&reader, &QTcpSocket::readyRead, this,
                [&] { received += reader.readAll().size(); });
        qint64 slowest = 0;
        int failed = 0;
        QElapsedTimer clock;
        for (; after != 0 && frames < 2'000'000; ++frames) {
            if (after > 0)
                --after;
            else if (server.clientCount() == 1)
                after = 20000;
            clock.start();
            if (!server.broadcast(frame))
                ++failed;
            slowest = std::max(slowest, clock.elapsed());
            if (frames % 64 == 0)
                QCoreApplication::processEvents();
            // A stalled send would take a second a frame: give up rather than wait it out.
            QVERIFY2(slowest < 500, qPrintable(QStringLiteral("a broadcast took %1 ms").arg(slowest)));
        }
        QCOMPARE(server.clientCount(), 1);
        QCOMPARE(failed, 1); // the broadcast that dropped the laggard says so
        QVERIFY(std::any_of(errors.begin(), errors.end(), [](const QList<QVariant> &e) {
            return e.at(0).toString().contains(QLatin1String("does not read"));
        }));
        QTRY_COMPARE_WITH_TIMEOUT(received, qint64(frames) * frame.size(), 20000);
    }

    // Frames queued while the window's thread was busy (the firmware ran ahead of it, thousands
    // of answers at once) cost a client that reads nothing: only what the system would not take
    // counts against the bound.
    void burstQueuedWhileTheLoopWasBusyKeepsAClientThatReads()
    {
        TcpServer server;
        QVERIFY(server.startServer(QStringLiteral("127.0.0.1"), 0, 30));
        const quint16 port = server.serverPort();
        constexpr int frames = 20000; // 340,000 bytes, past the bound had none of them gone out
        const QByteArray frame(17, '\x5a');
        const qint64 total = qint64(frames) * frame.size();
        std::atomic<qint64> received{0};
        // A client in a thread of its own, as a client in another program reads.
        std::thread reader([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(5000))
                return;
            while (received.load() < total && socket.waitForReadyRead(10000))
                received += socket.readAll().size();
        });
        struct Joiner {
            TcpServer &server;
            std::thread &thread;
            ~Joiner()
            {
                server.stopServer();
                thread.join();
            }
        } joiner{server, reader};
        QTRY_COMPARE(server.clientCount(), 1);

        int failed = 0;
        for (int i = 0; i < frames; ++i) // no event loop in between
            failed += server.broadcast(frame) ? 0 : 1;
        QCOMPARE(failed, 0);
        QCOMPARE(server.clientCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(received.load(), total, 20000);
    }

private:
    // The firmware takes one byte a pass and yields after each, so on a busy machine it may
    // take a byte per time slice of other programs. The tests that wait for a backlog to drain
    // hold the intake to a smaller bound than the window's; what they show does not depend on
    // its size.
    static constexpr quint64 TestBound = 4096;
    static_assert(TestBound < MCU::IntakeBound);

    void narrowIntake()
    {
        host->findChild<TcpServer *>()->setIntakeLimit(
            [] { return MCU::instance()->pendingBytes(); }, TestBound);
    }

    BoardRig *host = nullptr;
};

QTEST_GUILESS_MAIN(TstTcpLink)
#include "tst_tcplink.moc"
