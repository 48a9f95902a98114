#pragma once

#include "card.h"
#include "report.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kavro::cli {

// A count and the time left on one terminal line, for long runs; silent when disabled (output
// that is not a terminal).
class Progress
{
public:
    explicit Progress(bool enabled) : enabled_(enabled) {}
    void show(const std::string &text);
    void clear();

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// What every command works with: the open card, the report it fills, where its lines go, its
// progress line, and a flag set when the user interrupts.
struct Context
{
    Card &card;
    Report &report;
    std::function<void(const std::string &)> print;
    Progress &progress;
    const std::atomic<bool> &stop;
};

// What a failed call did, in the words a person looks for, when the code alone tells:
// "no answer", "disconnected", "wrong level", or nothing; followed by the code's text.
std::string describeResult(int code);

// Only these outputs have a pulse generator, on every card the libraries reach.
constexpr int kPulserOutputs = 8;

struct LoopOptions
{
    int intervalMs = 100;
    long count = 0;       // steps; 0 with no duration: twice over every output
    double durationS = 0; // instead of a count
    bool wired = false;   // each write is also confirmed on the matching input
    int confirmMs = 1000; // how long an input may take to follow
};

struct SelftestOptions
{
    bool wired = false;   // outputs are wired to inputs: check every input too
    int confirmMs = 1000; // how long an input may take to follow; see runSelftest
};

struct PulseOptions
{
    int bit = 0;
    unsigned count = 5;
    unsigned onMs = 100;
    unsigned offMs = 100;
    unsigned leadMs = 0;
    bool positive = true;
    unsigned toleranceMs = 10; // how far each on and off time may be from the asked one
};

struct DelayOffOptions
{
    int timebase = 18; // 18, 19, 20: 0.1 s, 0.5 s, 1 s
    int multiple = 1;  // 1 to 9
};

void runInfo(Context &c);
void runRead(Context &c, unsigned group);
void runWrite(Context &c, int bit, int level);
void runWord(Context &c, unsigned group, std::uint32_t word);
void runWatch(Context &c, double forSeconds);
void runLoop(Context &c, const LoopOptions &o);
void runPulse(Context &c, const PulseOptions &o);
void runDelayOff(Context &c, const DelayOffOptions &o);
// With wired, the inputs step has one deadline, confirmMs after the last input that followed:
// a fixture whose inputs do not follow costs confirmMs once, not once per output. Past it each
// input still gets a grace of three times the slowest input so far, at least 50 ms.
void runSelftest(Context &c, const SelftestOptions &o);

// The card's channel counts from its type; false when the board info cannot be read or the
// type is unknown (then message says why).
bool channelCounts(Card &card, int &inputs, int &outputs, std::string &message);

// The card's output count from its type, 0 when the board info cannot be read or the type is
// unknown (then message says why).
int outputCount(Card &card, std::string &message);

} // namespace kavro::cli
