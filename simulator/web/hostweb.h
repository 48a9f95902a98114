#pragma once

#include "eventlog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kavro::sim {
class CardHost;
}

namespace kavro::sim::web {

struct WebOptions
{
    // Loopback unless the user names another address.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0; // 0: a free port
    // When set, every /api/ request must carry "Authorization: Bearer TOKEN".
    std::string token;
    // A request body beyond this is refused with 413.
    std::size_t bodyLimit = 16 * 1024;
    // Request threads, and how many of them event streams may hold at once.
    int threads = 32;
    int maxStreams = 16;
};

// Reads "[ADDRESS:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080"): empty on success, else what
// is wrong with it. Addresses are numeric: a name could resolve to more than meant.
std::string parseListen(const std::string &text, std::string &address, std::uint16_t &port);
bool isLoopback(const std::string &address);

// The host's web face: a JSON API over its cards, their events as a stream, and the page.
//
// Threads: requests are served on the HTTP library's own threads, which never touch a card:
// every read and change of the cards is posted to the cards' io_context thread and waited for
// (changes run as the host's control lines there, so they mean what the lines mean). Events
// reach the streams through the EventLog, recorded on the cards' thread.
class HostWeb
{
public:
    explicit HostWeb(CardHost &host);
    // Stops serving. Destroy it on the cards' thread or once their context no longer runs: it
    // leaves the host's event lists.
    ~HostWeb();
    HostWeb(const HostWeb &) = delete;
    HostWeb &operator=(const HostWeb &) = delete;

    // Joins the events of the host's (open) cards and starts listening, on the cards' thread or
    // before it runs. Empty on success, else what went wrong.
    std::string start(const WebOptions &options);
    void stop();
    // Where it listens, the port chosen when 0 was asked for.
    std::string address() const;
    std::uint16_t port() const;

    EventLog &events();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace kavro::sim::web
