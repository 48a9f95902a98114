#pragma once

#include "modbuscard.h"

#include <mutex>
#include <string>
#include <vector>

namespace kavro::modbus {

// Modbus/TCP in front of the cards. Each connection has a thread of its own that waits in the
// system for its next request, so an idle server costs nothing and a connection is answered in
// order; requests for different cards run side by side, those for one card one after another.
// Unit identifier k+1 names card k, and 0 and 255 name card 0, as gateways do; a listener made
// for one card answers every unit identifier with that card.
class ModbusServer
{
public:
    ModbusServer(std::vector<ModbusCard *> cards, bool verbose);

    // Listens on address:port (port 0: one the system picks) for all cards, or for card
    // onlyCard alone. Returns the port listened on, or 0 with the reason in error.
    int listen(const std::string &address, int port, int onlyCard, std::string &error);

    // Accepts connections on every listener, each on a thread of its own; returns at once.
    void start();

private:
    struct Listener
    {
        modbus_t *ctx = nullptr;
        int socket = -1;
        int onlyCard = -1;
        std::string address;
    };

    void acceptLoop(const Listener &listener);
    void serve(int socket, int onlyCard, std::string peer);
    void say(const std::string &line);

    std::vector<ModbusCard *> m_cards;
    bool m_verbose;
    std::vector<Listener> m_listeners;
    std::mutex m_outputMutex;
};

} // namespace kavro::modbus
