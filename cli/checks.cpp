#include "checks.h"

#include "panel/cardtype.h"
#include "panel/resultmessages.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

namespace kavro::cli {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// A case that times itself; add() files it with the report.
struct Step
{
    Context &c;
    CaseResult result;
    Clock::time_point started = Clock::now();

    Step(Context &context, std::string name) : c(context) { result.name = std::move(name); }
    void fail(const std::string &message)
    {
        if (result.passed)
            result.message = message;
        else
            result.message += "\n" + message;
        result.passed = false;
    }
    bool passed() const { return result.passed; }
    // Files the case; prints "PASS name" or "FAIL name: message" when asked to.
    void add(bool line = false)
    {
        result.seconds = secondsSince(started);
        if (line)
            c.print(format("%s %s (%.0f ms)%s%s", result.passed ? "PASS" : "FAIL",
                           result.name.c_str(), result.seconds * 1000, result.passed ? "" : ": ",
                           result.passed ? "" : result.message.c_str()));
        if (!result.passed && c.report.exitCode == Passed)
            c.report.exitCode = CheckFailed;
        c.report.cases.push_back(result);
    }
};

std::string hex32(std::uint32_t v)
{
    return format("%08" PRIx32, v);
}

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t i = std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())));
    return sorted[i];
}

bool bitOf(std::uint32_t word, int bit)
{
    return (word >> (unsigned(bit) % 32)) & 1u;
}

unsigned groupOf(int bit)
{
    return unsigned(bit) / 32;
}

// Counts the edges of one output in the change reports until the time is up or done() says so.
struct EdgeCounter
{
    int bit;
    bool positive;
    int pulses = 0;
    Clock::time_point firstEdge{}, lastEdge{};
    void see(const Card::Change &ch)
    {
        if (ch.group != groupOf(bit))
            return;
        const bool was = bitOf(ch.outputsBefore, bit), now = bitOf(ch.outputs, bit);
        if (was == now)
            return;
        // A pulse begins with the edge into its active level.
        if (now == positive) {
            ++pulses;
            if (pulses == 1)
                firstEdge = ch.at;
        }
        lastEdge = ch.at;
    }
};

// The card no longer answers: going on would only wait out the same time again and again.
bool cardGone(int code)
{
    return code == 15 || code == 21 || code == 24;
}

} // namespace

