// What a host's scenario makes its cards do: faults of the link and the card, inputs that move by
// themselves, the host's control lines and scenario files. The host is watched from its own
// thread, by a log hooked before it runs, so that the order of frames, faults and outputs is the
// order they happened in and times are the host's own; the link is watched by a client.
#include "firmware/firmwareengine.h"
#include "simtestsupport.h"
#include "simulator/fixture.h"
#include "simulator/hostcommands.h"
#include "simulator/scenario.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using namespace kavro::simtest;
using asio::ip::make_address;
using asio::ip::tcp;
using kavro::link::CardFrame;
using kavro::link::CardFrameKind;
using kavro::link::Command;
using kavro::link::CommandFrame;
using kavro::sim::CardHost;
using kavro::sim::Fault;
using kavro::sim::InputBehaviour;
using kavro::sim::Scenario;
using kavro::sim::ScenarioError;

namespace {

using Ms = std::chrono::milliseconds;

// One entry of the host's log; which fields carry meaning depends on type, as the field notes say,
// and the rest keep their defaults.
struct Event
{
    enum class Type { Frame, Hit, FaultOn, FaultOff, Command, Output };
    Type type = Type::Frame;
    std::size_t card = 0;
    Clock::time_point at;
    // Taken from CardHost::elapsedMs when the entry is made, so triggers such as atMs are compared
    // on the host's own clock and not on steady_clock.
    std::uint32_t elapsedMs = 0; // the host's clock
    // For Frame this is framesSent() + 1 at logging time, and for Hit it is what the host reports;
    // expectDeliveredAsSent needs the two to match for the same frame.
    std::uint64_t frame = 0;     // Frame, Hit: the card's frame number
    // Stays default-constructed when CardFrame::decode fails, so a frame that cannot be decoded
    // never counts as a report.
    CardFrame decoded;           // Frame
    std::string what;            // Hit
    // Means something only for FaultOn and FaultOff; other events keep Drop, so matchers must
    // check type as well.
    Fault::Kind kind = Fault::Kind::Drop;
    int number = 0; // Command: its code; Output: the bit
    bool on = false;
};

// Everything the host does that a test asks about, in the order its thread did it. Hooked
// before the host runs and read through HostThread::call, so it lives on the host's thread.
class HostLog
{
public:
    // Must run before the host's context runs, as HostThread::open's prepare hook does, so that no
    // event is missed. Every handler appends on the host's thread, so events may only be read
    // there, through HostThread::call.
    void hook(CardHost &h)
    {
        // The handlers keep plain pointers to the host and to this log, so both must outlive every
        // handler the host can still run.
        CardHost *host = &h;
        for (std::size_t i = 0; i < h.cardCount(); ++i) {
            auto &card = h.card(i);
            // Ahead of the host's own handlers: a frame is logged before it is sent.
            card.sim.onFrame.addFirst([this, host, i](const kavro::link::CardWireFrame &w) {
                Event e = make(*host, Event::Type::Frame, i);
                // Because this handler runs ahead of the host's sending handler, framesSent() does
                // not yet count this frame; adding 1 gives the frame's own number. Example: with
                // 41 frames sent, this frame is 42.
                e.frame = host->card(i).server.framesSent() + 1;
                if (const auto f = CardFrame::decode(w.data()))
                    e.decoded = *f;
                events.push_back(e);
            });
            // Put ahead of the host's handlers as well, so a command is logged before anything its
            // handling causes, such as the frame that answers it.
            card.server.onCommand.addFirst([this, host, i](std::uint8_t code) {
                Event e = make(*host, Event::Type::Command, i);
                e.number = code;
                events.push_back(e);
            });
        }
        // Fault and output events are appended with add rather than addFirst; they are logged in
        // whatever order the host calls its handlers.
        h.onFault.add([this, host](std::size_t card, Fault::Kind kind, bool on) {
            Event e = make(*host, on ? Event::Type::FaultOn : Event::Type::FaultOff, card);
            e.kind = kind;
            events.push_back(e);
        });
        h.onFaultHit.add([this, host](std::size_t card, const char *what, std::uint64_t frame) {
            Event e = make(*host, Event::Type::Hit, card);
            e.what = what;
            e.frame = frame;
            events.push_back(e);
        });
        h.onOutput.add([this, host](std::size_t card, int bit, bool on) {
            Event e = make(*host, Event::Type::Output, card);
            e.number = bit;
            e.on = on;
            events.push_back(e);
        });
    }

    std::vector<Event> events;

private:
    // Stamps each event with both clocks at logging time: steady_clock for wall-clock gaps, and
    // the host's elapsed milliseconds for trigger checks.
    static Event make(const CardHost &host, Event::Type type, std::size_t card)
    {
        Event e;
        e.type = type;
        e.card = card;
        e.at = Clock::now();
        e.elapsedMs = host.elapsedMs();
        return e;
    }
};

// Scans forward from index from and returns the first match; it returns nullopt when nothing
// matches or when from is at or past the end.
std::optional<std::size_t> findEvent(const std::vector<Event> &log,
                                     const std::function<bool(const Event &)> &match,
                                     std::size_t from = 0)
{
    for (std::size_t i = from; i < log.size(); ++i)
        if (match(log[i]))
            return i;
    return std::nullopt;
}

// The type check is what keeps non-fault events out: their kind is always the default Drop, so a
// Drop matcher would otherwise match them.
std::function<bool(const Event &)> faultEvent(Event::Type type, Fault::Kind kind)
{
    return [type, kind](const Event &e) { return e.type == type && e.kind == kind; };
}

bool isReport(const CardFrame &f)
{
    return f.kind() == CardFrameKind::GroupReport;
}

bool isWordReport(const CardFrame &f, std::uint32_t word)
{
    return isReport(f) && f.outputWord() == word;
}

// Used only in failure messages; std::hex stays set on the stream, so both words print in hex.
std::string describe(const CardFrame &f)
{
    std::ostringstream s;
    s << "kind " << int(f.kind()) << " seq " << int(f.sequence) << " status " << int(f.status)
      << " in " << std::hex << f.inputWord() << " out " << f.outputWord();
    return s.str();
}

// The edges of an input as the card reported them, from log index from on.
struct Edge
{
    std::uint32_t elapsedMs;
    Clock::time_point at;
    bool on;
};

// Only group reports from the given card are looked at. level is the assumed level before index
// from, and an edge is recorded each time the bit differs from the report before. Example: with
// level false, reports whose bit reads 0, 1, 1, 0 give an on edge and then an off edge.
std::vector<Edge> inputEdges(const std::vector<Event> &log, std::size_t card, int bit,
                             bool level = false, std::size_t from = 0)
{
    std::vector<Edge> edges;
    for (std::size_t i = from; i < log.size(); ++i) {
        const Event &e = log[i];
        if (e.type != Event::Type::Frame || e.card != card || !isReport(e.decoded))
            continue;
        const bool now = (e.decoded.inputWord() >> bit) & 1u;
        if (now != level)
            edges.push_back({e.elapsedMs, e.at, now});
        level = now;
    }
    return edges;
}

// Faults

constexpr std::uint32_t kStartMark = 0x5EED0001u;
// Together with kStartMark, these output words are written to the card to bracket the window that
// expectDeliveredAsSent compares.
constexpr std::uint32_t kEndMark = 0x5EED0002u;

// One card with a log and a client; a fault is armed once the client has seen the start mark.
class FaultRig
{
public:
    // Builds one card with the log hooked and a client connected; it throws when the host does not
    // open or the client is not taken, so no test runs on a half-built rig.
    FaultRig()
    {
        const std::string error =
            host.open(loopbackHost(1), nullptr, [this](CardHost &h) { watch.hook(h); });
        if (!error.empty())
            throw std::runtime_error(error);
        client.connect(host.endpoint(0));
        // Waits until the host counts the client, so later commands do not race the accept.
        if (!runUntil(io, [this] { return host.clients(0) == 1; }))
            throw std::runtime_error("the card did not take the client");
    }

    // Returns a copy of the log made on the host's thread; callers may then read it freely on the
    // test's thread.
    std::vector<Event> events()
    {
        return host.call([this](CardHost &) { return watch.events; });
    }

    void waitLog(const std::function<bool(const Event &)> &match, std::size_t from = 0)
    {
        // Each pass of runUntil copies the whole log again through call; from skips the entries
        // that were there before.
        ASSERT_TRUE(runUntil(io, [&] { return findEvent(events(), match, from).has_value(); }));
    }

    // A unique counted report, seen by the client.
    void mark(std::uint32_t word)
    {
        // Done once any report carrying the word has arrived, whether it was counted or a
        // read-back.
        client.send(writeWord(word));
        ASSERT_TRUE(runUntil(io, [&] {
            return std::any_of(client.frames.begin(), client.frames.end(),
                               [word](const auto &a) { return isWordReport(a.frame, word); });
        }));
    }

    // Triggers count from now: atMs from the host's clock, afterFrames from the frames so far.
    Fault arm(Fault f)
    {
        // Relative triggers become absolute on the host's thread, on the clocks the checks use.
        // Example: atMs 300 armed at host time 1200 becomes 1500, and afterFrames 4 after 10
        // frames sent becomes 14. The returned copy is what expectTriggerKept checks.
        return host.call([f](CardHost &h) {
            Fault armed = f;
            if (armed.atMs)
                *armed.atMs += h.elapsedMs();
            if (armed.afterFrames)
                *armed.afterFrames += h.card(0).server.framesSent();
            h.addFault(0, armed);
            return armed;
        });
    }

    // Sends a command and waits until the card has taken it, its answer logged before.
    void exchange(const CommandFrame &c)
    {
        // Taking the log size before sending keeps an earlier command with the same code from
        // ending the wait.
        const std::size_t from = events().size();
        client.send(c);
        waitLog(
            [&](const Event &e) { return e.type == Event::Type::Command && e.number == c.code; },
            from);
    }

    std::size_t clientReports(const LinkClient &c) const
    {
        // Counts group reports only; heartbeats and other kinds are left out.
        return std::size_t(std::count_if(c.frames.begin(), c.frames.end(),
                                         [](const auto &a) { return isReport(a.frame); }));
    }

