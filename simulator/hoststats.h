#pragma once

#include "cardhost.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::sim {

// One named figure of the stats, named as in the "stats" line (words joined by '-').
struct Figure
{
    const char *name;
    std::uint64_t value;
};

// A client's link figures, in the order the lines give them.
std::vector<Figure> linkFigures(const LinkCounts &counts);

// What a card's stats say, read on the host's thread.
struct CardStats
{
    std::size_t card = 0;
    std::uint64_t received = 0;  // bytes the card took
    std::uint64_t frames = 0;    // frames the card made, before any fault
    std::uint64_t intakeMax = 0; // the most bytes it ever held unconsumed
    std::vector<CardServer::ClientInfo> clients;
    LinkCounts totals;          // every client's counts added up, those gone included
    std::uint64_t silenced = 0; // frames the silent fault kept from every client
    std::uint64_t drops = 0;    // connections the drop fault closed
    std::uint64_t dead = 0;     // clients dropped for leaving their frames unread
    std::uint64_t restarts = 0; // restarts of the firmware by the restart fault

    // Every figure of the card's line, in its order: received, frames, intake-max, clients,
    // then the link's and the faults'.
    std::vector<Figure> cardFigures() const;
};

CardStats cardStats(CardHost &host, std::size_t card);

// "stats CARD received B frames N intake-max B clients N frames-in N ...", then one
// "stats-client CARD CLIENT peer ADDRESS:PORT received B frames-in N ..." a connected client.
std::vector<std::string> statsLines(const CardStats &stats);

} // namespace kavro::sim
