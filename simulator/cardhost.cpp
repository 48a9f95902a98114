/*
 * Runs many simulated cards on one Asio context. open plans each card's endpoint and MAC and gives
 * each card its listener, identity and event handlers. It can start the shared UDP responder, then
 * builds the fixture and starts every card's firmware before a scenario's inputs and faults apply.
 * A fault starts at once, on a timer counted from origin_, or waits for a frame count or command
 * code. setFault switches it in the card's server or firmware, and a per-kind end timer in ends
 * turns a lasting fault off; handlers act only while owns still finds their timer.
 */
#include "cardhost.h"

#include "discovery/addresses.h"
#include "discovery/macgeneration.h"
#include "discovery/protocol.h"

#include <algorithm>
#include <asio/post.hpp>
#include <optional>
#include <set>

namespace kavro::sim {

namespace {

// The strict reader: some systems' parsers also take shorter forms ("1.2.3" for 1.2.0.3).
std::optional<asio::ip::address_v4> dottedQuad(const std::string &text)
{
    // The make_address_v4 overload without an error code throws on bad text, so only text the
    // strict check passed reaches it.
    if (!discovery::isDottedQuad(text))
        return std::nullopt;
    return asio::ip::make_address_v4(text);
}

} // namespace

CardHost::CardHost() : responder_(io_) {}

CardHost::~CardHost()
{
    close();
}

std::string CardHost::planAddresses(const HostOptions &o, const Scenario *scenario,
                                    std::vector<asio::ip::tcp::endpoint> &endpoints)
{
    if (o.cards < 1 || o.cards > HostOptions::MaxCards)
        return "the number of cards must be 1 to " + std::to_string(HostOptions::MaxCards) +
               ", not " + std::to_string(o.cards);
    const auto base = dottedQuad(o.address);
    if (!base)
        return "not an IPv4 address: " + o.address;
    // Port 0 lets each card pick its own, so only a fixed port needs room: 65530 with 10 cards
    // would reach 65539.
    if (o.consecutivePorts && o.port != 0 && int(o.port) + o.cards - 1 > 65535)
        return "ports " + std::to_string(o.port) + " to " +
               std::to_string(int(o.port) + o.cards - 1) + " do not fit below 65536";
    const std::uint32_t first = base->to_uint();
    if (!o.consecutivePorts && std::uint64_t(first) + std::uint64_t(o.cards - 1) > 0xFFFFFFFFu)
        return "addresses from " + o.address + " run out before card " +
               std::to_string(o.cards - 1);
    for (int i = 0; i < o.cards; ++i) {
        // Card i on the address plus i, or on the port plus i; a scenario's own values win.
        asio::ip::address_v4 at(o.consecutivePorts ? first : first + std::uint32_t(i));
        auto port = std::uint16_t(o.consecutivePorts && o.port != 0 ? o.port + i : o.port);
        // When the scenario lists cards, open has already made their number the count, so each
        // card finds its own entry.
        const CardScenario *own = scenario && std::size_t(i) < scenario->cards.size()
                                      ? &scenario->cards[std::size_t(i)]
                                      : nullptr;
        if (own && own->address) {
            const auto a = dottedQuad(*own->address);
            if (!a)
                return "card " + std::to_string(i) + ": not an IPv4 address: " + *own->address;
            at = *a;
        }
        if (own && own->port)
            port = *own->port;
        endpoints.emplace_back(at, port);
    }
    return {};
}

std::vector<std::string> CardHost::planMacs(int cards, const Scenario *scenario)
{
    std::vector<std::string> macs(static_cast<std::size_t>(cards));
    std::set<std::string> taken;
    for (int i = 0; i < cards && scenario && std::size_t(i) < scenario->cards.size(); ++i)
        if (const auto &mac = scenario->cards[std::size_t(i)].mac) {
            macs[std::size_t(i)] = *mac;
            taken.insert(*mac);
        }
    // Two cards with one MAC could not be told apart by set commands.
    for (auto &mac : macs) {
        if (!mac.empty())
            continue;
        // A generated MAC is drawn again until the set takes it, so it differs from every MAC
        // placed before it.
        do
            mac = discovery::generateMac();
        while (!taken.insert(mac).second);
    }
    return macs;
}

void CardHost::wire(std::size_t n, Card &card)
{
    // Each Card lives in its own heap block, so this address holds while cards_ grows; the
    // handlers are stored in the card's own sim and server.
    Card *raw = &card;
    raw->sim.onFrame.add([this, raw, n](const link::CardWireFrame &f) {
        raw->server.broadcast(f);
        if (!raw->waiting.empty())
            fireWaiting(n, raw->server.framesSent(), -1);
    });
    raw->sim.onOutput.add([this, n](int bit, bool on) {
        // fixture_ is made in open after every card is wired but before any card's firmware
        // starts.
        fixture_->outputChanged(int(n), bit, on);
        onOutput(n, bit, on);
    });
    raw->sim.onInput.add([this, n](int bit, bool on) { onInput(n, bit, on); });
    raw->server.onCommand.add([this, raw, n](std::uint8_t code) {
        if (!raw->waiting.empty())
            fireWaiting(n, raw->server.framesSent(), code);
    });
    raw->server.onFaultHit.add(
        [this, n](const char *what, std::uint64_t frame) { onFaultHit(n, what, frame); });
    raw->server.onPortTaken.add(
        [this, n](const std::string &error) { onWaitingForPort(n, error); });
    // The end of a refusal is reported here, once the server listens again, not by setFault.
    raw->server.onListeningAgain.add([this, n] { onFault(n, Fault::Kind::Refuse, false); });
}

std::string CardHost::startResponder(const HostOptions &o)
{
    // The responder holds pointers into each card's identity; close takes them away before the
    // cards go.
    std::vector<discovery::CardIdentity *> identities;
    for (auto &c : cards_)
        identities.push_back(&c->identity);
    responder_.setCards(identities);
    std::error_code ec;
    const auto udpAt = asio::ip::make_address(o.udpAddress, ec);
    if (ec)
        return "not an address: " + o.udpAddress;
    if (const std::string error = responder_.start({udpAt, o.udpPort}); !error.empty())
        return error;
    // A card answers with the port it listens on.
    for (auto &c : cards_)
        c->identity.port = responder_.port();
    return {};
}

std::string CardHost::open(const HostOptions &options, const Scenario *scenario)
{
    close();
    HostOptions o = options;
    if (scenario && !scenario->cards.empty())
        o.cards = int(scenario->cards.size());
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (const std::string error = planAddresses(o, scenario, endpoints); !error.empty())
        return error;
    const std::vector<std::string> macs = planMacs(o.cards, scenario);

    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto card = std::make_unique<Card>(io_);
        if (const std::string error = card->server.listen(endpoints[i]); !error.empty()) {
            // Earlier cards are closed; the one being built is not in cards_ yet and goes with its
            // unique_ptr, so nothing is left listening.
            close();
            return "card " + std::to_string(i) + ": " + error;
        }
        const std::string ip = endpoints[i].address().to_string();
        card->identity = discovery::CardIdentity::withDefaults(
            macs[i], ip, std::string(discovery::kDefaultSubnetMask), discovery::startGateway(ip),
            o.udpPort);
        wire(i, *card);
        cards_.push_back(std::move(card));
    }
    if (o.udp) {
        if (const std::string error = startResponder(o); !error.empty()) {
            close();
            return error;
        }
    }

