/*
 * Wires the process-wide MCU firmware to a TCP server, a UDP device responder and a Levels object
 * that holds the card's bit levels, and starts and stops them together. Client bytes go into the
 * MCU, frames the MCU emits are broadcast to every client, and the MCU's output writes and input
 * reads go to Levels. Output changes come back out as BoardRig::outputChanged.
 */
#include "boardrig.h"

#include "discovery/protocol.h"
#include "firmware/cardlevels.h"
#include "virtualboard/mcu.h"
#include "virtualboard/mcudevice.h"
#include "virtualboard/tcpserver.h"

class BoardRig::Levels : public kavro::firmware::CardLevels
{
public:
    explicit Levels(BoardRig *owner) : host(owner) {}
    // Frames travel through the MCU's own signal.
    void SendBuf(kavro::link::CardWireFrame) override {}

protected:
    // Re-emits the level change as the rig's own signal, on whatever thread calls this.
    void outputChanged(int bit, bool on) override { emit host->outputChanged(bit, on); }

private:
    BoardRig *host;
};

BoardRig::BoardRig(QObject *parent)
    : QObject(parent), m_server(new TcpServer(this)),
      m_device(new MCUDevice(generateMac(), QString(), QString(), QString(),
                             kavro::discovery::kDiscoveryPort, this)),
      m_levels(std::make_unique<Levels>(this))
{
    MCU *mcu = MCU::instance();
    connect(m_server, &TcpServer::dataReceived, mcu, &MCU::ReciveData);
    // The server is given the MCU's pending byte count and bound, so it can hold client bytes back
    // while the firmware is that far behind.
    m_server->setIntakeLimit([mcu] { return mcu->pendingBytes(); }, MCU::IntakeBound);
    connect(mcu, &MCU::SendBuf, this,
            [this](const QByteArray &frame) { m_server->broadcast(frame); });
    connect(mcu, &MCU::SetOutBitLevel, this, [this](uchar group, uchar nBit, bool bH) {
        m_levels->SetOutBitLevel(group, nBit, bH);
    });
    // A direct connection runs the lambda on the emitting firmware thread, so its return value
    // reaches the caller, which a queued connection could not deliver.
    connect(
        mcu, &MCU::GetInBitLevel, this,
        [this](uchar group, uchar nBit) { return m_levels->GetInBitLevel(group, nBit); },
        Qt::DirectConnection);
}

BoardRig::~BoardRig()
{
    // The firmware answers input questions from this object: stop it first.
    close();
    // Removes every connection from the singleton to this object, so no lambda capturing this runs
    // after destruction.
    MCU::instance()->disconnect(this);
}

bool BoardRig::open(const QString &address, quint16 port, bool udp)
{
    // Reopening runs a full close first, so the server, firmware and responder are never started
    // twice.
    if (m_open)
        close();
    if (!m_server->startServer(address, port, 30))
        return false;
    if (udp)
        m_device->start(address);
    MCU::instance()->startFirmware();
    m_open = true;
    return true;
}

void BoardRig::close()
{
    if (!m_open)
        return;
    m_server->stopServer();
    MCU::instance()->stopFirmware();
    m_device->stop();
    m_open = false;
}

quint16 BoardRig::port() const
{
    return m_server->serverPort();
}

bool BoardRig::udpRunning() const
{
    return m_device->isRunning();
}

void BoardRig::setInput(int bit, bool on)
{
    m_levels->setInput(bit, on);
}

bool BoardRig::output(int bit) const
{
    return m_levels->output(bit);
}
