/*
 * ModbusCard puts one card, reached through a board library's function table, behind a libmodbus
 * mapping. open connects, reads the card's type and firmware and, the first time it succeeds,
 * sizes the mapping to the card's channels and fills in pulse-generator and switch-off defaults.
 * answer handles each request under the card's mutex. Reads first refresh the mapping from the
 * card and then let modbus_reply answer from it. Writes are checked, sent to the card through
 * writeCoils or writeHolding, and only after success passed to modbus_reply, which stores the
 * values and builds the answer; library failures become exceptions through libraryError.
 */
#include "modbuscard.h"

#include "modbusmap.h"
#include "cardfacts/cardtype.h"
#include "cardfacts/resultmessages.h"

#include <algorithm>
#include <vector>

namespace kavro::modbus {

namespace {

// Big-endian, as Modbus fields are: the bytes 0x12 0x34 give 0x1234.
std::uint16_t word16(const std::uint8_t *at)
{
    return std::uint16_t((at[0] << 8) | at[1]);
}

// Returns the bits of group group that are real outputs. With 32 channels per group, as the help
// describes, and 40 outputs: group 0 gives 0xFFFFFFFF, group 1 gives 8 bits (0xFF), and group 2
// gives 0.
std::uint32_t outputMask(int outputs, int group)
{
    const int inGroup = outputs - group * kChannelsPerGroup;
    if (inGroup >= kChannelsPerGroup)
        return 0xFFFFFFFFu;
    return inGroup <= 0 ? 0u : (1u << inGroup) - 1u;
}

// Two upper-case hex digits of the low byte, so 11 becomes "0B", the form the help uses for
// exception codes.
std::string hex2(int code)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(code >> 4) & 0xF], digits[code & 0xF]};
}

} // namespace

ModbusCard::ModbusCard(const platform::BoardApi &api, std::string port, unsigned short comno,
                       std::string label)
    : m_api(api), m_port(std::move(port)), m_comno(comno), m_label(std::move(label))
{
}

// close runs first, then the mapping is freed. The mapping outlives every close and open, and goes
// only with the object.
ModbusCard::~ModbusCard()
{
    close();
    if (m_map)
        modbus_mapping_free(m_map);
}

// Calling open on a card that is already open returns 0 at once. The mutex keeps the retry thread
// and request handling from opening the card at the same time.
int ModbusCard::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open)
        return 0;
    const int rc = m_api.board_open(m_port.c_str(), m_comno);
    if (rc != 0)
        return rc;
    unsigned char version = 0;
    unsigned char type = 0;
    // If the card info cannot be read, the card is closed again, so a failed open always leaves it
    // closed and returns the library's code.
    const int info = m_api.board_getboardinfo(m_comno, &version, &type);
    if (info != 0) {
        m_api.board_close(m_comno);
        return info;
    }
    const CardTypeInfo facts = cardTypeInfo(type);
    // The mapping is built only on the first successful open. Later opens keep it, along with the
    // type, channel counts and holding settings seen then. If allocation fails, -1 is returned
    // with the card closed.
    if (!m_map) {
        // The map's size follows the card: an address past its channels is refused as such.
        m_type = type;
        m_firmware = version;
        m_inputs = facts.inputs;
        m_outputs = facts.outputs;
        m_groups = groupsOf(m_inputs, m_outputs);
        // libmodbus's order is coils, discrete inputs, holding registers, input registers: so
        // outputs become coils and inputs become discrete inputs.
        m_map = modbus_mapping_new(m_outputs, m_inputs, holding::count(m_groups),
                                   inreg::count(m_groups));
        if (!m_map) {
            m_api.board_close(m_comno);
            return -1;
        }
        for (int k = 0; k < kPulseGenerators; ++k) {
            // The card panel's defaults: 10 pulses of 500 ms on and off after 100 ms.
            std::uint16_t *block =
                m_map->tab_registers + holding::pulser(m_groups, k, holding::Output);
            block[holding::Output] = std::uint16_t(k);
            block[holding::Pulses] = 10;
            block[holding::OnMs] = 500;
            block[holding::OffMs] = 500;
            block[holding::LeadMs] = 100;
            block[holding::StartLevel] = 1;
        }
        // Base 1 and multiple 1 pass the checks in writeHolding, so a first write elsewhere is not
        // refused because of an unset switch-off block.
        m_map->tab_registers[holding::delay(m_groups, holding::BaseTenths)] = 1;
        m_map->tab_registers[holding::delay(m_groups, holding::Multiple)] = 1;
    }
    m_open = true;
    return 0;
}

