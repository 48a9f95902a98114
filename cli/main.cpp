// kavro-test: checks a KAVRO card from the command line, for production lines, acceptance tests
// and CI. See --help.
#include "card.h"
#include "checks.h"
#include "discover.h"
#include "discovery/addresses.h"
#include "discovery/protocol.h"
#include "link/cardidentity.h"
#include "linkstats.h"
#include "platform/boardapi.h"
#include "platform/moduleversion.h"
#include "report.h"
#include "system.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#ifdef _WIN32
#include <io.h>
// On Windows the POSIX names are mapped to the C runtime's underscored ones, so the terminal test
// that decides on progress output compiles the same on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using namespace kavro::cli;

// Written only by onInterrupt and read by the running command through its Context; std::atomic
// keeps a write from inside a signal handler and a read from the main flow well defined.
std::atomic<bool> interrupted{false};

// The handler only raises the flag and does not end the process, so the command can finish its
// current case, the summary can be printed and the JUnit report still gets written.
void onInterrupt(int)
{
    interrupted = true;
}

// Given to CLI::App as its description, so --help prints it above the option list; a raw string
// keeps its line breaks as written.
const char *const kDescription = R"(Checks a KAVRO card from the command line.

Choose the card's board library with --net ADDRESS[:PORT] (network, port 8088 when left out),
--com PORT (serial port) or --pcie N (PCIe card N); the library is loaded when the program runs
(--library FILE names it). discover needs none of them.

Exit codes: 0 passed, 1 a check failed, 2 usage error (also a channel the card does not have),
3 the card cannot be reached, 4 the board library cannot be loaded (a set-up error; the
loader says why) or, for stats, has no link counters, 130 interrupted (Ctrl-C or SIGTERM)
before the end with nothing failed so far: an interrupted run is not a pass.
A failure names what happened (no answer, garbled answer, disconnected, connection refused,
wrong level, wrong timing), then the library's result code and its text.
Results go to standard output, messages to standard error; a terminal also shows progress.
--junit FILE writes a JUnit XML report of the run: the machine that ran it as its hostname,
the card as a property; after loop, selftest and stats the link's counters too (link.NAME).)";

// Local time with seconds and no zone. The re-entrant localtime_s and localtime_r fill a local tm
// instead of a shared static one; the format gives 19 characters plus the terminator, well inside
// the 32-byte buffer.
std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// report.seconds is set on every call, even with no file, measured from the moment parsing
// finished. An empty file name means no report was asked for and counts as success. Binary mode
// keeps the XML's line ends as junitXml made them on Windows too.
bool writeJunit(const std::string &file, Report &report,
                std::chrono::steady_clock::time_point started)
{
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (file.empty())
        return true;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << junitXml(report, timestamp(), machineName());
    out.close();
    // Checking the stream after close catches a file that could not be opened as well as a write
    // or flush that failed.
    if (!out) {
        std::fprintf(stderr, "kavro-test: cannot write the report %s\n", file.c_str());
        return false;
    }
    return true;
}

// The machine is not set up for the run (no board library, or one too old): said on standard
// error with what to do, reported as an error case, and the run ends with the set-up code.
int setUpFailure(const std::string &why, const char *remedy, const std::string &junit,
                 Report &report, std::chrono::steady_clock::time_point started)
{
    std::fprintf(stderr, "kavro-test: %s\nkavro-test: %s\n", why.c_str(), remedy);
    // The case is marked as an error as well as not passed, as the open and discover cases are
    // when the run could not get as far as checking the card.
    CaseResult c;
    c.name = "library";
    c.passed = false;
    c.error = true;
    c.message = why;
    report.cases.push_back(c);
    // Both a missing library and one without link counters end with this same set-up code.
    report.exitCode = NoLibrary;
    // Whether the report could be written does not change the exit code here: the set-up code
    // wins.
    writeJunit(junit, report, started);
    return report.exitCode;
}

// A CLI11 validator returns an empty string for a valid value and the message to print otherwise;
// every validator below keeps that rule.
const CLI::Validator kIPv4(
    [](std::string &t) -> std::string {
        // The board libraries and the discovery take no host names.
        return kavro::discovery::isDottedQuad(t) ? std::string()
                                                 : "not an IPv4 address (four numbers): " + t;
    },
    "ADDRESS");

