#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::sim::web {

// One thing that happened on a card, as the events stream tells it.
struct Event
{
    enum class Kind : std::uint8_t { Input, Output, Connect, Disconnect, Fault };
    std::uint64_t seq = 0; // from 1, in the order the cards' thread recorded them
    std::int64_t tUs = 0;  // the card's time: microseconds since the cards started
    std::uint32_t card = 0;
    Kind kind = Kind::Input;
    std::uint8_t bit = 0;   // input, output
    bool on = false;        // level; a fault began
    const char *fault = ""; // the fault's name (static text)
    std::uint64_t client = 0;
    std::string peer; // connect
};

// The events of every card, numbered, for any number of readers on other threads.
//
// Threads: record() runs on the cards' thread; readers wait on their own threads. Everything
// here is under one mutex, held only to copy events in or out. The log keeps the latest
// Capacity events: a reader that falls further behind is told how many it lost, so nothing
// goes missing unannounced and the cards never wait on a slow reader.
class EventLog
{
public:
    static constexpr std::size_t Capacity = 1 << 16;

    void record(Event event);
    // The number of the latest event (0 before any).
    std::uint64_t last() const;

    // The events after `after`, at most max, waiting up to `wait` for the first. lost is set to
    // how many a reader that far behind missed; false once closed.
    bool read(std::uint64_t after, std::size_t max, std::chrono::milliseconds wait,
              std::vector<Event> &out, std::uint64_t &lost);
    // Wakes every reader and ends their reads.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
    std::uint64_t last_ = 0;
    int waiting_ = 0;
    bool closed_ = false;
};

} // namespace kavro::sim::web