    // The first fault began only when its trigger said, and touched no frame before.
    void expectTriggerKept(const Fault &armed)
    {
        // Only entries before the first FaultOn are examined: none may be a Hit, and each trigger
        // that was set must have been met by then.
        const auto log = events();
        const auto on =
            findEvent(log, [](const Event &e) { return e.type == Event::Type::FaultOn; });
        ASSERT_TRUE(on) << "the fault never began";
        std::uint64_t lastFrame = 0;
        std::optional<std::size_t> command;
        // lastFrame ends up as the number of the last frame logged before the fault began.
        for (std::size_t i = 0; i < *on; ++i) {
            const Event &e = log[i];
            EXPECT_NE(e.type, Event::Type::Hit) << "frame " << e.frame << " hit before the fault";
            if (e.type == Event::Type::Frame)
                lastFrame = e.frame;
            // Remembered only when the fault has a command trigger and a command with that code
            // came first.
            if (e.type == Event::Type::Command && armed.onCommand && e.number == *armed.onCommand)
                command = i;
        }
        if (armed.atMs) {
            EXPECT_GE(log[*on].elapsedMs, *armed.atMs);
        }
        if (armed.afterFrames) {
            // Example: afterFrames armed as 14 requires that frame 14 or later was logged before
            // the fault began.
            EXPECT_GE(lastFrame, *armed.afterFrames);
        }
        if (armed.onCommand) {
            EXPECT_TRUE(command) << "began before command " << int(*armed.onCommand);
        }
    }

    // With the faults ended, the client has had from the start mark to the end mark exactly what
    // the card sent, as the faults the host logged changed it: silenced and corrupted frames
    // gone, duplicated ones twice.
    void expectDeliveredAsSent()
    {
        // Faults are ended first, so the end mark arrives unchanged and closes both windows.
        host.call([](CardHost &h) { h.faultsOff(0); });
        mark(kEndMark);
        const auto log = events();
        std::vector<CardFrame> expected;
        bool inside = false;
        for (std::size_t i = 0; i < log.size(); ++i) {
            const Event &e = log[i];
            if (e.type != Event::Type::Frame)
                continue;
            // The window opens at the first logged frame that reports the start mark; frames
            // before it are ignored.
            inside = inside || isWordReport(e.decoded, kStartMark);
            if (!inside)
                continue;
            // The Hit entries right after a frame, with its number, decide how many copies reach
            // the client: each "duplicate" doubles the count and any other hit sets it to zero.
            // Example: one duplicate gives 2, and a corrupt gives 0, which stays 0 whatever
            // follows.
            int copies = 1;
            for (std::size_t k = i + 1;
                 k < log.size() && log[k].type == Event::Type::Hit && log[k].frame == e.frame; ++k)
                copies = log[k].what == "duplicate" ? copies * 2 : 0;
            expected.insert(expected.end(), std::size_t(copies), e.decoded);
            // The end mark frame itself is included, and nothing after it.
            if (isWordReport(e.decoded, kEndMark))
                break;
        }
        std::vector<CardFrame> got;
        inside = false;
        // The client side uses the same window over every frame it put together, heartbeats
        // included, just as the log side does.
        for (const auto &a : client.frames) {
            inside = inside || isWordReport(a.frame, kStartMark);
            if (inside)
                got.push_back(a.frame);
            if (isWordReport(a.frame, kEndMark))
                break;
        }
        ASSERT_FALSE(expected.empty());
        // Using both ends of both ranges means a difference in length counts as a mismatch too;
        // the message points at the first position where the two differ.
        const auto first = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
        EXPECT_TRUE(first.first == expected.end() && first.second == got.end())
            << "frame " << (first.first - expected.begin()) << " of " << expected.size()
            << " sent, " << got.size() << " received: expected "
            << (first.first == expected.end() ? "none" : describe(*first.first)) << ", got "
            << (first.second == got.end() ? "none" : describe(*first.second));
    }

