/*
 * Collects a card's timeline into one Recording, timing everything in microseconds on a steady
 * clock counted from the recorder's construction. stamp() on the library thread queues each
 * report's callback time under m_stampMutex. report() on the GUI thread takes the front stamp only
 * when it matches the report field by field; otherwise it times the report now and counts it as
 * unstamped. Every change goes through touched(), which raises the revision and tracks the
 * earliest changed time until takeEarliest() collects and resets it.
 */
#include "timelinerecorder.h"

#include <algorithm>

namespace kavro::timeline {

Recorder::Recorder(int inputs, int outputs, std::size_t keep)
    : m_origin(Clock::now()), m_recording(inputs, outputs, keep)
{
}

void Recorder::reshape(int inputs, int outputs)
{
    m_recording = Recording(inputs, outputs, m_recording.keep());
    // A new shape counts as a change at time 0, so a window redraws from the start.
    touched(0);
}

std::int64_t Recorder::nowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_origin).count();
}

void Recorder::stamp(int group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame)
{
    const Stamp s{nowUs(), inputs, outputs, std::uint16_t(group), frame};
    std::lock_guard<std::mutex> lock(m_stampMutex);
    // Past kMaxStamps, new stamps are dropped and their reports are timed on arrival.
    if (m_stamps.size() < kMaxStamps)
        m_stamps.push_back(s);
}

void Recorder::report(int group, std::uint32_t inputs, std::uint32_t outputs, std::uint8_t frame)
{
    std::int64_t us = -1;
    {
        std::lock_guard<std::mutex> lock(m_stampMutex);
        // Reports arrive in the order they were stamped. One whose stamp was not kept meets the
        // stamp of a later report, which stays for that one.
        if (!m_stamps.empty()) {
            const Stamp &s = m_stamps.front();
            if (s.group == group && s.inputs == inputs && s.outputs == outputs &&
                s.frame == frame) {
                us = s.us;
                m_stamps.pop_front();
            }
        }
    }
    // Still -1 when the front stamp does not match, for example because it belongs to a later
    // report after this report's stamp was dropped.
    if (us < 0) {
        us = nowUs();
        ++m_unstamped;
    }
    m_recording.update(us, group, inputs, outputs, frame);
    touched(us);
}

void Recorder::touched(std::int64_t us)
{
    ++m_revision;
    m_earliest = std::min(m_earliest, us);
}

std::int64_t Recorder::takeEarliest()
{
    const std::int64_t earliest = m_earliest;
    // Reset to the largest value, so the next touched() sets it through min().
    m_earliest = std::numeric_limits<std::int64_t>::max();
    return earliest;
}

void Recorder::levels(int group, std::uint32_t inputs, std::uint32_t outputs)
{
    const std::int64_t us = nowUs();
    // Frame -1: levels read from the card carry no frame number.
    m_recording.update(us, group, inputs, outputs, -1);
    touched(us);
}

void Recorder::linkPolled(bool up)
{
    linkPolledAt(nowUs(), up);
}

void Recorder::linkPolledAt(std::int64_t us, bool up)
{
    // The first poll only sets the known state; a mark needs a change from a known state.
    if (m_linkKnown && up != m_linkUp) {
        m_recording.addMarker({us, up ? MarkerKind::LinkUp : MarkerKind::LinkDown});
        touched(us);
    }
    m_linkKnown = true;
    m_linkUp = up;
}

void Recorder::linkStats(const iolb_link_stats &stats)
{
    linkStatsAt(nowUs(), stats);
}

void Recorder::linkStatsAt(std::int64_t us, const iolb_link_stats &stats)
{
    const unsigned long long timeouts = stats.answer_timeouts;
    const unsigned long long bad = stats.bad_checksums;
    // A mark needs an earlier reading, and both counts must not have gone back. After a drop, this
    // reading only becomes the new base. Timeouts 5 then 8 give a Timeouts mark of 3.
    if (m_statsKnown && timeouts >= m_timeouts && bad >= m_badFrames) {
        // Differences beyond int range are capped at the largest int.
        const auto count = [](unsigned long long n) { return n > 0x7FFFFFFFull ? 0x7FFFFFFF : int(n); };
        if (timeouts > m_timeouts)
            m_recording.addMarker({us, MarkerKind::Timeouts, count(timeouts - m_timeouts)});
        if (bad > m_badFrames)
            m_recording.addMarker({us, MarkerKind::BadFrames, count(bad - m_badFrames)});
        if (timeouts > m_timeouts || bad > m_badFrames)
            touched(us);
    }
    m_statsKnown = true;
    m_timeouts = timeouts;
    m_badFrames = bad;
}

void Recorder::mark(MarkerKind kind, int a, int b, int c, int d)
{
    const std::int64_t us = nowUs();
    m_recording.addMarker({us, kind, a, b, c, d});
    touched(us);
}

} // namespace kavro::timeline
