/*
 * Runs the command line's card checks and files each one as a case in the shared report. Every
 * check opens a Step, which times itself from construction, collects failure lines and, in add(),
 * raises the report's exit code and appends the case. Interruptions come from the context's stop
 * flag, which is polled between short waits. Write checks time each board API call and pass
 * failures through the card's explain(). Wired checks drop the queued changes, write, then wait
 * for the matching input report. Progress draws a one-line status on standard error, and it is
 * cleared before printed lines.
 */
#include "checks.h"

#include "cardfacts/cardtype.h"
#include "cardfacts/resultmessages.h"
#include "linkstats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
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

// The attribute lets the compiler check the format string against the arguments, as it does for
// printf.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The sizing call consumes args, so a copy is kept for the second pass.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A failure outranks an interruption: what was found stands, however the run ended.
void raiseExit(Report &report, int code)
{
    // Ranks passed below interrupted and interrupted below any failure code, so report.exitCode
    // only rises: an interruption after a failure keeps the failure.
    auto rank = [](int e) { return e == Passed ? 0 : e == Interrupted ? 1 : 2; };
    if (rank(code) > rank(report.exitCode))
        report.exitCode = code;
}

// A case that times itself; add() files it with the report.
struct Step
{
    Context &c;
    CaseResult result;
    // Set at construction, so the case's time includes everything done while the Step lives.
    Clock::time_point started = Clock::now();
    bool failed = false; // found something wrong, interrupted or not

    Step(Context &context, std::string name) : c(context) { result.name = std::move(name); }
    void fail(const std::string &message)
    {
        // The first failure replaces the message; later ones are appended on new lines.
        if (result.passed)
            result.message = message;
        else
            result.message += "\n" + message;
        result.passed = false;
        failed = true;
    }
    // The user stopped the step before its end: it did not pass, whatever it found so far. A
    // report reads it as an error, or as a failure when it had found one.
    void interrupt()
    {
        // A step that had passed until now becomes an error rather than a failure. One that had
        // already failed keeps its failure lines after the "interrupted" line.
        result.message = result.passed ? "interrupted" : "interrupted\n" + result.message;
        result.passed = false;
        result.error = !failed;
        result.interrupted = true;
    }
    bool passed() const { return result.passed; }
    // Files the case; prints "PASS name", "FAIL name: message" or "INTERRUPTED name" when
    // asked to, every line of the message whole.
    void add(bool line = false)
    {
        result.seconds = secondsSince(started);
        if (line) {
            std::string text = format("%s %s (%.0f ms)",
                                      result.passed        ? "PASS"
                                      : result.interrupted ? "INTERRUPTED"
                                                           : "FAIL",
                                      result.name.c_str(), result.seconds * 1000);
            std::string message = result.message;
            if (result.interrupted)
                message = message.size() > 12 ? message.substr(12) : std::string();
            if (!message.empty()) {
                text += ": ";
                // Continuation lines are indented by two spaces under the first.
                for (const char ch : message)
                    text += ch == '\n' ? std::string("\n  ") : std::string(1, ch);
            }
            c.print(text);
        }
        // An interrupted step that had found a failure still raises CheckFailed.
        if (result.interrupted)
            raiseExit(c.report, failed ? CheckFailed : Interrupted);
        else if (!result.passed)
            raiseExit(c.report, CheckFailed);
        c.report.cases.push_back(result);
    }
};

