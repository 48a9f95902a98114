#include "cardserver.h"

#include "link/commandwindow.h"

#include <algorithm>
#include <array>
#include <asio/write.hpp>

namespace kavro::sim {

namespace {

std::string cannotListen(const asio::ip::tcp::endpoint &at, const std::error_code &ec)
{
    return "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
           ec.message();
}

} // namespace

struct CardServer::Client
{
    Client(asio::ip::tcp::socket s, std::uint64_t n, std::string p)
        : socket(std::move(s)), number(n), peer(std::move(p)), delayTimer(socket.get_executor())
    {
    }

    asio::ip::tcp::socket socket;
    std::uint64_t number;
    std::string peer;
    std::array<std::uint8_t, ReadBuffer> in{};
    // All clients share the card's one intake: the bytes that may still begin a frame wait here
    // until it is whole, so that no other client's bytes land inside it. window follows this
    // client's stream alone to tell which those are.
    link::CommandWindow window;
    std::vector<std::uint8_t> intake;
    LinkCounts counts;
    bool skipping = false; // the last byte the window took was passed over
    bool paused = false;   // not read while its frames pile up; counted once a pause
    // What a read already under way when a stall began brought; the card gets it when it ends.
    std::vector<std::uint8_t> held;
    // Frames wait in queued while sending holds what is on its way.
    std::vector<std::uint8_t> queued;
    std::vector<std::uint8_t> sending;
    // Frames a delay holds back for this client, in the order the card sent them.
    struct Delayed
    {
        std::chrono::steady_clock::time_point due;
        link::CardWireFrame frame;
        int copies;
        bool corrupt;
    };
    std::vector<Delayed> delayed;
    asio::steady_timer delayTimer;
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

CardServer::CardServer(asio::io_context &io, SimCard &card)
    : card_(card), acceptor_(io), retry_(io), reopen_(io)
{
}

CardServer::~CardServer()
{
    close();
}

std::error_code CardServer::openAcceptor(const asio::ip::tcp::endpoint &at, int backlog)
{
    std::error_code ec;
    acceptor_.open(at.protocol(), ec);
#ifndef _WIN32
    // A port just left by an earlier host is free again at once. Windows would let the option
    // take a port another program still listens on, so there it stays off.
    if (!ec)
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec)
        acceptor_.bind(at, ec);
    if (!ec)
        acceptor_.listen(backlog, ec);
    if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
    }
    return ec;
}

std::string CardServer::listen(const asio::ip::tcp::endpoint &at, int backlog)
{
    close();
    backlog_ = backlog;
    std::error_code ec = openAcceptor(at, backlog);
    if (!ec)
        endpoint_ = acceptor_.local_endpoint(ec);
    if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        return cannotListen(at, ec);
    }
    accept();
    return {};
}

void CardServer::close()
{
    std::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    reopen_.cancel();
    refusing_ = false;
    reopening_ = false;
    for (const auto &c : clients_) {
        c->closed = true;
        c->delayTimer.cancel();
        c->delayed.clear();
        c->socket.close(ignored);
        if (observer_)
            observer_->disconnected(c->number);
        onDisconnected(c->number);
    }
    clients_.clear();
}

void CardServer::accept()
{
    acceptor_.async_accept([this](const std::error_code &ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (ec) {
            // Out of file handles, say: try again a little later instead of spinning.
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](const std::error_code &waited) {
                if (!waited && acceptor_.is_open())
                    accept();
            });
            return;
        }
        std::error_code ignored;
        // Card frames are small and answer commands: send them at once.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        const auto at = socket.remote_endpoint(ignored);
        std::string peer = at.address().to_string() + ":" + std::to_string(at.port());
        auto client = std::make_shared<Client>(std::move(socket), ++clientsSeen_, std::move(peer));
        clients_.push_back(client);
        if (observer_)
            observer_->connected(client->number, client->peer);
        onConnected(client->number, client->peer);
        read(client);
        accept();
    });
}

void CardServer::count(Client &client, std::uint64_t LinkCounts::*field, std::uint64_t n)
{
    client.counts.*field += n;
    totals_.*field += n;
}

