#pragma once

#include "kavro_iolb.h"

#include <array>
#include <cstdint>
#include <string>

// One of the link's counters by its field name, as kavro-test prints it and its JSON names it.
struct LinkCounter
{
    const char *name;
    unsigned long long iolb_link_stats::*field;
};

// The counters in the struct's order.
extern const std::array<LinkCounter, 9> kLinkCounters;

// The upper bounds of the round-trip histogram's buckets in microseconds; the twelfth bucket
// holds everything longer than the last.
constexpr std::array<unsigned, 11> kRoundTripBucketsUs = {50,   100,   200,   500,   1000,  2000,
                                                          5000, 10000, 20000, 50000, 100000};

// What successive link counter readings of one card say: the latest counters, and rates from
// the difference of the two latest readings. Times are the caller's, in milliseconds of a
// clock that only goes forward. A reading whose counts went back (the counters were reset, or
// the card was opened again) starts over: there are no rates until the reading after it.
class LinkHealth
{
public:
    void add(const iolb_link_stats &stats, std::int64_t atMs);
    void clear();

    bool hasReading() const { return m_readings > 0; }
    // Zeroes (with the size set) before the first reading.
    const iolb_link_stats &latest() const { return m_latest; }
    bool hasRates() const { return m_readings > 1; }
    // Seconds between the two readings the rates come from; 0 without rates.
    double rateSeconds() const;
    // A counter's increase per second between the two latest readings; 0 without rates.
    double perSecond(unsigned long long iolb_link_stats::*field) const;

    // The line's figures.
    bool up() const { return m_latest.connected != 0; }
    std::uint64_t connectedMs() const { return m_latest.connected_ms; }
    double framesPerSecond() const { return perSecond(&iolb_link_stats::frames_received); }
    std::uint64_t badFrames() const { return m_latest.bad_checksums; }
    // Whether any confirmed write was timed since the counts began.
    bool hasRoundTrips() const { return m_latest.round_trips > 0; }
    unsigned roundTripP99Us() const { return m_latest.round_trip_p99_us; }
    std::uint64_t reconnects() const { return m_latest.reconnects; }
    // The counters that tell of trouble: bad frames, skipped bytes, lost answers, unconfirmed
    // writes, reconnects.
    static bool isTrouble(unsigned long long iolb_link_stats::*field);

private:
    iolb_link_stats m_latest = empty();
    iolb_link_stats m_previous = empty();
    std::int64_t m_latestAt = 0;
    std::int64_t m_previousAt = 0;
    int m_readings = 0;

    static iolb_link_stats empty();
};

// "00:12:34"; past a day "2d 03:04:05".
std::string linkDurationText(std::uint64_t ms);
// Microseconds as milliseconds, as many decimals as the size calls for: "0.21", "12.5", "140".
std::string linkMsText(unsigned us);
// A rate per second: "54", "2.5", "0.25"; "0" for none.
std::string linkRateText(double perSecond);
