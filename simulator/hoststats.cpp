/*
 * Turns a card's counters into the host's "stats" output. cardStats copies one card's figures from
 * its firmware simulation and its link server into a CardStats snapshot. cardFigures and
 * linkFigures flatten that snapshot into named values. statsLines writes them as one "stats" line
 * for the card and one "stats-client" line for each connected client. Both line forms share
 * linkFigures, so their link pairs have the same names in the same order.
 */
#include "hoststats.h"

namespace kavro::sim {

// This fixed order is shared by the card's totals and by each client's counts, so a "stats" line
// and a "stats-client" line name their pairs alike; the list ends at "delayed".
std::vector<Figure> linkFigures(const LinkCounts &c)
{
    return {{"frames-in", c.framesIn}, {"frames-out", c.framesOut}, {"bad", c.badIn},
            {"skipped", c.skippedIn},  {"held-back", c.heldBack},   {"corrupt", c.corrupt},
            {"duplicate", c.duplicate}, {"delayed", c.delayed}};
}

// The card's own counters come first, then the link totals, then the four fault and drop counters;
// "clients" is the number of clients connected when the snapshot was taken.
std::vector<Figure> CardStats::cardFigures() const
{
    std::vector<Figure> figures = {{"received", received},
                                   {"frames", frames},
                                   {"intake-max", intakeMax},
                                   {"clients", clients.size()}};
    for (const Figure &f : linkFigures(totals))
        figures.push_back(f);
    figures.push_back({"silent", silenced});
    figures.push_back({"drops", drops});
    figures.push_back({"dead", dead});
    figures.push_back({"restarts", restarts});
    return figures;
}

// The clients and totals are copied out of the server, so the snapshot stays as it was when taken
// while the card keeps running.
CardStats cardStats(CardHost &host, std::size_t card)
{
    CardHost::Card &c = host.card(card);
    CardStats s;
    s.card = card;
    s.received = c.sim.bytesReceived();
    s.frames = c.sim.framesSent();
    s.intakeMax = c.sim.intakeHighWater();
    s.clients = c.server.clients();
    s.totals = c.server.totals();
    s.silenced = c.server.framesSilenced();
    s.drops = c.server.connectionsDropped();
    s.dead = c.server.clientsDropped();
    s.restarts = c.restarts;
    return s;
}

namespace {

// Each figure adds " NAME VALUE", so a line is its prefix followed by space-separated pairs.
void append(std::string &line, const std::vector<Figure> &figures)
{
    for (const Figure &f : figures)
        line += " " + std::string(f.name) + " " + std::to_string(f.value);
}

} // namespace

// The result always holds the card's line first; with two connected clients, card 0 gives "stats 0
// ...", then "stats-client 0 N peer ..." twice, in the order the server lists them.
std::vector<std::string> statsLines(const CardStats &s)
{
    const std::string card = std::to_string(s.card);
    std::string line = "stats " + card;
    append(line, s.cardFigures());
    std::vector<std::string> lines{line};
    for (const CardServer::ClientInfo &c : s.clients) {
        std::string client = "stats-client " + card + " " + std::to_string(c.number) + " peer " +
                             c.peer + " received " + std::to_string(c.counts.bytesIn);
        append(client, linkFigures(c.counts));
        lines.push_back(client);
    }
    return lines;
}

} // namespace kavro::sim
