#pragma once

#include "kavro_iolb.h"
#include "timelinerecording.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

// What a card panel records for its timeline, from the panel's creation on: every report the
// board library delivers, the link's state and faults, and what the user did.
//
// Threads: stamp() runs on the library's callback thread, just before the report is handed to
// the GUI thread; the stamps it leaves are guarded by their mutex and nothing else is shared.
// Everything else, the recording included, belongs to the GUI thread. A report is timed when
// the library called back, not when the GUI thread got round to it, so a busy window does not
// stretch or shorten pulses.
namespace kavro::timeline {

class Recorder
{
public:
    using Clock = std::chrono::steady_clock;

    Recorder(int inputs, int outputs, std::size_t keep = kDefaultKeep);

    // The card's line counts once known; only before anything was recorded.
    void reshape(int inputs, int outputs);

    // Library thread.
    void stamp(int group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame);

    // GUI thread. A report takes the stamp left for it, or the time now when there is none
    // (a report that did not come through the library's callback).
    void report(int group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame);
    // Words read from the card rather than reported (at the start, after the link came back).
    void levels(int group, std::uint32_t inputs, std::uint32_t outputs);
    // The link flag as polled; a mark when it changed.
    void linkPolled(bool up);
    void linkPolledAt(std::int64_t us, bool up);
    // The link's counters as read; marks for time-outs and bad frames since the last reading.
    // Counts that went back (reset, reopened) start the differences again.
    void linkStats(const iolb_link_stats &stats);
    void linkStatsAt(std::int64_t us, const iolb_link_stats &stats);
    void mark(MarkerKind kind, int a = 0, int b = 0, int c = 0, int d = 0);

    std::int64_t nowUs() const;
    Recording &recording() { return m_recording; }
    const Recording &recording() const { return m_recording; }
    // Goes up with everything recorded: the window redraws only when it moved.
    std::uint64_t revision() const { return m_revision; }
    // The earliest time anything was recorded at since the last call (the largest time when
    // nothing was): where a picture must be drawn again.
    std::int64_t takeEarliest();
    // Reports whose stamp could not be kept (the GUI thread was far behind).
    std::uint64_t unstamped() const { return m_unstamped; }

private:
    struct Stamp
    {
        std::int64_t us;
        std::uint32_t inputs;
        std::uint32_t outputs;
        std::uint16_t group;
        std::uint8_t frame;
    };
    // Enough for seconds of a flood; past it a report is timed on arrival.
    static constexpr std::size_t kMaxStamps = 65536;

    const Clock::time_point m_origin; // set once, read by both threads

    std::mutex m_stampMutex;
    std::deque<Stamp> m_stamps; // guarded by m_stampMutex

    Recording m_recording;
    std::uint64_t m_revision = 0;
    std::uint64_t m_unstamped = 0;
    std::int64_t m_earliest = std::numeric_limits<std::int64_t>::max();
    void touched(std::int64_t us);
    bool m_linkKnown = false;
    bool m_linkUp = false;
    bool m_statsKnown = false;
    unsigned long long m_timeouts = 0;
    unsigned long long m_badFrames = 0;
};

} // namespace kavro::timeline
