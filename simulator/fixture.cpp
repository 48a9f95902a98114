/*
 * Keeps one Driver per card and input in a map and turns each InputBehaviour into input levels.
 * Fixed levels and wires take effect at once. Square waves and sequences are worked out by arm
 * from the time since the origin, and arm re-runs on a timer at each next edge. Wires react to
 * outputChanged: each change is posted, or held on its own timer in inFlight_, and is dropped if
 * its wire's driver is gone by the time it lands. Handlers hold only weak pointers to drivers, so
 * replacing or clearing a driver, which destroys its timer, stops its pending work.
 */
#include "fixture.h"

#include "simcard.h"

#include <algorithm>
#include <asio/post.hpp>

namespace kavro::sim {

// One input's driver: the behaviour it follows and the timer for its next edge; being owned
// through a shared_ptr lets arm give the timer's handler a weak_ptr from weak_from_this.
struct Fixture::Driver : std::enable_shared_from_this<Fixture::Driver>
{
    Driver(asio::io_context &io, int c, const InputBehaviour &b) : card(c), behaviour(b), timer(io)
    {
    }
    int card;
    InputBehaviour behaviour;
    asio::steady_timer timer;
};

Fixture::Fixture(asio::io_context &io, std::function<SimCard *(int)> cardAt,
                 Clock::time_point origin)
    : io_(io), cardAt_(std::move(cardAt)), origin_(origin)
{
}

// With the drivers gone and the wire timers cancelled, any handler still queued finds its wait
// cancelled or its driver expired and changes nothing.
Fixture::~Fixture()
{
    clearAll();
}

void Fixture::setInput(int card, int input, bool on)
{
    // A card number cardAt_ has no card for gives null, and the level is then ignored.
    if (SimCard *c = cardAt_(card))
        c->setInput(input, on);
}

void Fixture::set(int card, const InputBehaviour &behaviour)
{
    // Erasing the old driver first destroys its timer, so its pending edge or wire change can no
    // longer reach this input.
    clear(card, behaviour.input);
    auto d = std::make_shared<Driver>(io_, card, behaviour);
    // The reference stays valid after the move because the map now owns the driver.
    Driver &driver = *d;
    drivers_[{card, behaviour.input}] = std::move(d);
    switch (behaviour.kind) {
    case InputBehaviour::Kind::Fixed:
        setInput(card, behaviour.input, behaviour.level);
        break;
    case InputBehaviour::Kind::Wire:
        // The input takes the output's level at once, then follows it.
        if (SimCard *from = cardAt_(behaviour.fromCard))
            setInput(card, behaviour.input, from->output(behaviour.output));
        break;
    // Square waves and sequences: arm sets the level for now and schedules the next edge.
    default:
        arm(driver);
        break;
    }
}

void Fixture::clear(int card, int input)
{
    drivers_.erase({card, input});
}

std::vector<InputBehaviour> Fixture::driven(int card) const
{
    std::vector<InputBehaviour> list;
    // The map orders by (card, input), so lower_bound on input 0 lands on the card's first driven
    // input and the loop stops at the next card; the list comes out by rising input.
    for (auto it = drivers_.lower_bound({card, 0}); it != drivers_.end() && it->first.first == card;
         ++it)
        list.push_back(it->second->behaviour);
    return list;
}

void Fixture::clearAll()
{
    drivers_.clear();
    // Wire changes still waiting are cancelled; their handlers then return on the error code.
    for (auto &t : inFlight_)
        t->cancel();
    inFlight_.clear();
}

// Sets the level the behaviour gives for now and waits for its next edge.
void Fixture::arm(Driver &d)
{
    const InputBehaviour &b = d.behaviour;
    const auto now = Clock::now();
    auto t =
        std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count());
    bool level = false;
    std::int64_t next = -1; // ms since the origin; none when -1
    if (b.kind == InputBehaviour::Kind::Square) {
        const std::int64_t period = b.periodMs;
        // onMs is period × duty rounded to the nearest millisecond: period 100 and duty 0.3 give
        // 30.
        const auto onMs = std::int64_t(double(period) * b.duty + 0.5);
        if (t < std::int64_t(b.startMs)) {
            next = b.startMs;
        } else {
            // With startMs 1000, period 100, onMs 30 and t 1250: round 2, begin 1200, level low
            // since 1250 ≥ 1230, and the next edge is at 1300.
            const std::int64_t round = (t - b.startMs) / period;
            const std::int64_t begin = b.startMs + round * period;
            level = t < begin + onMs;
            next = level ? begin + onMs : begin + period;
            if (onMs == 0 || onMs == period)
                next = -1; // always off or always on
            if (onMs == period)
                level = true;
        }
    } else {
        // A sequence: the last step at or before now gives the level. Repeated, round r
        // holds the steps at r * length + their times, and the last step's level carries
        // into the next round until its first step.
        const std::int64_t length = b.steps.back().first;
        const std::size_t steps = b.steps.size();
        // Its times count from its start.
        const std::int64_t t0 = t;
        t = t - std::int64_t(b.startMs);
        const std::size_t inRound = b.repeat ? steps - 1 : steps; // the last step ends a round
        // With steps 50:1,200:0 and repeat: length 200, and only the step at 50 lies inside a
        // round. At t 230, round is 1 and into is 30; no step has come yet, so the last step's
        // level 0 carries over, and next is 200 + 50 = 250. A length of 0 is not possible, because
        // sequenceLine refuses a repeated sequence whose last step is at 0.
        const std::int64_t round = b.repeat ? t / length : 0;
        const std::int64_t into = b.repeat ? t % length : t;
        bool found = false;
        for (std::size_t i = 0; i < inRound; ++i) {
            if (std::int64_t(b.steps[i].first) <= into) {
                level = b.steps[i].second;
                found = true;
            }
        }
        if (!found && b.repeat && round > 0)
            level = b.steps.back().second;
        if (!b.repeat && into >= std::int64_t(b.steps.back().first))
            level = b.steps.back().second;
        // The next edge is the first step later in this round; past the last one, a repeating
        // sequence wakes at the start of the next round.
        for (std::size_t i = 0; i < inRound && next < 0; ++i)
            if (std::int64_t(b.steps[i].first) > into)
                next = round * length + std::int64_t(b.steps[i].first);
        if (next < 0 && b.repeat)
            next = (round + 1) * length;
        // Before startMs the input is low, and the next wake is the start itself (0 before the
        // shift below).
        if (t < 0) {
            level = false;
            next = 0;
        }
        // Step times count from startMs; this shift makes next a time since the origin, as the
        // square wave's already is.
        if (next >= 0)
            next += std::int64_t(b.startMs);
        t = t0;
    }
    setInput(d.card, b.input, level);
    if (next < 0)
        return;
    // Expiring at an absolute time from origin_ keeps a handler's lateness from shifting later
    // edges, since arm recomputes everything from the clock.
    d.timer.expires_at(origin_ + std::chrono::milliseconds(next));
    const std::weak_ptr<Driver> self = d.weak_from_this();
    // A wait cancelled when the driver's timer was destroyed returns on ec; a wait that completed
    // first fails the lock instead.
    d.timer.async_wait([this, self](const std::error_code &ec) {
        if (ec)
            return;
        if (const auto alive = self.lock())
            arm(*alive);
    });
}