void ModbusCard::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // exchange makes board_close happen once per open, even though both main and the destructor
    // call close.
    if (m_open.exchange(false))
        m_api.board_close(m_comno);
}

std::string ModbusCard::description() const
{
    // Empty until the first successful open has read the card's facts.
    if (!m_map)
        return std::string();
    const CardTypeInfo facts = cardTypeInfo(m_type);
    return "type " + std::to_string(m_type) + " " + (facts.name ? facts.name : "unknown") + ", " +
           std::to_string(m_inputs) + " inputs, " + std::to_string(m_outputs) +
           " outputs, firmware " + std::to_string(m_firmware);
}

bool ModbusCard::connected() const
{
    // Asked of the library on each call; no link state is kept here.
    return m_api.board_isconnected(m_comno) != 0;
}

// Called under the mutex with the mapping present. It copies the card's live state into the map,
// so libmodbus answers reads with it and writeHolding starts from it. For example, group 1 reading
// in = 0x00010002 gives input registers 0x0001 (high) and 0x0002 (low), and discrete input 33
// reads 1.
void ModbusCard::refresh()
{
    for (int g = 0; g < m_groups; ++g) {
        const std::uint32_t in = m_api.read_inport(m_comno, g);
        const std::uint32_t out = m_api.read_outport(m_comno, std::uint16_t(g));
        for (int i = 0; i < kChannelsPerGroup; ++i) {
            const int bit = g * kChannelsPerGroup + i;
            if (bit < m_inputs)
                m_map->tab_input_bits[bit] = std::uint8_t((in >> i) & 1u);
            if (bit < m_outputs)
                m_map->tab_bits[bit] = std::uint8_t((out >> i) & 1u);
        }
        std::uint16_t *ir = m_map->tab_input_registers;
        ir[inreg::inputWord(g)] = std::uint16_t(in >> 16);
        ir[inreg::inputWord(g) + 1] = std::uint16_t(in);
        ir[inreg::outputWord(g)] = std::uint16_t(out >> 16);
        ir[inreg::outputWord(g) + 1] = std::uint16_t(out);
        m_map->tab_registers[holding::outputWord(g)] = std::uint16_t(out >> 16);
        m_map->tab_registers[holding::outputWord(g) + 1] = std::uint16_t(out);
    }
    std::uint16_t *ir = m_map->tab_input_registers;
    ir[inreg::CardType] = std::uint16_t(m_type);
    ir[inreg::Firmware] = std::uint16_t(m_firmware);
    ir[inreg::InputCount] = std::uint16_t(m_inputs);
    ir[inreg::OutputCount] = std::uint16_t(m_outputs);
    ir[inreg::LinkState] = connected() ? 1 : 0;
    unsigned char frame = 0;
    // The result code is ignored; if the call fails, the frame register reads 0.
    m_api.board_getcurframeno(m_comno, &frame);
    ir[inreg::Frame] = frame;
    refreshLink();
    for (int k = 0; k < kPulseGenerators; ++k) {
        std::uint16_t *block = m_map->tab_registers + holding::pulser(m_groups, k, holding::Output);
        unsigned char busy = 0;
        // Run shows whether the generator is busy, but only when the library answers; otherwise
        // the last value stays.
        if (m_api.board_pulser_isbusy(m_comno, block[holding::Output], &busy) == 0)
            block[holding::Run] = busy ? 1 : 0;
    }
    // Start always reads 0, because it only triggers and holds no state.
    m_map->tab_registers[holding::delay(m_groups, holding::Start)] = 0;
}

