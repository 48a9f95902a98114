/*
 * Reads a card's link statistics from the board library and renders them as a one-line summary,
 * report properties, plain text or a JSON object. readLinkCounters and reportLinkCounters let
 * other commands take and show one reading. runStats takes a reading, optionally waits and takes a
 * second, and gives each to LinkHealth so rates per second can be shown. Every counter output
 * walks kLinkCounters and reads the field through its member pointer, so all formats list the same
 * counters in the same order.
 */
#include "linkstats.h"

#include "cardfacts/linkhealth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

namespace kavro::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t msOf(Clock::time_point t)
{
    // Milliseconds since the steady clock's epoch; only differences between two such values carry
    // meaning.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int readStats(Card &card, iolb_link_stats &s)
{
    // The struct is zeroed and its size field set before every call, so a failed read leaves no
    // stale values.
    s = iolb_link_stats{};
    s.size = sizeof s;
    return card.api().board_getlinkstats(card.comno(), &s);
}

std::string fixed(double value, int decimals)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string histogramText(const iolb_link_stats &s)
{
    std::string text;
    for (std::size_t i = 0; i < std::size(s.round_trip_histogram); ++i) {
        if (!text.empty())
            text += ", ";
        // The histogram may hold one more bucket than there are bounds: the index is clamped to
        // the last bound, and that extra bucket is written as ">" that bound. Bounds of 1000 us
        // and up are shown in whole ms, so 1500 reads "1ms".
        const unsigned bound = kRoundTripBucketsUs[std::min(i, kRoundTripBucketsUs.size() - 1)];
        const std::string limit =
            bound < 1000 ? std::to_string(bound) + "us" : std::to_string(bound / 1000) + "ms";
        text += (i < kRoundTripBucketsUs.size() ? "<=" : ">") + limit + " " +
                std::to_string(s.round_trip_histogram[i]);
    }
    return text;
}

std::string linkStateText(const iolb_link_stats &s)
{
    std::string text = s.connected ? "link up " + linkDurationText(s.connected_ms) : "link down";
    text += ", counted over " + linkDurationText(s.counting_ms);
    // A negative value is taken to mean no frame has arrived since counting began.
    if (s.ms_since_last_frame < 0)
        text += ", no frame yet";
    else
        text += ", last frame " + std::to_string(s.ms_since_last_frame) + " ms ago";
    return text;
}

std::string roundTripText(const iolb_link_stats &s)
{
    // A window of 0 means no percentile was measured, so none are printed.
    if (s.round_trip_window == 0)
        return "round trip: no confirmed write timed";
    return "round trip over the last " + std::to_string(s.round_trip_window) +
           " confirmed writes: p50 " + linkMsText(s.round_trip_p50_us) + " ms, p99 " +
           linkMsText(s.round_trip_p99_us) + " ms, max " + linkMsText(s.round_trip_max_us) + " ms";
}

std::string jsonText(const iolb_link_stats &s, const LinkHealth &health)
{
    // Built by hand: counter names go in unescaped, and "seconds" and "per_second" appear only
    // when health.hasRates() is true.
    std::string j = "{\"connected\":" + std::string(s.connected ? "true" : "false") +
                    ",\"counting_ms\":" + std::to_string(s.counting_ms) +
                    ",\"connected_ms\":" + std::to_string(s.connected_ms) +
                    ",\"ms_since_last_frame\":" + std::to_string(s.ms_since_last_frame);
    for (const LinkCounter &c : kLinkCounters)
        j += ",\"" + std::string(c.name) + "\":" + std::to_string(s.*c.field);
    j += ",\"round_trip_window\":" + std::to_string(s.round_trip_window) +
         ",\"round_trip_p50_us\":" + std::to_string(s.round_trip_p50_us) +
         ",\"round_trip_p99_us\":" + std::to_string(s.round_trip_p99_us) +
         ",\"round_trip_max_us\":" + std::to_string(s.round_trip_max_us) +
         ",\"round_trip_histogram\":[";
    for (std::size_t i = 0; i < std::size(s.round_trip_histogram); ++i)
        j += (i ? "," : "") + std::to_string(s.round_trip_histogram[i]);
    j += "]";
    if (health.hasRates()) {
        j += ",\"seconds\":" + fixed(health.rateSeconds(), 3) + ",\"per_second\":{";
        bool first = true;
        for (const LinkCounter &c : kLinkCounters) {
            j += (first ? "\"" : ",\"") + std::string(c.name) +
                 "\":" + fixed(health.perSecond(c.field), 3);
            first = false;
        }
        j += "}";
    }
    return j + "}";
}

} // namespace

bool hasLinkStats(const platform::BoardApi &api)
{
    // Both entry points must be present; a library with only one is treated as having no counters.
    return api.board_getlinkstats && api.board_resetlinkstats;
}