void CardServer::read(const std::shared_ptr<Client> &client)
{
    if (client->closed || client->reading || stalled_)
        return;
    if (client->queued.size() >= OutputPause) {
        if (!client->paused)
            count(*client, &LinkCounts::heldBack);
        client->paused = true;
        return;
    }
    client->paused = false;
    client->reading = true;
    client->socket.async_read_some(
        asio::buffer(client->in), [this, client](const std::error_code &ec, std::size_t n) {
            client->reading = false;
            if (client->closed)
                return;
            if (ec) {
                drop(client);
                return;
            }
            if (stalled_) {
                client->held.assign(client->in.begin(), client->in.begin() + std::ptrdiff_t(n));
                return;
            }
            deliver(*client, client->in.data(), n);
            read(client);
        });
}

void CardServer::deliver(Client &client, const std::uint8_t *data, std::size_t n)
{
    if (observer_)
        observer_->received(client.number, data, n);
    client.intake.insert(client.intake.end(), data, data + n);
    count(client, &LinkCounts::bytesIn, n);
    std::uint8_t codes[ReadBuffer / link::kFrameSize + 1];
    std::size_t commands = 0;
    std::uint64_t bad = 0;
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t before = client.window.count();
        switch (client.window.push(data[i])) {
        case link::CommandWindow::Result::Command:
            codes[commands++] = client.window.command().code;
            client.skipping = false;
            break;
        case link::CommandWindow::Result::BadHeader:
            ++bad;
            client.skipping = false;
            break;
        case link::CommandWindow::Result::Pending:
            // A full window that took a byte and stayed full has let its first byte go.
            if (client.window.count() == before) {
                ++skipped;
                if (!client.skipping)
                    ++bad;
                client.skipping = true;
            }
            break;
        }
    }
    count(client, &LinkCounts::framesIn, commands);
    count(client, &LinkCounts::badIn, bad);
    count(client, &LinkCounts::skippedIn, skipped);
    const std::size_t whole = client.intake.size() - client.window.count();
    card_.receive(client.intake.data(), whole);
    client.intake.erase(client.intake.begin(), client.intake.begin() + std::ptrdiff_t(whole));
    // After the card has taken them, so that a fault they set off follows their answers.
    if (!onCommand.empty())
        for (std::size_t k = 0; k < commands; ++k)
            onCommand(codes[k]);
}

void CardServer::broadcast(const link::CardWireFrame &frame)
{
    const std::uint64_t n = ++frameCount_;
    if (silent_) {
        ++silenced_;
        onFaultHit("silent", n);
        return;
    }
    link::CardWireFrame out = frame;
    const bool corrupt = corruptEvery_ && n % corruptEvery_ == 0;
    if (corrupt) {
        out[15] = std::uint8_t(out[15] + 1);
        onFaultHit("corrupt", n);
    }
    int copies = 1;
    if (duplicateEvery_ && n % duplicateEvery_ == 0) {
        copies = 2;
        onFaultHit("duplicate", n);
    }
    const auto due = std::chrono::steady_clock::now() + delay_;
    // Dropping a client edits the list; walk a copy.
    const auto snapshot = clients_;
    for (const auto &c : snapshot) {
        if (c->closed)
            continue;
        // Behind frames still held back for it, nothing may overtake.
        if (delay_.count() > 0 || !c->delayed.empty()) {
            c->delayed.push_back({due, out, copies, corrupt});
            count(*c, &LinkCounts::delayed);
            if (c->delayed.size() == 1)
                sendDelayed(c);
            continue;
        }
        send(c, out, copies, corrupt);
    }
}

void CardServer::sendDelayed(const std::shared_ptr<Client> &client)
{
    const auto now = std::chrono::steady_clock::now();
    std::size_t due = 0;
    while (due < client->delayed.size() && client->delayed[due].due <= now)
        ++due;
    // The vector stays small: a delay holds back only the frames of its own span.
    const std::vector<Client::Delayed> ready(client->delayed.begin(),
                                             client->delayed.begin() + std::ptrdiff_t(due));
    client->delayed.erase(client->delayed.begin(), client->delayed.begin() + std::ptrdiff_t(due));
    for (const Client::Delayed &d : ready)
        send(client, d.frame, d.copies, d.corrupt);
    if (client->closed || client->delayed.empty())
        return;
    client->delayTimer.expires_at(client->delayed.front().due);
    client->delayTimer.async_wait([this, client](const std::error_code &ec) {
        if (!ec && !client->closed)
            sendDelayed(client);
    });
}