    // Set before the fixture and firmware start, so elapsedMs and every atMs count from here.
    origin_ = std::chrono::steady_clock::now();
    fixture_ = std::make_unique<Fixture>(
        io_,
        [this](int c) {
            return c >= 0 && std::size_t(c) < cards_.size() ? &cards_[std::size_t(c)]->sim
                                                            : nullptr;
        },
        origin_);
    for (auto &c : cards_)
        c->sim.start();
    if (scenario) {
        for (std::size_t i = 0; i < scenario->cards.size() && i < cards_.size(); ++i) {
            for (const InputBehaviour &b : scenario->cards[i].inputs)
                driveInput(i, b);
            for (const Fault &f : scenario->cards[i].faults)
                addFault(i, f);
        }
    }
    return {};
}

std::uint32_t CardHost::elapsedMs() const
{
    // Milliseconds cut to 32 bits, so the value wraps after about 49.7 days.
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - origin_)
                             .count());
}

void CardHost::driveInput(std::size_t card, const InputBehaviour &behaviour)
{
    // An index past the cards is ignored.
    if (card < cards_.size())
        fixture_->set(int(card), behaviour);
}

std::shared_ptr<asio::steady_timer> CardHost::timerAt(std::size_t card,
                                                      std::chrono::steady_clock::time_point when)
{
    auto &timers = cards_[card]->timers;
    auto timer = std::make_shared<asio::steady_timer>(io_, when);
    timers.push_back(timer);
    // Spent timers go when the list is next looked at.
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [](const auto &t) {
                                    // Use count 1 means only this list holds the timer: no wait
                                    // handler or ends entry keeps it. Pruning runs only when a new
                                    // timer is made.
                                    return t.use_count() == 1 &&
                                           t->expiry() < std::chrono::steady_clock::now();
                                }),
                 timers.end());
    return timer;
}

bool CardHost::owns(std::size_t card, const std::shared_ptr<asio::steady_timer> &timer) const
{
    if (card >= cards_.size())
        return false;
    const auto &timers = cards_[card]->timers;
    // Compared by shared_ptr identity: a timer cleared by faultsOff or close is no longer found.
    return std::find(timers.begin(), timers.end(), timer) != timers.end();
}

void CardHost::addFault(std::size_t card, const Fault &fault)
{
    if (card >= cards_.size())
        return;
    if (fault.afterFrames || fault.onCommand) {
        cards_[card]->waiting.push_back(fault);
        return;
    }
    if (!fault.atMs || *fault.atMs <= elapsedMs()) {
        start(card, fault);
        return;
    }
    // atMs counts from origin_, not from now: 5000 added at elapsed 3000 fires 2000 ms later.
    auto timer = timerAt(card, origin_ + std::chrono::milliseconds(*fault.atMs));
    timer->async_wait([this, card, fault, timer](const std::error_code &ec) {
        if (!ec && owns(card, timer))
            start(card, fault);
    });
}

