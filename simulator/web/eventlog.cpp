/*
 * Keeps the newest Capacity events in a deque under one mutex. record() numbers each event and
 * appends it, dropping the oldest. read() sleeps on the condition variable until an event newer
 * than the reader's cursor exists or the log closes, then copies out a slice. Sequence numbers
 * have no gaps, so an event's index in the deque is its seq minus the front's seq.
 */
#include "eventlog.h"

namespace kavro::sim::web {

void EventLog::record(Event event)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        event.seq = ++last_;
        events_.push_back(std::move(event));
        if (events_.size() > Capacity)
            events_.pop_front();
        // waiting_ is read under the lock, so a reader that has counted itself is already waiting
        // or has not yet checked last_.
        wake = waiting_ > 0;
    }
    // Only a reader asleep needs the call; busy ones find the event on their next read.
    if (wake)
        arrived_.notify_all();
}

std::uint64_t EventLog::last() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

bool EventLog::read(std::uint64_t after, std::size_t max, std::chrono::milliseconds wait,
                    std::vector<Event> &out, std::uint64_t &lost)
{
    out.clear();
    lost = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (last_ <= after && !closed_) {
        ++waiting_;
        arrived_.wait_for(lock, wait, [&] { return closed_ || last_ > after; });
        --waiting_;
    }
    if (closed_)
        return false;
    if (last_ <= after || events_.empty())
        return true;
    const std::uint64_t first = events_.front().seq;
    // Example: the front's seq is 100 and after is 40, so events 41 to 99 are gone, lost is 59 and
    // reading resumes at 100.
    if (after + 1 < first) {
        lost = first - after - 1;
        after = first - 1;
    }
    auto it = events_.begin() + std::ptrdiff_t(after + 1 - first);
    for (; it != events_.end() && out.size() < max; ++it)
        out.push_back(*it);
    return true;
}

void EventLog::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

} // namespace kavro::sim::web