void ModbusCard::refreshLink()
{
    iolb_link_stats s{};
    s.size = sizeof s;
    // Without board_getlinkstats, or when the call fails, every link counter reads 0.
    if (!m_api.board_getlinkstats || m_api.board_getlinkstats(m_comno, &s) != 0)
        s = iolb_link_stats{};
    // Each value fills two registers, high word first: 70000 = 0x00011170 gives 0x0001 and 0x1170.
    const auto put = [this](inreg::LinkField field, std::uint64_t value) {
        // A count past 32 bits goes on from 0, as a counter register does.
        const auto v = std::uint32_t(value);
        std::uint16_t *ir = m_map->tab_input_registers + inreg::link(m_groups, field);
        ir[0] = std::uint16_t(v >> 16);
        ir[1] = std::uint16_t(v);
    };
    put(inreg::CommandsSent, s.commands_sent);
    put(inreg::FramesReceived, s.frames_received);
    put(inreg::Heartbeats, s.heartbeats);
    put(inreg::BadChecksums, s.bad_checksums);
    put(inreg::BytesSkipped, s.bytes_skipped);
    put(inreg::AnswerTimeouts, s.answer_timeouts);
    put(inreg::WritesUnconfirmed, s.writes_unconfirmed);
    put(inreg::Reconnects, s.reconnects);
    put(inreg::RoundTrips, s.round_trips);
    // Truncated to whole seconds: 2999 ms reads as 2.
    put(inreg::ConnectedSeconds, s.connected_ms / 1000);
    put(inreg::RoundTripP50Us, s.round_trip_p50_us);
    put(inreg::RoundTripP99Us, s.round_trip_p99_us);
    put(inreg::RoundTripMaxUs, s.round_trip_max_us);
    // A negative value is shown as 0xFFFFFFFF. Real ages are capped at 0xFFFFFFFE, so the all-ones
    // value stays distinct.
    put(inreg::MsSinceLastFrame, s.ms_since_last_frame < 0
                                     ? 0xFFFFFFFFu
                                     : std::min<std::uint64_t>(std::uint64_t(s.ms_since_last_frame),
                                                               0xFFFFFFFEu));
}

// The link is checked after the failure: a link that is down gives 0B, otherwise the answer is 04,
// with the library's reason in either case.
ModbusCard::Outcome ModbusCard::libraryError(int code) const
{
    // A link that went down is the gateway's trouble, not the request's.
    if (!connected())
        return {MODBUS_EXCEPTION_GATEWAY_TARGET, "link down: " + resultText(code)};
    return {MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, resultText(code)};
}

// Only bits that differ from the card's current word are written, one write_outbit each from bit 0
// up. With now = 0b0101 and word = 0b0110, bits 0 and 1 are written. The first failure stops the
// loop, and any bits already switched stay switched.
ModbusCard::Outcome ModbusCard::switchWord(int group, std::uint32_t word)
{
    const std::uint32_t now = m_api.read_outport(m_comno, std::uint16_t(group));
    for (int i = 0; i < kChannelsPerGroup; ++i) {
        const bool level = (word >> i) & 1u;
        if (((now >> i) & 1u) == (level ? 1u : 0u))
            continue;
        const int rc = m_api.write_outbit(m_comno, group * kChannelsPerGroup + i, level ? 1 : 0);
        if (rc != 0)
            return libraryError(rc);
    }
    return {};
}

// Each coil already at the requested level is skipped. The first failed write ends the request,
// and coils written before it keep their new level.
ModbusCard::Outcome ModbusCard::writeCoils(int address, const std::uint8_t *levels, int count)
{
    for (int i = 0; i < count; ++i) {
        const int bit = address + i;
        if (m_api.read_outbit(m_comno, bit) == levels[i])
            continue;
        // Confirmed by the card, or not reported done.
        const int rc = m_api.write_outbit(m_comno, bit, levels[i]);
        if (rc != 0)
            return libraryError(rc);
    }
    return {};
}