// Failures of consecutive steps that read the same, as one line: "steps 49-148: disconnected:
// ...". Each line goes to standard error as its run ends, and into the step's message.
class FailureRuns
{
public:
    FailureRuns(Context &c, Step &step) : c_(c), step_(step) {}
    // line: the failure with its step, as printed alone; kind: what it reads without the step.
    void add(long stepNumber, const std::string &line, const std::string &kind)
    {
        // count_ counts every failure, joined to a run or not, for the progress and summary lines.
        ++count_;
        // A failure joins the open run only when it reads the same without its step and comes from
        // the very next step. Failures of one kind at steps 49 to 148 become one line, while a gap
        // or another kind starts a new run.
        if (!kind_.empty() && kind == kind_ && stepNumber == last_ + 1) {
            last_ = stepNumber;
            return;
        }
        flush();
        first_ = last_ = stepNumber;
        line_ = line;
        kind_ = kind;
    }
    void flush()
    {
        if (kind_.empty())
            return;
        // A run of one prints the full line with its step and output; a longer run prints the
        // shared kind with the step range.
        const std::string line =
            first_ == last_ ? line_ : format("steps %ld-%ld: %s", first_, last_, kind_.c_str());
        kind_.clear();
        c_.progress.clear();
        std::fprintf(stderr, "kavro-test: %s\n", line.c_str());
        // Every run goes to standard error, but only the first 20 enter the step's message, which
        // keeps the report bounded; finish() counts the rest.
        if (++runs_ <= kShown)
            step_.fail(line);
    }
    // Says how many runs the step's message left out.
    void finish()
    {
        flush();
        if (runs_ > kShown)
            step_.fail(format("... %ld more runs of failures", runs_ - kShown));
    }
    long count() const { return count_; }

private:
    static constexpr long kShown = 20;
    Context &c_;
    Step &step_;
    long first_ = 0, last_ = 0, runs_ = 0, count_ = 0;
    std::string line_, kind_;
};

std::string hex32(std::uint32_t v)
{
    return format("%08" PRIx32, v);
}

double percentile(std::vector<double> sorted, double p)
{
    // Works on a copy, so the caller's order is untouched. The index is floor(p * n) capped at the
    // last, so for 10 values p 0.99 picks the tenth, the largest, and p 0.5 picks the sixth.
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t i = std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())));
    return sorted[i];
}