    HostLog watch; // before host: outlives its thread
    HostThread host;
    // The client runs on this context, which only runUntil and runFor drive; between those calls,
    // nothing reads or writes on the client's socket.
    asio::io_context io;
    LinkClient client{io};
};

// The frames of the log hit by what, and every frame of the card from the fault's start to its
// end (or the log's) whose number is a multiple of every.
struct Hits
{
    // The frame numbers of Hit events with the given what, in log order.
    std::vector<std::uint64_t> hit;
    // The frame numbers a fault with this every must hit.
    std::vector<std::uint64_t> due;
};

// on follows every FaultOn and FaultOff whatever the kind, so this assumes a single fault in the
// log. Example: with every 3 and the fault on from frame 5 to 13, due is 6, 9 and 12.
Hits hitsOf(const std::vector<Event> &log, const char *what, std::uint32_t every)
{
    Hits h;
    bool on = false;
    for (const Event &e : log) {
        if (e.type == Event::Type::FaultOn)
            on = true;
        if (e.type == Event::Type::FaultOff)
            on = false;
        if (e.type == Event::Type::Hit && e.what == what)
            h.hit.push_back(e.frame);
        if (e.type == Event::Type::Frame && on && e.frame % every == 0)
            h.due.push_back(e.frame);
    }
    return h;
}

// change is optional; without it the fault has only its kind, and no trigger or duration.
Fault makeFault(Fault::Kind kind, const std::function<void(Fault &)> &change = {})
{
    Fault f;
    f.kind = kind;
    if (change)
        change(f);
    return f;
}

struct FaultRow
{
    // Also names the instantiated test, through INSTANTIATE_TEST_SUITE_P and PrintTo.
    const char *name;
    // Its trigger counts from the moment it is armed.
    Fault fault;
    // Drives the link while the fault is armed and checks what the fault must do.
    std::function<void(FaultRig &, const Fault &armed)> show;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const FaultRow &row, std::ostream *os)
{
    *os << row.name;
}

class Faults : public ::testing::TestWithParam<FaultRow>
{
};

// The start mark goes out before the fault is armed, so the delivered-as-sent window opens on an
// unchanged frame. The HasFatalFailure checks are needed because an ASSERT inside a helper returns
// only from that helper.
TEST_P(Faults, DoWhatTheySayWhenTheirTriggerSays)
{
    FaultRig rig;
    rig.mark(kStartMark);
    if (HasFatalFailure())
        return;
    // The row's fault is relative; arm turns it into the absolute one the checks use.
    const Fault armed = rig.arm(GetParam().fault);
    GetParam().show(rig, armed);
    if (HasFatalFailure())
        return;
    rig.expectTriggerKept(armed);
}

const FaultRow kFaultRows[] = {
    {"DropOnCommand9", makeFault(Fault::Kind::Drop, [](Fault &f) { f.onCommand = 9; }),
     [](FaultRig &r, const Fault &) {
         // Going by the messages, ReadGroup is not the command that triggers the drop: its answer
         // must arrive and the connection must stay up.
         const std::size_t start = r.clientReports(r.client);
         r.client.send(CommandFrame::make(Command::ReadGroup));
         ASSERT_TRUE(runUntil(r.io, [&] { return r.clientReports(r.client) > start; }));
         EXPECT_EQ(r.host.clients(0), 1u) << "dropped on command 7";
         const std::size_t before = r.clientReports(r.client);
         // Refresh is the command the drop waits for: its answer still comes, and then the
         // connection closes.
         r.client.send(CommandFrame::make(Command::Refresh));
         ASSERT_TRUE(runUntil(r.io, [&] { return r.client.ended; }));
         // Exactly one more report means the answer was sent before the drop.
         EXPECT_EQ(r.clientReports(r.client), before + 1) << "the answer to 9 before the drop";
         ASSERT_TRUE(runUntil(r.io, [&] { return r.host.clients(0) == 0; }));

         // A new connection works, and the drop fired once: another 9 leaves it up.
         LinkClient again(r.io);
         again.connect(r.host.endpoint(0));
         // Refresh again on a new connection must not close it, so the drop fired only once.
         for (const Command c : {Command::Refresh, Command::ReadGroup}) {
             const std::size_t n = r.clientReports(again);
             again.send(CommandFrame::make(c));
             ASSERT_TRUE(runUntil(r.io, [&] { return r.clientReports(again) > n; }));
         }
         EXPECT_FALSE(again.ended);
         EXPECT_EQ(r.host.clients(0), 1u);
     }},
    {"RefuseAtATimeForAWhile",
     makeFault(Fault::Kind::Refuse,
               [](Fault &f) {
                   f.atMs = 300;
                   f.forMs = 600;
               }),
     [](FaultRig &r, const Fault &f) {
         // The timing and outcome of one blocking connect made from the test's thread.
         struct Attempt
         {
             Clock::time_point begin, end;
             bool accepted;
         };
         std::vector<Attempt> attempts;
         const tcp::endpoint at = r.host.endpoint(0);
         std::optional<Clock::time_point> off;
         const auto deadline = Clock::now() + kTimeout;
         // Keeps probing until one attempt begins after the logged end of the refusal, or until
         // the time runs out.
         while ((!off || attempts.back().begin <= *off) && Clock::now() < deadline) {
             tcp::socket probe(r.io);
             std::error_code ec;
             Attempt a;
             a.begin = Clock::now();
             probe.connect(at, ec);
             a.end = Clock::now();
             a.accepted = !ec;
             attempts.push_back(a);
             probe.close(ec);
             // Lets the test's context run between attempts; then the log is checked for the
             // refusal's end.
             runFor(r.io, 20ms);
             const auto log = r.events();
             if (const auto i = findEvent(log, faultEvent(Event::Type::FaultOff, f.kind)))
                 off = log[*i].at;
         }
         ASSERT_TRUE(off) << "the refusal never ended";
         const auto log = r.events();
         // A logged FaultOff implies an earlier FaultOn, so the result is used unchecked.
         const Clock::time_point on =
             log[*findEvent(log, faultEvent(Event::Type::FaultOn, f.kind))].at;
         // The listener reopens no sooner than for_ms after it closed.
         int during = 0;
         int after = 0;
         for (const Attempt &a : attempts) {
             // Attempts that straddle the start, or that fall between on + forMs and the logged
             // end, are not judged, because either outcome is possible there.
             if (a.end < on) {
                 EXPECT_TRUE(a.accepted) << "refused before the fault";
             } else if (a.begin > on && a.end < on + Ms(f.forMs)) {
                 EXPECT_FALSE(a.accepted) << "accepted while refusing";
                 ++during;
             } else if (a.begin > *off) {
                 EXPECT_TRUE(a.accepted) << "refused after the fault";
                 ++after;
             }
         }
         EXPECT_GT(during, 0);
         EXPECT_GT(after, 0);
     }},
    // Longer than a heartbeat's period, so that one falls inside.
    {"SilentAtATimeForAWhile",
     makeFault(Fault::Kind::Silent,
               [](Fault &f) {
                   f.atMs = 200;
                   f.forMs = 2600;
               }),
     [](FaultRig &r, const Fault &f) {
         // Three reads while silent make the card produce answers that must be logged but never
         // delivered.
         r.waitLog(faultEvent(Event::Type::FaultOn, f.kind));
         for (int i = 0; i < 3; ++i)
             r.client.send(CommandFrame::make(Command::ReadGroup));
         r.waitLog(faultEvent(Event::Type::FaultOff, f.kind));
         const std::size_t before = r.clientReports(r.client);
         r.client.send(CommandFrame::make(Command::ReadGroup));
         ASSERT_TRUE(runUntil(r.io, [&] { return r.clientReports(r.client) > before; }))
             << "no frames after the silence";

         const auto log = r.events();
         const std::size_t on = *findEvent(log, faultEvent(Event::Type::FaultOn, f.kind));
         const std::size_t off = *findEvent(log, faultEvent(Event::Type::FaultOff, f.kind));
         int heartbeats = 0;
         int answers = 0;
         // Every frame the card made between start and end must be followed at once by a "silent"
         // Hit for the same number, meaning it was swallowed.
         for (std::size_t i = on; i < off; ++i) {
             if (log[i].type != Event::Type::Frame)
                 continue;
             heartbeats += log[i].decoded.kind() == CardFrameKind::Heartbeat;
             answers += isReport(log[i].decoded);
             const bool hit = i + 1 < log.size() && log[i + 1].type == Event::Type::Hit &&
                              log[i + 1].what == "silent" && log[i + 1].frame == log[i].frame;
             EXPECT_TRUE(hit) << "frame " << log[i].frame << " left while silent";
         }
         // A 2600 ms silence must cover at least one heartbeat and at least one answer.
         EXPECT_GT(heartbeats, 0);
         EXPECT_GT(answers, 0);
         r.expectDeliveredAsSent();
     }},
    {"DelayEveryFrame", makeFault(Fault::Kind::Delay, [](Fault &f) { f.delayMs = 150; }),
     [](FaultRig &r, const Fault &f) {
         // Only frames that arrive after this index belong to the five writes.
         const std::size_t from = r.client.frames.size();
         // The five writes go out back to back, so their answers are delayed together.
         for (std::uint32_t w = 1; w <= 5; ++w)
             r.client.send(writeWord(w));
         ASSERT_TRUE(runUntil(r.io, [&] {
             return std::any_of(r.client.frames.begin() + std::ptrdiff_t(from),
                                r.client.frames.end(),
                                [](const auto &a) { return isWordReport(a.frame, 5); });
         }));
         const auto log = r.events();
         std::vector<std::uint32_t> order;
         for (std::size_t i = from; i < r.client.frames.size(); ++i) {
             const auto &a = r.client.frames[i];
             if (!isReport(a.frame))
                 continue;
             order.push_back(a.frame.outputWord());
             // The written words are unique, so the first logged frame equal to the arrival is the
             // one the card made for it.
             const auto sent = findEvent(log, [&](const Event &e) {
                 return e.type == Event::Type::Frame && e.decoded == a.frame;
             });
             ASSERT_TRUE(sent);
             // Both time points come from steady_clock: the delay is measured from when the host
             // logged the frame to when the client put it together.
             EXPECT_GE(a.at - log[*sent].at, Ms(f.delayMs)) << "word " << a.frame.outputWord();
         }
         // The delay holds frames back without reordering them.
         EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
         r.expectDeliveredAsSent();
     }},
    {"CorruptEveryThirdAfterFourFrames",
     makeFault(Fault::Kind::Corrupt,
               [](Fault &f) {
                   // With afterFrames 4 and every 3, frames that are multiples of 3, from four
                   // frames after arming on, must be corrupted.
                   f.afterFrames = 4;
                   f.every = 3;
               }),
     [](FaultRig &r, const Fault &) {
         // One at a time, so that the fault begins right after its frame.
         for (std::uint32_t w = 1; w <= 14; ++w)
             r.exchange(writeWord(w));
         r.expectDeliveredAsSent();
         // The hits must be exactly the due frames: no multiple of 3 spared and no other frame
         // touched.
         const Hits h = hitsOf(r.events(), "corrupt", 3);
         // Fourteen writes give enough frames for at least three hits.
         EXPECT_GE(h.hit.size(), 3u);
         EXPECT_EQ(h.hit, h.due);
         // The reader skipped exactly those frames, trailer and all.
         EXPECT_EQ(r.client.skipped(), h.hit.size() * kavro::link::kCardFrameWire);
     }},
    {"DuplicateEverySecondOnCommand7",
     makeFault(Fault::Kind::Duplicate,
               [](Fault &f) {
                   // Starts on command 7, then duplicates every frame whose number is a multiple
                   // of 2.
                   f.onCommand = 7;
                   f.every = 2;
               }),
     [](FaultRig &r, const Fault &) {
         // The write before ReadGroup goes out while the fault is still waiting for its command;
         // the seven writes after it are sent while it runs.
         r.exchange(writeWord(1));
         r.exchange(CommandFrame::make(Command::ReadGroup));
         for (std::uint32_t w = 2; w <= 8; ++w)
             r.exchange(writeWord(w));
         r.expectDeliveredAsSent();
         const Hits h = hitsOf(r.events(), "duplicate", 2);
         EXPECT_GE(h.hit.size(), 3u);
         EXPECT_EQ(h.hit, h.due);
     }},
    {"BytewiseFramesStillDecode", makeFault(Fault::Kind::Bytewise),
     [](FaultRig &r, const Fault &) {
         // Until a read has ended inside a frame, which shows the bytes came apart.
         std::uint32_t w = 0;
         // Each word waits for its own counted report; the loop stops at the first read that ended
         // inside a frame, or after 500 words.
         while (!r.client.midFrameRead && w < 500) {
             r.client.send(writeWord(++w));
             ASSERT_TRUE(runUntil(r.io, [&] {
                 return !r.client.counted.empty() && r.client.counted.back().outputWord() == w;
             }));
         }
         EXPECT_TRUE(r.client.midFrameRead);
         // Frames split into single bytes must still reassemble, with no byte thrown away.
         EXPECT_EQ(r.client.skipped(), 0u);
         r.expectDeliveredAsSent();
     }},
    {"StallForAWhile", makeFault(Fault::Kind::Stall, [](Fault &f) { f.forMs = 800; }),
     [](FaultRig &r, const Fault &f) {
         // A snapshot taken on the host's thread: the bytes the card has read, its output word,
         // and whether the stall has ended.
         struct State
         {
             std::uint64_t received;
             std::uint32_t outputs;
             bool over;
         };
         const auto state = [&] {
             // Reading r.watch.events directly is allowed here, because this lambda runs on the
             // host's thread.
             return r.host.call([&r, kind = f.kind](CardHost &h) {
                 return State{h.card(0).sim.bytesReceived(), h.card(0).sim.outputs(),
                              findEvent(r.watch.events, faultEvent(Event::Type::FaultOff, kind))
                                  .has_value()};
             });
         };
         const State before = state();
         // The 800 ms stall must still be on when the baseline is taken, or the checks below would
         // prove nothing.
         ASSERT_FALSE(before.over);
         const std::size_t from = r.client.counted.size();
         for (std::uint32_t w = 1; w <= 20; ++w)
             r.client.send(writeWord(w));
         // Up to ten checks 30 ms apart, about 300 ms inside the 800 ms stall; while it lasts, the
         // card must neither read bytes nor change its outputs.
         for (int i = 0; i < 10; ++i) {
             runFor(r.io, 30ms);
             const State now = state();
             if (now.over)
                 break;
             EXPECT_EQ(now.received, before.received) << "read while stalled";
             EXPECT_EQ(now.outputs, before.outputs) << "executed while stalled";
         }
         // After the stall, waits until all twenty writes are counted or the last counted one is
         // word 20.
         ASSERT_TRUE(runUntil(r.io, [&] {
             return r.client.counted.size() >= from + 20 ||
                    (!r.client.counted.empty() && r.client.counted.back().outputWord() == 20);
         }));
         std::vector<std::uint32_t> words;
         for (std::size_t i = from; i < r.client.counted.size(); ++i)
             words.push_back(r.client.counted[i].outputWord());
         // Every write was carried out exactly once and in order, so nothing sent during the stall
         // was lost.
         EXPECT_EQ(words, (std::vector<std::uint32_t>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
         r.expectDeliveredAsSent();
     }},
    {"RestartAtATime", makeFault(Fault::Kind::Restart, [](Fault &f) { f.atMs = 300; }),
     [](FaultRig &r, const Fault &f) {
         // This word is written first, so a restart that keeps the outputs reports it.
         constexpr std::uint32_t kWord = 0xA5u;
         r.exchange(writeWord(kWord));
         r.waitLog(faultEvent(Event::Type::FaultOn, f.kind));
         // The restart runs before the host logs the fault: from the last command to then no
         // output moved, and the card reported them as they were, its count back at 0.
         const auto log = r.events();
         const std::size_t on = *findEvent(log, faultEvent(Event::Type::FaultOn, f.kind));
         std::size_t i = on;
         // Walks back from the restart's FaultOn to the last Command event, or to index 0 when
         // there is none.
         while (i > 0 && log[i].type != Event::Type::Command)
             --i;
         bool reported = false;
         for (; i < on; ++i) {
             EXPECT_NE(log[i].type, Event::Type::Output) << "bit " << log[i].number;
             // Somewhere between that command and the FaultOn, a report with kWord and sequence 0
             // must have been made.
             reported =
                 reported || (log[i].type == Event::Type::Frame &&
                              isWordReport(log[i].decoded, kWord) && log[i].decoded.sequence == 0);
         }
         EXPECT_TRUE(reported) << "no restart report";
         // The restart left the output word as it was.
         EXPECT_EQ(r.host.call([](CardHost &h) { return h.card(0).sim.outputs(); }), kWord);
         ASSERT_TRUE(runUntil(r.io, [&] {
             return std::any_of(r.client.frames.begin(), r.client.frames.end(), [](const auto &a) {
                 return isWordReport(a.frame, kWord) && a.frame.sequence == 0;
             });
         }));
         // 0xA5 | 0x100 is 0x1A5; its report must carry sequence 1, the first count after the
         // restart.
         r.exchange(writeWord(kWord | 0x100u));
         ASSERT_TRUE(runUntil(r.io, [&] {
             return !r.client.counted.empty() &&
                    r.client.counted.back().outputWord() == (kWord | 0x100u);
         }));
         EXPECT_EQ(r.client.counted.back().sequence, 1) << "counting starts over";
         r.expectDeliveredAsSent();
     }},
};

// The row's name becomes the test's name, so it may only hold characters gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Simulator, Faults, ::testing::ValuesIn(kFaultRows),
                         [](const auto &row) { return std::string(row.param.name); });

// Frames a delay holds back belong to the clients connected when the card made them: a client
// that connects meanwhile, or comes back after leaving, gets none of them.
TEST(DelayedFrames, GoOnlyToTheClientsConnectedWhenTheyWereMade)
{
    // Long enough for a second client to connect while the three answers are still held back.
    constexpr std::uint32_t kDelayMs = 800;
    const std::vector<std::uint32_t> words = {0xDE1A0001u, 0xDE1A0002u, 0xDE1A0003u};
    // The client's reports of the three test words, in the order they arrived.
    const auto got = [&](const LinkClient &c) {
        std::vector<std::uint32_t> seen;
        for (const auto &a : c.frames)
            if (isReport(a.frame) &&
                std::find(words.begin(), words.end(), a.frame.outputWord()) != words.end())
                seen.push_back(a.frame.outputWord());
        return seen;
    };
    for (const bool firstStays : {true, false}) {
        SCOPED_TRACE(firstStays ? "the first client stays" : "the first client leaves");
        FaultRig rig;
        // No trigger is set, as in the DelayEveryFrame row.
        rig.arm(makeFault(Fault::Kind::Delay, [](Fault &f) { f.delayMs = kDelayMs; }));
        const std::size_t from = rig.events().size();
        for (const std::uint32_t w : words)
            rig.client.send(writeWord(w));
        const auto isWrite = [](const Event &e) {
            return e.type == Event::Type::Command &&
                   e.number == int(kavro::link::Command::WriteOutWord);
        };
        // Waiting for the host to log all three writes makes sure the answers were made while only
        // the first client was connected.
        ASSERT_TRUE(runUntil(rig.io, [&] {
            const auto log = rig.events();
            return std::count_if(log.begin() + std::ptrdiff_t(from), log.end(), isWrite) == 3;
        }));
        // In the leaving pass, the first client closes and the host must count zero clients before
        // the late one connects.
        if (!firstStays) {
            rig.client.close();
            ASSERT_TRUE(runUntil(rig.io, [&] { return rig.host.clients(0) == 0; }));
        }
        LinkClient late(rig.io);
        late.connect(rig.host.endpoint(0));
        // Two clients when the first stays, one when it left.
        ASSERT_TRUE(
            runUntil(rig.io, [&] { return rig.host.clients(0) == (firstStays ? 2u : 1u); }));
        const auto log = rig.events();
        const auto firstAnswer = findEvent(
            log,
            [&](const Event &e) { return e.type == Event::Type::Frame && isReport(e.decoded); },
            from);
        ASSERT_TRUE(firstAnswer);
        // The host time at which the held-back answers fall due. Example: a first answer at 5000
        // ms with kDelayMs 800 is due at 5800.
        const std::uint32_t due = log[*firstAnswer].elapsedMs + kDelayMs;
        // When the late client only got in after the answers were due, this run cannot tell
        // anything, so it is skipped.
        if (rig.host.call([](CardHost &h) { return h.elapsedMs(); }) >= due)
            GTEST_SKIP() << "the late client got in only after the answers were due";

        if (firstStays) {
            ASSERT_TRUE(runUntil(rig.io, [&] { return got(rig.client).size() == words.size(); }));
            EXPECT_EQ(got(rig.client), words) << "the first client lost its own answers";
        }
        // Well past the last answer's time.
        ASSERT_TRUE(runUntil(rig.io, [&] {
            // Runs until 400 ms past the due time on the host's clock, so every held-back answer
            // has had its chance to go out.
            return rig.host.call([](CardHost &h) { return h.elapsedMs(); }) >= due + 400;
        }));
        // The late client must have none of the answers, whether the first client stayed or left.
        EXPECT_TRUE(got(late).empty()) << "the late client got answers to another's commands";
        EXPECT_FALSE(late.ended);
    }
}

// Inputs

// How late the card may report an edge: its next scan, and twice what the host's thread ran late
// (the fixture's timer, then the card's), with room for the rest of the pass.
Clock::duration edgeSlack(Clock::duration lateness)
{
    // Example: with 10 ms of lateness, the slack is 20 ms plus ScanMs plus 30 ms.
    return 2 * lateness + Ms(kavro::firmware::FirmwareEngine::ScanMs + 30);
}

// Unlike makeFault, change is called without a check, so it must be given.
InputBehaviour behaviour(InputBehaviour::Kind kind, int input,
                         const std::function<void(InputBehaviour &)> &change)
{
    InputBehaviour b;
    b.kind = kind;
    b.input = input;
    change(b);
    return b;
}

struct TimedRow
{
    const char *name;
    InputBehaviour behaviour; // startMs counts from when it is set, plus kLead
    // Each edge: milliseconds after the start and the level it brings.
    std::vector<std::pair<std::uint32_t, bool>> edges;
    std::uint32_t untilMs; // watched until this long after the start
};

void PrintTo(const TimedRow &row, std::ostream *os)
{
    *os << row.name;
}

class TimedInputs : public ::testing::TestWithParam<TimedRow>
{
};

// Edges come no sooner than the behaviour says and no later than the host's own lateness
// explains. A host so late that edges could merge proves nothing: the row runs again.
TEST_P(TimedInputs, EdgesComeWhenTheBehaviourSays)
{
    // The behaviour starts 200 ms after it is set, so its first edge does not come before the
    // watch is under way.
    constexpr std::uint32_t kLead = 200;
    const TimedRow &row = GetParam();
    // The closest spacing between expected edges: 100 ms for SquareWave. With fewer than two edges
    // it stays at max, so no slack forces a retry.
    Clock::duration minGap = Clock::duration::max();
    for (std::size_t i = 1; i < row.edges.size(); ++i)
        minGap = std::min<Clock::duration>(minGap, Ms(row.edges[i].first - row.edges[i - 1].first));

    Clock::duration lateness{};
    // Up to five tries, each on a fresh host and log.
    for (int attempt = 0; attempt < 5; ++attempt) {
        HostLog watch;
        HostThread host;
        ASSERT_EQ(host.open(loopbackHost(1), nullptr, [&](CardHost &h) { watch.hook(h); }), "");
        // The lateness probe starts before the input is driven, so lateness() covers the whole
        // watch.
        host.watchLateness();
        // The start is fixed on the host's thread: a Fixed level takes effect at once, so its
        // edges count from now; other kinds count from startMs. from skips the log entries made
        // before.
        const auto [start, from] = host.call([&](CardHost &h) {
            InputBehaviour b = row.behaviour;
            const std::uint32_t now = h.elapsedMs();
            b.startMs = now + kLead;
            h.driveInput(0, b);
            return std::pair{b.kind == InputBehaviour::Kind::Fixed ? now : b.startMs,
                             watch.events.size()};
        });
        asio::io_context io;
        // Runs until the host's clock passes the end of the watched span.
        ASSERT_TRUE(runUntil(io, [&] {
            return host.call([](CardHost &h) { return h.elapsedMs(); }) >= start + row.untilMs;
        }));
        lateness = host.lateness();
        const Clock::duration slack = edgeSlack(lateness);
        // When slack reaches the closest expected gap, two edges could merge into one report, so
        // the run is repeated.
        if (slack >= minGap)
            continue;

        auto edges = inputEdges(host.call([&](CardHost &) { return watch.events; }), 0,
                                row.behaviour.input, false, from);
        // Edges the host reported after the watched span are dropped, because the watch may
        // overrun a little.
        edges.erase(
            std::remove_if(edges.begin(), edges.end(),
                           [&](const Edge &e) { return e.elapsedMs >= start + row.untilMs; }),
            edges.end());
        const auto slackMs = std::uint32_t(std::chrono::duration_cast<Ms>(slack).count());
        // due(by) counts the expected edges before by ms. Example for SquareWave: due(1150) is 6.
        const auto due = [&](std::uint32_t by) {
            return std::size_t(std::count_if(row.edges.begin(), row.edges.end(),
                                             [by](const auto &e) { return e.first < by; }));
        };
        // Edges near the end may still be on their way.
        EXPECT_GE(edges.size(), due(row.untilMs > slackMs ? row.untilMs - slackMs : 0));
        EXPECT_LE(edges.size(), due(row.untilMs));
        // Pairs up the observed and expected edges, only as far as both lists go.
        for (std::size_t i = 0; i < edges.size() && i < row.edges.size(); ++i) {
            const std::uint32_t expected = start + row.edges[i].first;
            EXPECT_EQ(edges[i].on, row.edges[i].second) << "edge " << i;
            EXPECT_GE(edges[i].elapsedMs, expected) << "edge " << i << " too soon";
            EXPECT_LE(edges[i].elapsedMs, expected + slackMs) << "edge " << i << " too late";
        }
        return;
    }
    // All five tries ran too late; the skip message shows the last try's lateness.
    GTEST_SKIP() << "the host's thread ran up to "
                 << std::chrono::duration_cast<Ms>(lateness).count() << " ms late in every attempt";
}

const TimedRow kTimedRows[] = {
    {"FixedLevel",
     behaviour(InputBehaviour::Kind::Fixed, 4, [](auto &b) { b.level = true; }),
     {{0, true}},
     400},
    // On for a quarter of each 400 ms.
    {"SquareWave",
     behaviour(InputBehaviour::Kind::Square, 1,
               [](auto &b) {
                   // Edges at 0 and 100, then every 400 ms, for as long as the watch runs.
                   b.periodMs = 400;
                   b.duty = 0.25;
               }),
     {{0, true}, {100, false}, {400, true}, {500, false}, {800, true}, {900, false}},
     1150},
    {"SequenceOnce",
     behaviour(InputBehaviour::Kind::Sequence, 2,
               [](auto &b) {
                   // Played once: after 300 ms the input keeps its last level, so no further edge
                   // is expected.
                   b.steps = {{0, true}, {150, false}, {300, true}};
               }),
     {{0, true}, {150, false}, {300, true}},
     800},
    // Rounds of 450 ms; the last step's level carries into the next round until its first step.
    {"SequenceRepeated",
     behaviour(InputBehaviour::Kind::Sequence, 3,
               [](auto &b) {
                   // The second round starts at 450, which is already on, so its step at 600
                   // brings no edge; its 300 step gives off at 750, and its 450 step gives on at
                   // 900. The third round's 150 step at 1050 is still on, and its 300 step gives
                   // off at 1200.
                   b.steps = {{150, true}, {300, false}, {450, true}};
                   b.repeat = true;
               }),
     {{150, true}, {300, false}, {450, true}, {750, false}, {900, true}, {1200, false}},
     1300},
};

INSTANTIATE_TEST_SUITE_P(Simulator, TimedInputs, ::testing::ValuesIn(kTimedRows),
                         [](const auto &row) { return std::string(row.param.name); });

// One wire: an output of fromCard drives an input of toCard after delayMs.
struct WireRow
{
    const char *name;
    std::size_t fromCard;
    int output;
    std::size_t toCard;
    int input;
    std::uint32_t delayMs;
};

void PrintTo(const WireRow &row, std::ostream *os)
{
    *os << row.name;
}

class Wires : public ::testing::TestWithParam<WireRow>
{
};

TEST_P(Wires, InputFollowsTheOutputNeverSoonerThanItsDelay)
{
    const WireRow &row = GetParam();
    HostLog watch;
    HostThread host;
    ASSERT_EQ(host.open(loopbackHost(2), nullptr, [&](CardHost &h) { watch.hook(h); }), "");
    host.watchLateness();
    asio::io_context io;
    LinkClient client(io);
    // The client talks to the source card, because it is that card's output the test sets.
    client.connect(host.endpoint(row.fromCard));
    // The wire is put on the target card's input on the host's thread; from marks where the log
    // stood at that moment.
    const std::size_t from = host.call([&](CardHost &h) {
        InputBehaviour b;
        b.kind = InputBehaviour::Kind::Wire;
        b.input = row.input;
        b.fromCard = int(row.fromCard);
        b.output = row.output;
        b.delayMs = row.delayMs;
        h.driveInput(row.toCard, b);
        return watch.events.size();
    });
    const auto events = [&] { return host.call([&](CardHost &) { return watch.events; }); };

    // On first and then off; the off pass waits for the second edge seen since from.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        const auto sent = Clock::now();
        // An output word with only the wired bit set when on, and all bits clear when off.
        client.send(writeWord(on ? 1u << row.output : 0u));
        const std::size_t edges = on ? 1 : 2;
        ASSERT_TRUE(runUntil(io, [&] {
            return inputEdges(events(), row.toCard, row.input, false, from).size() >= edges;
        }));
        const auto log = events();
        const Edge edge = inputEdges(log, row.toCard, row.input, false, from)[edges - 1];
        EXPECT_EQ(edge.on, on);
        // Measured from the test's send time, which comes before the output changed.
        EXPECT_GE(edge.at - sent, Ms(row.delayMs)) << "sooner than the delay";
        const auto output = findEvent(log, [&](const Event &e) {
            return e.type == Event::Type::Output && e.card == row.fromCard &&
                   e.number == row.output && e.on == on;
        });
        ASSERT_TRUE(output);
        // The upper bound runs from the logged output change: the delay plus the slack that the
        // host's lateness explains.
        EXPECT_LE(edge.at - log[*output].at, Ms(row.delayMs) + edgeSlack(host.lateness()));
    }
    // Nothing else moved the input.
    runFor(io, 100ms);
    // After both passes and another 100 ms, exactly two edges have been seen, so nothing else
    // moved the input.
    EXPECT_EQ(inputEdges(events(), row.toCard, row.input, false, from).size(), 2u);
}

// SameCard wires card 0's output 5 to its own input 5 after 50 ms; OtherCard wires card 0's output
// 7 to card 1's input 3 after 80 ms.
const WireRow kWireRows[] = {
    {"SameCard", 0, 5, 0, 5, 50},
    {"OtherCard", 0, 7, 1, 3, 80},
};

INSTANTIATE_TEST_SUITE_P(Simulator, Wires, ::testing::ValuesIn(kWireRows),
                         [](const auto &row) { return std::string(row.param.name); });

// Control lines

class ControlLines : public ::testing::Test
{
protected:
    // Two cards, with the client connected to card 0 and counted by the host before any test
    // begins.
    void SetUp() override
    {
        ASSERT_EQ(host.open(loopbackHost(2), nullptr, [this](CardHost &h) { watch.hook(h); }), "");
        client.connect(host.endpoint(0));
        ASSERT_TRUE(runUntil(io, [this] { return host.clients(0) == 1; }));
    }

