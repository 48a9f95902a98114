/*
 * Wraps one card of a board library for the command line and words its failures. Card opens the
 * card through the board API, starts a monitor thread that samples the link every 5 ms, and takes
 * change reports from the library's callback into a mutex-guarded queue. nextChange() and
 * waitInput() drain that queue through a condition variable. explain() and explainOpen() turn a
 * result code into a Failure from the call's start time, the monitor's record and, for a network
 * link, a TCP connection of their own.
 */
#include "card.h"

#include "cardfacts/resultmessages.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kavro::cli {

namespace {

using std::chrono::milliseconds;

// The libraries wait a second for an answer. A call that gave up long before that heard
// something: a frame that did not read, after which the library knew its answer was lost.
constexpr milliseconds kGarbledWithin{500};
// They give a connection two seconds; one turned down sooner was turned down by the system.
constexpr milliseconds kRefusedWithin{1500};

std::string msSince(Card::Clock::time_point t)
{
    const double ms = std::chrono::duration<double, std::milli>(Card::Clock::now() - t).count();
    char buf[32];
    // One decimal below 10 ms: 4.27 ms reads "4.3 ms" and 42.7 ms reads "43 ms".
    std::snprintf(buf, sizeof buf, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
    return buf;
}

} // namespace

std::string Failure::text() const
{
    std::string s = what;
    if (!took.empty())
        s += " (" + took + ")";
    // Joins the parts that are present: what, then took in parentheses, then the code. With what
    // and took both empty, the code stands alone.
    return s.empty() ? code : s + ": " + code;
}

std::string Failure::kind() const
{
    return what.empty() ? code : what + ": " + code;
}

Card::Card(const platform::BoardApi &api, std::string port, unsigned short comno, LinkKind link)
    : api_(api), port_(std::move(port)), comno_(comno), link_(link)
{
}

Card::~Card()
{
    close();
}

int Card::open()
{
    const int rc = api_.board_open(port_.c_str(), comno_);
    open_ = rc == 0;
    if (open_)
        startMonitor();
    return rc;
}

void Card::startMonitor()
{
    monitoring_ = true;
    monitor_ = std::thread([this] {
        while (monitoring_) {
            if (!api_.board_isconnected(comno_))
                lastDown_ = Clock::now().time_since_epoch().count();
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
}

void Card::stopMonitor()
{
    monitoring_ = false;
    if (monitor_.joinable())
        monitor_.join();
}

bool Card::linkDownSince(Clock::time_point t) const
{
    // lastDown_ starts at the lowest tick count, so a card never seen down compares as up. The
    // live query catches a drop that the 5 ms sampling has not yet recorded.
    return lastDown_.load() >= t.time_since_epoch().count() ||
           (open_ && !api_.board_isconnected(comno_));
}

Failure explainCode(int code)
{
    Failure f;
    f.code = resultText(code);
    switch (code) {
    case IOLB_ERR_TIMEOUT:
    case IOLB_ERR_WRITE_TIMEOUT:
        f.what = "no answer";
        break;
    case IOLB_ERR_NOT_READY:
        f.what = "disconnected";
        break;
    case IOLB_ERR_WRITE:
        f.what = "wrong level";
        break;
    case IOLB_ERR_OPEN:
        f.what = "cannot open";
        break;
    default:
        break;
    }
    return f;
}

Failure Card::explain(int code, Clock::time_point started) const
{
    Failure f = explainCode(code);
    // Only time-outs are refined; other codes keep explainCode()'s words and carry no time.
    if (code != IOLB_ERR_TIMEOUT && code != IOLB_ERR_WRITE_TIMEOUT)
        return f;
    f.took = msSince(started);
    // A down link outranks the time, because the wait then says nothing about the answer, so took
    // is dropped. Otherwise a give-up under 500 ms reads as garbled, and a longer one keeps "no
    // answer" with its time.
    if (linkDownSince(started)) {
        f.what = "disconnected";
        f.took.clear();
    } else if (Clock::now() - started < kGarbledWithin) {
        f.what = "garbled answer";
    }
    return f;
}

Failure Card::explainOpen(int code, Clock::time_point started) const
{
    if (code != IOLB_ERR_OPEN)
        return explain(code, started);
    Failure f = explainCode(code);
    switch (link_) {
    case LinkKind::Net:
        // After 1.5 s the library waited out its connection. Sooner than that, a second attempt
        // asks the system for its reason, and an attempt that now succeeds leaves only "the
        // connection failed".
        if (Clock::now() - started >= kRefusedWithin) {
            f.what = "no answer";
            f.took = msSince(started);
        } else if (const std::string why = tcpConnectError(port_, milliseconds(2000));
                   !why.empty()) {
            f.what = why;
        } else {
            f.what = "the connection failed";
        }
        break;
    case LinkKind::Serial:
        f.what = "cannot open the port";
        break;
    case LinkKind::Pcie:
        f.what = "no such card";
        break;
    }
    return f;
}

bool Card::waitConnected(std::chrono::milliseconds within)
{
    const auto end = Clock::now() + within;
    while (!api_.board_isconnected(comno_)) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int Card::close()
{
    if (!open_)
        return 0;
    // The monitor is stopped, and the callback cleared, before board_close, so neither touches the
    // card after it closes.
    stopMonitor();
    if (watching_)
        api_.board_setcallback(comno_, nullptr, nullptr);
    watching_ = false;
    open_ = false;
    return api_.board_close(comno_);
}

void Card::onChange(void *context, unsigned short, unsigned short group, unsigned int inputs,
                    unsigned int outputs, unsigned int inputsBefore, unsigned int outputsBefore,
                    unsigned char frame)
{
    auto *self = static_cast<Card *>(context);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Reports arrive on the library's thread. Each change is stamped with its arrival time,
        // and the notify comes after the lock is released.
        self->changes_.push_back(
            {Clock::now(), group, inputs, outputs, inputsBefore, outputsBefore, frame});
    }
    self->changed_.notify_all();
}

void Card::watch()
{
    if (watching_)
        return;
    // Repeat calls are ignored. watching_ stays false when the library refuses the callback, so
    // close() does not clear a callback that was never set.
    watching_ = api_.board_setcallback(comno_, &Card::onChange, this) == 0;
}

bool Card::nextChange(Change &change, std::chrono::milliseconds within)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, within, [this] { return !changes_.empty(); }))
        return false;
    change = changes_.front();
    changes_.pop_front();
    return true;
}

void Card::dropChanges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
}

