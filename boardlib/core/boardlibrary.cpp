/*
 * Keeps the sessions of up to sixteen cards in fixed slots by card number and hands each exported
 * call to the session in its slot. One mutex guards the slots and their opening flags; connecting
 * and closing run outside it, so a slow link on one card does not hold calls on the others. card()
 * returns a shared pointer, so a session a caller holds stays alive even if a close empties its
 * slot meanwhile. Calls on a number out of range or with no session return an error code, or 0 for
 * the reads.
 */
#include "boardlibrary.h"

#include "link/cardidentity.h"
#include "resultcode.h"

#include <algorithm>
#include <cstring>

namespace kavro::boardlib {

BoardLibrary::BoardLibrary(TransportFactory factory, CardSession::Timing timing)
    : m_factory(std::move(factory)), m_timing(timing)
{
}

BoardLibrary::~BoardLibrary()
{
    // Closes the sessions still in their slots; a caller still holding one keeps the object itself
    // alive.
    for (auto &c : m_cards)
        if (c)
            c->close();
}

std::shared_ptr<CardSession> BoardLibrary::card(unsigned short comno)
{
    if (comno >= MaxCards)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy of the pointer, so the session lives on while the caller uses it even if close runs
    // meanwhile.
    return m_cards[comno];
}

int BoardLibrary::open(const char *port, unsigned short comno)
{
    if (comno >= MaxCards)
        return BadCardNumber;
    {
        // The slot is held while connecting, so a second open of the same number is refused
        // without waiting for the first.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cards[comno] || m_opening[comno])
            return AlreadyOpen;
        m_opening[comno] = true;
    }
    std::shared_ptr<CardSession> session;
    // Stays OpenFailed when there is no port text or the factory makes no transport for it.
    int result = OpenFailed;
    if (port) {
        if (auto transport = m_factory(port, comno)) {
            session = std::make_shared<CardSession>(comno, std::move(transport), m_timing);
            // Connects, then waits for the card's first group report; a session that fails here is
            // dropped below and its destructor closes it.
            result = session->open();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared whatever the result, so a failed open can be tried again.
    m_opening[comno] = false;
    if (result == Ok)
        m_cards[comno] = session;
    return result;
}

int BoardLibrary::close(unsigned short comno)
{
    std::shared_ptr<CardSession> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (comno >= MaxCards || !m_cards[comno])
            return NotOpen;
        // Moved out under the lock so the slot is free at once; the close itself runs unlocked so
        // it holds no other call.
        session = std::move(m_cards[comno]);
    }
    session->close();
    return Ok;
}

int BoardLibrary::isConnected(unsigned short comno)
{
    auto c = card(comno);
    // 1 only while the card is open and a frame came within the session's frame-silence time.
    return c && c->isConnected() ? 1 : 0;
}

int BoardLibrary::boardInfo(unsigned short comno, unsigned char *firmwareVersion,
                            unsigned char *cardType)
{
    auto c = card(comno);
    if (!c)
        return NotOpen;
    if (!c->linkUp())
        return NotReady;
    if (firmwareVersion)
        *firmwareVersion = link::kNetFirmwareVersion;
    if (cardType)
        *cardType = link::kNetCardType;
    return Ok;
}

int BoardLibrary::frameNumber(unsigned short comno, unsigned char *frameno)
{
    auto c = card(comno);
    if (!c)
        return NotOpen;
    if (frameno)
        *frameno = c->sequence();
    return Ok;
}

int BoardLibrary::setCallback(unsigned short comno, KAV_IO_CALLBACK callback, void *context)
{
    auto c = card(comno);
    if (!c)
        return NotOpen;
    c->setCallback(callback, context);
    return Ok;
}

unsigned int BoardLibrary::readInPort(unsigned short comno, int group)
{
    auto c = card(comno);
    // Only group 0 exists: any other group, or a card not open, reads 0.
    return c && group == 0 ? c->inputWord() : 0u;
}

unsigned int BoardLibrary::readOutPort(unsigned short comno, unsigned short group)
{
    auto c = card(comno);
    return c && group == 0 ? c->outputWord() : 0u;
}

int BoardLibrary::readOutBit(unsigned short comno, int bit)
{
    auto c = card(comno);
    // A bad bit reads 0 rather than an error code.
    if (!c || bit < 0 || bit >= link::kNetCardBitsPerGroup)
        return 0;
    return int((c->outputWord() >> bit) & 1u);
}

int BoardLibrary::writeOutBit(unsigned short comno, int bit, int level)
{
    auto c = card(comno);
    if (!c)
        return NotOpen;
    return c->writeOutBit(bit, level != 0);
}

int BoardLibrary::delayOff(unsigned short comno, int timeBase, int multiple)
{
    auto c = card(comno);
    if (!c)
        return NotOpen;
    return c->delayOff(timeBase, multiple);
}

int BoardLibrary::pulserBusy(unsigned short comno, unsigned short bit, unsigned char *busy)
{
    // Checked before the card lookup, so a bad pulser number is reported even for a card not open.
    if (bit >= 8)
        return BadPulser;
    auto c = card(comno);
    if (!c)
        return NotOpen;
    if (busy)
        *busy = c->pulserRunning(bit) ? 1 : 0;
    return Ok;
}

int BoardLibrary::pulse(unsigned short comno, unsigned short bit, unsigned char polarity,
                        unsigned short count, unsigned short positiveMs, unsigned short negativeMs,
                        unsigned short leadMs)
{
    if (bit >= 8)
        return BadPulser;
    auto c = card(comno);
    if (!c)
        return NotOpen;
    // Only polarity 1 is positive; any other value means negative.
    return c->pulse(bit, polarity == 1, count, positiveMs, negativeMs, leadMs);
}

int BoardLibrary::terminatePulser(unsigned short comno, unsigned short bit)
{
    if (bit >= 8)
        return BadPulser;
    auto c = card(comno);
    if (!c)
        return NotOpen;
    return c->terminatePulser(bit);
}

int BoardLibrary::linkStats(unsigned short comno, iolb_link_stats *stats)
{
    if (comno >= MaxCards)
        return BadCardNumber;
    // The caller's size says how much of the struct it knows; at least the size and the link
    // flag must fit.
    if (!stats || stats->size < 2 * sizeof(unsigned int))
        return Unsupported;
    auto c = card(comno);
    if (!c)
        return NotOpen;
    const iolb_link_stats whole = c->linkStats();
    // The smaller of the two sizes: a caller whose struct is shorter gets only its leading part,
    // and one whose struct is longer keeps its tail untouched.
    const std::size_t known = std::min<std::size_t>(stats->size, sizeof whole);
    const unsigned int size = stats->size;
    std::memcpy(stats, &whole, known);
    // The copy wrote this library's size over the caller's; the caller's is put back.
    stats->size = size;
    return Ok;
}

int BoardLibrary::resetLinkStats(unsigned short comno)
{
    if (comno >= MaxCards)
        return BadCardNumber;
    auto c = card(comno);
    if (!c)
        return NotOpen;
    c->resetLinkStats();
    return Ok;
}

} // namespace kavro::boardlib