    // Runs one control line on the host's thread. The lines it prints go to printed, and the
    // host's clock just before it goes to ranAtMs; it returns the host's error text, which every
    // test here expects to be empty on success.
    std::string run(const std::string &line)
    {
        auto [error, lines, at] = host.call([line](CardHost &h) {
            std::vector<std::string> out;
            const std::uint32_t now = h.elapsedMs();
            std::string e =
                runHostCommand(h, line, [&out](const std::string &text) { out.push_back(text); });
            return std::tuple{e, out, now};
        });
        printed = lines;
        ranAtMs = at;
        return error;
    }

    std::vector<Event> events()
    {
        return host.call([this](CardHost &) { return watch.events; });
    }
    bool input(std::size_t card, int bit)
    {
        // Captures by value; call waits for the answer, so the lambda never outlives its
        // arguments.
        return host.call([=](CardHost &h) { return h.card(card).sim.input(bit); });
    }
    bool refusing(std::size_t card)
    {
        return host.call([=](CardHost &h) { return h.card(card).server.refusing(); });
    }
    // A blocking connect from the test's thread; the socket closes when it goes out of scope.
    bool connects(std::size_t card)
    {
        tcp::socket s(io);
        std::error_code ec;
        s.connect(host.endpoint(card), ec);
        return !ec;
    }
    // from is an index into the log and must not be past its end.
    std::size_t count(const std::function<bool(const Event &)> &match, std::size_t from = 0)
    {
        const auto log = events();
        return std::size_t(std::count_if(log.begin() + std::ptrdiff_t(from), log.end(), match));
    }
    // The reports that reach the client, after a read the card answers.
    void roundTrip()
    {
        // Counted reports and read-backs together, because a read that changes nothing repeats the
        // sequence.
        const std::size_t n = client.readBacks.size() + client.counted.size();
        client.send(CommandFrame::make(Command::ReadGroup));
        ASSERT_TRUE(
            runUntil(io, [&] { return client.readBacks.size() + client.counted.size() > n; }));
    }