bool Card::waitInput(int bit, bool level, Clock::time_point until, Clock::time_point &at,
                     Clock::time_point &outputAt)
{
    // Bit numbers count across groups: bit 37 is group 1 with mask 1 << 5. Changes of other groups
    // are taken from the queue and dropped.
    const unsigned group = unsigned(bit) / 32;
    const std::uint32_t mask = 1u << (unsigned(bit) % 32);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (!changes_.empty()) {
            const Change ch = changes_.front();
            changes_.pop_front();
            if (ch.group != group)
                continue;
            // outputAt marks the report where the output moved into level, not one where it merely
            // stayed there.
            if (((ch.outputs & mask) != 0) == level && ((ch.outputsBefore & mask) != 0) != level)
                outputAt = ch.at;
            if (((ch.inputs & mask) != 0) == level) {
                at = ch.at;
                return true;
            }
        }
        if (!changed_.wait_until(lock, until, [this] { return !changes_.empty(); }))
            return false;
    }
}

std::string tcpConnectError(const std::string &addressPort, std::chrono::milliseconds within)
{
    const auto colon = addressPort.rfind(':');
    std::error_code ec;
    const auto address = asio::ip::make_address(addressPort.substr(0, colon), ec);
    // Without a colon, substr takes the whole string, which may still parse as an address, so the
    // colon is tested as well.
    if (ec || colon == std::string::npos)
        return "not an address: " + addressPort;
    const auto port =
        static_cast<unsigned short>(std::strtoul(addressPort.c_str() + colon + 1, nullptr, 10));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // would_block marks that the handler has not run. If run_for ends with it still set, nothing
    // answered within the time.
    std::error_code result = asio::error::would_block;
    socket.async_connect({address, port}, [&result](const std::error_code &e) { result = e; });
    io.run_for(within);
    if (result == asio::error::would_block)
        return "no answer";
    if (!result)
        return std::string();
    std::string words = result.message();
    // The first letter is lowered so the system's message reads inside a sentence.
    if (!words.empty())
        words[0] = char(std::tolower(static_cast<unsigned char>(words[0])));
    return words;
}

} // namespace kavro::cli