// The caller checks that address + count fits the holding registers, and refreshes first so regs
// starts from the card's state.
ModbusCard::Outcome ModbusCard::writeHolding(int address, const std::uint16_t *values, int count)
{
    // The registers as they will read once written, so that a block written whole acts on its
    // new settings.
    const int total = holding::count(m_groups);
    std::vector<std::uint16_t> regs(m_map->tab_registers, m_map->tab_registers + total);
    std::vector<bool> written(std::size_t(total), false);
    for (int i = 0; i < count; ++i) {
        regs[std::size_t(address + i)] = values[i];
        written[std::size_t(address + i)] = true;
    }

    // Every value is checked before anything is done.
    const auto bad = [](const std::string &what) {
        return Outcome{MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, what};
    };
    for (int g = 0; g < m_groups; ++g) {
        const int at = holding::outputWord(g);
        const std::uint32_t word =
            (std::uint32_t(regs[std::size_t(at)]) << 16) | regs[std::size_t(at + 1)];
        // Only output words touched by this request are checked. With 40 outputs, writing
        // 0x00000100 to group 1 would set channel 40, so it is refused.
        if ((written[std::size_t(at)] || written[std::size_t(at + 1)]) &&
            (word & ~outputMask(m_outputs, g)) != 0)
            return bad("output word of group " + std::to_string(g) +
                       " sets outputs the card does not have");
    }
    for (int k = 0; k < kPulseGenerators; ++k) {
        const auto reg = [&](holding::PulserField f) {
            return regs[std::size_t(holding::pulser(m_groups, k, f))];
        };
        // Every generator's block is checked, including those this request did not touch, because
        // a run started later would use them.
        if (reg(holding::Output) >= kPulseGenerators || reg(holding::Output) >= m_outputs)
            return bad("pulse generator " + std::to_string(k) + ": output " +
                       std::to_string(reg(holding::Output)) + " has no pulse generator");
        if (reg(holding::StartLevel) > 1)
            return bad("pulse generator " + std::to_string(k) + ": start level is 0 or 1");
        // Run is checked only when written, since between writes it holds the busy flag read by
        // refresh.
        if (written[std::size_t(holding::pulser(m_groups, k, holding::Run))] &&
            reg(holding::Run) > 1)
            return bad("pulse generator " + std::to_string(k) + ": run is 0 (stop) or 1 (start)");
    }
    // Base and multiple are checked on every write, so a bad switch-off setting refuses even
    // writes elsewhere. A base that delayTimeBase turns into 0 is refused.
    const int base = regs[std::size_t(holding::delay(m_groups, holding::BaseTenths))];
    const int multiple = regs[std::size_t(holding::delay(m_groups, holding::Multiple))];
    if (delayTimeBase(base) == 0)
        return bad("switch-off base is 1, 5 or 10 tenths of a second");
    if (multiple < 1 || multiple > 9)
        return bad("switch-off multiple is 1 to 9");
    const int start = holding::delay(m_groups, holding::Start);
    // Start accepts 0, which does nothing, and 1, which triggers the switch-off below.
    if (written[std::size_t(start)] && regs[std::size_t(start)] > 1)
        return bad("switch-off start is 1 (or 0, which does nothing)");

    // Then the card is told, in address order.
    for (int g = 0; g < m_groups; ++g) {
        const int at = holding::outputWord(g);
        if (!written[std::size_t(at)] && !written[std::size_t(at + 1)])
            continue;
        const Outcome o =
            switchWord(g, (std::uint32_t(regs[std::size_t(at)]) << 16) | regs[std::size_t(at + 1)]);
        if (o.exception)
            return o;
    }
    for (int k = 0; k < kPulseGenerators; ++k) {
        const int run = holding::pulser(m_groups, k, holding::Run);
        if (!written[std::size_t(run)])
            continue;
        const auto reg = [&](holding::PulserField f) {
            return regs[std::size_t(holding::pulser(m_groups, k, f))];
        };
        const std::uint16_t output = reg(holding::Output);
        int rc = 0;
        // Run 1 starts the generator with its block as it reads after this request; any other
        // checked value, 0, stops it.
        if (reg(holding::Run) == 1) {
            rc = m_api.board_pulser_pulse(m_comno, output, reg(holding::StartLevel) ? 1 : 0,
                                          reg(holding::Pulses), reg(holding::OnMs),
                                          reg(holding::OffMs), reg(holding::LeadMs));
        } else {
            rc = m_api.board_pulser_terminate(m_comno, output);
        }
        if (rc != 0)
            return libraryError(rc);
    }
    // The switch-off is sent only when Start was written as 1, with whatever base and multiple the
    // registers now hold.
    if (written[std::size_t(start)] && regs[std::size_t(start)] == 1) {
        const int rc = m_api.write_delayOff(m_comno, delayTimeBase(base), multiple);
        if (rc != 0)
            return libraryError(rc);
    }
    return {};
}