    HostLog watch;
    HostThread host;
    asio::io_context io;
    LinkClient client{io};
    std::vector<std::string> printed;
    std::uint32_t ranAtMs = 0; // the host's clock just before the last line
};

// In order, on one host: later lines build on earlier ones.
TEST_F(ControlLines, GoodLinesDoWhatTheySay)
{
    // A line to run, and the check made after it, given where the log stood before the line.
    struct Row
    {
        const char *line;
        std::function<void(std::size_t logFrom)> check; // the log before the line
    };
    const auto edgesOf = [this](std::size_t card, int bit, std::size_t from) {
        return inputEdges(events(), card, bit, false, from);
    };
    // A wave from the line on, an edge every stepMs, on first: none sooner than its time.
    const auto expectWave = [&](std::size_t card, int bit, std::size_t from, std::uint32_t stepMs) {
        // ranAtMs is set by run just before the line, so it is the wave's earliest start. Example:
        // with stepMs 100, edge 2 must not come before start + 200.
        const std::uint32_t start = ranAtMs;
        ASSERT_TRUE(runUntil(io, [&] { return edgesOf(card, bit, from).size() >= 4; }));
        const auto edges = edgesOf(card, bit, from);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            EXPECT_EQ(edges[k].on, k % 2 == 0) << "edge " << k;
            EXPECT_GE(edges[k].elapsedMs, start + k * stepMs) << "edge " << k;
        }
    };
    // Exactly one start and one end since from, with the start first.
    const auto expectOnThenOff = [&](Fault::Kind kind, std::size_t from) {
        const auto log = events();
        const auto on = findEvent(log, faultEvent(Event::Type::FaultOn, kind), from);
        const auto off = findEvent(log, faultEvent(Event::Type::FaultOff, kind), from);
        ASSERT_TRUE(on && off);
        EXPECT_LT(*on, *off);
        EXPECT_EQ(count(faultEvent(Event::Type::FaultOn, kind), from), 1u);
        EXPECT_EQ(count(faultEvent(Event::Type::FaultOff, kind), from), 1u);
    };
    // Later rows rely on earlier ones: the wire rows use output bits that the previous rows set,
    // and each "off" row ends a fault that an earlier row started.
    const std::vector<Row> rows = {
        {"in 1 4 1",
         [&](std::size_t) {
             // The line names card 1, so card 0's input 4 must stay off.
             EXPECT_TRUE(input(1, 4));
             EXPECT_FALSE(input(0, 4));
         }},
        {"in 6 1", [&](std::size_t) { EXPECT_TRUE(input(0, 6)); }},
        {"stats 1",
         [&](std::size_t) {
             ASSERT_EQ(printed.size(), 1u);
             // rfind with position 0 tests that the text begins with the given prefix.
             EXPECT_EQ(printed[0].rfind("stats 1 received ", 0), 0u) << printed[0];
         }},
        {"fault 0 silent 300",
         [&](std::size_t from) {
             ASSERT_TRUE(runUntil(io, [&] {
                 return count(faultEvent(Event::Type::FaultOff, Fault::Kind::Silent), from) > 0;
             }));
             const auto log = events();
             const auto on =
                 findEvent(log, faultEvent(Event::Type::FaultOn, Fault::Kind::Silent), from);
             const auto off =
                 findEvent(log, faultEvent(Event::Type::FaultOff, Fault::Kind::Silent), from);
             ASSERT_TRUE(on && off);
             // The silence lasted at least its 300 ms by steady_clock.
             EXPECT_GE(log[*off].at - log[*on].at, 300ms);
         }},
        {"wire 0 out 5 in 5 10",
         [&](std::size_t from) {
             const auto sent = Clock::now();
             client.send(writeWord(1u << 5));
             ASSERT_TRUE(runUntil(io, [&] { return !edgesOf(0, 5, from).empty(); }));
             // At least 10 ms from the test's send to the edge.
             EXPECT_GE(edgesOf(0, 5, from)[0].at - sent, 10ms);
         }},
        {"wire 0 out 6 1 in 2",
         [&](std::size_t from) {
             // Bit 5 stays set, so the earlier wire's input does not change while bit 6 goes on.
             client.send(writeWord(1u << 5 | 1u << 6));
             ASSERT_TRUE(runUntil(io, [&] { return !edgesOf(1, 2, from).empty(); }));
             EXPECT_TRUE(edgesOf(1, 2, from)[0].on);
             // The new wire must reach card 1's input 2 and leave card 0's input 2 off.
             EXPECT_FALSE(input(0, 2));
         }},
        {"square 1 7 200 0.5", [&](std::size_t from) { expectWave(1, 7, from, 100); }},
        // Rounds of 200 ms: on at 0, off at 100, on again as the next round begins.
        {"sequence 0 8 0:1,100:0,200:1 repeat",
         [&](std::size_t from) { expectWave(0, 8, from, 100); }},
        {"release 0 8",
         [&](std::size_t) {
             // The level it had stays; a running sequence would change it within 100 ms.
             const bool level = input(0, 8);
             for (int i = 0; i < 10; ++i) {
                 runFor(io, 50ms);
                 EXPECT_EQ(input(0, 8), level);
             }
         }},
        // One-shots end as soon as they are done.
        {"fault 1 drop", [&](std::size_t from) { expectOnThenOff(Fault::Kind::Drop, from); }},
        {"fault 1 restart", [&](std::size_t from) { expectOnThenOff(Fault::Kind::Restart, from); }},
        {"fault 1 refuse 0",
         [&](std::size_t) {
             // With 0 ms the refusal stays on until it is ended; card 0 must still accept
             // connections.
             EXPECT_TRUE(refusing(1));
             EXPECT_FALSE(connects(1));
             EXPECT_TRUE(connects(0));
         }},
        {"fault 1 off",
         [&](std::size_t) {
             // off ends card 1's refusal, and the port takes connections again.
             EXPECT_FALSE(refusing(1));
             EXPECT_TRUE(connects(1));
         }},
        {"fault 0 silent 0",
         [&](std::size_t from) {
             // A read makes the card answer, and a Hit shows the silence swallowed the answer.
             client.send(CommandFrame::make(Command::ReadGroup));
             ASSERT_TRUE(runUntil(io, [&] {
                 return count([](const Event &e) { return e.type == Event::Type::Hit; }, from) > 0;
             }));
             runFor(io, 400ms);
             // With 0 ms the silence has no end of its own.
             EXPECT_EQ(count(faultEvent(Event::Type::FaultOff, Fault::Kind::Silent), from), 0u);
         }},
        {"fault 0 off",
         [&](std::size_t from) {
             // Exactly one end since the silence began: the silence's own; the refusal was already
             // ended by the earlier off.
             EXPECT_EQ(count(faultEvent(Event::Type::FaultOff, Fault::Kind::Silent), from), 1u);
             // Only what was on is reported ended.
             EXPECT_EQ(count([](const Event &e) { return e.type == Event::Type::FaultOff; }, from),
                       1u);
             roundTrip();
         }},
    };
    // The log size is taken before each line; a failed line or check stops the test, since later
    // rows depend on it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const std::size_t from = events().size();
        ASSERT_EQ(run(row.line), "");
        row.check(from);
        if (HasFatalFailure())
            return;
    }
}

