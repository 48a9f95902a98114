#include "linktrace.h"

namespace kavro::sim {

LinkTrace::Stream &LinkTrace::stream(std::uint64_t client)
{
    auto it = streams_.find(client);
    if (it == streams_.end()) {
        it = streams_.try_emplace(client).first;
        it->second.who = {card_, client, std::string()};
    }
    return it->second;
}

void LinkTrace::connected(std::uint64_t client, const std::string &peer)
{
    Stream &s = stream(client);
    s.who.peer = peer;
    writer_.connected(s.who);
}

void LinkTrace::disconnected(std::uint64_t client)
{
    Stream &s = stream(client);
    writer_.events(s.who, s.commands.close());
    writer_.disconnected(s.who);
    streams_.erase(client);
}

void LinkTrace::received(std::uint64_t client, const std::uint8_t *data, std::size_t n)
{
    Stream &s = stream(client);
    // A run of skipped bytes is one record, written when a frame or the end of the connection
    // ends it, however many reads it came in.
    writer_.events(s.who, s.commands.feed(data, n));
}

void LinkTrace::sent(std::uint64_t client, const link::CardWireFrame &frame)
{
    writer_.cardFrame(stream(client).who, frame.data());
}

} // namespace kavro::sim