// cardAddressError returns the message itself, empty when the ADDRESS[:PORT] text is valid.
const CLI::Validator kCardAddress(
    [](std::string &t) { return kavro::discovery::cardAddressError(t); }, "ADDRESS[:PORT]");

// CLI11's own range checks print the type's limits, a 309-digit number for a double.
const CLI::Validator kOneOrMore(
    [](std::string &t) -> std::string {
        // strtoll sets errno only on overflow, so it is cleared first. Worked cases: "12x" leaves
        // end on 'x' and is not a whole number; "0" and "-5" need 1 or more;
        // "99999999999999999999" sets ERANGE and is too large, as is any value above long's
        // maximum.
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0')
            return "not a whole number: " + t;
        if (errno == ERANGE || v > std::numeric_limits<long>::max())
            return "too large: " + t;
        return v >= 1 ? std::string() : "must be 1 or more: " + t;
    },
    "1 or more");

// 365 × 24 × 3600 = 31536000 seconds, the figure the kSeconds message names.
constexpr double kYearS = 365.0 * 24 * 3600;

const CLI::Validator kSeconds(
    [](std::string &t) -> std::string {
        // "1e3" passes as 1000 and "inf" fails the range. NaN is caught on its own so it gets the
        // not-a-number message; the range test alone would also fail it, because every comparison
        // with NaN is false, but with the wrong message.
        char *end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || std::isnan(v))
            return "not a number of seconds: " + t;
        return v > 0 && v <= kYearS ? std::string()
                                    : "must be more than 0 and at most 31536000 (a year): " + t;
    },
    "more than 0");