void CardHost::fireWaiting(std::size_t card, std::uint64_t frames, int code)
{
    auto &waiting = cards_[card]->waiting;
    for (auto it = waiting.begin(); it != waiting.end();) {
        // With afterFrames 100 the fault is due once 100 frames are sent; one with both triggers
        // fires on whichever comes first.
        const bool due = (it->afterFrames && frames >= *it->afterFrames) ||
                         (it->onCommand && code >= 0 && *it->onCommand == code);
        if (!due) {
            ++it;
            continue;
        }
        // Not from inside the card's pass or the server's read: a restart or a drop there
        // would pull the ground from under it.
        const Fault f = *it;
        // Erased before posting, so a frame arriving before the post runs cannot fire it twice.
        it = waiting.erase(it);
        asio::post(io_, [this, card, f] {
            if (card < cards_.size())
                start(card, f);
        });
    }
}

void CardHost::start(std::size_t card, const Fault &fault)
{
    setFault(card, fault, true);
    const bool once = fault.kind == Fault::Kind::Drop || fault.kind == Fault::Kind::Restart;
    if (once)
        return;
    // The latest word on a fault holds: an earlier one's end no longer applies.
    auto &end = cards_[card]->ends[fault.kind];
    if (end) {
        end->cancel();
        end.reset();
    }
    // With forMs 0 the fault lasts until faultsOff, or until a later fault of its kind brings an
    // end.
    if (fault.forMs == 0)
        return;
    auto timer =
        timerAt(card, std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.forMs));
    end = timer;
    timer->async_wait([this, card, fault, timer](const std::error_code &ec) {
        if (ec || !owns(card, timer))
            return;
        // One that fired just as a newer fault of its kind began has nothing left to end.
        auto &current = cards_[card]->ends[fault.kind];
        // cancel cannot stop a handler whose wait already completed, so this compares with the
        // timer now in ends.
        if (current != timer)
            return;
        current.reset();
        setFault(card, fault, false);
    });
}

void CardHost::setFault(std::size_t card, const Fault &fault, bool on)
{
    Card &c = *cards_[card];
    const bool once = fault.kind == Fault::Kind::Drop || fault.kind == Fault::Kind::Restart;
    switch (fault.kind) {
    case Fault::Kind::Drop:
        c.server.dropClients();
        break;
    case Fault::Kind::Refuse:
        c.server.setRefusing(on);
        break;
    case Fault::Kind::Silent:
        c.server.setSilent(on);
        break;
    case Fault::Kind::Delay:
        // Off sets 0, which the server treats as no delay; the corrupt and duplicate counts below
        // do the same.
        c.server.setDelay(std::chrono::milliseconds(on ? fault.delayMs : 0));
        break;
    case Fault::Kind::Corrupt:
        c.server.setCorruptEvery(on ? fault.every : 0);
        break;
    case Fault::Kind::Bytewise:
        c.server.setBytewise(on);
        break;
    case Fault::Kind::Duplicate:
        c.server.setDuplicateEvery(on ? fault.every : 0);
        break;
    case Fault::Kind::Stall:
        c.server.setStalled(on);
        break;
    case Fault::Kind::Restart:
        ++c.restarts;
        c.sim.start();
        break;
    }
    if (!once) {
        if (on)
            c.active.insert(fault.kind);
        else
            c.active.erase(fault.kind);
    }
    // The server tells when the card listens again, which may wait for its port.
    if (fault.kind == Fault::Kind::Refuse && !on)
        return;
    onFault(card, fault.kind, on);
    // A one-shot is reported as begun and ended at once.
    if (once)
        onFault(card, fault.kind, false);
}

void CardHost::faultsOff(std::size_t card)
{
    if (card >= cards_.size())
        return;
    Card &c = *cards_[card];
    c.waiting.clear();
    for (auto &t : c.timers)
        t->cancel();
    // Cancelled handlers still run, with an error, and do nothing; clearing the list also makes
    // owns false for any already due.
    c.timers.clear();
    c.ends.clear();
    // A copy, since setFault erases from active while the loop runs; turning a fault off reads
    // only its kind.
    const std::set<Fault::Kind> on = c.active;
    for (Fault::Kind kind : on) {
        Fault f;
        f.kind = kind;
        setFault(card, f, false);
    }
}

void CardHost::close()
{
    for (auto &c : cards_) {
        for (auto &t : c->timers)
            t->cancel();
        c->timers.clear();
    }
    if (fixture_)
        fixture_->clearAll();
    responder_.stop();
    // The responder drops its pointers into the identities before the cards holding them are
    // destroyed.
    responder_.setCards({});
    for (auto &c : cards_) {
        c->server.close();
        c->sim.stop();
    }
    cards_.clear();
}

} // namespace kavro::sim
