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
#include <limits>
#include <string>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using namespace kavro::cli;

std::atomic<bool> interrupted{false};

void onInterrupt(int)
{
    interrupted = true;
}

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
    CaseResult c;
    c.name = "library";
    c.passed = false;
    c.error = true;
    c.message = why;
    report.cases.push_back(c);
    report.exitCode = NoLibrary;
    writeJunit(junit, report, started);
    return report.exitCode;
}

// Four decimal numbers from 0 to 255: the board libraries and the discovery take no host names.
bool dottedQuad(const std::string &text)
{
    return kavro::discovery::isDottedQuad(text);
}

const CLI::Validator kIPv4(
    [](std::string &t) -> std::string {
        return dottedQuad(t) ? std::string() : "not an IPv4 address (four numbers): " + t;
    },
    "ADDRESS");

const CLI::Validator kCardAddress(
    [](std::string &t) -> std::string {
        const auto colon = t.find(':');
        const std::string address = t.substr(0, colon);
        if (!dottedQuad(address))
            return "not ADDRESS[:PORT] with an IPv4 address of four numbers: " + t;
        if (colon == std::string::npos)
            return std::string();
        const std::string port = t.substr(colon + 1);
        return kavro::discovery::readPort(port) ? std::string()
                                                : "not a port (1 to 65535): " + port;
    },
    "ADDRESS[:PORT]");