void Progress::show(const std::string &text)
{
    if (!enabled_)
        return;
    const auto now = Clock::now();
    if (shown_ && now - last_ < milliseconds(200))
        return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

void Progress::clear()
{
    if (enabled_ && shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    shown_ = false;
}

std::string describeResult(int code)
{
    const char *effect = "";
    switch (code) {
    case 15:
    case 24:
        effect = "time-out: ";
        break;
    case 21:
        effect = "disconnected: ";
        break;
    case 22:
        effect = "wrong level: ";
        break;
    case 2:
        effect = "cannot connect: ";
        break;
    default:
        break;
    }
    return effect + resultText(code);
}

bool channelCounts(Card &card, int &inputs, int &outputs, std::string &message)
{
    unsigned char version = 0, type = 0;
    if (const int rc = card.api().board_getboardinfo(card.comno(), &version, &type); rc != 0) {
        message = "board info: " + describeResult(rc);
        return false;
    }
    const CardTypeInfo info = cardTypeInfo(type);
    if (!info.name) {
        message = "unknown card type " + std::to_string(type);
        return false;
    }
    inputs = info.inputs;
    outputs = info.outputs;
    return true;
}

int outputCount(Card &card, std::string &message)
{
    int inputs = 0, outputs = 0;
    return channelCounts(card, inputs, outputs, message) ? outputs : 0;
}

void runInfo(Context &c)
{
    Step step(c, "info");
    unsigned char version = 0, type = 0;
    const int rc = c.card.api().board_getboardinfo(c.card.comno(), &version, &type);
    if (rc != 0) {
        step.fail("board info: " + describeResult(rc));
        step.add();
        return;
    }
    const CardTypeInfo info = cardTypeInfo(type);
    unsigned char frame = 0;
    c.card.api().board_getcurframeno(c.card.comno(), &frame);
    c.print(format("card type %u %s", type, info.name ? info.name : "(unknown)"));
    c.print(format("inputs %d outputs %d", info.inputs, info.outputs));
    c.print(format("firmware %u", version));
    c.print(std::string("link ") +
            (c.card.api().board_isconnected(c.card.comno()) ? "up" : "down"));
    c.print(format("frame %u", frame));
    if (!info.name)
        step.fail("unknown card type " + std::to_string(type));
    step.add();
}

void runRead(Context &c, unsigned group)
{
    Step step(c, "read");
    const std::uint32_t in = c.card.api().read_inport(c.card.comno(), int(group));
    const std::uint32_t out =
        c.card.api().read_outport(c.card.comno(), static_cast<unsigned short>(group));
    c.print(format("group %u inputs %s outputs %s", group, hex32(in).c_str(), hex32(out).c_str()));
    if (!c.card.api().board_isconnected(c.card.comno()))
        step.fail("disconnected: the link is down, the words are the last known");
    step.add();
}

void runWrite(Context &c, int bit, int level)
{
    Step step(c, "write");
    const int rc = c.card.api().write_outbit(c.card.comno(), bit, level);
    if (rc != 0)
        step.fail(format("output %d: ", bit) + describeResult(rc));
    else
        c.print(format("output %d %d", bit, level));
    step.add();
}

void runWord(Context &c, unsigned group, std::uint32_t word)
{
    Step step(c, "word");
    const auto comno = c.card.comno();
    const std::uint32_t before =
        c.card.api().read_outport(comno, static_cast<unsigned short>(group));
    // The library writes single outputs: those that differ, lowest first.
    for (int b = 0; b < 32; ++b) {
        if (bitOf(before, b) == bitOf(word, b))
            continue;
        const int bit = int(group) * 32 + b;
        if (const int rc = c.card.api().write_outbit(comno, bit, bitOf(word, b)); rc != 0) {
            step.fail(format("output %d: ", bit) + describeResult(rc));
            if (cardGone(rc)) {
                step.fail("the card stopped answering: the other outputs were not written");
                break;
            }
        }
    }
    const std::uint32_t after =
        c.card.api().read_outport(comno, static_cast<unsigned short>(group));
    c.print(format("group %u outputs %s", group, hex32(after).c_str()));
    if (step.passed() && after != word)
        step.fail("wrong level: outputs read " + hex32(after) + ", written " + hex32(word));
    step.add();
}

void runWatch(Context &c, double forSeconds)
{
    Step step(c, "watch");
    c.card.watch();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(forSeconds));
    bool wasUp = c.card.api().board_isconnected(c.card.comno()) != 0;
    long changes = 0;
    while (!c.stop && (forSeconds <= 0 || Clock::now() < end)) {
        Card::Change ch;
        if (c.card.nextChange(ch, milliseconds(50))) {
            ++changes;
            std::string line =
                format("%.3f frame %u group %u in %s out %s",
                       std::chrono::duration<double>(ch.at - start).count(), ch.frame, ch.group,
                       hex32(ch.inputs).c_str(), hex32(ch.outputs).c_str());
            for (int b = 0; b < 32; ++b) {
                if (bitOf(ch.inputs, b) != bitOf(ch.inputsBefore, b))
                    line += format(" in%d=%d", int(ch.group) * 32 + b, bitOf(ch.inputs, b));
                if (bitOf(ch.outputs, b) != bitOf(ch.outputsBefore, b))
                    line += format(" out%d=%d", int(ch.group) * 32 + b, bitOf(ch.outputs, b));
            }
            c.progress.clear();
            c.print(line);
        }
        const bool up = c.card.api().board_isconnected(c.card.comno()) != 0;
        if (up != wasUp) {
            c.progress.clear();
            c.print(format("%.3f link %s", secondsSince(start), up ? "up" : "down"));
            if (!up)
                step.fail(
                    format("disconnected: the link went down at %.3f s", secondsSince(start)));
            wasUp = up;
        }
        if (forSeconds > 0)
            c.progress.show(format("watch: %ld changes, %.0f s left", changes,
                                   std::max(0.0, forSeconds - secondsSince(start))));
    }
    c.progress.clear();
    step.add();
}

void runLoop(Context &c, const LoopOptions &o)
{
    Step step(c, "loop");
    std::string why;
    const int outputs = outputCount(c.card, why);
    if (outputs == 0) {
        step.fail(why);
        step.add();
        return;
    }
    const auto comno = c.card.comno();
    const long steps = o.count > 0 ? o.count : o.durationS > 0 ? -1 : 2L * outputs;
    const auto start = Clock::now();
    const auto interval = milliseconds(std::max(0, o.intervalMs));
    std::vector<double> latencies;
    long total = 0, failed = 0;
    std::vector<std::string> failures;
    for (int index = 0; !c.stop; index = (index + 1) % outputs) {
        if (steps >= 0 && total >= steps)
            break;
        if (steps < 0 && secondsSince(start) >= o.durationS)
            break;
        // Steps keep to their grid: a slow write does not push the later ones back.
        std::this_thread::sleep_until(start + interval * (total + 1));
        const int level = c.card.api().read_outbit(comno, index) ? 0 : 1;
        const auto t = Clock::now();
        const int rc = c.card.api().write_outbit(comno, index, level);
        latencies.push_back(secondsSince(t) * 1000);
        ++total;
        std::string failure;
        if (rc != 0) {
            failure = format("step %ld, output %d: ", total, index) + describeResult(rc);
        } else if (o.wired && !c.card.waitWords(groupOf(index), milliseconds(o.confirmMs),
                                                [&](std::uint32_t in, std::uint32_t) {
                                                    return bitOf(in, index) == bool(level);
                                                })) {
            failure = format("step %ld, output %d: wrong level: input %d stayed %d %d ms after "
                             "output %d went %d",
                             total, index, index, 1 - level, o.confirmMs, index, level);
        }
        if (!failure.empty()) {
            ++failed;
            if (failures.size() < 20)
                failures.push_back(failure);
            c.progress.clear();
            std::fprintf(stderr, "kavro-test: %s\n", failure.c_str());
        }
        if (steps > 0)
            c.progress.show(format("loop: %ld/%ld steps, %ld failed, %.0f s left", total, steps,
                                   failed, double(steps - total) * o.intervalMs / 1000.0));
        else
            c.progress.show(format("loop: %ld steps, %ld failed, %.0f s left", total, failed,
                                   std::max(0.0, o.durationS - secondsSince(start))));
    }
    c.progress.clear();
    const double elapsed = secondsSince(start);
    c.print(format("loop: %ld steps, %ld failed, interval %d ms, average step %.1f ms%s", total,
                   failed, o.intervalMs, total ? elapsed * 1000 / double(total) : 0.0,
                   o.wired ? ", each confirmed on its input" : ""));
    c.print(
        format("latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms", percentile(latencies, 0.50),
               percentile(latencies, 0.99),
               latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end())));
    for (const std::string &f : failures)
        step.fail(f);
    if (failed > long(failures.size()))
        step.fail(format("... %ld more", failed - long(failures.size())));
    step.add();
}