// Returns a short text of the outcome, for the verbose log.
std::string ModbusCard::answer(modbus_t *ctx, const std::uint8_t *request, int length)
{
    // The header length depends on the backend, and the function byte follows the header.
    const int offset = modbus_get_header_length(ctx);
    const int function = request[offset];
    // The lock covers the whole request, so it is serialised with open, close and the retry
    // thread.
    std::lock_guard<std::mutex> lock(m_mutex);

    const auto refuse = [&](const Outcome &o) {
        modbus_reply_exception(ctx, request, unsigned(o.exception));
        return "exception " + hex2(o.exception) + " (" + o.why + ")";
    };
    const auto reply = [&] {
        // libmodbus answers from the map, and refuses an address or a count outside it itself.
        if (modbus_reply(ctx, request, length, m_map) < 0)
            return std::string("answer not sent: ") + modbus_strerror(errno);
        return std::string("ok");
    };

    // A card that is not open answers 0B to every function, including ones that are not served.
    if (!m_open || !m_map)
        return refuse({MODBUS_EXCEPTION_GATEWAY_TARGET, "card not open"});
    // A request needs five bytes after the header: the function, a two-byte address, and a
    // two-byte quantity or value.
    if (length < offset + 5)
        return refuse({MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "request too short"});
    const int address = word16(request + offset + 1);
    const int quantity = word16(request + offset + 3);

    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    // The link-state and identity registers stay readable while the link is down. A range that is
    // wholly below Identity or starts at the link counters counts; a range reaching into the
    // channel words does not.
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        // The identity, the link state and the link's counters read while the link is down;
        // the words would be stale.
        const bool aboutTheLink =
            function == MODBUS_FC_READ_INPUT_REGISTERS &&
            (address + quantity <= inreg::Identity || address >= inreg::linkBase(m_groups));
        if (!aboutTheLink && !connected())
            return refuse({MODBUS_EXCEPTION_GATEWAY_TARGET, "link down"});
        // The whole map is refreshed, and modbus_reply then copies out only the requested part.
        refresh();
        return reply();
    }
    case MODBUS_FC_WRITE_SINGLE_COIL: {
        const int value = quantity;
        // An address or value that is out of range goes straight to modbus_reply, which answers
        // with the exception itself and leaves the card untouched.
        if (address >= m_outputs || (value != 0xFF00 && value != 0))
            return reply();
        if (!connected())
            return refuse({MODBUS_EXCEPTION_GATEWAY_TARGET, "link down"});
        const std::uint8_t level = value == 0xFF00 ? 1 : 0;
        const Outcome o = writeCoils(address, &level, 1);
        return o.exception ? refuse(o) : reply();
    }
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        // Bad counts go to modbus_reply for its own exception. The length check makes sure the
        // coil bytes are present: 10 coils need (10+7)/8 = 2 bytes.
        if (quantity < 1 || quantity > MODBUS_MAX_WRITE_BITS || address + quantity > m_outputs ||
            length < offset + 6 + (quantity + 7) / 8)
            return reply();
        if (!connected())
            return refuse({MODBUS_EXCEPTION_GATEWAY_TARGET, "link down"});
        std::vector<std::uint8_t> levels(std::size_t(quantity), 0);
        // The packed bits, least significant first, are unpacked into one byte per coil.
        modbus_set_bits_from_bytes(levels.data(), 0, unsigned(quantity), request + offset + 6);
        const Outcome o = writeCoils(address, levels.data(), quantity);
        return o.exception ? refuse(o) : reply();
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        const bool single = function == MODBUS_FC_WRITE_SINGLE_REGISTER;
        // For function 6, the field read as quantity is the value to write.
        const int count = single ? 1 : quantity;
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS ||
            address + count > holding::count(m_groups) ||
            (!single && length < offset + 6 + 2 * count))
            return reply();
        if (!connected())
            return refuse({MODBUS_EXCEPTION_GATEWAY_TARGET, "link down"});
        // The refresh gives writeHolding the card's current outputs and busy flags to project the
        // write onto.
        refresh();
        std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            values[std::size_t(i)] =
                single ? std::uint16_t(quantity) : word16(request + offset + 6 + 2 * i);
        const Outcome o = writeHolding(address, values.data(), count);
        return o.exception ? refuse(o) : reply();
    }
    default:
        // Every other function gets exception 01, even when the request would otherwise be valid.
        return refuse({MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
                       "function " + std::to_string(function) + " is not served"});
    }
}

} // namespace kavro::modbus