void Fixture::outputChanged(int card, int output, bool on)
{
    for (const auto &entry : drivers_) {
        const Driver &d = *entry.second;
        const InputBehaviour &b = d.behaviour;
        if (b.kind != InputBehaviour::Kind::Wire || b.fromCard != card || b.output != output)
            continue;
        const int target = d.card;
        const int input = b.input;
        // A change on its way belongs to its wire: once the input is released or driven
        // otherwise, it is lost.
        const std::weak_ptr<Driver> wire = entry.second;
        // Even an undelayed change is posted rather than applied inside the caller.
        if (b.delayMs == 0) {
            asio::post(io_, [this, wire, target, input, on] {
                if (!wire.expired())
                    setInput(target, input, on);
            });
            continue;
        }
        // Each delayed change gets its own timer, so successive changes on one wire each land
        // delayMs later; inFlight_ keeps the timer alive and lets clearAll cancel it.
        auto timer =
            std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(b.delayMs));
        inFlight_.push_back(timer);
        timer->async_wait([this, timer, wire, target, input, on](const std::error_code &ec) {
            if (ec)
                return;
            // The handler takes its own timer out of inFlight_ before applying the change.
            inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), timer),
                            inFlight_.end());
            if (!wire.expired())
                setInput(target, input, on);
        });
    }
}

} // namespace kavro::sim