namespace {

// Starts a train and waits for its end; true when it ran as asked.
bool pulseAndWait(Context &c, const PulseOptions &o, Step &step)
{
    const auto comno = c.card.comno();
    const auto bit = static_cast<unsigned short>(o.bit);
    unsigned char busy = 0;
    if (const int rc = c.card.api().board_pulser_isbusy(comno, bit, &busy); rc != 0) {
        step.fail(format("pulser of output %d: ", o.bit) + describeResult(rc));
        return false;
    }
    if (busy) {
        step.fail(format("the pulser of output %d is busy", o.bit));
        return false;
    }
    c.card.watch();
    Card::Change drained;
    while (c.card.nextChange(drained, milliseconds(0))) {
    }
    // An output already at the train's active level makes no edge for the first pulse.
    const bool startsActive = bool(c.card.api().read_outbit(comno, o.bit)) == o.positive;
    const auto start = Clock::now();
    if (const int rc = c.card.api().board_pulser_pulse(
            comno, bit, o.positive ? 1 : 0, static_cast<unsigned short>(o.count),
            static_cast<unsigned short>(o.onMs), static_cast<unsigned short>(o.offMs),
            static_cast<unsigned short>(o.leadMs));
        rc != 0) {
        step.fail(format("pulse on output %d: ", o.bit) + describeResult(rc));
        return false;
    }
    const double expected = (o.leadMs + double(o.count) * (o.onMs + o.offMs)) / 1000.0;
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(expected + 3.0));
    EdgeCounter edges{o.bit, o.positive};
    edges.pulses = startsActive ? 1 : 0;
    bool ended = false;
    while (!c.stop && Clock::now() < deadline) {
        Card::Change ch;
        while (c.card.nextChange(ch, milliseconds(20)))
            edges.see(ch);
        if (c.card.api().board_pulser_isbusy(comno, bit, &busy) == 0 && !busy &&
            secondsSince(start) >= expected) {
            // The last reports may still be on their way.
            while (c.card.nextChange(ch, milliseconds(200)))
                edges.see(ch);
            ended = true;
            break;
        }
        c.progress.show(format("pulse: %d/%u pulses, %.1f s left", edges.pulses, o.count,
                               std::max(0.0, expected - secondsSince(start))));
    }
    c.progress.clear();
    const double took = secondsSince(start);
    c.print(format("pulse: %d pulses on output %d in %.3f s (asked: %u of %u ms on, %u ms off)",
                   edges.pulses, o.bit, took, o.count, o.onMs, o.offMs));
    if (!c.card.api().board_isconnected(comno)) {
        step.fail("disconnected: the link went down during the train");
        return false;
    }
    if (!ended) {
        step.fail(format("time-out: the pulser of output %d was still busy %.1f s after the start",
                         o.bit, took));
        return false;
    }
    if (unsigned(edges.pulses) != o.count) {
        step.fail(format("wrong level: %d pulses seen on output %d, %u asked", edges.pulses, o.bit,
                         o.count));
        return false;
    }
    return true;
}

} // namespace