// CLI11's own range checks print the type's limits, a 309-digit number for a double.
const CLI::Validator kOneOrMore(
    [](std::string &t) -> std::string {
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

constexpr double kYearS = 365.0 * 24 * 3600;

const CLI::Validator kSeconds(
    [](std::string &t) -> std::string {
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

} // namespace

int main(int argc, char *argv[])
{
    CLI::App app{kDescription, "kavro-test"};
    app.require_subcommand(1);
    app.fallthrough();

    std::string net, com, library, junit;
    int pcie = -1;
    auto *netOpt =
        app.add_option("--net", net, "A network card: ADDRESS[:PORT]")->check(kCardAddress);
    auto *comOpt = app.add_option("--com", com, "A card on a serial port: its name");
    auto *pcieOpt = app.add_option("--pcie", pcie, "A PCIe card: its number, 0 to 15")
                        ->check(CLI::Range(0, 15));
    netOpt->excludes(comOpt)->excludes(pcieOpt);
    comOpt->excludes(pcieOpt);
    app.add_option("--library", library, "The board library's file, when not the installed one");
    app.add_option("--junit", junit, "Write a JUnit XML report to FILE")->option_text("FILE");

    // discover
    auto *discover = app.add_subcommand("discover", "The cards answering on UDP 23456");
    bool json = false;
    double discoverTimeout = 2.0;
    std::string to = "255.255.255.255";
    int udpPort = kavro::discovery::kDiscoveryPort;
    discover->add_flag("--json", json, "One JSON object a card");
    discover->add_option("--timeout", discoverTimeout, "Seconds to wait for replies")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    discover
        ->add_option("--to", to,
                     "Ask this address instead of the broadcast address. A host of many "
                     "cards (kavro-board-host) answers for all of them, so every card it "
                     "holds is listed")
        ->check(kIPv4)
        ->capture_default_str();
    discover->add_option("--port", udpPort, "UDP port")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();

    auto *info = app.add_subcommand("info", "Card type, channel counts, firmware, link state");

    auto *read = app.add_subcommand("read", "The input and output words of a group");
    unsigned group = 0;
    read->add_option("--group", group, "Group number")
        ->check(CLI::Range(0, 4))
        ->capture_default_str();

    auto *write = app.add_subcommand("write", "Switch one output: write BIT 0|1");
    int bit = 0, level = 0;
    write->add_option("bit", bit, "Output number, across groups")
        ->required()
        ->check(CLI::Range(0, 159));
    write->add_option("level", level, "0 or 1")->required()->check(CLI::IsMember({0, 1}));

    auto *word = app.add_subcommand("word", "Write the output word of a group: word GROUP HEX");
    unsigned wordGroup = 0;
    std::string wordHex;
    word->add_option("group", wordGroup, "Group number")->required()->check(CLI::Range(0, 4));
    word->add_option("hex", wordHex, "The word in hexadecimal, up to 8 digits")
        ->required()
        ->check(CLI::Validator(
            [](std::string &t) -> std::string {
                std::string d = t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0 ? t.substr(2) : t;
                return !d.empty() && d.size() <= 8 &&
                               d.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                           ? std::string()
                           : "not a hexadecimal word: " + t;
            },
            "HEX"));

    auto *watch = app.add_subcommand("watch", "Input and output changes as lines");
    double watchFor = 0;
    watch
        ->add_option("--for", watchFor,
                     "Seconds to watch; until interrupted when left out (which exits 130)")
        ->check(kSeconds);

    auto *loop = app.add_subcommand("loop", "The loop-output test: toggles every output in turn");
    LoopOptions loopOptions;
    loop->add_option("--interval", loopOptions.intervalMs, "Milliseconds between steps")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    auto *countOpt =
        loop->add_option("--count", loopOptions.count, "Steps (default: twice over every output)")
            ->check(kOneOrMore);
    loop->add_option("--duration", loopOptions.durationS, "Seconds to run instead of a count")
        ->check(kSeconds)
        ->excludes(countOpt);
    loop->add_flag("--wired", loopOptions.wired,
                   "Outputs are wired to inputs: confirm each write on its input, and report "
                   "the time from the output's report to the input's apart from the write's "
                   "latency");
    loop->add_option("--confirm-ms", loopOptions.confirmMs,
                     "How long an input may take to follow its output")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();

    auto *pulse = app.add_subcommand(
        "pulse", "A pulse train on one of outputs 0 to 7 (those with a pulse generator), waited "
                 "for, its pulses counted and their on and off times checked");
    PulseOptions pulseOptions;
    pulse
        ->add_option("bit", pulseOptions.bit,
                     "Output number: only outputs 0 to 7 have a pulse generator")
        ->required()
        ->check(kPulserOutput);
    pulse->add_option("--count", pulseOptions.count, "Pulses")
        ->check(CLI::Range(1, 65534))
        ->capture_default_str();
    pulse->add_option("--on", pulseOptions.onMs, "Milliseconds on")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    pulse->add_option("--off", pulseOptions.offMs, "Milliseconds off")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    pulse->add_option("--lead", pulseOptions.leadMs, "Milliseconds before the first pulse")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    pulse
        ->add_option("--tolerance", pulseOptions.toleranceMs,
                     "Milliseconds each on and off time may be from the asked one, as the "
                     "card's reports show them")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    bool negative = false;
    pulse->add_flag("--negative", negative, "Pulses switch the output off instead of on");

    auto *delayoff =
        app.add_subcommand("delayoff", "Output 0 on now, off by itself after MULTIPLE x BASE");
    std::string base = "0.1";
    DelayOffOptions delayOptions;
    delayoff->add_option("--base", base, "Time base in seconds: 0.1, 0.5 or 1")
        ->check(CLI::IsMember({"0.1", "0.5", "1", "1.0"}))
        ->capture_default_str();
    delayoff->add_option("--multiple", delayOptions.multiple, "1 to 9")
        ->check(CLI::Range(1, 9))
        ->capture_default_str();

    auto *selftest =
        app.add_subcommand("selftest", "info, every output on and off, a short pulse train, close");
    SelftestOptions selfOptions;
    selftest->add_flag("--wired", selfOptions.wired,
                       "Outputs are wired to inputs: check every input too");
    selftest
        ->add_option("--confirm-ms", selfOptions.confirmMs,
                     "How long an input may take to follow its output. The inputs step "
                     "waits at most this long after the last input that followed; past that "
                     "each input gets three times the slowest input's time, at least 50 ms")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();

    auto *stats = app.add_subcommand(
        "stats", "The link's counters since the card was opened: commands, frames, bad "
                 "checksums, time-outs, reconnects, round trips (a newer board library's)");
    StatsOptions statsOptions;
    stats
        ->add_option("--for", statsOptions.forSeconds,
                     "Seconds to watch the link; each counter's rate per second over them too")
        ->check(kSeconds);
    stats->add_flag("--json", statsOptions.json, "One JSON object, the counters by field name");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A word that is no command reads as "no command" to the parser: name it.
        if (dynamic_cast<const CLI::RequiredError *>(&e) && app.get_subcommands().empty()) {
            for (int i = 1; i < argc; ++i) {
                const std::string a = argv[i];
                const bool takesValue = a == "--net" || a == "--com" || a == "--pcie" ||
                                        a == "--library" || a == "--junit";
                if (takesValue) {
                    ++i;
                } else if (!a.empty() && a[0] != '-') {
                    std::fprintf(stderr,
                                 "kavro-test: no such command: %s (discover, info, read, write, "
                                 "word, watch, loop, pulse, delayoff, selftest, stats)\n"
                                 "Run with --help for more information.\n",
                                 a.c_str());
                    return UsageError;
                }
            }
        }
        const int rc = app.exit(e);
        return rc == 0 ? 0 : UsageError;
    }
    const auto runStarted = std::chrono::steady_clock::now();

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    Report report;
    const std::string command = app.get_subcommands().front()->get_name();
    report.suite = "kavro-test " + command;
    auto print = [&report](const std::string &line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        report.output += line + "\n";
    };

    if (discover->parsed()) {
        std::vector<kavro::discovery::InfoReply> cards;
        std::string error;
        CaseResult c;
        c.name = "discover";
        const auto t = std::chrono::steady_clock::now();
        if (!discoverCards(to, std::uint16_t(udpPort),
                           std::chrono::milliseconds(long(discoverTimeout * 1000)), cards, error)) {
            std::fprintf(stderr, "kavro-test: %s\n", error.c_str());
            c.passed = false;
            c.error = true;
            c.message = error;
            report.exitCode = Unreachable;
        }
        for (const auto &card : cards) {
            if (json)
                print("{\"mac\":" + jsonString(card.mac) + ",\"ip\":" + jsonString(card.ip) +
                      ",\"mask\":" + jsonString(card.subnetMask) +
                      ",\"gateway\":" + jsonString(card.gateway) + "}");
            else
                print(card.mac + " " + card.ip + " " + card.subnetMask + " " + card.gateway);
        }
        if (c.passed && cards.empty()) {
            c.passed = false;
            c.error = true;
            c.message = "no card answered " + to + ":" + std::to_string(udpPort) + " within " +
                        std::to_string(discoverTimeout).substr(0, 4) + " s";
            std::fprintf(stderr, "kavro-test: %s\n", c.message.c_str());
            report.exitCode = Unreachable;
        }
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        report.cases.push_back(c);
        report.properties.push_back({"asked", to + ":" + std::to_string(udpPort)});
        writeJunit(junit, report, runStarted);
        return report.exitCode;
    }

    // Every other command works on one card.
    std::string libraryName, port;
    unsigned short comno = 0;
    LinkKind link = LinkKind::Net;
    if (!net.empty()) {
        libraryName = "KAVRO_Net";
        port = net.find(':') == std::string::npos
                   ? net + ":" + std::to_string(kavro::link::kDefaultLinkPort)
                   : net;
    } else if (!com.empty()) {
        libraryName = "KAVRO";
        port = com;
        link = LinkKind::Serial;
    } else if (pcie >= 0) {
        libraryName = "KAVRO_PCIE";
        port = "PCIE";
        comno = static_cast<unsigned short>(pcie);
        link = LinkKind::Pcie;
    } else {
        std::fprintf(stderr,
                     "kavro-test: %s needs a card: --net ADDRESS[:PORT], --com PORT or "
                     "--pcie N\nRun with --help for more information.\n",
                     command.c_str());
        return UsageError;
    }

    report.properties.push_back(
        {"card", link == LinkKind::Pcie ? "PCIe card " + std::to_string(pcie) : port});
    kavro::platform::BoardApi api;
    std::string loadedFrom, error;
    if (!kavro::platform::loadBoardLibrary(libraryName, library, api, loadedFrom, error)) {
        // Not the card's fault: the machine is not set up.
        return setUpFailure(error,
                            "install the board library beside the program or name its file "
                            "with --library FILE",
                            junit, report, runStarted);
    }
    const std::string libraryPath = loadedLibraryPath(api);
    report.properties.push_back({"library", libraryPath.empty() ? loadedFrom : libraryPath});
    if (stats->parsed() && !hasLinkStats(api)) {
        // The machine's set-up again: the library installed is older than the program.
        const std::string why = "the board library " +
                                (libraryPath.empty() ? loadedFrom : libraryPath) +
                                " has no link counters (iolb_board_getlinkstats): it is older "
                                "than this program";
        return setUpFailure(why,
                            "install a newer board library beside the program or name its "
                            "file with --library FILE",
                            junit, report, runStarted);
    }

    Card card(api, port, comno, link);
    {
        CaseResult open;
        open.name = "open";
        const auto t = std::chrono::steady_clock::now();
        const int rc = card.open();
        const std::string which =
            pcie >= 0 ? "PCIe card " + std::to_string(pcie) : "the card at " + port;
        if (rc != 0)
            open.message = "cannot reach " + which + ": " + card.explainOpen(rc, t).text();
        else if (!card.waitConnected(std::chrono::milliseconds(3000)))
            open.message = "cannot reach " + which + ": the link did not come up";
        open.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (!open.message.empty()) {
            std::fprintf(stderr, "kavro-test: %s\n", open.message.c_str());
            open.passed = false;
            open.error = true;
            report.cases.push_back(open);
            report.exitCode = Unreachable;
            writeJunit(junit, report, runStarted);
            return report.exitCode;
        }
        report.cases.push_back(open);
        if (selftest->parsed())
            print("PASS open (" + std::to_string(long(open.seconds * 1000)) + " ms)");
    }

    // Channels the card does not have are a usage error, found once the card has said its type.
    if (read->parsed() || write->parsed() || word->parsed() || pulse->parsed()) {
        int inputs = 0, outputs = 0;
        std::string why;
        if (channelCounts(card, inputs, outputs, why)) {
            const int groups = (std::max(inputs, outputs) + 31) / 32;
            std::string wrong;
            if (read->parsed() && int(group) >= groups)
                wrong = "group " + std::to_string(group);
            else if (word->parsed() && int(wordGroup) * 32 >= outputs)
                wrong = "output group " + std::to_string(wordGroup);
            else if ((write->parsed() && bit >= outputs) ||
                     (pulse->parsed() && pulseOptions.bit >= outputs))
                wrong = "output " + std::to_string(write->parsed() ? bit : pulseOptions.bit);
            if (!wrong.empty()) {
                std::fprintf(stderr,
                             "kavro-test: the card has no %s: it has %d inputs and %d "
                             "outputs\n",
                             wrong.c_str(), inputs, outputs);
                return UsageError;
            }
        }
    }

    Progress progress(isatty(fileno(stderr)) != 0);
    Context context{card, report, print, progress, interrupted};
    if (info->parsed()) {
        // The library's own version, as the testers' title bar shows it.
        const std::string version = loadedModuleVersion(moduleFileName(libraryName));
        print("library " + libraryName + " " + (version.empty() ? "(no version)" : version) +
              " from " + (libraryPath.empty() ? loadedFrom : libraryPath));
        runInfo(context);
    } else if (read->parsed())
        runRead(context, group);
    else if (write->parsed())
        runWrite(context, bit, level);
    else if (word->parsed())
        runWord(context, wordGroup, std::uint32_t(std::stoul(wordHex, nullptr, 16)));
    else if (watch->parsed())
        runWatch(context, watchFor);
    else if (loop->parsed())
        runLoop(context, loopOptions);
    else if (pulse->parsed()) {
        pulseOptions.positive = !negative;
        runPulse(context, pulseOptions);
    } else if (delayoff->parsed()) {
        delayOptions.timebase = base == "0.1" ? 18 : base == "0.5" ? 19 : 20;
        runDelayOff(context, delayOptions);
    } else if (selftest->parsed())
        runSelftest(context, selfOptions);
    else if (stats->parsed())
        runStats(context, statsOptions);

    for (const CaseResult &c : report.cases) {
        if (c.interrupted)
            std::fprintf(stderr, "kavro-test: %s interrupted before its end\n", c.name.c_str());
        else if (!c.passed)
            std::fprintf(stderr, "kavro-test: %s failed: %s\n", c.name.c_str(),
                         c.message.substr(0, c.message.find('\n')).c_str());
    }
    card.close();
    if (!writeJunit(junit, report, runStarted) && report.exitCode == Passed)
        report.exitCode = CheckFailed;
    return report.exitCode;
}
