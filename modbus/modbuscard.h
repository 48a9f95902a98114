#pragma once

#include "platform/boardapi.h"

#include <atomic>
#include <cstdint>
#include <modbus.h>
#include <mutex>
#include <string>

namespace kavro::modbus {

// One card behind the server: its board library, its slot in that library, and its data as the
// Modbus map lays it out. Requests for the card are answered one at a time under its own lock, so
// that a slow card never holds up another. The words come from the library at each request; the
// pulse generators' and the switch-off's settings live in the map between requests.
class ModbusCard
{
public:
    ModbusCard(const platform::BoardApi &api, std::string port, unsigned short comno,
               std::string label);
    ~ModbusCard();
    ModbusCard(const ModbusCard &) = delete;
    ModbusCard &operator=(const ModbusCard &) = delete;

    // Opens the card and reads what it is; a result code of the library.
    int open();
    bool isOpen() const { return m_open; }
    void close();

    // "net 127.0.0.1:8088"
    const std::string &label() const { return m_label; }
    // "type 7 32In32Out, 32 inputs, 32 outputs, firmware 12"; empty before it opened.
    std::string description() const;

    // Answers one request (an indication as modbus_receive gave it) on ctx's connection, and
    // says in a few words what was answered: "ok", "exception 04 (Error Code(21):...)".
    std::string answer(modbus_t *ctx, const std::uint8_t *request, int length);

private:
    struct Outcome
    {
        int exception = 0; // 0: answered normally
        std::string why;
    };

    bool connected() const;
    void refresh();
    void refreshLink();
    Outcome writeCoils(int address, const std::uint8_t *levels, int count);
    Outcome writeHolding(int address, const std::uint16_t *values, int count);
    Outcome libraryError(int code) const;
    Outcome switchWord(int group, std::uint32_t word);

    platform::BoardApi m_api;
    std::string m_port;
    unsigned short m_comno;
    std::string m_label;
    std::atomic<bool> m_open{false};
    std::mutex m_mutex;
    modbus_mapping_t *m_map = nullptr;
    int m_type = 0;
    int m_firmware = 0;
    int m_inputs = 0;
    int m_outputs = 0;
    int m_groups = 0;
};

} // namespace kavro::modbus
