#pragma once

#include "simcard.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro::sim {

// What went over a card's link, as the card saw it: for one client, or summed over every
// client since the card's server was made.
struct LinkCounts
{
    std::uint64_t bytesIn = 0;   // read from the client
    std::uint64_t framesIn = 0;  // good command frames
    // Commands the card could not take: a run of bytes it passed over while finding a frame
    // (a frame with a wrong checksum, or stray bytes) counts once, as does a frame whose
    // checksum matched but whose header was wrong.
    std::uint64_t badIn = 0;
    std::uint64_t skippedIn = 0; // bytes passed over while finding frames
    std::uint64_t framesOut = 0; // card frames written, a duplicate's second copy included
    // Times the client's commands were left unread because its own frames had piled up past
    // OutputPause (the card's intake bound); it is read again once it has caught up.
    std::uint64_t heldBack = 0;
    // Frames a fault touched on their way to the client.
    std::uint64_t corrupt = 0;   // sent with a wrong checksum, each copy of a duplicate
    std::uint64_t duplicate = 0; // sent twice
    std::uint64_t delayed = 0;   // held back by a delay
};

// A card's TCP side: accepts any number of clients, feeds what each sends to the card and
// writes every card frame to all of them.
//
// Memory stays bounded both ways. A client's bytes are read at most a buffer at a time and
// only while the card has room, so a sender faster than the card is held back by TCP, never
// by dropping. A client that does not read its frames has them queued up to OutputPause,
// beyond which its own commands are no longer read (the flood it causes waits on it); one
// that lets OutputLimit pile up (frames others cause, heartbeats) is dropped as dead.
class CardServer
{
public:
    static constexpr std::size_t ReadBuffer = 4096;
    static constexpr std::size_t OutputPause = 64 * 1024;
    static constexpr std::size_t OutputLimit = 4 * 1024 * 1024;
    // How often the end of a refusal tries the port again while another program holds it.
    static constexpr std::chrono::milliseconds ReopenRetry{250};

    // Sees every client come and go, every byte it sends as the card takes it, and every frame
    // it is sent. Called on the server's thread.
    class Observer
    {
    public:
        virtual ~Observer() = default;
        virtual void connected(std::uint64_t client, const std::string &peer) = 0;
        virtual void disconnected(std::uint64_t client) = 0;
        virtual void received(std::uint64_t client, const std::uint8_t *data, std::size_t n) = 0;
        virtual void sent(std::uint64_t client, const link::CardWireFrame &frame) = 0;
    };

    CardServer(asio::io_context &io, SimCard &card);
    ~CardServer();
    CardServer(const CardServer &) = delete;
    CardServer &operator=(const CardServer &) = delete;

    // Empty on success, else what went wrong, in words.
    std::string listen(const asio::ip::tcp::endpoint &at, int backlog = 30);
    void close();
    bool listening() const { return acceptor_.is_open(); }
    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    std::size_t clientCount() const { return clients_.size(); }
    struct ClientInfo
    {
        std::uint64_t number;
        std::string peer; // address:port
        LinkCounts counts;
    };
    std::vector<ClientInfo> clients() const;
    // Every card frame, to every client.
    void broadcast(const link::CardWireFrame &frame);

    // Clients are numbered from 1 in the order they connect. Not owned; null ends it.
    void setObserver(Observer *observer) { observer_ = observer; }

    // Clients dropped for letting OutputLimit pile up.
    std::uint64_t clientsDropped() const { return dropped_; }
    // Every client's counts added up, those gone included.
    const LinkCounts &totals() const { return totals_; }
    // Frames the silent fault kept from every client.
    std::uint64_t framesSilenced() const { return silenced_; }
    // Connections the drop fault closed.
    std::uint64_t connectionsDropped() const { return faultDrops_; }

    // Faults of the link, for tests of what clients do when a card misbehaves.
    void dropClients();
    // Closes the listener, so that connections are refused; false reopens it on its port, and
    // keeps trying every ReopenRetry while the port is taken (with --port 0 another program may
    // have got it meanwhile). refusing() holds until the card listens again.
    void setRefusing(bool on);
    // No frame at all leaves the card, heartbeats included.
    void setSilent(bool on) { silent_ = on; }
    // Every frame leaves this much later, in order. A frame held back goes only to the clients
    // connected when the card sent it: a client that comes later never gets an answer to
    // another's command, and one that leaves takes its frames with it.
    void setDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    // The checksum of every nth frame is wrong; 0 ends it.
    void setCorruptEvery(std::uint32_t n) { corruptEvery_ = n; }
    // Every nth frame goes out twice; 0 ends it.
    void setDuplicateEvery(std::uint32_t n) { duplicateEvery_ = n; }
    // Frames go out one byte per write.
    void setBytewise(bool on);
    // Nothing the clients send is read; TCP holds them back until it ends.
    void setStalled(bool on);
    bool refusing() const { return refusing_; }

    // Every frame sent, counted from 1, before any fault touched it.
    std::uint64_t framesSent() const { return frameCount_; }
    // A frame a fault touched: its number and what happened to it ("silent", "corrupt",
    // "duplicate").
    Observers<const char *, std::uint64_t> onFaultHit; // what, frame
    // The code of every good command frame a client sent, as it arrives.
    Observers<std::uint8_t> onCommand; // the command's code
    // The end of a refusal found the port taken: what went wrong, in words; once a refusal.
    Observers<const std::string &> onPortTaken; // the error
    // The card listens again after a refusal.
    Observers<> onListeningAgain;
    // A client came (its number and address:port) or went.
    Observers<std::uint64_t, const std::string &> onConnected;
    Observers<std::uint64_t> onDisconnected;

private:
    struct Client;
    std::error_code openAcceptor(const asio::ip::tcp::endpoint &at, int backlog);
    void accept();
    void read(const std::shared_ptr<Client> &client);
    void deliver(Client &client, const std::uint8_t *data, std::size_t n);
    void write(const std::shared_ptr<Client> &client);
    void drop(const std::shared_ptr<Client> &client);
    void send(const std::shared_ptr<Client> &client, const link::CardWireFrame &frame, int copies,
              bool corrupt);
    // Adds n to a count of the client's and to the card's total of it.
    void count(Client &client, std::uint64_t LinkCounts::*field, std::uint64_t n = 1);
    void sendDelayed(const std::shared_ptr<Client> &client);
    void reopen();

    SimCard &card_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    asio::steady_timer reopen_;
    asio::ip::tcp::endpoint endpoint_;
    int backlog_ = 30;
    std::vector<std::shared_ptr<Client>> clients_;
    std::uint64_t dropped_ = 0;
    std::uint64_t clientsSeen_ = 0;
    LinkCounts totals_;
    std::uint64_t silenced_ = 0;
    std::uint64_t faultDrops_ = 0;
    Observer *observer_ = nullptr;

    std::chrono::milliseconds delay_{0};
    std::uint64_t frameCount_ = 0;
    std::uint32_t corruptEvery_ = 0;
    std::uint32_t duplicateEvery_ = 0;
    bool silent_ = false;
    bool refusing_ = false;
    bool reopening_ = false; // a refusal has ended, the port is still taken
    bool bytewise_ = false;
    bool stalled_ = false;
};

} // namespace kavro::sim
