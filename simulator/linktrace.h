#pragma once

#include "cardserver.h"
#include "wire/commandstream.h"
#include "wire/tracewriter.h"

#include <map>
#include <string>

namespace kavro::sim {

// One card's traffic into a trace: every client's bytes followed as the card finds frames in
// them, every frame sent to every client.
class LinkTrace : public CardServer::Observer
{
public:
    LinkTrace(wire::TraceWriter &writer, int card) : writer_(writer), card_(card) {}

    void connected(std::uint64_t client, const std::string &peer) override;
    void disconnected(std::uint64_t client) override;
    void received(std::uint64_t client, const std::uint8_t *data, std::size_t n) override;
    void sent(std::uint64_t client, const link::CardWireFrame &frame) override;

private:
    struct Stream
    {
        wire::TraceParty who;
        wire::CommandStream commands;
    };
    Stream &stream(std::uint64_t client);

    wire::TraceWriter &writer_;
    int card_;
    std::map<std::uint64_t, Stream> streams_;
};

} // namespace kavro::sim