std::string spread(const std::vector<double> &ms)
{
    return format("p50 %.2f ms, p99 %.2f ms, max %.2f ms", percentile(ms, 0.50),
                  percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

bool bitOf(std::uint32_t word, int bit)
{
    // Takes the bit within its group, so a bit number counting across groups is tested against its
    // group's word: bit 37 tests bit 5.
    return (word >> (unsigned(bit) % 32)) & 1u;
}

unsigned groupOf(int bit)
{
    return unsigned(bit) / 32;
}

// The edges of one output in the change reports, with the times they came. The level is
// followed here rather than taken from a report's "before" word: a report of a change made
// before the watching began can still come after it.
struct EdgeLog
{
    struct Edge
    {
        Clock::time_point at;
        bool high;   // the output went on
        bool active; // into the train's active level: a pulse begins
    };
    int bit;
    bool positive;
    bool level; // the output's level as last seen
    std::vector<Edge> edges;
    void see(const Card::Change &ch)
    {
        // Reports of other groups, and reports showing the level already followed, add no edge.
        if (ch.group != groupOf(bit) || bitOf(ch.outputs, bit) == level)
            return;
        level = !level;
        // An edge is active when the new level equals the train's active level: for a positive
        // train, going on starts a pulse.
        edges.push_back({ch.at, level, level == positive});
    }
    int activeEdges() const
    {
        return int(
            std::count_if(edges.begin(), edges.end(), [](const Edge &e) { return e.active; }));
    }
};

// The card no longer answers: going on would only wait out the same time again and again.
bool cardGone(int code)
{
    // These three codes end a run of writes; any other failing code lets the next write be tried.
    return code == 15 || code == 21 || code == 24;
}

} // namespace

void Progress::show(const std::string &text)
{
    if (!enabled_)
        return;
    const auto now = Clock::now();
    // Redraws at most every 200 ms; the first show after a clear always draws.
    if (shown_ && now - last_ < milliseconds(200))
        return;
    last_ = now;
    shown_ = true;
    // The carriage return goes back to the line's start, and the escape sequence erases what is
    // left of the old text.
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
    return explainCode(code).text();
}

bool channelCounts(Card &card, int &inputs, int &outputs, std::string &message)
{
    unsigned char version = 0, type = 0;
    if (const int rc = card.api().board_getboardinfo(card.comno(), &version, &type); rc != 0) {
        message = "board info: " + describeResult(rc);
        return false;
    }
    const CardTypeInfo info = cardTypeInfo(type);
    // An unknown type gets default counts that say nothing about this card, so it is refused
    // rather than used.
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
    // Zero outputs stands for failure, with message already set by channelCounts().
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
    // The figures are printed first, so an unknown type still shows its code, firmware and link
    // state before the step fails.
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
    // The read calls return words without a result code, so the link's state afterwards is the
    // only sign that they may be stale.
    if (!c.card.api().board_isconnected(c.card.comno()))
        step.fail("disconnected: the link is down, the words are the last known");
    step.add();
}

void runWrite(Context &c, int bit, int level)
{
    Step step(c, "write");
    const auto t = Clock::now();
    const int rc = c.card.api().write_outbit(c.card.comno(), bit, level);
    if (rc != 0)
        step.fail(format("output %d: ", bit) + c.card.explain(rc, t).text());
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
        // Example: before 0x5 and word 0x6 write bit 0 to 0 and bit 1 to 1, and leave bit 2 alone.
        if (bitOf(before, b) == bitOf(word, b))
            continue;
        const int bit = int(group) * 32 + b;
        const auto t = Clock::now();
        if (const int rc = c.card.api().write_outbit(comno, bit, bitOf(word, b)); rc != 0) {
            step.fail(format("output %d: ", bit) + c.card.explain(rc, t).text());
            // Once the card stops answering, each further write would wait out its own time-out,
            // so the rest of the word is skipped.
            if (cardGone(rc)) {
                step.fail("the card stopped answering: the other outputs were not written");
                break;
            }
        }
    }
    const std::uint32_t after =
        c.card.api().read_outport(comno, static_cast<unsigned short>(group));
    c.print(format("group %u outputs %s", group, hex32(after).c_str()));
    // The read-back is judged only when every write succeeded, since a failed write already
    // explains a wrong word.
    if (step.passed() && after != word)
        step.fail("wrong level: outputs read " + hex32(after) + ", written " + hex32(word));
    step.add();
}

