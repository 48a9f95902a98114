#pragma once

#include <memory>

#include <QObject>
#include <QString>

class MCUDevice;
class TcpServer;

// A test rig around the desktop board's own services, wired as its window wires them: the TCP
// link, the spinning firmware thread and the UDP responder, with inputs set and outputs read
// through calls and a signal. It adds no card of its own: what the tests check is MCU,
// TcpServer and MCUDevice. One per process, as the firmware is.
class BoardRig : public QObject
{
    Q_OBJECT
public:
    explicit BoardRig(QObject *parent = nullptr);
    ~BoardRig() override;

    // Listens on address and port (0 picks a free one), then starts the UDP responder when
    // asked, then the firmware. False when the TCP listener cannot start.
    bool open(const QString &address, quint16 port, bool udp);
    void close();
    bool isOpen() const { return m_open; }
    quint16 port() const;
    bool udpRunning() const;

    void setInput(int bit, bool on);
    bool output(int bit) const;

signals:
    // Only real changes of an output's level.
    void outputChanged(int bit, bool on);

private:
    class Levels;

    TcpServer *m_server;
    MCUDevice *m_device;
    bool m_open = false;
    // Inputs are set on this thread and read by the firmware thread (an atomic word); outputs
    // are shown on this thread.
    std::unique_ptr<Levels> m_levels;
};
