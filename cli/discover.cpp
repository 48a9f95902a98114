/*
 * Sends one discovery request over a broadcast-enabled UDP socket, then collects parsed replies
 * until a timer closes the socket. All of it runs on one io_context on the calling thread. The
 * receive handler re-arms itself after each datagram, and closing the socket makes the pending
 * receive fail, which ends that chain and lets run() return.
 */
#include "discover.h"

#include "discovery/protocol.h"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <set>

namespace kavro::cli {

bool discoverCards(const std::string &to, std::uint16_t port, std::chrono::milliseconds within,
                   std::vector<discovery::InfoReply> &cards, std::string &error)
{
    asio::io_context io;
    std::error_code ec;
    // make_address also accepts IPv6 text, so the is_v4 check is what limits the target to IPv4.
    const asio::ip::address target = asio::ip::make_address(to, ec);
    if (ec || !target.is_v4()) {
        error = "not an IPv4 address: " + to;
        return false;
    }
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4(), ec);
    // Each step runs only if every earlier one succeeded, so ec holds the first failure; port 0
    // lets the system pick the local port.
    if (!ec)
        socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec)
        socket.bind({asio::ip::address_v4::any(), 0}, ec);
    const std::string_view request = discovery::kDiscoveryRequest;
    if (!ec)
        socket.send_to(asio::buffer(request.data(), request.size()), {target, port}, 0, ec);
    if (ec) {
        error = "cannot ask " + to + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }

    std::set<std::string> seen;
    std::array<char, 2048> buffer{};
    asio::ip::udp::endpoint from;
    asio::steady_timer timer(io, within);
    // Held in a std::function so the completion handler can call it again to wait for the next
    // datagram.
    std::function<void()> receive = [&] {
        socket.async_receive_from(
            asio::buffer(buffer), from, [&](const std::error_code &rec, std::size_t n) {
                // Any receive error, including the one caused by close, stops the chain without
                // recording anything.
                if (rec)
                    return;
                if (auto reply = discovery::parseInfoReply(std::string_view(buffer.data(), n));
                    reply && seen.insert(reply->mac).second)
                    cards.push_back(*reply);
                receive();
            });
    };
    receive();
    // The handler closes the socket whatever error the wait reports.
    timer.async_wait([&](const std::error_code &) {
        std::error_code ignored;
        socket.close(ignored);
    });
    io.run();
    // True even when nobody answered; replies are appended to cards, which is never cleared here.
    return true;
}

} // namespace kavro::cli