const CLI::Validator kPulserOutput(
    [](std::string &t) -> std::string {
        // An overflowing number saturates at the long limits and then fails the range test, so it
        // is reported as an output without a pulse generator.
        char *end = nullptr;
        const long v = std::strtol(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0')
            return "not an output number: " + t;
        return v >= 0 && v < kPulserOutputs
                   ? std::string()
                   : "output " + t + " has no pulse generator: only outputs 0 to " +
                         std::to_string(kPulserOutputs - 1) + " have one";
    },
    "0 to 7");

// Only the quote and the backslash are escaped; characters below 0x20 such as a newline are
// dropped, not escaped. The cast to unsigned char keeps bytes from 0x80 up, so UTF-8 text passes
// through unchanged.
std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

// Every value the command line can set.
struct Options
{
    // The excludes set up in main let at most one of net, com and pcie be given; pcie stays -1
    // when it is not.
    std::string net, com, library, junit;
    int pcie = -1;

    bool json = false;
    // Seconds, limited by its option to 0.1 to 60, and turned into whole milliseconds when
    // discovery runs.
    double discoverTimeout = 2.0;
    // The limited broadcast address, so every card on the local segment is asked unless --to names
    // one host.
    std::string to = "255.255.255.255";
    int udpPort = kavro::discovery::kDiscoveryPort;
    unsigned group = 0;
    // bit and level belong to write, which validates them as 0 to 159 and 0 or 1.
    int bit = 0, level = 0;
    unsigned wordGroup = 0;
    // Kept as text and converted with stoul base 16 only when word runs; its validator already
    // allows at most 8 hex digits, which fit 32 bits.
    std::string wordHex;
    double watchFor = 0;
    LoopOptions loop;
    PulseOptions pulse;
    // Turned into pulse.positive just before the pulse train runs.
    bool negative = false;
    // The validated text is turned into a time-base code by the delayoff entry of the command
    // table.
    std::string base = "0.1";
    DelayOffOptions delay;
    SelftestOptions selftest;
    StatsOptions stats;
};

// The board library a card command runs on, as loaded.
struct Loaded
{
    std::string name; // KAVRO_Net, KAVRO or KAVRO_PCIE
    std::string from; // the file, as the system found it
};

// What a print goes to: standard output and the report.
using Print = std::function<void(const std::string &)>;

// Runs without a board library or a card. Replies are printed even when discoverCards reports an
// error, and the no-reply check runs only when discovery itself succeeded, so one problem gives
// one message; both paths end with Unreachable.
int runDiscover(const Options &o, Report &report, const Print &print,
                std::chrono::steady_clock::time_point started)
{
    std::vector<kavro::discovery::InfoReply> cards;
    std::string error;
    CaseResult c;
    c.name = "discover";
    const auto t = std::chrono::steady_clock::now();
    // The port's option range of 1 to 65535 makes the uint16 cast lossless; the timeout is
    // truncated to milliseconds, so 0.15 s becomes 150 ms.
    if (!discoverCards(o.to, std::uint16_t(o.udpPort),
                       std::chrono::milliseconds(long(o.discoverTimeout * 1000)), cards, error)) {
        std::fprintf(stderr, "kavro-test: %s\n", error.c_str());
        c.passed = false;
        c.error = true;
        c.message = error;
        report.exitCode = Unreachable;
    }
    for (const auto &card : cards) {
        if (o.json)
            print("{\"mac\":" + jsonString(card.mac) + ",\"ip\":" + jsonString(card.ip) +
                  ",\"mask\":" + jsonString(card.subnetMask) +
                  ",\"gateway\":" + jsonString(card.gateway) + "}");
        else
            print(card.mac + " " + card.ip + " " + card.subnetMask + " " + card.gateway);
    }
    if (c.passed && cards.empty()) {
        c.passed = false;
        c.error = true;
        // std::to_string on a double gives six decimals and the first four characters are kept:
        // 2.0 prints "2.00", 10.0 prints "10.0", 0.15 prints "0.15".
        c.message = "no card answered " + o.to + ":" + std::to_string(o.udpPort) + " within " +
                    std::to_string(o.discoverTimeout).substr(0, 4) + " s";
        std::fprintf(stderr, "kavro-test: %s\n", c.message.c_str());
        report.exitCode = Unreachable;
    }
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    report.cases.push_back(c);
    report.properties.push_back({"asked", o.to + ":" + std::to_string(o.udpPort)});
    // The exit code comes from discovery alone; a report that cannot be written is only said on
    // standard error.
    writeJunit(o.junit, report, started);
    return report.exitCode;
}

// --- the subcommands: their options, the channels they touch, what they run ---------------

void addDiscover(CLI::App &c, Options &o)
{
    // Each option binds straight to a field of Options, which CLI11 fills during parse;
    // capture_default_str shows the starting value in --help.
    c.add_flag("--json", o.json, "One JSON object a card");
    c.add_option("--timeout", o.discoverTimeout, "Seconds to wait for replies")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    c.add_option("--to", o.to,
                 "Ask this address instead of the broadcast address. A host of many cards "
                 "(kavro-board-host) answers for all of them, so every card it holds is listed")
        ->check(kIPv4)
        ->capture_default_str();
    c.add_option("--port", o.udpPort, "UDP port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
}

void addRead(CLI::App &c, Options &o)
{
    // Groups 0 to 4 are allowed here; once the card says its counts, readGroupMissing checks the
    // group against it.
    c.add_option("--group", o.group, "Group number")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();
}

void addWrite(CLI::App &c, Options &o)
{
    // 0 to 159 is five groups of 32 outputs; the card's real output count is checked later by
    // outputMissing.
    c.add_option("bit", o.bit, "Output number, across groups")
        ->required()
        ->check(CLI::Range(0, 159));
    c.add_option("level", o.level, "0 or 1")->required()->check(CLI::IsMember({0, 1}));
}

void addWord(CLI::App &c, Options &o)
{
    c.add_option("group", o.wordGroup, "Group number")->required()->check(CLI::Range(0, 4));
    c.add_option("hex", o.wordHex, "The word in hexadecimal, up to 8 digits")
        ->required()
        ->check(CLI::Validator(
            [](std::string &t) -> std::string {
                // A 0x or 0X prefix is removed only for the check. "0x" alone leaves nothing and
                // fails, as do nine digits or any non-hex character.
                std::string d = t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0 ? t.substr(2) : t;
                return !d.empty() && d.size() <= 8 &&
                               d.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                           ? std::string()
                           : "not a hexadecimal word: " + t;
            },
            "HEX"));
}

void addWatch(CLI::App &c, Options &o)
{
    // Left at 0 when not given, which the help line says means watching until interrupted.
    c.add_option("--for", o.watchFor,
                 "Seconds to watch; until interrupted when left out (which exits 130)")
        ->check(kSeconds);
}

void addLoop(CLI::App &c, Options &o)
{
    // 3600000 milliseconds is one hour between steps.
    c.add_option("--interval", o.loop.intervalMs, "Milliseconds between steps")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    // The option is kept so --duration can exclude it; CLI11 then rejects a command line that
    // gives both.
    auto *count =
        c.add_option("--count", o.loop.count, "Steps (default: twice over every output)")
            ->check(kOneOrMore);
    c.add_option("--duration", o.loop.durationS, "Seconds to run instead of a count")
        ->check(kSeconds)
        ->excludes(count);
    c.add_flag("--wired", o.loop.wired,
               "Outputs are wired to inputs: confirm each write on its input, and report the "
               "time from the output's report to the input's apart from the write's latency");
    c.add_option("--confirm-ms", o.loop.confirmMs,
                 "How long an input may take to follow its output")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
}

void addPulse(CLI::App &c, Options &o)
{
    c.add_option("bit", o.pulse.bit, "Output number: only outputs 0 to 7 have a pulse generator")
        ->required()
        ->check(kPulserOutput);
    // Up to 65534 pulses, and on, off and lead times up to 65535 ms each.
    c.add_option("--count", o.pulse.count, "Pulses")
        ->check(CLI::Range(1, 65534))
        ->capture_default_str();
    c.add_option("--on", o.pulse.onMs, "Milliseconds on")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    c.add_option("--off", o.pulse.offMs, "Milliseconds off")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    c.add_option("--lead", o.pulse.leadMs, "Milliseconds before the first pulse")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    c.add_option("--tolerance", o.pulse.toleranceMs,
                 "Milliseconds each on and off time may be from the asked one, as the card's "
                 "reports show them")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    c.add_flag("--negative", o.negative, "Pulses switch the output off instead of on");
}

void addDelayOff(CLI::App &c, Options &o)
{
    // "1" and "1.0" are both accepted and both end on the same branch of the delayoff mapping.
    c.add_option("--base", o.base, "Time base in seconds: 0.1, 0.5 or 1")
        ->check(CLI::IsMember({"0.1", "0.5", "1", "1.0"}))
        ->capture_default_str();
    c.add_option("--multiple", o.delay.multiple, "1 to 9")
        ->check(CLI::Range(1, 9))
        ->capture_default_str();
}

void addSelftest(CLI::App &c, Options &o)
{
    c.add_flag("--wired", o.selftest.wired, "Outputs are wired to inputs: check every input too");
    c.add_option("--confirm-ms", o.selftest.confirmMs,
                 "How long an input may take to follow its output. The inputs step waits at "
                 "most this long after the last input that followed; past that each input gets "
                 "three times the slowest input's time, at least 50 ms")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
}

void addStats(CLI::App &c, Options &o)
{
    // Left at 0 when not given, which StatsOptions treats as showing the counters once without
    // rates.
    c.add_option("--for", o.stats.forSeconds,
                 "Seconds to watch the link; each counter's rate per second over them too")
        ->check(kSeconds);
    c.add_flag("--json", o.stats.json, "One JSON object, the counters by field name");
}

// The channel a command names that a card of these counts lacks, in words; empty when it has it.
std::string readGroupMissing(const Options &o, int inputs, int outputs)
{
    // Read shows both an input and an output word per group, so groups come from the larger count,
    // rounded up to 32: 48 inputs and 32 outputs give (48 + 31) / 32 = 2 groups, and group 2 is
    // missing.
    const int groups = (std::max(inputs, outputs) + 31) / 32;
    return int(o.group) >= groups ? "group " + std::to_string(o.group) : std::string();
}

std::string wordGroupMissing(const Options &o, int, int outputs)
{
    // Word writes outputs only, so inputs are ignored. A group exists when its first output, group
    // × 32, is below the count: with 40 outputs group 1 starts at 32 and exists, group 2 starts at
    // 64 and does not.
    return int(o.wordGroup) * 32 >= outputs ? "output group " + std::to_string(o.wordGroup)
                                            : std::string();
}

std::string outputMissing(int bit, int outputs)
{
    return bit >= outputs ? "output " + std::to_string(bit) : std::string();
}

// The library line comes before the card's own info; an empty version from loadedModuleVersion
// prints as "(no version)".
void runInfoOf(Context &c, Options &, const Loaded &library)
{
    // The library's own version, as the testers' title bar shows it.
    const std::string version = loadedModuleVersion(moduleFileName(library.name));
    c.print("library " + library.name + " " + (version.empty() ? "(no version)" : version) +
            " from " + library.from);
    runInfo(c);
}

// One row drives the whole command: its parser options, whether it needs the link counters,
// whether it prints the open step, the channel check and what runs once the card is open.
struct Subcommand
{
    const char *name;
    const char *description;
    // Null for a command with no options of its own.
    void (*addOptions)(CLI::App &, Options &);
    // Commands on a card run here once it is open; discover has none.
    void (*run)(Context &, Options &, const Loaded &);
    // What the command names that the card lacks; null when it names no channel.
    std::string (*missing)(const Options &, int inputs, int outputs);
    // Checked before the card is opened, so an older library stops the run without touching the
    // card.
    bool needsLinkStats = false;
    bool printsOpen = false; // a line for the card's open, as the other steps have one
};

// The order here is the order in --help and in the names noSuchCommand lists. Trailing fields left
// out of a row take their defaults: only selftest prints its open step, and only stats needs the
// link counters.
const Subcommand kSubcommands[] = {
    {"discover", "The cards answering on UDP 23456", addDiscover, nullptr, nullptr},
    {"info", "Card type, channel counts, firmware, link state", nullptr, runInfoOf, nullptr},
    {"read", "The input and output words of a group", addRead,
     [](Context &c, Options &o, const Loaded &) { runRead(c, o.group); }, readGroupMissing},
    {"write", "Switch one output: write BIT 0|1", addWrite,
     [](Context &c, Options &o, const Loaded &) { runWrite(c, o.bit, o.level); },
     [](const Options &o, int, int outputs) { return outputMissing(o.bit, outputs); }},
    {"word", "Write the output word of a group: word GROUP HEX", addWord,
     [](Context &c, Options &o, const Loaded &) {
         // The validator already allowed only up to 8 hex digits with an optional 0x, which stoul
         // accepts in base 16, so the value fits the 32-bit cast.
         runWord(c, o.wordGroup, std::uint32_t(std::stoul(o.wordHex, nullptr, 16)));
     },
     wordGroupMissing},
    {"watch", "Input and output changes as lines", addWatch,
     [](Context &c, Options &o, const Loaded &) { runWatch(c, o.watchFor); }, nullptr},
    {"loop", "The loop-output test: toggles every output in turn", addLoop,
     [](Context &c, Options &o, const Loaded &) { runLoop(c, o.loop); }, nullptr},
    {"pulse",
     "A pulse train on one of outputs 0 to 7 (those with a pulse generator), waited for, its "
     "pulses counted and their on and off times checked",
     addPulse,
     [](Context &c, Options &o, const Loaded &) {
         o.pulse.positive = !o.negative;
         runPulse(c, o.pulse);
     },
     [](const Options &o, int, int outputs) { return outputMissing(o.pulse.bit, outputs); }},
    {"delayoff", "Output 0 on now, off by itself after MULTIPLE x BASE", addDelayOff,
     [](Context &c, Options &o, const Loaded &) {
         // "1" and "1.0" both fall through to the last value.
         o.delay.timebase = o.base == "0.1" ? 18 : o.base == "0.5" ? 19 : 20;
         runDelayOff(c, o.delay);
     },
     nullptr},
    {"selftest", "info, every output on and off, a short pulse train, close", addSelftest,
     [](Context &c, Options &o, const Loaded &) { runSelftest(c, o.selftest); }, nullptr, false,
     true},
    {"stats",
     "The link's counters since the card was opened: commands, frames, bad checksums, "
     "time-outs, reconnects, round trips (a newer board library's)",
     addStats, [](Context &c, Options &o, const Loaded &) { runStats(c, o.stats); }, nullptr,
     true},
};

// The parser reads a word that is no command as no command at all: name it. Returns the exit
// code when it has said so, else -1.
int noSuchCommand(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takesValue = a == "--net" || a == "--com" || a == "--pcie" ||
                                a == "--library" || a == "--junit";
        if (takesValue) {
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            std::string names;
            for (const Subcommand &s : kSubcommands)
                names += (names.empty() ? "" : ", ") + std::string(s.name);
            std::fprintf(stderr,
                         "kavro-test: no such command: %s (%s)\n"
                         "Run with --help for more information.\n",
                         a.c_str(), names.c_str());
            return UsageError;
        }
    }
    return -1;
}

// Where a card command's card is: its library, port text and number. Empty name: none chosen.
struct CardChoice
{
    std::string libraryName, port;
    unsigned short comno = 0;
    LinkKind link = LinkKind::Net;
};

// Checked in the order net, com, pcie; the excludes make at most one apply. A network address
// without ':' gets kDefaultLinkPort appended, and a PCIe card is picked by comno with the port
// text "PCIE".
CardChoice chooseCard(const Options &o)
{
    CardChoice c;
    if (!o.net.empty()) {
        c.libraryName = "KAVRO_Net";
        c.port = o.net.find(':') == std::string::npos
                     ? o.net + ":" + std::to_string(kavro::link::kDefaultLinkPort)
                     : o.net;
    } else if (!o.com.empty()) {
        c.libraryName = "KAVRO";
        c.port = o.com;
        c.link = LinkKind::Serial;
    } else if (o.pcie >= 0) {
        c.libraryName = "KAVRO_PCIE";
        c.port = "PCIE";
        // The option's range of 0 to 15 makes this cast lossless.
        c.comno = static_cast<unsigned short>(o.pcie);
        c.link = LinkKind::Pcie;
    }
    return c;
}

// Opens the card and waits for its link; the case goes into the report either way. Empty when
// the card is up, else why not.
std::string openCard(Card &card, const CardChoice &choice, Report &report)
{
    CaseResult open;
    open.name = "open";
    const auto t = std::chrono::steady_clock::now();
    // The same start time is passed to explainOpen so its text can use how long the open took; the
    // link is waited for, up to 3 s, only after the open itself succeeded.
    const int rc = card.open();
    const std::string which = choice.link == LinkKind::Pcie
                                  ? "PCIe card " + std::to_string(choice.comno)
                                  : "the card at " + choice.port;
    if (rc != 0)
        open.message = "cannot reach " + which + ": " + card.explainOpen(rc, t).text();
    else if (!card.waitConnected(std::chrono::milliseconds(3000)))
        open.message = "cannot reach " + which + ": the link did not come up";
    open.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (!open.message.empty()) {
        open.passed = false;
        open.error = true;
    }
    // Pushed whether or not the card is up, and as the last case so far: main reads
    // report.cases.back() for the PASS open line.
    report.cases.push_back(open);
    return open.message;
}

} // namespace

