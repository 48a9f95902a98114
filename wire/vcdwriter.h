#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kavro::wire {

// Writes level changes as a Value Change Dump (IEEE 1364), the text format that waveform
// viewers and logic-analyser software read: one-bit wires grouped in scopes, times in
// microseconds since the origin. Signals are declared first, then begin() writes the header
// and every signal's level at that moment; changes follow in time order.
class VcdWriter
{
public:
    using Clock = std::chrono::steady_clock;

    VcdWriter(std::FILE *out, Clock::time_point origin);

    // Returns the signal's number for change(). Names must be plain words (no spaces).
    int addSignal(const std::string &scope, const std::string &name, bool level);
    void begin();
    void change(int signal, bool level);
    void changeAt(std::uint64_t us, int signal, bool level);
    // The time of the end, so that a viewer shows the last levels up to it.
    void finish();

    std::size_t signalCount() const { return signals_.size(); }
    // An identifier code as VCD spells it: printable characters from '!' to '~'.
    static std::string identifier(std::size_t index);

private:
    std::uint64_t nowUs() const;
    void stamp(std::uint64_t us);

    struct Signal
    {
        std::string scope;
        std::string name;
        std::string id;
        bool level = false;
    };
    std::FILE *out_;
    Clock::time_point origin_;
    std::vector<Signal> signals_;
    std::uint64_t lastStamp_ = 0;
    bool begun_ = false;
    bool stamped_ = false;
};

} // namespace kavro::wire
