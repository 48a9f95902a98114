#pragma once

#include "checks.h"

#include <string>

namespace kavro::cli {

// Whether the loaded board library counts its link's health; an older one lacks the functions.
bool hasLinkStats(const platform::BoardApi &api);

// One line of every counter by its field name: "link: commands_sent 70, frames_received 71,
// ..., round_trips 64 (p99 0.41 ms)".
std::string linkCountersLine(const iolb_link_stats &s);

// The counters as properties of the report's suite: "link.commands_sent" and so on.
void addLinkProperties(Report &report, const iolb_link_stats &s);

// The counters read while the card is open, for the end of a command.
struct LinkReading
{
    bool counted = false; // the library has link counters
    int result = 0;       // of the reading
    iolb_link_stats stats{};
};
LinkReading readLinkCounters(Card &card);
// What loop and selftest end with: the counters' line and the report's properties; with an
// older library a line that says it has none.
void reportLinkCounters(Context &c, const LinkReading &reading);

struct StatsOptions
{
    double forSeconds = 0; // when more than 0: watch this long and give the rates too
    bool json = false;     // one JSON object instead of lines
};

// The link's counters since the card was opened, each on a line by its field name; with
// forSeconds the rates per second over that time beside them.
void runStats(Context &c, const StatsOptions &o);

} // namespace kavro::cli