void CardServer::send(const std::shared_ptr<Client> &client, const link::CardWireFrame &frame,
                      int copies, bool corrupt)
{
    if (client->closed)
        return;
    if (client->queued.size() + frame.size() * std::size_t(copies) > OutputLimit) {
        ++dropped_;
        drop(client);
        return;
    }
    for (int k = 0; k < copies; ++k) {
        client->queued.insert(client->queued.end(), frame.begin(), frame.end());
        if (observer_)
            observer_->sent(client->number, frame);
    }
    count(*client, &LinkCounts::framesOut, std::uint64_t(copies));
    if (copies > 1)
        count(*client, &LinkCounts::duplicate);
    if (corrupt)
        count(*client, &LinkCounts::corrupt, std::uint64_t(copies));
    write(client);
}

void CardServer::dropClients()
{
    const auto snapshot = clients_;
    for (const auto &c : snapshot) {
        if (!c->closed)
            ++faultDrops_;
        drop(c);
    }
}

void CardServer::setRefusing(bool on)
{
    if (on) {
        reopening_ = false;
        reopen_.cancel();
        if (refusing_)
            return;
        refusing_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        return;
    }
    if (refusing_ && !reopening_)
        reopen();
}

void CardServer::reopen()
{
    // The same address and port as before: clients know the card by them.
    const std::error_code ec = openAcceptor(endpoint_, backlog_);
    if (!ec) {
        refusing_ = false;
        reopening_ = false;
        accept();
        onListeningAgain();
        return;
    }
    if (!reopening_)
        onPortTaken(cannotListen(endpoint_, ec));
    reopening_ = true;
    reopen_.expires_after(ReopenRetry);
    reopen_.async_wait([this](const std::error_code &waited) {
        if (!waited && reopening_)
            reopen();
    });
}

void CardServer::setBytewise(bool on)
{
    bytewise_ = on;
}

void CardServer::setStalled(bool on)
{
    stalled_ = on;
    if (on)
        return;
    // Delivering may drop a client; walk a copy.
    const auto snapshot = clients_;
    for (const auto &c : snapshot) {
        if (c->closed)
            continue;
        if (!c->held.empty()) {
            const std::vector<std::uint8_t> held = std::move(c->held);
            c->held.clear();
            deliver(*c, held.data(), held.size());
        }
        read(c);
    }
}

void CardServer::write(const std::shared_ptr<Client> &client)
{
    if (client->writing || client->queued.empty() || client->closed)
        return;
    client->writing = true;
    if (bytewise_) {
        // One byte per write: a client must put frames together from pieces.
        client->sending.assign(client->queued.begin(), client->queued.begin() + 1);
        client->queued.erase(client->queued.begin());
    } else {
        client->sending.swap(client->queued);
        client->queued.clear();
    }
    asio::async_write(client->socket, asio::buffer(client->sending),
                      [this, client](const std::error_code &ec, std::size_t) {
                          client->writing = false;
                          client->sending.clear();
                          if (client->closed)
                              return;
                          if (ec) {
                              drop(client);
                              return;
                          }
                          write(client);
                          // Below the pause again: take its commands once more.
                          read(client);
                      });
}

void CardServer::drop(const std::shared_ptr<Client> &client)
{
    if (client->closed)
        return;
    client->closed = true;
    // Its held-back frames go with it.
    client->delayTimer.cancel();
    client->delayed.clear();
    std::error_code ignored;
    client->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    client->socket.close(ignored);
    if (observer_)
        observer_->disconnected(client->number);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    onDisconnected(client->number);
}

std::vector<CardServer::ClientInfo> CardServer::clients() const
{
    std::vector<ClientInfo> list;
    list.reserve(clients_.size());
    for (const auto &c : clients_)
        list.push_back({c->number, c->peer, c->counts});
    return list;
}

} // namespace kavro::sim
