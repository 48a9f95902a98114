#pragma once

#include "platform/boardapi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::cli {

// What a failed call ran into, in the words a person looks for, beside the result code's text.
struct Failure
{
    std::string what; // "garbled answer", "no answer", "disconnected", ...; empty when unknown
    std::string took; // "4 ms": how long the call took, where that tells something
    std::string code; // "Error Code(24):Write Timeout"

    // "garbled answer (4 ms): Error Code(24):Write Timeout"
    std::string text() const;
    // The same without the time: equal for the same failure on another call.
    std::string kind() const;
};

// A result code in those words, when the code alone tells: "no answer" for a time-out, say.
Failure explainCode(int code);

// How the card is reached; it decides what a failed open means.
enum class LinkKind { Net, Serial, Pcie };

// One open card of a board library. The library reports changes on a thread of its own; they
// wait in a queue guarded by a mutex until the command's thread takes them. While the card is
// open a second thread samples the link's state, so that a call that failed can tell whether
// the link went down while it waited.
class Card
{
public:
    using Clock = std::chrono::steady_clock;

    struct Change
    {
        Clock::time_point at;
        unsigned group = 0;
        std::uint32_t inputs = 0, outputs = 0, inputsBefore = 0, outputsBefore = 0;
        unsigned frame = 0;
    };

    Card(const platform::BoardApi &api, std::string port, unsigned short comno,
         LinkKind link = LinkKind::Net);
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // A result code; 0 once the card is open.
    int open();
    // Names what made open() fail; started is when it was called.
    Failure explainOpen(int code, Clock::time_point started) const;
    // Names what made a call fail; started is when it was called.
    Failure explain(int code, Clock::time_point started) const;
    // True when the link was seen down at any time since t, or is down now.
    bool linkDownSince(Clock::time_point t) const;
    // Waits until the link is up; false when it is not within the time.
    bool waitConnected(std::chrono::milliseconds within);
    int close();

    const platform::BoardApi &api() const { return api_; }
    unsigned short comno() const { return comno_; }
    const std::string &port() const { return port_; }
    bool isOpen() const { return open_; }

    // Collects the library's change reports from now on.
    void watch();
    // The next change, or false when none came within the time.
    bool nextChange(Change &change, std::chrono::milliseconds within);
    // Drops the changes collected so far.
    void dropChanges();
    // Waits until a change shows input bit at level, taking the changes on the way; at is the
    // time that change came, and outputAt the time of a change on the way that showed output
    // bit at level (left as it was when none did). false when none came by the time.
    bool waitInput(int bit, bool level, Clock::time_point until, Clock::time_point &at,
                   Clock::time_point &outputAt);

private:
    static void onChange(void *context, unsigned short comno, unsigned short group,
                         unsigned int inputs, unsigned int outputs, unsigned int inputsBefore,
                         unsigned int outputsBefore, unsigned char frame);

    void startMonitor();
    void stopMonitor();

    platform::BoardApi api_;
    std::string port_;
    unsigned short comno_;
    LinkKind link_;
    bool open_ = false;
    std::thread monitor_;
    std::atomic<bool> monitoring_{false};
    // When the link was last seen down, as Clock ticks since its epoch.
    std::atomic<Clock::rep> lastDown_{std::numeric_limits<Clock::rep>::min()};
    bool watching_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Change> changes_;
};

// Tries a TCP connection to "address:port" itself, to name why the library's failed: the
// system's words ("connection refused"), or "no answer" when nothing came within the time;
// empty when it connects now.
std::string tcpConnectError(const std::string &addressPort, std::chrono::milliseconds within);

} // namespace kavro::cli
