/*
 * Writes a VCD dump in three phases: addSignal collects one-bit signals with generated
 * identifiers, begin writes their declarations and current levels, and changeAt then writes only
 * real level changes. Time stamps never move backward, and finish adds a closing stamp.
 */
#include "vcdwriter.h"

namespace kavro::wire {

VcdWriter::VcdWriter(std::FILE *out, Clock::time_point origin) : out_(out), origin_(origin) {}

std::string VcdWriter::identifier(std::size_t index)
{
    // 94 printable characters, so identifiers are base-94 digits, least significant first: 0 gives
    // "!", 93 gives "~", 94 gives "!\"".
    constexpr std::size_t base = '~' - '!' + 1;
    std::string id;
    do {
        id += char('!' + index % base);
        index /= base;
    } while (index > 0);
    return id;
}

int VcdWriter::addSignal(const std::string &scope, const std::string &name, bool level)
{
    signals_.push_back({scope, name, identifier(signals_.size()), level});
    return int(signals_.size() - 1);
}

void VcdWriter::begin()
{
    std::fprintf(out_, "$version kavro-board-host $end\n$timescale 1 us $end\n");
    std::string scope;
    for (const Signal &s : signals_) {
        // Only consecutive signals with the same scope share a block, so a scope that recurs after
        // another one opens a second block.
        if (s.scope != scope) {
            if (!scope.empty())
                std::fprintf(out_, "$upscope $end\n");
            scope = s.scope;
            std::fprintf(out_, "$scope module %s $end\n", scope.c_str());
        }
        std::fprintf(out_, "$var wire 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
    }
    if (!scope.empty())
        std::fprintf(out_, "$upscope $end\n");
    std::fprintf(out_, "$enddefinitions $end\n");
    const std::uint64_t t = nowUs();
    std::fprintf(out_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(t));
    for (const Signal &s : signals_)
        std::fprintf(out_, "%c%s\n", s.level ? '1' : '0', s.id.c_str());
    std::fprintf(out_, "$end\n");
    // Recording begin's time keeps a change in the same microsecond from writing a second, equal
    // stamp.
    lastStamp_ = t;
    stamped_ = true;
    begun_ = true;
}

std::uint64_t VcdWriter::nowUs() const
{
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin_).count();
    // An origin later than now would give a negative span, which is clamped to 0.
    return us < 0 ? 0 : std::uint64_t(us);
}

void VcdWriter::stamp(std::uint64_t us)
{
    // Times never go back in a dump; a change reported late is put at the last time.
    if (stamped_ && us <= lastStamp_)
        return;
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(us));
    lastStamp_ = us;
    stamped_ = true;
}

void VcdWriter::change(int signal, bool level)
{
    changeAt(nowUs(), signal, level);
}

void VcdWriter::changeAt(std::uint64_t us, int signal, bool level)
{
    if (signal < 0 || std::size_t(signal) >= signals_.size())
        return;
    Signal &s = signals_[std::size_t(signal)];
    // Before begin, a change only sets the level that $dumpvars will report.
    if (!begun_) {
        s.level = level;
        return;
    }
    // A level that is already current writes nothing, not even a stamp.
    if (s.level == level)
        return;
    s.level = level;
    stamp(us);
    std::fprintf(out_, "%c%s\n", level ? '1' : '0', s.id.c_str());
}

void VcdWriter::finish()
{
    if (begun_)
        stamp(nowUs());
}

} // namespace kavro::wire
