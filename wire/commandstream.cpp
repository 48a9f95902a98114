/*
 * Replays a client's bytes through its own command window and reports what became of each byte, in
 * stream order. pending_ mirrors what the window holds, and a byte the window pushes out of its
 * front moves to skipped_. When the window gives a result, the skipped run is emitted first, then
 * the held bytes as a frame or as a bad-header skip.
 */
#include "commandstream.h"

namespace kavro::wire {

void CommandStream::flushInto(std::vector<Event> &out)
{
    if (skipped_.empty())
        return;
    out.push_back({Event::Type::Skipped, std::move(skipped_), BadChecksum});
    skipped_.clear();
}

std::vector<CommandStream::Event> CommandStream::feed(const std::uint8_t *data, std::size_t size)
{
    std::vector<Event> out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        // A count that did not grow by one after the push means the window shifted instead of
        // growing.
        const std::size_t before = window_.count();
        const auto result = window_.push(byte);
        if (result == link::CommandWindow::Result::Pending) {
            if (window_.count() != before + 1) {
                // The window's checksum did not match: its first byte fell out.
                skipped_.push_back(pending_.front());
                pending_.erase(pending_.begin());
            }
            pending_.push_back(byte);
            continue;
        }
        flushInto(out);
        pending_.push_back(byte);
        if (result == link::CommandWindow::Result::Command)
            out.push_back({Event::Type::Frame, std::move(pending_), ""});
        else
            out.push_back({Event::Type::Skipped, std::move(pending_), BadHeader});
        pending_.clear();
    }
    return out;
}

std::vector<CommandStream::Event> CommandStream::flush()
{
    std::vector<Event> out;
    flushInto(out);
    return out;
}

std::vector<CommandStream::Event> CommandStream::close()
{
    std::vector<Event> out;
    flushInto(out);
    if (!pending_.empty())
        out.push_back({Event::Type::Skipped, std::move(pending_), CutOff});
    pending_.clear();
    window_.clear();
    return out;
}

} // namespace kavro::wire
