/*
 * Keeps the state the fake exports answer from, all behind one mutex: a scripted result per C
 * function name, open flags and callback slots for cards 0 to 15, input and output words keyed by
 * card and group, busy pulsers keyed by card and bit, board info, frame number, link stats and the
 * connected flag. Each exported function first calls record, which logs the call and returns its
 * scripted result, then reads or changes this state. Tests script the state through the setters
 * and check the log through calls and callsOf. fireCallback takes the callback out under the lock
 * and runs it with the lock released.
 */
#include "fakeboard.h"

#include <thread>

namespace kavro::fake {

// A function-local static is built once, on first use, and its start is thread-safe; the private
// constructor calls reset, so the first instance starts at the same defaults that reset restores.
FakeBoard &FakeBoard::instance()
{
    static FakeBoard board;
    return board;
}

// Clearing m_results makes every function return 0 again, and clearing m_words makes every word
// read 0.
void FakeBoard::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_results.clear();
    m_open.fill(false);
    m_callbacks.fill(nullptr);
    m_contexts.fill(nullptr);
    m_words.clear();
    m_busy.clear();
    m_version = 12;
    m_type = 7;
    m_frame = 0;
    m_linkStats = iolb_link_stats{};
    m_connected = true;
}

// record and result look up this same string key, so a name spelled otherwise than the exported
// function's is never matched.
void FakeBoard::setResult(const std::string &function, int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[function] = result;
}

void FakeBoard::setBoardInfo(std::uint8_t firmwareVersion, std::uint8_t cardType)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = firmwareVersion;
    m_type = cardType;
}

void FakeBoard::setFrameNumber(std::uint8_t frame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frame = frame;
}

void FakeBoard::setLinkStats(const iolb_link_stats &stats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_linkStats = stats;
}

iolb_link_stats FakeBoard::linkStats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkStats;
}

void FakeBoard::setConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = connected;
}

void FakeBoard::setWords(unsigned short comno, int group, std::uint32_t in, std::uint32_t out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_words[{comno, group}] = {in, out};
}

void FakeBoard::setPulserBusy(unsigned short comno, int bit, bool busy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy[{comno, bit}] = busy;
}

std::vector<FakeBoard::Call> FakeBoard::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Filters a copy taken under the lock by calls(), so the lock is not held while filtering; the
// calls keep their recorded order.
std::vector<FakeBoard::Call> FakeBoard::callsOf(const std::string &function) const
{
    std::vector<Call> out;
    for (const Call &c : calls())
        if (c.function == function)
            out.push_back(c);
    return out;
}

void FakeBoard::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

bool FakeBoard::isOpen(unsigned short comno) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A comno of 16 or more gives false rather than indexing past the 16 slots.
    return comno < 16 && m_open[comno];
}

bool FakeBoard::hasCallback(unsigned short comno) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return comno < 16 && m_callbacks[comno] != nullptr;
}

// The callback and context are copied out and the lock is released before the call, so the
// callback may call into the fake (setCallback, markOpen, the readers) without blocking on
// m_mutex, which is not recursive; join makes the call finish before true is returned.
bool FakeBoard::fireCallback(unsigned short comno, unsigned short group, std::uint32_t in,
                             std::uint32_t out, std::uint32_t inLast, std::uint32_t outLast,
                             std::uint8_t frame)
{
    KAV_IO_CALLBACK cb = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (comno >= 16 || !m_callbacks[comno])
            return false;
        cb = m_callbacks[comno];
        context = m_contexts[comno];
    }
    std::thread caller([=] { cb(context, comno, group, in, out, inLast, outLast, frame); });
    caller.join();
    return true;
}

// The entry is appended and the result looked up under one lock, so m_calls keeps the order in
// which calls arrived across threads; a null text is stored as an empty string.
int FakeBoard::record(const char *function, std::vector<long long> args, const char *text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({function, std::move(args), text ? std::string(text) : std::string()});
    const auto it = m_results.find(function);
    return it == m_results.end() ? 0 : it->second;
}

int FakeBoard::result(const std::string &function) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_results.find(function);
    return it == m_results.end() ? 0 : it->second;
}

// Closing also drops the callback and context, so after a close hasCallback is false and
// fireCallback returns false; a comno of 16 or more is ignored.
void FakeBoard::markOpen(unsigned short comno, bool open)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (comno < 16) {
        m_open[comno] = open;
        if (!open) {
            m_callbacks[comno] = nullptr;
            m_contexts[comno] = nullptr;
        }
    }
}

void FakeBoard::setCallback(unsigned short comno, KAV_IO_CALLBACK cb, void *context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (comno < 16) {
        m_callbacks[comno] = cb;
        m_contexts[comno] = context;
    }
}

// A card and group never set answer 0 for both words.
std::uint32_t FakeBoard::word(unsigned short comno, int group, bool output) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_words.find({comno, group});
    if (it == m_words.end())
        return 0;
    return output ? it->second.second : it->second.first;
}

// For bit 37: group 37 / 32 = 1 and mask 1 << 5; operator[] creates a missing group with its input
// word 0.
void FakeBoard::setOutBit(unsigned short comno, int bit, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &w = m_words[{comno, bit / IOLB_CHANNELS_PER_GROUP}];
    const std::uint32_t mask = 1u << (bit % IOLB_CHANNELS_PER_GROUP);
    w.second = on ? (w.second | mask) : (w.second & ~mask);
}

// A pulser never set counts as not busy.
bool FakeBoard::pulserBusy(unsigned short comno, int bit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_busy.find({comno, bit});
    return it != m_busy.end() && it->second;
}

std::uint8_t FakeBoard::firmwareVersion() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

std::uint8_t FakeBoard::cardType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_type;
}

std::uint8_t FakeBoard::frameNumber() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frame;
}

bool FakeBoard::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

} // namespace kavro::fake