void runPulse(Context &c, const PulseOptions &o)
{
    Step step(c, "pulse");
    pulseAndWait(c, o, step);
    step.add();
}

void runDelayOff(Context &c, const DelayOffOptions &o)
{
    Step step(c, "delayoff");
    const auto comno = c.card.comno();
    const int unitMs = o.timebase == 18 ? 100 : o.timebase == 19 ? 500 : 1000;
    const double expected = o.multiple * unitMs / 1000.0;
    c.card.watch();
    const auto start = Clock::now();
    if (const int rc = c.card.api().write_delayOff(comno, o.timebase, o.multiple); rc != 0) {
        step.fail("delayed switch-off: " + describeResult(rc));
        step.add();
        return;
    }
    bool sawOn = c.card.api().read_outbit(comno, 0) != 0;
    Clock::time_point offAt{};
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(expected + 3.0));
    while (!c.stop && Clock::now() < deadline && offAt == Clock::time_point{}) {
        Card::Change ch;
        if (c.card.nextChange(ch, milliseconds(20)) && ch.group == 0) {
            if (bitOf(ch.outputs, 0))
                sawOn = true;
            else if (sawOn)
                offAt = ch.at;
        }
        c.progress.show(format("delayoff: output 0 %s, %.1f s left", sawOn ? "on" : "off",
                               std::max(0.0, expected - secondsSince(start))));
    }
    c.progress.clear();
    if (!sawOn) {
        step.fail("wrong level: output 0 never went on");
    } else if (offAt == Clock::time_point{}) {
        step.fail(format("time-out: output 0 was still on %.1f s after the start, expected off "
                         "after %.1f s",
                         secondsSince(start), expected));
    } else {
        const double took = std::chrono::duration<double>(offAt - start).count();
        c.print(
            format("delayoff: output 0 went off after %.3f s (expected %.3f s)", took, expected));
        // Reports reach us a little after the card switched; never before.
        if (took < expected - 0.05 || took > expected + std::max(0.3, expected * 0.1))
            step.fail(format("wrong level: output 0 went off after %.3f s, expected %.3f s", took,
                             expected));
    }
    step.add();
}