int main(int argc, char *argv[])
{
    CLI::App app{kDescription, "kavro-test"};
    // Exactly one subcommand is required. fallthrough lets a global option given after the
    // subcommand's name, as in "read --net ADDRESS", reach the main app instead of failing in the
    // subcommand.
    app.require_subcommand(1);
    app.fallthrough();

    Options o;
    auto *netOpt =
        app.add_option("--net", o.net, "A network card: ADDRESS[:PORT]")->check(kCardAddress);
    auto *comOpt = app.add_option("--com", o.com, "A card on a serial port: its name");
    auto *pcieOpt = app.add_option("--pcie", o.pcie, "A PCIe card: its number, 0 to 15")
                        ->check(CLI::Range(0, 15));
    netOpt->excludes(comOpt)->excludes(pcieOpt);
    comOpt->excludes(pcieOpt);
    app.add_option("--library", o.library,
                   "The board library's file, when not the installed one");
    app.add_option("--junit", o.junit, "Write a JUnit XML report to FILE")->option_text("FILE");
    for (const Subcommand &s : kSubcommands) {
        CLI::App *sub = app.add_subcommand(s.name, s.description);
        if (s.addOptions)
            s.addOptions(*sub, o);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A RequiredError with no subcommand parsed is how an unknown command word shows up, so
        // noSuchCommand gets the first chance to name it.
        if (dynamic_cast<const CLI::RequiredError *>(&e) && app.get_subcommands().empty()) {
            const int rc = noSuchCommand(argc, argv);
            if (rc >= 0)
                return rc;
        }
        // app.exit prints the help or the error and returns 0 for --help; every other parse
        // failure becomes UsageError.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : UsageError;
    }
    // Timing starts after parsing, so the report's seconds cover only the work on the network or
    // card.
    const auto runStarted = std::chrono::steady_clock::now();

    // The handlers are installed only after parsing, so they apply to the run and not to --help or
    // a usage error.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    Report report;
    // require_subcommand(1) guarantees exactly one subcommand, and every subcommand was registered
    // from kSubcommands, so front() exists and find_if always finds its row.
    const std::string command = app.get_subcommands().front()->get_name();
    const Subcommand &sub = *std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                          [&](const Subcommand &s) { return command == s.name; });
    report.suite = "kavro-test " + command;
    // Each line is flushed at once so piped output keeps its order against the messages on
    // standard error, and the same line goes into the report's output.
    const Print print = [&report](const std::string &line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        report.output += line + "\n";
    };

    // Only discover has no run function, and it needs no card or library.
    if (!sub.run)
        return runDiscover(o, report, print, runStarted);

    // Every other command works on one card.
    const CardChoice choice = chooseCard(o);
    if (choice.libraryName.empty()) {
        std::fprintf(stderr,
                     "kavro-test: %s needs a card: --net ADDRESS[:PORT], --com PORT or "
                     "--pcie N\nRun with --help for more information.\n",
                     command.c_str());
        return UsageError;
    }
    // Added before the library is loaded, so a set-up failure report still names the card it was
    // meant for.
    report.properties.push_back(
        {"card", choice.link == LinkKind::Pcie ? "PCIe card " + std::to_string(o.pcie)
                                               : choice.port});
    kavro::platform::BoardApi api;
    std::string loadedFrom, error;
    if (!kavro::platform::loadBoardLibrary(choice.libraryName, o.library, api, loadedFrom,
                                           error)) {
        // Not the card's fault: the machine is not set up.
        return setUpFailure(error,
                            "install the board library beside the program or name its file "
                            "with --library FILE",
                            o.junit, report, runStarted);
    }
    const std::string libraryPath = loadedLibraryPath(api);
    // The library's path as the loaded module reports it is preferred; the loader's own text is
    // used when that path is empty.
    const Loaded loaded{choice.libraryName, libraryPath.empty() ? loadedFrom : libraryPath};
    report.properties.push_back({"library", loaded.from});
    if (sub.needsLinkStats && !hasLinkStats(api)) {
        // The machine's set-up again: the library installed is older than the program.
        return setUpFailure("the board library " + loaded.from +
                                " has no link counters (iolb_board_getlinkstats): it is "
                                "older than this program",
                            "install a newer board library beside the program or name its "
                            "file with --library FILE",
                            o.junit, report, runStarted);
    }

    Card card(api, choice.port, choice.comno, choice.link);
    const std::string unreachable = openCard(card, choice, report);
    // An unreachable card still gets its report, which holds the failed open case.
    if (!unreachable.empty()) {
        std::fprintf(stderr, "kavro-test: %s\n", unreachable.c_str());
        report.exitCode = Unreachable;
        writeJunit(o.junit, report, runStarted);
        return report.exitCode;
    }
    // Uses the open case's seconds, truncated to whole milliseconds.
    if (sub.printsOpen)
        print("PASS open (" + std::to_string(long(report.cases.back().seconds * 1000)) + " ms)");

    // Channels the card does not have are a usage error, found once the card has said its type.
    if (sub.missing) {
        int inputs = 0, outputs = 0;
        std::string why;
        // The channel check runs only when the card gave its counts; when channelCounts fails its
        // reason is not used and the command runs anyway.
        if (channelCounts(card, inputs, outputs, why)) {
            const std::string wrong = sub.missing(o, inputs, outputs);
            if (!wrong.empty()) {
                std::fprintf(stderr,
                             "kavro-test: the card has no %s: it has %d inputs and %d "
                             "outputs\n",
                             wrong.c_str(), inputs, outputs);
                return UsageError;
            }
        }
    }

    // Progress is shown only when standard error is a terminal, so logs and CI output get no
    // progress lines.
    Progress progress(isatty(fileno(stderr)) != 0);
    Context context{card, report, print, progress, interrupted};
    sub.run(context, o, loaded);

    // Only the first line of a failure message goes to standard error; the full message stays in
    // the report.
    for (const CaseResult &c : report.cases) {
        if (c.interrupted)
            std::fprintf(stderr, "kavro-test: %s interrupted before its end\n", c.name.c_str());
        else if (!c.passed)
            std::fprintf(stderr, "kavro-test: %s failed: %s\n", c.name.c_str(),
                         c.message.substr(0, c.message.find('\n')).c_str());
    }
    // The card is closed before the report is written, so the report's seconds include closing it.
    card.close();
    // A report that cannot be written turns a pass into CheckFailed; any other exit code is kept
    // as it is.
    if (!writeJunit(o.junit, report, runStarted) && report.exitCode == Passed)
        report.exitCode = CheckFailed;
    return report.exitCode;
}
