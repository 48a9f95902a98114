// The fourteen functions, answered by FakeBoard.
#include "fakeboard.h"

#include <algorithm>
#include <cstring>

using kavro::fake::FakeBoard;

namespace {
FakeBoard &fake()
{
    return FakeBoard::instance();
}
} // namespace

extern "C" {

int iolb_board_open(const char *port, unsigned short comno)
{
    // A null port is logged as an empty string; the card is marked open only when the scripted
    // result is 0, so a scripted failure leaves it closed.
    const int r = fake().record("iolb_board_open", {comno}, port ? port : "");
    if (r == 0)
        fake().markOpen(comno, true);
    return r;
}

int iolb_board_close(unsigned short comno)
{
    const int r = fake().record("iolb_board_close", {comno});
    // Marked closed whatever the scripted result, which also drops its callback.
    fake().markOpen(comno, false);
    return r;
}

int iolb_board_isconnected(unsigned short comno)
{
    // The scripted result is only logged; the answer is the flag from setConnected.
    fake().record("iolb_board_isconnected", {comno});
    return fake().connected() ? 1 : 0;
}

int iolb_board_getboardinfo(unsigned short comno, unsigned char *firmwareVersion,
                            unsigned char *cardType)
{
    // The out-values are written only on success, each only when its pointer is non-null.
    const int r = fake().record("iolb_board_getboardinfo", {comno});
    if (r == 0) {
        if (firmwareVersion)
            *firmwareVersion = fake().firmwareVersion();
        if (cardType)
            *cardType = fake().cardType();
    }
    return r;
}

int iolb_board_getcurframeno(unsigned short comno, unsigned char *frameno)
{
    // The second argument logged is 1 or 0 for whether frameno was given, so a test can tell the
    // null-pointer open test from a real read.
    const int r = fake().record("iolb_board_getcurframeno", {comno, frameno ? 1 : 0});
    if (r == 0 && frameno)
        *frameno = fake().frameNumber();
    return r;
}

int iolb_board_setcallback(unsigned short comno, KAV_IO_CALLBACK callback, void *context)
{
    // The callback is stored even when the scripted result is non-zero; the log notes only whether
    // it was non-null.
    const int r = fake().record("iolb_board_setcallback", {comno, callback ? 1 : 0});
    fake().setCallback(comno, callback, context);
    return r;
}

unsigned int iolb_read_inport(unsigned short comno, int group)
{
    // The reads log the call but never return a scripted result, only the stored word.
    fake().record("iolb_read_inport", {comno, group});
    return fake().word(comno, group, false);
}

unsigned int iolb_read_outport(unsigned short comno, unsigned short group)
{
    fake().record("iolb_read_outport", {comno, group});
    return fake().word(comno, group, true);
}

int iolb_read_outbit(unsigned short comno, int bitno)
{
    fake().record("iolb_read_outbit", {comno, bitno});
    // A negative bitno returns 0 before any division; for bitno 40 the output word of group 1 is
    // shifted right by 8 and masked to 0 or 1.
    if (bitno < 0)
        return 0;
    return int((fake().word(comno, bitno / IOLB_CHANNELS_PER_GROUP, true) >>
                (bitno % IOLB_CHANNELS_PER_GROUP)) &
               1u);
}

int iolb_write_outbit(unsigned short comno, int bitno, int level)
{
    const int r = fake().record("iolb_write_outbit", {comno, bitno, level});
    // The stored word changes only on success and for a non-negative bit, with any non-zero level
    // meaning on, so a later read shows the write.
    if (r == 0 && bitno >= 0)
        fake().setOutBit(comno, bitno, level != 0);
    return r;
}

int iolb_write_delayOff(unsigned short comno, int timebase, int multiple)
{
    return fake().record("iolb_write_delayOff", {comno, timebase, multiple});
}

int iolb_board_pulser_isbusy(unsigned short comno, unsigned short outbit, unsigned char *busy)
{
    const int r = fake().record("iolb_board_pulser_isbusy", {comno, outbit});
    if (r == 0 && busy)
        *busy = fake().pulserBusy(comno, outbit) ? 1 : 0;
    return r;
}

int iolb_board_pulser_pulse(unsigned short comno, unsigned short outbit, unsigned char polarity,
                            unsigned short count, unsigned short positiveMs,
                            unsigned short negativeMs, unsigned short leadMs)
{
    return fake().record("iolb_board_pulser_pulse",
                         {comno, outbit, polarity, count, positiveMs, negativeMs, leadMs});
}

int iolb_board_pulser_terminate(unsigned short comno, unsigned short outbit)
{
    return fake().record("iolb_board_pulser_terminate", {comno, outbit});
}

int iolb_board_getlinkstats(unsigned short comno, struct iolb_link_stats *stats)
{
    const int r = fake().record("iolb_board_getlinkstats", {comno});
    if (r != 0)
        return r;
    // The size must cover at least the size and connected fields, 8 bytes with a 4-byte unsigned
    // int, or the call returns 25.
    if (!stats || stats->size < 2 * sizeof(unsigned int))
        return IOLB_ERR_UNSUPPORTED;
    iolb_link_stats whole = fake().linkStats();
    whole.connected = fake().connected() ? 1 : 0;
    const unsigned size = stats->size;
    // At most the caller's size is copied out of the whole struct, so an older, smaller struct
    // gets just its own fields; the copy overwrites size with whole's, so the caller's value is
    // put back.
    std::memcpy(stats, &whole, std::min<std::size_t>(size, sizeof whole));
    stats->size = size;
    return 0;
}

int iolb_board_resetlinkstats(unsigned short comno)
{
    const int r = fake().record("iolb_board_resetlinkstats", {comno});
    // Only a successful reset zeroes the stored stats.
    if (r == 0)
        fake().setLinkStats(iolb_link_stats{});
    return r;
}

} // extern "C"
