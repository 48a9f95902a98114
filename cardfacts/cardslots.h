#pragma once

#include "kavro_iolb.h"

// How the board libraries' callers count cards and channels, said once.
namespace kavro::cardfacts {

// A program opens at most this many cards through one library: card numbers 0 to 15.
constexpr int kCardSlots = 16;

// Channels of a group; bit numbers count across groups (group * 32 + bit).
constexpr int kChannelsPerGroup = IOLB_CHANNELS_PER_GROUP;

// Groups of a card with these channel counts.
constexpr int groupsOf(int inputs, int outputs)
{
    const int most = inputs > outputs ? inputs : outputs;
    return (most + kChannelsPerGroup - 1) / kChannelsPerGroup;
}

} // namespace kavro::cardfacts
