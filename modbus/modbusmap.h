#pragma once

#include "cardfacts/cardslots.h"

#include <cstdint>

// Where a card's data lies in the Modbus address spaces, said once. Stable: clients in the field
// are configured against these numbers.
//
//   coils               0 .. outputs-1          the outputs (read 1, write 5 and 15)
//   discrete inputs     0 .. inputs-1           the inputs (read 2)
//   input registers     0 card type code, 1 firmware version, 2 input count, 3 output count,
//                       4 link state (1 connected), 5 frame number,
//                       6+4g, 7+4g input word of group g (high half, low half),
//                       8+4g, 9+4g output word of group g (high half, low half)
//                       L+2f, L+2f+1 (L = 6 + 4 x groups) the board library's link counter f
//                                    (high half, low half; 0 from a library that does not
//                                    count): see LinkField
//   holding registers   2g, 2g+1                output word of group g (high, low); a write
//                                               switches the outputs that differ
//                       P+7k .. P+7k+6          pulse generator k (P = 2 x groups): output,
//                                               pulses, on ms, off ms, lead ms, start level
//                                               (1 on, 0 off), run (write 1 start, 0 stop;
//                                               reads 1 while busy)
//                       D, D+1, D+2             timed switch-off of output 0 (D = P + 7 x
//                                               generators): base in tenths of a second (1, 5
//                                               or 10), multiple (1 to 9), start (write 1)
namespace kavro::modbus {

using cardfacts::groupsOf;
using cardfacts::kChannelsPerGroup;
constexpr int kPulseGenerators = 8;

namespace inreg {
constexpr int CardType = 0;
constexpr int Firmware = 1;
constexpr int InputCount = 2;
constexpr int OutputCount = 3;
constexpr int LinkState = 4;
constexpr int Frame = 5;
constexpr int Identity = 6; // registers before the words
constexpr int inputWord(int group)
{
    return Identity + 4 * group;
}
constexpr int outputWord(int group)
{
    return Identity + 4 * group + 2;
}
// The link's counters since the card was opened, each two registers; they answer while the
// link is down too, when they matter most.
enum LinkField {
    CommandsSent,
    FramesReceived,
    Heartbeats,
    BadChecksums,
    BytesSkipped,
    AnswerTimeouts,
    WritesUnconfirmed,
    Reconnects,
    RoundTrips,
    ConnectedSeconds, // since the link last came up; 0 while it is down
    RoundTripP50Us,   // of the last confirmed writes
    RoundTripP99Us,
    RoundTripMaxUs,
    MsSinceLastFrame, // 0xFFFFFFFF before the first frame
    LinkFields
};
constexpr int linkBase(int groups)
{
    return Identity + 4 * groups;
}
constexpr int link(int groups, LinkField field)
{
    return linkBase(groups) + 2 * field;
}
constexpr int count(int groups)
{
    return linkBase(groups) + 2 * LinkFields;
}
} // namespace inreg

namespace holding {
constexpr int outputWord(int group)
{
    return 2 * group;
}
constexpr int pulserBase(int groups)
{
    return 2 * groups;
}
constexpr int kPulserSize = 7;
enum PulserField { Output, Pulses, OnMs, OffMs, LeadMs, StartLevel, Run };
constexpr int pulser(int groups, int generator, PulserField field)
{
    return pulserBase(groups) + kPulserSize * generator + field;
}
constexpr int delayBase(int groups)
{
    return pulserBase(groups) + kPulserSize * kPulseGenerators;
}
enum DelayField { BaseTenths, Multiple, Start };
constexpr int delay(int groups, DelayField field)
{
    return delayBase(groups) + field;
}
constexpr int count(int groups)
{
    return delayBase(groups) + 3;
}
} // namespace holding

// The board library's time-base code for a base in tenths of a second; 0 for none.
constexpr int delayTimeBase(int tenths)
{
    return tenths == 1 ? 18 : tenths == 5 ? 19 : tenths == 10 ? 20 : 0;
}

} // namespace kavro::modbus