void runWatch(Context &c, double forSeconds)
{
    Step step(c, "watch");
    c.card.watch();
    const auto start = Clock::now();
    bool wasUp = c.card.api().board_isconnected(c.card.comno()) != 0;
    long changes = 0;
    while (!c.stop && (forSeconds <= 0 || secondsSince(start) < forSeconds)) {
        Card::Change ch;
        // The 50 ms wait bounds how long a stop or a link change goes unseen. With forSeconds at 0
        // or below, the watch runs until stopped.
        if (c.card.nextChange(ch, milliseconds(50))) {
            ++changes;
            std::string line =
                format("%.3f frame %u group %u in %s out %s",
                       std::chrono::duration<double>(ch.at - start).count(), ch.frame, ch.group,
                       hex32(ch.inputs).c_str(), hex32(ch.outputs).c_str());
            // Lists each bit that differs from the report's own before word, numbered across
            // groups: group 1 bit 3 shows as in35 or out35.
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
    if (c.stop) {
        c.print(
            format("watch: interrupted after %.3f s, %ld changes", secondsSince(start), changes));
        step.interrupt();
    }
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
    // A positive count wins. Failing that, a positive duration runs until it ends, with steps at
    // -1. Otherwise each output is toggled twice, so 8 outputs give 16 steps and each output
    // returns to its starting level when every write succeeds.
    const long steps = o.count > 0 ? o.count : o.durationS > 0 ? -1 : 2L * outputs;
    const auto start = Clock::now();
    const auto interval = milliseconds(std::max(0, o.intervalMs));
    const auto confirm = milliseconds(o.confirmMs);
    if (o.wired)
        c.card.watch();
    std::vector<double> latencies, follows;
    long total = 0;
    FailureRuns failures(c, step);
    // index walks the outputs by number across groups and wraps: with 8 outputs it runs 0 to 7,
    // then starts again at 0.
    for (int index = 0; !c.stop; index = (index + 1) % outputs) {
        if (steps >= 0 && total >= steps)
            break;
        if (steps < 0 && secondsSince(start) >= o.durationS)
            break;
        // Steps keep to their grid: a slow write does not push the later ones back.
        std::this_thread::sleep_until(start + interval * (total + 1));
        // Each step flips the output from its level as read.
        const int level = c.card.api().read_outbit(comno, index) ? 0 : 1;
        // An input already at the new level cannot show that it followed.
        const bool already =
            o.wired && bitOf(c.card.api().read_inport(comno, int(groupOf(index))), index) == level;
        if (o.wired)
            c.card.dropChanges();
        const auto t = Clock::now();
        const int rc = c.card.api().write_outbit(comno, index, level);
        const auto answered = Clock::now();
        latencies.push_back(msBetween(t, answered));
        ++total;
        const std::string where = format("step %ld, output %d: ", total, index);
        if (rc != 0) {
            const Failure f = c.card.explain(rc, t);
            failures.add(total, where + f.text(), f.kind());
        } else if (o.wired && !already) {
            // outputAt starts at the answer time and moves to the output's own report when one is
            // seen, so the follow time is measured report to report where possible.
            Clock::time_point inputAt{}, outputAt = answered;
            if (c.card.waitInput(index, level, answered + confirm, inputAt, outputAt)) {
                // A negative difference, an input report stamped before the output's, counts as
                // zero.
                follows.push_back(std::max(0.0, msBetween(outputAt, inputAt)));
            } else {
                const std::string what =
                    format("wrong level: input %d stayed %d %d ms after output %d went %d", index,
                           1 - level, o.confirmMs, index, level);
                failures.add(total, where + what, what);
            }
        }
        // With a step count, the time left is the unrun steps times the interval; by duration, it
        // is the duration less the time spent.
        if (steps > 0)
            c.progress.show(format("loop: %ld/%ld steps, %ld failed, %.0f s left", total, steps,
                                   failures.count(),
                                   double(steps - total) * o.intervalMs / 1000.0));
        else
            c.progress.show(format("loop: %ld steps, %ld failed, %.0f s left", total,
                                   failures.count(),
                                   std::max(0.0, o.durationS - secondsSince(start))));
    }
    failures.finish();
    c.progress.clear();
    const double elapsed = secondsSince(start);
    // A stop counts as an interruption only while the run was still short of its duration or
    // count, so a stop that lands after the last step still passes.
    const bool interrupted = c.stop && (steps < 0 ? elapsed < o.durationS : total < steps);
    const std::string done = !interrupted ? format("%ld steps", total)
                             : steps > 0
                                 ? format("interrupted after %ld of %ld steps", total, steps)
                                 : format("interrupted after %ld steps", total);
    c.print(format("loop: %s, %ld failed, interval %d ms, average step %.1f ms%s", done.c_str(),
                   failures.count(), o.intervalMs, total ? elapsed * 1000 / double(total) : 0.0,
                   o.wired ? ", each confirmed on its input" : ""));
    c.print("write latency (until the card's answer): " + spread(latencies));
    if (o.wired)
        c.print("output to input (output's report to input's report): " +
                (follows.empty() ? std::string("no input followed") : spread(follows)));
    reportLinkCounters(c, readLinkCounters(c.card));
    if (interrupted)
        step.interrupt();
    step.add();
}

namespace {

// Starts a train and waits for its end; true when it ran as asked.
bool pulseAndWait(Context &c, const PulseOptions &o, Step &step)
{
    const auto comno = c.card.comno();
    const auto bit = static_cast<unsigned short>(o.bit);
    unsigned char busy = 0;
    // t is reused later to time the terminate call after an interruption.
    auto t = Clock::now();
    if (const int rc = c.card.api().board_pulser_isbusy(comno, bit, &busy); rc != 0) {
        step.fail(format("pulser of output %d: ", o.bit) + c.card.explain(rc, t).text());
        return false;
    }
    // A busy pulser is reported rather than waited on, since its train would mix with this one.
    if (busy) {
        step.fail(format("the pulser of output %d is busy", o.bit));
        return false;
    }
    c.card.watch();
    c.card.dropChanges();
    // An output already at the train's active level makes no edge for the first pulse.
    const bool startLevel = c.card.api().read_outbit(comno, o.bit) != 0;
    const bool startsActive = startLevel == o.positive;
    const auto start = Clock::now();
    if (const int rc = c.card.api().board_pulser_pulse(
            comno, bit, o.positive ? 1 : 0, static_cast<unsigned short>(o.count),
            static_cast<unsigned short>(o.onMs), static_cast<unsigned short>(o.offMs),
            static_cast<unsigned short>(o.leadMs));
        rc != 0) {
        step.fail(format("pulse on output %d: ", o.bit) + c.card.explain(rc, start).text());
        return false;
    }
    // Example: lead 0, count 3, 20 ms on and 20 ms off give 0.12 s, and the deadline adds 3 s to
    // that.
    const double expected = (o.leadMs + double(o.count) * (o.onMs + o.offMs)) / 1000.0;
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(expected + 3.0));
    // Each pulse makes two edges unless the output starts at the active level, when the first
    // pulse begins without one: 3 pulses give 6 edges, or 5, and before counts that silent first
    // pulse.
    const std::size_t allEdges = 2 * std::size_t(o.count) - (startsActive ? 1 : 0);
    EdgeLog log{o.bit, o.positive, startLevel, {}};
    const int before = startsActive ? 1 : 0;
    bool ended = false;
    while (!c.stop && Clock::now() < deadline) {
        Card::Change ch;
        // Drains every queued report with short waits, then asks the pulser. The train ends only
        // when the card says it is not busy and the asked time has passed.
        while (!c.stop && c.card.nextChange(ch, milliseconds(20)))
            log.see(ch);
        if (c.card.api().board_pulser_isbusy(comno, bit, &busy) == 0 && !busy &&
            secondsSince(start) >= expected) {
            // The card says the train ended before the report of its last edge leaves.
            while (log.edges.size() < allEdges && c.card.nextChange(ch, milliseconds(200)))
                log.see(ch);
            ended = true;
            break;
        }
        c.progress.show(format("pulse: %d/%u pulses, %.1f s left", before + log.activeEdges(),
                               o.count, std::max(0.0, expected - secondsSince(start))));
    }
    c.progress.clear();
    const int pulses = before + log.activeEdges();
    // An interruption after the train ended keeps the results and judges them; before that point,
    // the train is stopped on the card.
    if (c.stop && !ended) {
        t = Clock::now();
        const int rc = c.card.api().board_pulser_terminate(comno, bit);
        c.print(format(
            "pulse: interrupted after %d of %u pulses on output %d; %s", pulses, o.count, o.bit,
            rc == 0 ? "the train was stopped"
                    : ("stopping the train failed: " + c.card.explain(rc, t).text()).c_str()));
        step.interrupt();
        return false;
    }

    // Each time between two edges is an on or an off time of the train, whichever its level.
    std::vector<double> on, off;
    double askedSpan = 0;
    std::string outside;
    long outsideCount = 0;
    // pulse numbers the interval's pulse. It rises on each active edge and starts at 1 when the
    // first pulse made no edge.
    int pulse = before;
    for (std::size_t i = 1; i < log.edges.size(); ++i) {
        const EdgeLog::Edge &from = log.edges[i - 1];
        pulse += from.active ? 1 : 0;
        const double ms = msBetween(from.at, log.edges[i].at);
        // The interval after a high edge is an on time and after a low edge an off time, whatever
        // the train's polarity.
        const unsigned asked = from.high ? o.onMs : o.offMs;
        (from.high ? on : off).push_back(ms);
        askedSpan += asked;
        // Every interval outside the tolerance is counted, but only the first is described: the
        // post-increment makes the test true just once.
        if (std::abs(ms - asked) > o.toleranceMs && outsideCount++ == 0)
            outside =
                format("pulse %d was %s %.1f ms", std::max(pulse, 1), from.high ? "on" : "off", ms);
    }
    auto range = [](const std::vector<double> &v) {
        return format("%.1f-%.1f ms", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
    };
    std::string line = format("pulse: %d pulses on output %d (asked: %u of %u ms on, %u ms off)",
                              pulses, o.bit, o.count, o.onMs, o.offMs);
    // Any interval needs two edges, and range() is called only on a non-empty list.
    if (log.edges.size() >= 2) {
        line += format("; first to last edge %.1f ms (asked %.0f ms)",
                       msBetween(log.edges.front().at, log.edges.back().at), askedSpan);
        if (!on.empty())
            line += "; on " + range(on);
        if (!off.empty())
            line += (on.empty() ? "; off " : ", off ") + range(off);
        line += format(", each to be within %u ms of the asked time", o.toleranceMs);
    }
    c.print(line);
    // Failures are judged in this order, and the first found ends the check: link down, train not
    // ended by the deadline, wrong pulse count, then timing.
    if (!c.card.api().board_isconnected(comno)) {
        step.fail("disconnected: the link went down during the train");
        return false;
    }
    if (!ended) {
        step.fail(format("no answer: the pulser of output %d was still busy %.1f s after the start",
                         o.bit, secondsSince(start)));
        return false;
    }
    if (unsigned(pulses) != o.count) {
        step.fail(
            format("wrong level: %d pulses seen on output %d, %u asked", pulses, o.bit, o.count));
        return false;
    }
    if (outsideCount > 0) {
        step.fail(format("wrong timing: %ld of %ld on and off times more than %u ms from the "
                         "asked %u ms on, %u ms off; the first: %s",
                         outsideCount, long(on.size() + off.size()), o.toleranceMs, o.onMs, o.offMs,
                         outside.c_str()));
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
    // Timebase 18 counts in 100 ms units, 19 in 500 ms units, and any other value in 1 s units:
    // timebase 19 with multiple 4 expects 2.0 s.
    const int unitMs = o.timebase == 18 ? 100 : o.timebase == 19 ? 500 : 1000;
    const double expected = o.multiple * unitMs / 1000.0;
    c.card.watch();
    const auto start = Clock::now();
    if (const int rc = c.card.api().write_delayOff(comno, o.timebase, o.multiple); rc != 0) {
        step.fail("delayed switch-off: " + c.card.explain(rc, start).text());
        step.add();
        return;
    }
    // Output 0 may already be on when the command returns; a report of it going on sets this as
    // well.
    bool sawOn = c.card.api().read_outbit(comno, 0) != 0;
    Clock::time_point offAt{};
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(expected + 3.0));
    while (!c.stop && Clock::now() < deadline && offAt == Clock::time_point{}) {
        Card::Change ch;
        // Only group 0 reports matter. The first report with output 0 off, after it was seen on,
        // marks the switch-off.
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
    if (offAt == Clock::time_point{} && c.stop) {
        c.print(format("delayoff: interrupted after %.3f s", secondsSince(start)));
        step.interrupt();
    } else if (!sawOn) {
        step.fail("wrong level: output 0 never went on");
    } else if (offAt == Clock::time_point{}) {
        step.fail(format("no answer: output 0 was still on %.1f s after the start, expected off "
                         "after %.1f s",
                         secondsSince(start), expected));
    } else {
        // The accepted window runs from 50 ms early to the larger of 0.3 s or a tenth late: 2.0 s
        // expected accepts 1.95 to 2.3 s, and 10 s accepts 9.95 to 11 s.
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

void runSelftest(Context &c, const SelftestOptions &o)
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
        // After a failed info step the counts stay zero, and zero outputs skips the output and
        // input checks.
        outputs = rc == 0 && info.name ? info.outputs : 0;
        inputs = rc == 0 && info.name ? info.inputs : 0;
        step.add(true);
    }
    bool stopped = false;
    if (outputs > 0) {
        Step out(c, "outputs");
        // Both steps start timing here and are filed together after the loop.
        Step in(c, "inputs");
        if (o.wired)
            c.card.watch();
        const auto confirm = milliseconds(o.confirmMs);
        auto deadline = Clock::now() + confirm;
        double slowestMs = 0;
        bool gone = false;
        for (int bit = 0; bit < outputs && !c.stop && !gone; ++bit) {
            for (const int level : {1, 0}) {
                // An input is checked only when the card is wired and has an input with this
                // output's number.
                const bool checkInput = o.wired && bit < inputs;
                const bool already =
                    checkInput &&
                    bitOf(c.card.api().read_inport(comno, int(groupOf(bit))), bit) == level;
                c.card.dropChanges();
                const auto t = Clock::now();
                if (const int rc = c.card.api().write_outbit(comno, bit, level); rc != 0) {
                    out.fail(format("output %d to %d: ", bit, level) +
                             c.card.explain(rc, t).text());
                    if (cardGone(rc)) {
                        out.fail("the card stopped answering: the other outputs were not tried");
                        gone = true;
                        break;
                    }
                    continue;
                }
                const auto answered = Clock::now();
                // The read-back checks the library's own view of the output. A mismatch fails the
                // outputs step, but the input is still checked.
                if (bool(c.card.api().read_outbit(comno, bit)) != bool(level))
                    out.fail(format("wrong level: output %d reads %d after writing %d", bit,
                                    1 - level, level));
                if (!checkInput || already)
                    continue;
                // The wait runs to the later of the moving deadline and a grace after this write.
                // The grace is three times the slowest follow so far, at least 50 ms and at most
                // confirmMs: with the slowest at 4 ms it is 50 ms.
                const auto grace = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::milli>(
                        std::min(double(o.confirmMs), std::max(50.0, 3 * slowestMs))));
                Clock::time_point inputAt{}, outputAt = answered;
                if (c.card.waitInput(bit, level, std::max(deadline, answered + grace), inputAt,
                                     outputAt)) {
                    slowestMs = std::max(slowestMs, msBetween(outputAt, inputAt));
                    // The deadline moves only when an input follows. Once inputs stop following,
                    // the waits shrink to the grace instead of a full confirmMs for every unwired
                    // bit.
                    deadline = inputAt + confirm;
                } else {
                    in.fail(format("wrong level: input %d stayed %d after output %d went %d", bit,
                                   1 - level, bit, level));
                }
            }
            c.progress.show(format("selftest: output %d of %d", bit + 1, outputs));
        }
        c.progress.clear();
        // A stop that coincides with a lost card is not an interruption, since the loss was
        // already filed as a failure.
        stopped = c.stop && !gone;
        if (stopped) {
            out.interrupt();
            in.interrupt();
        }
        out.add(true);
        if (o.wired)
            in.add(true);
    }
    if (stopped) {
        // Nothing more is checked once the user has asked to stop.
    } else if (!c.card.api().board_isconnected(comno) && outputs > 0) {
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
        // The self test asks whether the card pulses; how exactly is the pulse command's to
        // judge. Times read where the reports arrive wander with the machine's load.
        p.toleranceMs = 100;
        // With no outputs known, the pulse step still fails rather than being left out of the
        // report.
        if (outputs > 0)
            pulseAndWait(c, p, step);
        else
            step.fail("no outputs to pulse");
        step.add(true);
    }
    // Read before the card is closed: its counters go with it.
    const LinkReading link = readLinkCounters(c.card);
    {
        Step step(c, "close");
        if (const int rc = c.card.close(); rc != 0)
            step.fail("close: " + describeResult(rc));
        step.add(true);
    }
    reportLinkCounters(c, link);
}

} // namespace kavro::cli