// A line the host cannot carry out says what is wrong and leaves the cards as they were.
TEST_F(ControlLines, BadLinesNameTheProblemAndChangeNothing)
{
    // The state of both cards that a bad line must leave untouched, along with the number of fault
    // events logged so far.
    struct State
    {
        std::uint32_t inputs[2];
        std::uint32_t outputs[2];
        bool refusing[2];
        std::size_t faultEvents;
        bool operator==(const State &o) const
        {
            return std::equal(std::begin(inputs), std::end(inputs), std::begin(o.inputs)) &&
                   std::equal(std::begin(outputs), std::end(outputs), std::begin(o.outputs)) &&
                   std::equal(std::begin(refusing), std::end(refusing), std::begin(o.refusing)) &&
                   faultEvents == o.faultEvents;
        }
    };
    // Read in one call on the host's thread, so all its parts come from the same moment.
    const auto state = [this] {
        return host.call([this](CardHost &h) {
            State s{};
            for (std::size_t i = 0; i < 2; ++i) {
                s.inputs[i] = h.card(i).sim.inputs();
                s.outputs[i] = h.card(i).sim.outputs();
                s.refusing[i] = h.card(i).server.refusing();
            }
            s.faultEvents = std::size_t(
                std::count_if(watch.events.begin(), watch.events.end(), [](const Event &e) {
                    return e.type == Event::Type::FaultOn || e.type == Event::Type::FaultOff;
                }));
            return s;
        });
    };
    // Each line, and a piece of text its error must contain.
    const std::pair<const char *, const char *> rows[] = {
        {"in 0 32 1", "bad input: 32"},
        {"in 2 4 1", "bad card: 2"},
        {"in 0 4 2", "bad level: 2"},
        {"square 0 1 1", "bad period: 1"},
        {"square 0 1 100 1.5", "bad duty: 1.5"},
        {"square 0 1 100 0.5x", "bad duty: 0.5x"},
        {"sequence 0 2 100:1,50:0", "bad step: 50:0"},
        {"sequence 0 2 0:1 repeat", "bad sequence: 0:1"},
        {"sequence 0 2 0:1,100:2", "bad step: 100:2"},
        {"wire 0 out 5 in 5 x", "bad delay: x"},
        {"wire 0 out 32 in 5", "bad output: 32"},
        {"wire 0 out 5 3 in 5", "bad card: 3"},
        {"wire 0 out 5 in 5 10 11", "wire FROM out BIT"},
        {"release 0", "release CARD BIT"},
        {"in 0", "in [CARD] BIT 0|1"},
        {"fault 2 drop", "bad card: 2"},
        {"fault 0 melt", "unknown fault melt"},
        {"fault 0 silent", "fault silent MS"},
        {"fault 0 refuse -1", "bad milliseconds: -1"},
        {"fault 0 delay 0", "fault delay MS"},
        {"fault 0 corrupt 0", "fault corrupt N"},
        {"fault 0 drop now", "unexpected argument: now"},
        {"fault 0 bytewise 10 20", "fault bytewise"},
        {"fault 0 off now", "unexpected argument: now"},
        {"bogus 1", "unknown command"},
    };
    // Lets the card settle before the first snapshot.
    runFor(io, 50ms);
    for (const auto &[line, names] : rows) {
        SCOPED_TRACE(line);
        const State before = state();
        const std::string error = run(line);
        EXPECT_NE(error.find(names), std::string::npos) << error;
        // Long enough for a wrongly started wave, sequence or fault to show.
        runFor(io, 30ms);
        // Inputs, outputs, refusals and fault events must all be as they were before the line.
        EXPECT_TRUE(state() == before);
    }
}

// Every line help lists is one the host takes, and every verb and fault is listed.
TEST_F(ControlLines, HelpListsEveryLine)
{
    // Each help line is read as help, a verb, a card and a form; on fault lines, the form word
    // names the fault.
    ASSERT_EQ(run("help"), "");
    const std::vector<std::string> lines = printed;
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> verbs;
    std::string faults;
    for (const std::string &line : lines) {
        std::istringstream words(line);
        std::string head, verb, card, form;
        words >> head >> verb >> card >> form;
        EXPECT_EQ(head, "help") << line;
        verbs.push_back(verb);
        if (verb == "fault")
            faults += form + "|";
        if (verb != "help") {
            SCOPED_TRACE(line);
            // A listed verb with junk arguments may fail on its arguments, but it must never be
            // taken for an unknown command.
            EXPECT_EQ(run(verb + " 99 99 99 99 99 99 99 99").find("unknown command"),
                      std::string::npos);
        }
    }
    for (const char *verb : {"in", "square", "sequence", "wire", "release", "fault", "stats"})
        EXPECT_NE(std::find(verbs.begin(), verbs.end(), verb), verbs.end()) << verb;
    for (const auto kind : {Fault::Kind::Drop, Fault::Kind::Refuse, Fault::Kind::Silent,
                            Fault::Kind::Delay, Fault::Kind::Corrupt, Fault::Kind::Bytewise,
                            Fault::Kind::Duplicate, Fault::Kind::Stall, Fault::Kind::Restart}) {
        const std::string name = kavro::sim::faultName(kind);
        // Putting "|" on both sides matches whole names only. Example: faults "drop|refuse|"
        // becomes "|drop|refuse|", which contains "|drop|".
        EXPECT_NE(("|" + faults).find("|" + name + "|"), std::string::npos) << name;
    }
    // off must also be listed as a form of fault.
    EXPECT_NE(faults.find("off|"), std::string::npos);
}

