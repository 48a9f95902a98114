#pragma once

#include "link/commandwindow.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::wire {

// Follows a client's byte stream exactly as the card's window does and tells what became of
// every byte: part of a command frame, or skipped, and why. Skipped bytes in a row make one
// event; a run ends at the next frame or when the caller flushes it.
class CommandStream
{
public:
    struct Event
    {
        enum class Type { Frame, Skipped };
        Type type = Type::Frame;
        std::vector<std::uint8_t> bytes;
        const char *reason = ""; // for skipped bytes
    };

    static constexpr const char *BadChecksum = "bad checksum";
    static constexpr const char *BadHeader = "bad header";
    static constexpr const char *CutOff = "cut off";

    explicit CommandStream(const link::KeyTable &key = link::kLinkKeyTable) : window_(key) {}

    std::vector<Event> feed(const std::uint8_t *data, std::size_t size);
    // The skipped run so far, if any.
    std::vector<Event> flush();
    // The stream ended: the bytes still waiting for a frame are skipped too.
    std::vector<Event> close();

    // Bytes that may still begin a frame.
    std::size_t pending() const { return pending_.size(); }

private:
    void flushInto(std::vector<Event> &out);

    link::CommandWindow window_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> skipped_;
};

} // namespace kavro::wire