void runSelftest(Context &c, bool wired)
{
    const auto comno = c.card.comno();
    int outputs = 0, inputs = 0;
    {
        Step step(c, "info");
        unsigned char version = 0, type = 0;
        const int rc = c.card.api().board_getboardinfo(comno, &version, &type);
        const CardTypeInfo info = cardTypeInfo(type);
        if (rc != 0)
            step.fail("board info: " + describeResult(rc));
        else if (!info.name)
            step.fail("unknown card type " + std::to_string(type));
        else
            c.print(format("card type %u %s, firmware %u, %d inputs, %d outputs", type, info.name,
                           version, info.inputs, info.outputs));
        outputs = rc == 0 && info.name ? info.outputs : 0;
        inputs = rc == 0 && info.name ? info.inputs : 0;
        step.add(true);
    }
    if (outputs > 0) {
        Step out(c, "outputs");
        Step in(c, "inputs");
        bool gone = false;
        for (int bit = 0; bit < outputs && !c.stop && !gone; ++bit) {
            for (const int level : {1, 0}) {
                if (const int rc = c.card.api().write_outbit(comno, bit, level); rc != 0) {
                    out.fail(format("output %d to %d: ", bit, level) + describeResult(rc));
                    if (cardGone(rc)) {
                        out.fail("the card stopped answering: the other outputs were not tried");
                        gone = true;
                        break;
                    }
                    continue;
                }
                if (bool(c.card.api().read_outbit(comno, bit)) != bool(level))
                    out.fail(format("wrong level: output %d reads %d after writing %d", bit,
                                    1 - level, level));
                if (wired && bit < inputs &&
                    !c.card.waitWords(groupOf(bit), milliseconds(1000),
                                      [&](std::uint32_t i, std::uint32_t) {
                                          return bitOf(i, bit) == bool(level);
                                      }))
                    in.fail(format("wrong level: input %d stayed %d after output %d went %d", bit,
                                   1 - level, bit, level));
            }
            c.progress.show(format("selftest: output %d of %d", bit + 1, outputs));
        }
        c.progress.clear();
        out.add(true);
        if (wired)
            in.add(true);
    }
    if (!c.card.api().board_isconnected(comno) && outputs > 0) {
        Step step(c, "pulse");
        step.fail("disconnected: the link is down");
        step.add(true);
    } else {
        Step step(c, "pulse");
        PulseOptions p;
        p.bit = 0;
        p.count = 3;
        p.onMs = 20;
        p.offMs = 20;
        if (outputs > 0)
            pulseAndWait(c, p, step);
        else
            step.fail("no outputs to pulse");
        step.add(true);
    }
    {
        Step step(c, "close");
        if (const int rc = c.card.close(); rc != 0)
            step.fail("close: " + describeResult(rc));
        step.add(true);
    }
}

} // namespace kavro::cli