// A refusal that ends while another program holds the card's port waits for the port: it says
// so once, the refusal stays on while the port is taken, and it ends once the card listens.
TEST_F(ControlLines, RefusalEndsOnlyOnceTheCardListensAgain)
{
    // Card 1's endpoint is kept, so the same port can be taken while the card refuses.
    const tcp::endpoint at = host.endpoint(1);
    const std::size_t from = events().size();
    const auto offs = [&] {
        return count(faultEvent(Event::Type::FaultOff, Fault::Kind::Refuse), from);
    };
    // Filled in on the host's thread; the test reads it only through call.
    std::vector<std::pair<std::size_t, std::string>> waits; // on the host's thread
    host.call([&](CardHost &h) {
        h.onWaitingForPort.add(
            [&](std::size_t card, const std::string &error) { waits.emplace_back(card, error); });
    });
    ASSERT_EQ(run("fault 1 refuse 200"), "");
    // Without reuse_address, this acceptor holds card 1's port while the card's listener is closed
    // for the refusal.
    auto taken = std::make_unique<tcp::acceptor>(io, at, false);
    // Far longer than the 200 ms refusal, so the refusal would have ended by now had the port been
    // free.
    runFor(io, 1200ms);
    EXPECT_EQ(offs(), 0u) << "the refusal ended while the port was taken";
    EXPECT_TRUE(refusing(1));
    EXPECT_FALSE(host.call([](CardHost &h) { return h.card(1).server.listening(); }));
    const auto said = host.call([&](CardHost &) { return waits; });
    ASSERT_EQ(said.size(), 1u) << "the wait for the port is told once";
    EXPECT_EQ(said[0].first, 1u);
    // The message must name the taken port.
    EXPECT_NE(said[0].second.find(":" + std::to_string(at.port())), std::string::npos)
        << said[0].second;

    // Freeing the port must let the card listen again, and only then is the refusal's end logged.
    taken.reset();
    ASSERT_TRUE(runUntil(
        io, [&] { return offs() == 1; }, 5s))
        << "never listened again";
    EXPECT_FALSE(refusing(1));
    // The card comes back on the same endpoint and answers a new client.
    EXPECT_EQ(host.endpoint(1), at);
    LinkClient again(io);
    again.connect(at);
    again.send(CommandFrame::make(Command::ReadGroup));
    ASSERT_TRUE(runUntil(io, [&] { return !again.frames.empty(); }));
}

// "fault CARD off" ends what runs and forgets what waits: an armed fault never begins, and no
// timer of an earlier fault ends a later one.
TEST_F(ControlLines, FaultOffForgetsArmedFaults)
{
    // A refusal armed for 300 ms ahead, and a drop waiting for command 9, are both armed before
    // the off.
    host.call([](CardHost &h) {
        Fault refuse;
        refuse.kind = Fault::Kind::Refuse;
        refuse.atMs = h.elapsedMs() + 300;
        h.addFault(0, refuse);
        Fault drop;
        drop.kind = Fault::Kind::Drop;
        drop.onCommand = 9;
        h.addFault(0, drop);
    });
    ASSERT_EQ(run("fault 0 silent 300"), "");
    ASSERT_EQ(run("fault 0 off"), "");
    const std::size_t from = events().size();
    // A stall with no end; the 600 ms that follow cover the armed refusal's time and the first
    // silence's 300 ms timer.
    ASSERT_EQ(run("fault 0 stall 0"), "");
    runFor(io, 600ms);
    EXPECT_EQ(count([](const Event &e) { return e.type == Event::Type::FaultOn; }, from), 1u)
        << "an armed fault began after off";
    EXPECT_EQ(count([](const Event &e) { return e.type == Event::Type::FaultOff; }, from), 0u)
        << "an earlier fault's timer ended a later one";
    ASSERT_EQ(run("fault 0 off"), "");
    // Refresh is the command the forgotten drop waited for, so the connection must stay up.
    client.send(CommandFrame::make(Command::Refresh));
    roundTrip();
    EXPECT_FALSE(client.ended);
    EXPECT_TRUE(connects(0));
}

// A fault started again replaces the earlier one's end: a silence first for 300 ms, then for
// good, is still on after the 300 ms.
TEST_F(ControlLines, TheLatestWordOnAFaultHolds)
{
    ASSERT_EQ(run("fault 0 silent 300"), "");
    // The second line is run while the first silence is still on, and must replace its end.
    ASSERT_EQ(run("fault 0 silent 0"), "");
    const std::size_t from = events().size();
    // Longer than the first silence's 300 ms.
    runFor(io, 700ms);
    EXPECT_EQ(count([](const Event &e) { return e.type == Event::Type::FaultOff; }, from), 0u)
        << "the first silence's end ended the second";
    ASSERT_EQ(run("fault 0 off"), "");
    roundTrip();
}

// "release" and "in" end what drove an input, a change still on its way along a wire included.
TEST_F(ControlLines, AnInputLetGoTakesNoChangeStillOnAWire)
{
    for (const char *letGo : {"release 0 5", "in 0 5 0"}) {
        SCOPED_TRACE(letGo);
        // A host too slow to let go within the wire's delay proves nothing: once more.
        bool caughtInFlight = false;
        for (int attempt = 0; attempt < 5 && !caughtInFlight; ++attempt) {
            // Output 5 off, then a wire with a 300 ms delay; the input must be off before the
            // change starts.
            client.send(writeWord(0));
            ASSERT_EQ(run("wire 0 out 5 in 5 300"), "");
            ASSERT_TRUE(runUntil(io, [&] { return !input(0, 5); }));
            // roundTrip makes sure the card carried out the write, so the change is on the wire.
            client.send(writeWord(1u << 5));
            roundTrip();
            // Reading the input and letting go in one call on the host's thread means nothing runs
            // between the two; the attempt counts only when the change had not landed yet.
            caughtInFlight = host.call([letGo](CardHost &h) {
                const bool landed = h.card(0).sim.input(5);
                EXPECT_EQ(runHostCommand(h, letGo, [](const std::string &) {}), "");
                return !landed;
            });
        }
        if (!caughtInFlight)
            GTEST_SKIP() << "the change along the wire landed before every let-go";
        // Well past the 300 ms delay: the change must not arrive after the let-go.
        runFor(io, 500ms);
        EXPECT_FALSE(input(0, 5));
    }
}

// A wave released just as its edge is due: the timer has fired and waits in the queue, so
// cancelling it no longer stops its handler. Run on a context of the test's own, to order it.
TEST(Fixture, AWaveReleasedAsItsEdgeIsDueStaysPut)
{
    // No thread runs this context; the test decides when its handlers run.
    asio::io_context io;
    kavro::sim::SimCard card(io);
    // The lookup gives the card for index 0 and nullptr for any other.
    kavro::sim::Fixture fixture(
        io, [&card](int c) { return c == 0 ? &card : nullptr; }, Clock::now());
    // On at 0 ms, off at 5 ms.
    fixture.set(0, behaviour(InputBehaviour::Kind::Sequence, 3, [](auto &b) {
                    b.steps = {{0, true}, {5, false}};
                }));
    // The step at 0 ms has taken effect by the time set returns.
    ASSERT_TRUE(card.input(3));
    // Queued behind the reactor, which finds the timer due once the sleep is over.
    asio::post(io, [&] { fixture.clear(0, 3); });
    // Sleeping past the 5 ms step makes the timer due, so poll runs both the posted clear and the
    // handler of the timer that has already fired.
    std::this_thread::sleep_for(20ms);
    io.poll();
    EXPECT_TRUE(card.input(3)) << "the released input moved";
}

// Scenario files

struct BadScenario
{
    // A scenario text, the line and field its error must name, and a piece of the message.
    const char *name;
    const char *yaml;
    int line;
    const char *field; // empty where the file is no YAML
    const char *what;
};

