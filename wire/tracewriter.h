#pragma once

#include "commandstream.h"
#include "framedescription.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kavro::wire {

// Who is at the other end of a record: the card, the client's number at that card (from 1, in
// the order they connected) and the client's address and port.
struct TraceParty
{
    int card = 0;
    std::uint64_t client = 0;
    std::string peer;
};

// Writes the board link's traffic as one record per frame, readable by scripts (JSON Lines)
// or by people (text). Every record carries the time since the origin in microseconds.
// The writer does not flush; its owner does, at the end of a round of events.
class TraceWriter
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Format { Json, Text };

    TraceWriter(std::FILE *out, Format format, Clock::time_point origin,
                const link::KeyTable &key = link::kLinkKeyTable);

    void connected(const TraceParty &who);
    void disconnected(const TraceParty &who);
    // 16 bytes the card took as a frame, from a client.
    void commandFrame(const TraceParty &who, const std::uint8_t *frame16);
    // Bytes from a client the card passed over while finding frames.
    void skipped(const TraceParty &who, const std::uint8_t *data, std::size_t size,
                 const char *reason);
    // What the stream tracker found, as records.
    void events(const TraceParty &who, const std::vector<CommandStream::Event> &found);
    // A card frame as it left for a client: 16 frame bytes and the trailer.
    void cardFrame(const TraceParty &who, const std::uint8_t *frame17);

    std::uint64_t records() const { return records_; }

private:
    std::uint64_t nowUs() const;
    void write(const TraceParty &who, const char *event, const Fields &fields,
               const std::string &text);

    std::FILE *out_;
    Format format_;
    Clock::time_point origin_;
    link::KeyTable key_;
    std::uint64_t records_ = 0;
};

} // namespace kavro::wire
