#pragma once

#include "platform/boardapi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kavro::cli {

// One open card of a board library. The library reports changes on a thread of its own; they
// wait in a queue guarded by a mutex until the command's thread takes them.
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

    Card(const platform::BoardApi &api, std::string port, unsigned short comno);
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // A result code; 0 once the card is open.
    int open();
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
    // Waits until pred(inputs, outputs) of the group holds, reading the library's words; the
    // last words read land in inputs and outputs.
    bool waitWords(unsigned group, std::chrono::milliseconds within,
                   const std::function<bool(std::uint32_t, std::uint32_t)> &pred);

private:
    static void onChange(void *context, unsigned short comno, unsigned short group,
                         unsigned int inputs, unsigned int outputs, unsigned int inputsBefore,
                         unsigned int outputsBefore, unsigned char frame);

    platform::BoardApi api_;
    std::string port_;
    unsigned short comno_;
    bool open_ = false;
    bool watching_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Change> changes_;
};

} // namespace kavro::cli
