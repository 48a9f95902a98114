/*
 * Holds the link counter table, the arithmetic behind LinkHealth, and the text forms of durations,
 * microsecond times and rates. add() keeps the two latest readings and decides whether they may be
 * differenced, and perSecond() and rateSeconds() read only that pair.
 */
#include "linkhealth.h"

#include <cstdio>

const std::array<LinkCounter, 9> kLinkCounters = {{
    {"commands_sent", &iolb_link_stats::commands_sent},
    {"frames_received", &iolb_link_stats::frames_received},
    {"heartbeats", &iolb_link_stats::heartbeats},
    {"bad_checksums", &iolb_link_stats::bad_checksums},
    {"bytes_skipped", &iolb_link_stats::bytes_skipped},
    {"answer_timeouts", &iolb_link_stats::answer_timeouts},
    {"writes_unconfirmed", &iolb_link_stats::writes_unconfirmed},
    {"reconnects", &iolb_link_stats::reconnects},
    {"round_trips", &iolb_link_stats::round_trips},
}};

iolb_link_stats LinkHealth::empty()
{
    iolb_link_stats s{};
    s.size = sizeof s;
    return s;
}

void LinkHealth::add(const iolb_link_stats &stats, std::int64_t atMs)
{
    // A reading goes back when its counting time or any counter is lower than the latest one's.
    // The pair is kept only when neither happened and time moved forward, so rateSeconds() is
    // never zero or negative while rates exist.
    bool wentBack = stats.counting_ms < m_latest.counting_ms;
    for (const LinkCounter &c : kLinkCounters)
        wentBack = wentBack || stats.*c.field < m_latest.*c.field;
    if (m_readings > 0 && !wentBack && atMs > m_latestAt) {
        m_previous = m_latest;
        m_previousAt = m_latestAt;
        m_readings = 2;
    } else {
        m_readings = 1;
    }
    m_latest = stats;
    m_latestAt = atMs;
}

void LinkHealth::clear()
{
    *this = LinkHealth();
}

double LinkHealth::rateSeconds() const
{
    return hasRates() ? double(m_latestAt - m_previousAt) / 1000.0 : 0.0;
}

double LinkHealth::perSecond(unsigned long long iolb_link_stats::*field) const
{
    if (!hasRates())
        return 0.0;
    // Counters only grow within a kept pair, so the unsigned difference cannot wrap.
    return double(m_latest.*field - m_previous.*field) / rateSeconds();
}

bool LinkHealth::isTrouble(unsigned long long iolb_link_stats::*field)
{
    return field == &iolb_link_stats::bad_checksums || field == &iolb_link_stats::bytes_skipped ||
           field == &iolb_link_stats::answer_timeouts ||
           field == &iolb_link_stats::writes_unconfirmed || field == &iolb_link_stats::reconnects;
}

std::string linkDurationText(std::uint64_t ms)
{
    const std::uint64_t s = ms / 1000;
    char buf[16];
    // Hours wrap at 24 and whole days move to a prefix: 93784000 ms is 93784 s, which gives "1d
    // 02:03:04".
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned(s / 3600 % 24), unsigned(s / 60 % 60),
                  unsigned(s % 60));
    return s >= 86400 ? std::to_string(s / 86400) + "d " + buf : std::string(buf);
}

std::string linkMsText(unsigned us)
{
    char buf[32];
    const double ms = us / 1000.0;
    // The thresholds sit where rounding would add a digit: 9994 us prints "9.99", while 9995 us
    // would round to "10.00" and so takes "%.1f" to give "10.0". From 99950 us on, no decimals are
    // kept.
    std::snprintf(buf, sizeof buf, us < 9995 ? "%.2f" : us < 99950 ? "%.1f" : "%.0f", ms);
    return buf;
}

std::string linkRateText(double perSecond)
{
    if (perSecond <= 0)
        return "0";
    char buf[32];
    // Chosen by the rounded figure: 0.999 reads "1.0", not "1.00".
    std::snprintf(buf, sizeof buf,
                  perSecond >= 9.95    ? "%.0f"
                  : perSecond >= 0.995 ? "%.1f"
                                       : "%.2f",
                  perSecond);
    return buf;
}
