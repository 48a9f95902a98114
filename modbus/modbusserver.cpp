/*
 * Serves Modbus/TCP in front of the cards. listen() makes one libmodbus context and listening
 * socket per address and must be called before start(), which gives each listener a detached
 * thread running acceptLoop(). Each accepted connection gets its own detached thread in serve(),
 * which reads requests, picks the card from the listener's card or the unit identifier, and passes
 * the request to ModbusCard::answer. The threads capture this, and the accept loops never return,
 * so the server has to outlive them; say() is the one place they share, and it writes whole lines
 * under m_outputMutex.
 */
#include "modbusserver.h"

#include <cerrno>
#include <iostream>
#include <modbus-tcp.h>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kavro::modbus {

namespace {

// Gives the peer as an IPv4 "address:port" text for log lines, or "a client" when getpeername
// fails.
std::string peerOf(int socket)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        return "a client";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Asks the socket which port it is bound to, so a listen on port 0 learns the port the system
// picked; 0 if getsockname fails.
int localPort(int socket)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        return 0;
    return ntohs(a.sin_port);
}

} // namespace

ModbusServer::ModbusServer(std::vector<ModbusCard *> cards, bool verbose)
    : m_cards(std::move(cards)), m_verbose(verbose)
{
}

int ModbusServer::listen(const std::string &address, int port, int onlyCard, std::string &error)
{
    Listener l;
    l.onlyCard = onlyCard;
    l.ctx = modbus_new_tcp(address.c_str(), port);
    if (!l.ctx) {
        // libmodbus reports its failures through errno, which modbus_strerror turns into text.
        error = modbus_strerror(errno);
        return 0;
    }
    // The second argument is the backlog, how many pending connections the system may queue.
    l.socket = modbus_tcp_listen(l.ctx, 64);
    if (l.socket < 0) {
        error = modbus_strerror(errno);
        modbus_free(l.ctx);
        return 0;
    }
    const int bound = localPort(l.socket);
    // The label keeps the address as given but the port as bound, so a request for port 0 is
    // logged with the real port.
    l.address = address + ":" + std::to_string(bound);
    m_listeners.push_back(l);
    return bound;
}

void ModbusServer::start()
{
    for (const Listener &l : m_listeners)
        std::thread([this, l] { acceptLoop(l); }).detach();
}

void ModbusServer::say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    std::cerr << line << std::endl;
}

void ModbusServer::acceptLoop(const Listener &listener)
{
    // Only this thread accepts on the listener's context, which keeps the last socket it took.
    int listening = listener.socket;
    for (;;) {
        const int socket = modbus_tcp_accept(listener.ctx, &listening);
        if (socket < 0) {
            say("kavro-modbus: accepting on " + listener.address + ": " + modbus_strerror(errno));
            // Waiting 100 ms after a failed accept keeps a lasting error from spinning the thread
            // and flooding the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::string peer = peerOf(socket);
        if (m_verbose)
            say(peer + " connected to " + listener.address);
        // Socket, card and peer text are moved into the connection's thread, so the accept loop
        // can go straight back to accepting.
        std::thread([this, socket, only = listener.onlyCard, peer = std::move(peer)] {
            serve(socket, only, peer);
        }).detach();
    }
}

void ModbusServer::serve(int socket, int onlyCard, std::string peer)
{
    // A context of its own: libmodbus keeps the connection's socket in it.
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx) {
#ifdef _WIN32
        closesocket(socket);
#else
        ::close(socket);
#endif
        return;
    }
    modbus_set_socket(ctx, socket);
    // For Modbus/TCP the header is the MBAP header, whose last byte is the unit identifier; the
    // function code follows it.
    const int header = modbus_get_header_length(ctx);
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int length = modbus_receive(ctx, request);
        // A return of 0 means libmodbus read a request it did not want answered; the loop simply
        // waits for the next one.
        if (length == 0)
            continue;
        if (length < 0) {
            // A client that hangs up says nothing worth a line; anything else is a request that
            // could not be read, and the connection goes with it.
            if (errno != ECONNRESET)
                say("kavro-modbus: " + peer + ": " + modbus_strerror(errno) +
                    "; connection closed");
            else if (m_verbose)
                say(peer + " disconnected");
            break;
        }
        const int unit = request[header - 1];
        const int function = request[header];
        int card = onlyCard;
        if (card < 0)
            card = unit == 0 || unit == 255 ? 0 : unit - 1;
        std::string outcome;
        // With two cards, unit 9 gives card 8, which is out of range, so the client gets exception
        // 0A instead of a reply from a wrong card.
        if (card < 0 || card >= int(m_cards.size())) {
            modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_GATEWAY_PATH);
            outcome = "exception 0A (no card answers unit " + std::to_string(unit) + ")";
        } else {
            outcome = m_cards[std::size_t(card)]->answer(ctx, request, length);
        }
        if (m_verbose) {
            std::string line =
                peer + " unit " + std::to_string(unit) + " function " + std::to_string(function);
            // Only requests with four bytes after the function code are logged with them, read
            // big-endian: an address and then a value or a count, depending on the function.
            if (length >= header + 5)
                line += " address " +
                        std::to_string((request[header + 1] << 8) | request[header + 2]) +
                        " value/count " +
                        std::to_string((request[header + 3] << 8) | request[header + 4]);
            line += ": " + outcome;
            say(line);
        }
    }
    // The connection ends here, on any read failure or when the client hangs up; the context and
    // its socket go with it.
    modbus_close(ctx);
    modbus_free(ctx);
}

} // namespace kavro::modbus
