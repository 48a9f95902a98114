/*
 * Runs the firmware engine only when something is due: bytes arriving, an input changing, or the
 * engine's next deadline coming round on one Asio steady timer. start() takes the card's time
 * origin and runs the engine at time zero. advance() turns the steady-clock time since that origin
 * into nanoseconds for advanceTo(). schedule() keeps a single wait armed at nextDeadlineNs() and
 * arms the next one after each expiry. running_, armed_ and armedNs_ are shared by these paths,
 * and stop() clears them.
 */
#include "simcard.h"

#include <algorithm>

namespace kavro::sim {

SimCard::SimCard(asio::io_context &io) : timer_(io), engine_(*this) {}

SimCard::~SimCard()
{
    // The pending wait completes as cancelled and touches nothing of ours.
    timer_.cancel();
}

void SimCard::start()
{
    engine_.start();
    origin_ = Clock::now();
    running_ = true;
    // armed_ is cleared so that schedule() always arms here; the clock restarts from zero, so an
    // armedNs_ left from before stands for another instant.
    armed_ = false;
    engine_.advanceTo(0);
    schedule();
}

void SimCard::stop()
{
    running_ = false;
    armed_ = false;
    timer_.cancel();
}

void SimCard::advance()
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin_);
    // Clamped at zero, so a reading before origin_ cannot wrap into a huge unsigned time.
    engine_.advanceTo(std::uint64_t(std::max<std::int64_t>(0, elapsed.count())));
}

void SimCard::schedule()
{
    if (!running_)
        return;
    const std::uint64_t deadline = engine_.nextDeadlineNs();
    // Re-arming costs a cancelled wait; most bytes leave the deadline where it was.
    if (armed_ && deadline == armedNs_)
        return;
    armed_ = true;
    armedNs_ = deadline;
    timer_.expires_at(origin_ + std::chrono::nanoseconds(deadline));
    timer_.async_wait([this](const std::error_code &ec) {
        // A cancelled wait from stop(), a re-arm or the destructor arrives with an error, and the
        // engine must not run for it.
        if (ec)
            return;
        armed_ = false;
        advance();
        schedule();
    });
}

void SimCard::receive(const std::uint8_t *data, std::size_t size)
{
    if (!running_ || size == 0)
        return;
    // Ticks due before the bytes arrived come first.
    advance();
    bytesReceived_ += size;
    // The engine's unconsumed bytes plus this delivery is the most the card holds at once.
    intakeHighWater_ = std::max<std::uint64_t>(intakeHighWater_, engine_.pendingBytes() + size);
    engine_.ReciveData(data, size);
    advance();
    schedule();
}

bool SimCard::setInput(int bit, bool on)
{
    if (running_)
        advance();
    const bool changed = CardLevels::setInput(bit, on);
    if (changed)
        schedule();
    return changed;
}

void SimCard::SendBuf(link::CardWireFrame frame)
{
    ++framesSent_;
    onFrame(frame);
}

void SimCard::outputChanged(int bit, bool on)
{
    onOutput(bit, on);
}

void SimCard::inputChanged(int bit, bool on)
{
    engine_.noteInputsChanged();
    onInput(bit, on);
}

} // namespace kavro::sim