// Each error must begin with "bad.yaml:LINE: FIELD: ", with the field part left out when field is
// empty, and must contain what.
TEST(ScenarioFiles, EachErrorNamesTheFileTheLineAndTheField)
{
    // Lines count from 1 in the YAML text; a flow mapping broken over two lines is reported at its
    // later line.
    const BadScenario rows[] = {
        {"input outside 0..31", "cards:\n  - inputs:\n      - {input: 32, level: 1}\n", 3,
         "cards[0].inputs[0].input", "32 is outside 0 to 31"},
        {"unknown fault", "cards:\n  - faults:\n      - {fault: melt, at_ms: 100}\n", 3,
         "cards[0].faults[0].fault", "unknown fault melt"},
        {"unknown key", "cards:\n  - address: 127.0.0.1\n    adress: 127.0.0.2\n", 3,
         "cards[0].adress", "unknown field"},
        {"wire from a card that does not exist",
         "cards:\n  - {}\n  - inputs:\n      - {input: 1, follows: {card: 2, output: 1}}\n", 4,
         "cards[1].inputs[0].follows.card", "outside 0 to 1"},
        {"two cards with one MAC",
         "cards:\n  - mac: \"02:DE:00:00:00:01\"\n  - mac: \"02:DE:00:00:00:01\"\n", 3,
         "cards[1].mac", "two cards have 02:DE:00:00:00:01"},
        {"not a MAC", "cards:\n  - mac: \"02:DE:00\"\n", 2, "cards[0].mac", "not a MAC"},
        {"delay without delay_ms", "cards:\n  - faults:\n      - {fault: delay, at_ms: 100}\n", 3,
         "cards[0].faults[0].delay_ms", "missing"},
        {"two triggers", "cards:\n  - faults:\n      - {fault: stall, at_ms: 1, on_command: 9}\n",
         3, "cards[0].faults[0]", "at most one"},
        {"a drop that lasts", "cards:\n  - faults:\n      - {fault: drop, for_ms: 5}\n", 3,
         "cards[0].faults[0].for_ms", "no duration"},
        {"times that do not rise",
         "cards:\n  - inputs:\n      - {input: 1, sequence: [[0, 1],\n          [0, 0]]}\n", 4,
         "cards[0].inputs[0].sequence[1].time_ms", "rise"},
        {"an input driven twice",
         "cards:\n  - inputs:\n      - {input: 1, level: 1}\n      - {input: 1, level: 0}\n", 4,
         "cards[0].inputs[1].input", "driven twice"},
        {"a level that is no level", "cards:\n  - inputs:\n      - {input: 1, level: 2}\n", 3,
         "cards[0].inputs[0].level", "expected a level"},
        {"a square too fast", "cards:\n  - inputs:\n      - {input: 1, square: {period_ms: 1}}\n",
         3, "cards[0].inputs[0].square.period_ms", "outside 2 to"},
        {"a range past the last input",
         "cards:\n  - inputs:\n      - {input: 0-31, level: 1}\n      - {input: 30-32, level: 0}\n",
         4, "cards[0].inputs[1].input", "32 is outside 0 to 31"},
        {"a range that runs down", "cards:\n  - inputs:\n      - {input: 7-4, level: 1}\n", 3,
         "cards[0].inputs[0].input", "7-4"},
        {"no range", "cards:\n  - inputs:\n      - {input: 4-, level: 1}\n", 3,
         "cards[0].inputs[0].input", "expected an input, a range FIRST-LAST or all"},
        {"ranges of different lengths",
         "cards:\n  - inputs:\n      - {input: 0-3,\n         follows: {output: 4-8}}\n", 4,
         "cards[0].inputs[0].follows.output", "5 outputs for 4 inputs"},
        {"one output for many inputs",
         "cards:\n  - inputs:\n      - {input: all, follows: {output: 3}}\n", 3,
         "cards[0].inputs[0].follows.output", "1 output for 32 inputs"},
        {"ranges that overlap",
         "cards:\n  - inputs:\n      - {input: 0-15, level: 1}\n      - {input: 15-20, level: 0}\n",
         4, "cards[0].inputs[1].input", "input 15 is driven twice"},
        {"broken YAML", "cards:\n  - inputs: [{input: 1, level: 1}\n  - address: 127.0.0.1\n", 3,
         "", ""},
    };
    for (const BadScenario &row : rows) {
        SCOPED_TRACE(row.name);
        // Any exception other than ScenarioError escapes and fails the test.
        try {
            kavro::sim::parseScenario(row.yaml, "bad.yaml");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError &e) {
            const std::string text = e.what();
            std::string head = "bad.yaml:" + std::to_string(row.line) + ": ";
            // An empty field means the error starts with just the file and the line.
            if (*row.field)
                head += std::string(row.field) + ": ";
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            EXPECT_NE(text.find(row.what), std::string::npos) << text;
        }
    }
}

// A range or "all" stands for one entry per input, in order; a wire's outputs pair up with its
// inputs one by one.
TEST(ScenarioFiles, RangesStandForOneEntryPerInput)
{
    struct Row
    {
        const char *entries;
        // Each input driven: the input, and the output it follows or -1 for a fixed level.
        std::vector<std::pair<int, int>> driven;
    };
    // Example: run(8, 11, 0) gives (8, 0), (9, 1), (10, 2), (11, 3); a negative to gives -1 for
    // every input.
    const auto run = [](int first, int last, int to) {
        std::vector<std::pair<int, int>> v;
        for (int i = first; i <= last; ++i)
            v.emplace_back(i, to < 0 ? -1 : to + i - first);
        return v;
    };
    const Row rows[] = {
        {"{input: 0-31, follows: {output: 0-31, delay_ms: 2}}", run(0, 31, 0)},
        {"{input: all, follows: {output: all, delay_ms: 2}}", run(0, 31, 0)},
        {"{input: 8-11, follows: {output: 0-3, delay_ms: 2}}", run(8, 11, 0)},
        {"{input: 5-5, follows: {output: 9, delay_ms: 2}}", {{5, 9}}},
        {"{input: 0-3, level: 1}\n      - {input: 4, follows: {output: 30-30, delay_ms: 2}}",
         [&] {
             auto v = run(0, 3, -1);
             v.emplace_back(4, 30);
             return v;
         }()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.entries);
        // The entries follow "      - ", so an entry spanning two lines brings its own indentation
        // for the second.
        const Scenario s = kavro::sim::parseScenario(
            std::string("cards:\n  - inputs:\n      - ") + row.entries + "\n", "ranges.yaml");
        ASSERT_EQ(s.cards.size(), 1u);
        std::vector<std::pair<int, int>> driven;
        for (const InputBehaviour &b : s.cards[0].inputs) {
            const bool wire = b.kind == InputBehaviour::Kind::Wire;
            driven.emplace_back(b.input, wire ? b.output : -1);
            if (wire) {
                EXPECT_EQ(b.fromCard, 0);
                EXPECT_EQ(b.delayMs, 2u);
            } else {
                EXPECT_TRUE(b.level);
            }
        }
        EXPECT_EQ(driven, row.driven);
    }
}

TEST(ScenarioFiles, ExampleOpensCardsThatBehaveAsItSays)
{
    // KAVRO_SOURCE_DIR is the source tree the build passes in; the file's cards replace the single
    // card asked for below.
    Scenario s = kavro::sim::loadScenario(std::string(KAVRO_SOURCE_DIR) +
                                          "/simulator/scenarios/example.yaml");
    ASSERT_EQ(s.cards.size(), 2u);
    // Ports the system picks: no other host running on the file's port gets in the way.
    for (auto &card : s.cards)
        card.port = 0;
    HostLog watch;
    HostThread host;
    // The scenario's cards decide how many there are; the test checks for two below.
    ASSERT_EQ(host.open(loopbackHost(1), &s, [&](CardHost &h) { watch.hook(h); }), "");
    struct Seen
    {
        std::string address0, address1, mac0, mac1;
        bool input0Of1;
    };
    // Everything is read in one call on the host's thread.
    const Seen seen = host.call([](CardHost &h) {
        return Seen{h.card(0).server.endpoint().address().to_string(),
                    h.card(1).server.endpoint().address().to_string(), h.card(0).identity.mac,
                    h.card(1).identity.mac, h.card(1).sim.input(0)};
    });
    EXPECT_EQ(host.call([](CardHost &h) { return h.cardCount(); }), 2u);
    EXPECT_EQ(seen.address0, "127.0.0.1");
    EXPECT_EQ(seen.address1, "127.0.0.2");
    EXPECT_EQ(seen.mac0, "02:DE:00:00:00:01");
    EXPECT_NE(seen.mac1, seen.mac0);
    EXPECT_TRUE(seen.input0Of1) << "input 0 of card 1 is always on";

    // Card 0's output 2 drives its input 2 5 ms later; card 1's output 31 card 0's input 31
    // 20 ms later.
    asio::io_context io;
    const auto events = [&] { return host.call([&](CardHost &) { return watch.events; }); };
    const struct
    {
        std::size_t card;
        int bit;
        std::uint32_t delayMs;
    } wires[] = {{0, 2, 5}, {1, 31, 20}};
    // Each wire's client connects to its source card; both wires lead to inputs of card 0.
    for (const auto &wire : wires) {
        SCOPED_TRACE(wire.bit);
        LinkClient client(io);
        client.connect(host.endpoint(wire.card));
        const std::size_t from = events().size();
        const auto sent = Clock::now();
        client.send(writeWord(1u << wire.bit));
        ASSERT_TRUE(
            runUntil(io, [&] { return !inputEdges(events(), 0, wire.bit, false, from).empty(); }));
        // The edge comes no sooner than the wire's delay after the test sent the write.
        EXPECT_GE(inputEdges(events(), 0, wire.bit, false, from)[0].at - sent, Ms(wire.delayMs));
    }
}

// A card that cannot listen stops the host from opening, and takes the cards before it down.
TEST(ScenarioFiles, CardThatCannotListenLeavesNothingListening)
{
    asio::io_context io;
    tcp::acceptor taken(io, {make_address("127.0.0.3"), 0}, false);
    const std::uint16_t port = taken.local_endpoint().port();
    const std::string p = std::to_string(port);
    // Card 0 listens first, on a port known to be in use elsewhere, so no one else holds it here.
    const Scenario s =
        kavro::sim::parseScenario("cards:\n"
                                  "  - address: 127.0.0.4\n"
                                  "    port: " +
                                      p +
                                      "\n"
                                      "    inputs: [{input: 1, square: {period_ms: 10}}]\n"
                                      "    faults: [{fault: silent, at_ms: 10}]\n"
                                      "  - address: 127.0.0.3\n"
                                      "    port: " +
                                      p + "\n",
                                  "taken.yaml");

    CardHost host;
    // UDP is on, so the test can also check that the responder is not left running.
    const std::string error = host.open(loopbackHost(1, true), &s);
    EXPECT_NE(error.find("card 1"), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.3:" + p), std::string::npos) << error;
    // No cards are left once open fails.
    EXPECT_EQ(host.cardCount(), 0u);
    EXPECT_FALSE(host.responder().running());
    // Binding card 0's endpoint succeeds only if card 0 released it when the host failed to open.
    tcp::acceptor probe(io);
    const tcp::endpoint first{make_address("127.0.0.4"), port};
    std::error_code ec;
    probe.open(first.protocol(), ec);
    if (!ec)
        probe.bind(first, ec);
    if (!ec)
        probe.listen(1, ec);
    EXPECT_FALSE(ec) << first << " still held: " << ec.message();
}

} // namespace