std::string linkCountersLine(const iolb_link_stats &s)
{
    std::string line = "link:";
    const char *separator = " ";
    for (const LinkCounter &c : kLinkCounters) {
        line += separator + std::string(c.name) + " " + std::to_string(s.*c.field);
        separator = ", ";
    }
    // The p99 is appended only when at least one confirmed write was timed.
    if (s.round_trip_window > 0)
        line += " (p99 " + linkMsText(s.round_trip_p99_us) + " ms)";
    return line;
}

void addLinkProperties(Report &report, const iolb_link_stats &s)
{
    auto add = [&report](const std::string &name, const std::string &value) {
        // Every property name gets the "link." prefix, keeping these apart from other report
        // properties.
        report.properties.push_back({"link." + name, value});
    };
    add("connected", std::to_string(s.connected));
    add("counting_ms", std::to_string(s.counting_ms));
    for (const LinkCounter &c : kLinkCounters)
        add(c.name, std::to_string(s.*c.field));
    add("round_trip_p50_us", std::to_string(s.round_trip_p50_us));
    add("round_trip_p99_us", std::to_string(s.round_trip_p99_us));
    add("round_trip_max_us", std::to_string(s.round_trip_max_us));
    std::string histogram;
    for (const unsigned n : s.round_trip_histogram)
        histogram += (histogram.empty() ? "" : ",") + std::to_string(n);
    add("round_trip_histogram", histogram);
}

LinkReading readLinkCounters(Card &card)
{
    LinkReading r;
    // When not counted, result and stats keep LinkReading's defaults.
    r.counted = hasLinkStats(card.api());
    if (r.counted)
        r.result = readStats(card, r.stats);
    return r;
}

void reportLinkCounters(Context &c, const LinkReading &reading)
{
    // Properties are added to the report only when the read succeeded.
    if (!reading.counted) {
        c.print("link: no counters in this board library");
    } else if (reading.result != 0) {
        c.print("link: the counters could not be read: " + describeResult(reading.result));
    } else {
        c.print(linkCountersLine(reading.stats));
        addLinkProperties(c.report, reading.stats);
    }
}

void runStats(Context &c, const StatsOptions &o)
{
    CaseResult result;
    result.name = "stats";
    const auto started = Clock::now();
    // Sets the exit code only while it is still Passed, so the first failing case decides it; an
    // interrupted case maps to Interrupted, any other failure to CheckFailed.
    auto finish = [&] {
        result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!result.passed && c.report.exitCode == Passed)
            c.report.exitCode = result.interrupted ? Interrupted : CheckFailed;
        c.report.cases.push_back(result);
    };

    LinkHealth health;
    iolb_link_stats s;
    // A failed first read ends the case before any waiting.
    if (const int rc = readStats(c.card, s); rc != 0) {
        result.passed = false;
        result.message = "link counters: " + describeResult(rc);
        finish();
        return;
    }
    health.add(s, msOf(Clock::now()));
    // With forSeconds at 0 or below there is a single reading and no rates.
    if (o.forSeconds > 0) {
        const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.forSeconds));
        // Sleeps in slices of at most 50 ms so the stop flag and progress line are checked about
        // 20 times a second; forSeconds 2.0 gives about 40 wakeups.
        while (!c.stop && Clock::now() < end) {
            std::this_thread::sleep_until(
                std::min(end, Clock::now() + std::chrono::milliseconds(50)));
            const double left = std::chrono::duration<double>(end - Clock::now()).count();
            c.progress.show("stats: " + fixed(std::max(0.0, left), 0) + " s left");
        }
        c.progress.clear();
        // Leaving the loop before end means stop was set; the case fails as interrupted, but the
        // second reading is still taken so the counters so far are shown.
        if (Clock::now() < end) {
            result.passed = false;
            result.error = true;
            result.interrupted = true;
            result.message = "interrupted";
        }
        if (const int rc = readStats(c.card, s); rc != 0) {
            result.passed = false;
            // A failed second read replaces the message but leaves interrupted set, so finish
            // still reports Interrupted.
            result.error = false;
            result.message = "link counters: " + describeResult(rc);
            finish();
            return;
        }
        health.add(s, msOf(Clock::now()));
    }

    if (o.json) {
        c.print(jsonText(s, health));
    } else {
        std::string state = linkStateText(s);
        if (health.hasRates())
            state += ", rates over " + fixed(health.rateSeconds(), 1) + " s";
        c.print(state);
        for (const LinkCounter &counter : kLinkCounters) {
            std::string line = std::string(counter.name) + " " + std::to_string(s.*counter.field);
            if (health.hasRates())
                line += " (" + linkRateText(health.perSecond(counter.field)) + "/s)";
            c.print(line);
        }
        c.print(roundTripText(s));
        c.print("round trip histogram: " + histogramText(s));
    }
    if (result.interrupted)
        c.print("stats: interrupted after " +
                fixed(std::chrono::duration<double>(Clock::now() - started).count(), 1) + " s");
    // Properties come from the last successful reading.
    addLinkProperties(c.report, s);
    finish();
}

} // namespace kavro::cli
