// kavro-board-host: simulated KAVRO network cards without a window, for scripts and tests.
// See --help.
#include "cardhost.h"
#include "hostcommands.h"
#include "kavro/version.h"
#include "linktrace.h"
#include "scenario.h"
#include "wire/framedescription.h"
#include "wire/tracewriter.h"
#include "wire/vcdwriter.h"
#ifdef KAVRO_HOST_WEB
#include "web/hostweb.h"
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using kavro::sim::CardHost;
using kavro::sim::HostOptions;

// The first part of --help; main appends each line from hostCommandHelp, indented by two spaces,
// and then kDescriptionTail, so the listed commands come from the same table that runHostCommand
// serves.
const char *const kDescription = R"(A simulated KAVRO network card, or many, without a window.

Each card speaks the board link over TCP and runs the card's firmware on events, so an idle
card costs almost nothing. Card i listens on the address plus i (127.0.0.1, 127.0.0.2, ...)
at the same port, so that every card keeps the testers' default port 8088; with
--consecutive-ports all cards listen on one address at port, port + 1, ... One UDP responder
answers the configuration protocol for all cards: a discovery request is answered once per
card, a set command reaches the card whose MAC it names. Each card has its own MAC, its
listening address as IP, mask 255.255.255.0 and its address with the last number 1 as
gateway.

Standard output, once the cards listen: "listening ADDRESS:PORT" for each card in order,
then "udp ADDRESS:PORT" when the responder runs; then a line for every output change:
"out BIT 0|1" in a one-card host, "out CARD BIT 0|1" with more cards.

With --scenario FILE (YAML; see simulator/scenarios/example.yaml) the file names the cards
(their number, addresses, ports and MACs win over the options), what moves their inputs by
themselves (fixed levels, square waves, timed sequences, wires from outputs to inputs; an
entry's input may be a range FIRST-LAST or all) and when they fail. A scenario with an error
is refused with its file, line and field, and nothing starts.

Standard input, one command a line:
)";

// After the control lines, which come from the host's own table.
const char *const kDescriptionTail =
    R"(A fault prints "fault CARD NAME on" when it begins and "... off" when it ends (drop and
restart at once, refuse once the card listens again: if another program took its port
meanwhile, the card says so on standard error and tries again until the port is free); a
frame it touched prints "hit CARD silent|corrupt|duplicate FRAME", FRAME counting the card's
frames from 1, so that a test can tell which answers a fault hit. A delay holds each frame
back for the clients connected when the card sent it. "stats" prints "stats CARD received
BYTES frames N intake-max BYTES clients N", then what went over the link as NAME N pairs:
frames-in (good commands), frames-out, bad (commands the card could not take), skipped (bytes
passed over), held-back (times a client's commands waited because it left its frames unread),
corrupt, duplicate, delayed, silent (frames a fault touched), drops, dead (clients dropped for
not reading) and restarts; then one line a connected client, "stats-client CARD CLIENT peer
ADDRESS:PORT received BYTES" and the same pairs as far as delayed. "help" prints "help " and
each line above. A line that cannot be carried out is ignored with a message on standard
error.
With --trace FILE ("-": standard output) every frame in both directions is written as one
JSON object a line: "t_us" (microseconds since the cards started), "card", "client" (from 1
at each card), "peer", "event" (connect, disconnect, frame, skipped), "dir" (to_card,
to_client), "bytes" (hex, card frames with their trailing 0x00), "checksum_ok" and the decoded
fields: code, name, selector, param, field_a, field_b and their meaning for commands; kind,
sequence, selector, status, param, group, inputs, outputs or running for card frames. Bytes
the card passed over while finding frames are "skipped" records with a "reason" (bad checksum,
bad header, cut off). --trace-format text writes one short line for people instead.
With --vcd FILE every input and output change of every card is written as a value change
dump for waveform viewers: microseconds since the cards started, one wire per line, named
cardN_inB and cardN_outB in a scope cardN.

The host stops at the end of its input, on SIGINT or on SIGTERM; keep the input open
(tail -f /dev/null | kavro-board-host) to run it in the background.

Exit codes: 0 after a stop, 1 when the cards cannot start (port taken, address not
local), 2 on a usage error or a scenario with an error.)";

// Null until main is about to run the event loop; while it is null, printLine flushes each line
// itself, so the "listening", "udp" and "http" lines printed before the loop reach standard output
// at once.
asio::io_context *outputContext = nullptr;
// True while a posted flush has not yet run, so a burst of lines in one round of events posts only
// one flush.
bool flushPosted = false;

// Lines leave at the end of the round of events that made them: a burst of output changes
// costs one write, not one each.
void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    if (!outputContext) {
        std::fflush(stdout);
        return;
    }
    // Only the first line of a round posts the flush; the handler clears the flag before flushing,
    // so a line printed in a later round posts a new one.
    if (!flushPosted) {
        flushPosted = true;
        asio::post(*outputContext, [] {
            flushPosted = false;
            std::fflush(stdout);
        });
    }
}

// The dump's signals: each card's inputs, then its outputs.
int vcdSignal(std::size_t card, bool output, int bit)
{
    // Signals are numbered in blocks of 2 * Bits per card, inputs first: with Bits written B, card
    // 1's output 3 is 1*2B + B + 3 = 3B + 3. main adds the dump's signals in this same order, so
    // the two must change together.
    constexpr int bits = kavro::firmware::CardLevels::Bits;
    return int(card) * 2 * bits + (output ? bits : 0) + bit;
}

} // namespace

// Parses the options, loads the scenario and opens the output files before any card starts, then
// opens the cards, wires their events to standard output, trace and dump, and runs every event on
// the host's one asio context until a signal or the end of standard input stops it.
int main(int argc, char *argv[])
{
    HostOptions options;
    // The ports are kept as text so that portNumber can check them; they become numbers only after
    // parsing succeeds.
    std::string portText = std::to_string(kavro::link::kDefaultLinkPort);
    std::string udpPortText = std::to_string(kavro::discovery::kDiscoveryPort);
    bool noUdp = false;
    bool verbose = false;
    std::string description = kDescription;
    for (const std::string &line : kavro::sim::hostCommandHelp())
        description += "  " + line + "\n";
    description += kDescriptionTail;
    CLI::App app{description, "kavro-board-host"};
    app.set_version_flag("--version", std::string("kavro-board-host ") + KAVRO_VERSION);
    app.add_option("--cards", options.cards, "Number of cards, 1 to 1024")
        ->check(CLI::Range(1, HostOptions::MaxCards));
    app.add_option("--address", options.address, "IPv4 address of card 0")->capture_default_str();
    // Accepts one to five decimal digits with a value of at most 65535, so "0" and "08088" pass,
    // while "65536", "-1", "80a" and an empty text fail. An empty returned text tells CLI11 the
    // value is valid.
    const CLI::Validator portNumber(
        [](std::string &text) -> std::string {
            const bool digits = !text.empty() && text.size() <= 5 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            return digits && std::strtol(text.c_str(), nullptr, 10) <= 65535
                       ? std::string()
                       : "not a port: " + text;
        },
        "PORT");
    app.add_option("--port", portText, "TCP port; 0 lets each card pick a free one")
        ->check(portNumber)
        ->capture_default_str();
    app.add_flag("--consecutive-ports", options.consecutivePorts,
                 "All cards on one address, at port, port + 1, ...");
    app.add_flag("--no-udp", noUdp, "Do not answer the UDP configuration protocol");
    app.add_option("--udp-port", udpPortText, "UDP port of the configuration protocol")
        ->check(portNumber)
        ->capture_default_str();
    app.add_flag("--verbose", verbose, "Log clients and every frame to standard error");
    std::string scenarioFile;
    app.add_option("--scenario", scenarioFile,
                   "A scenario file (YAML): the cards, what drives their inputs, their faults");
    std::string traceName;
    std::string traceFormat = "json";
    std::string vcdName;
    app.add_option("--trace", traceName,
                   "Write every board link frame, decoded, to FILE (- for standard output)")
        ->option_text("FILE");
    app.add_option("--trace-format", traceFormat, "json (one object a line) or text")
        ->check(CLI::IsMember({"json", "text"}))
        ->capture_default_str();
    app.add_option("--vcd", vcdName,
                   "Write every input and output change as a value change dump to FILE")
        ->option_text("FILE");
#ifdef KAVRO_HOST_WEB
    std::string httpListen;
    std::string httpToken;
    auto *httpOption =
        app.add_option("--http", httpListen,
                       "Serve the cards' page and JSON API on [ADDRESS:]PORT (127.0.0.1 unless "
                       "an address is given; PORT 0 picks a free one)")
            ->option_text("[ADDRESS:]PORT");
    app.add_option("--http-token", httpToken,
                   "Every API request must carry \"Authorization: Bearer TOKEN\" (else the "
                   "environment's KAVRO_HTTP_TOKEN, which the process list does not show)")
        ->option_text("TOKEN")
        ->needs(httpOption);
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the error; it returns 0 for --help and
        // --version, and any other parse failure becomes exit code 2.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
#ifdef KAVRO_HOST_WEB
    kavro::sim::web::WebOptions webOptions;
    // The listen text is checked only when --http is given; a bad [ADDRESS:]PORT is a usage error
    // with exit code 2.
    if (!httpListen.empty()) {
        if (const std::string error =
                kavro::sim::web::parseListen(httpListen, webOptions.address, webOptions.port);
            !error.empty()) {
            std::fprintf(stderr, "kavro-board-host: --http: %s\n", error.c_str());
            return 2;
        }
        // The environment's token is used only when --http-token is empty or absent, so a token
        // given on the command line wins.
        if (const char *fromEnv = std::getenv("KAVRO_HTTP_TOKEN"); httpToken.empty() && fromEnv)
            httpToken = fromEnv;
        webOptions.token = httpToken;
        // Without a token, a loopback address is served without comment; any other address still
        // starts, but with this warning on standard error.
        if (httpToken.empty() && !kavro::sim::web::isLoopback(webOptions.address))
            std::fprintf(stderr,
                         "kavro-board-host: warning: the web API on %s has no authentication: "
                         "whoever reaches it can set inputs and start faults; give "
                         "--http-token TOKEN\n",
                         httpListen.c_str());
    }
#endif
    options.udp = !noUdp;
#ifndef _WIN32
    // Every card is a listener and each client a socket: take all the handles we may.
    rlimit files{};
    // The soft limit is raised only when it is below the hard limit, and then straight to the hard
    // limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
#endif
    // portNumber has already limited both texts to 0..65535, so the narrowing to std::uint16_t
    // keeps the value.
    options.port = std::uint16_t(std::strtol(portText.c_str(), nullptr, 10));
    options.udpPort = std::uint16_t(std::strtol(udpPortText.c_str(), nullptr, 10));

    kavro::sim::Scenario scenario;
    // A scenario error exits with code 2 before any file is opened or any card starts; the message
    // carries the file, line and field from ScenarioError.
    if (!scenarioFile.empty()) {
        try {
            scenario = kavro::sim::loadScenario(scenarioFile);
        } catch (const kavro::sim::ScenarioError &e) {
            std::fprintf(stderr, "kavro-board-host: %s\n", e.what());
            return 2;
        }
    }

    // Files first: a name that cannot be written stops the host before anything listens.
    auto openOutput = [](const std::string &name) -> std::FILE * {
        // "-" shares standard output with the host's own lines.
        if (name == "-")
            return stdout;
        std::FILE *f = std::fopen(name.c_str(), "w");
        if (!f)
            std::fprintf(stderr, "kavro-board-host: cannot write %s: %s\n", name.c_str(),
                         std::strerror(errno));
        return f;
    };
    std::FILE *traceFile = nullptr;
    std::FILE *vcdFile = nullptr;
    if (!traceName.empty() && !(traceFile = openOutput(traceName)))
        return 2;
    // The dump must go to a file: "-" is refused with its own message, while a file that cannot be
    // opened has already been reported by openOutput; both cases exit with code 2.
    if (!vcdName.empty() && (vcdName == "-" || !(vcdFile = openOutput(vcdName)))) {
        if (vcdName == "-")
            std::fprintf(stderr, "kavro-board-host: --vcd needs a file\n");
        return 2;
    }

    CardHost host;
    // Before anything listens, so that a stop asked for at once is a clean one.
    asio::signal_set signals(host.context(), SIGINT, SIGTERM);
    // Either signal stops the context, so io.run below returns and the normal shutdown follows.
    // The wait is set once and is not rearmed.
    signals.async_wait([&host](const std::error_code &, int) { host.context().stop(); });

    std::unique_ptr<kavro::wire::VcdWriter> vcd;
    // vcd is created only after host.open, so an output change raised before then reaches standard
    // output but not the dump.
    host.onOutput.add([&host, &vcd](std::size_t card, int bit, bool on) {
        if (vcd) {
            // Stamped with the card's time: a pulse keeps its length on a busy machine.
            const auto at = host.card(card).sim.cardTime() - host.origin();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at).count();
            vcd->changeAt(std::uint64_t(std::max<std::int64_t>(0, us)), vcdSignal(card, true, bit),
                          on);
        }
        // A one-card host leaves out the card number, printing "out 5 1" rather than "out 0 5 1".
        if (host.cardCount() == 1)
            printLine("out " + std::to_string(bit) + (on ? " 1" : " 0"));
        else
            printLine("out " + std::to_string(card) + " " + std::to_string(bit) +
                      (on ? " 1" : " 0"));
    });
    host.onFault.add([](std::size_t card, kavro::sim::Fault::Kind kind, bool on) {
        printLine("fault " + std::to_string(card) + " " + kavro::sim::faultName(kind) +
                  (on ? " on" : " off"));
    });
    host.onWaitingForPort.add([](std::size_t card, const std::string &error) {
        // This goes to standard error rather than through printLine, so standard output keeps only
        // its listed line forms.
        std::fprintf(stderr,
                     "kavro-board-host: card %zu: the refusal is over, but %s; waiting "
                     "for the port\n",
                     card, error.c_str());
    });
    host.onFaultHit.add([](std::size_t card, const char *what, std::uint64_t frame) {
        printLine("hit " + std::to_string(card) + " " + what + " " + std::to_string(frame));
    });
    // A null pointer means that no scenario was given. A failure here, such as a taken port, exits
    // with code 1 before any line is printed on standard output.
    if (const std::string error = host.open(options, scenarioFile.empty() ? nullptr : &scenario);
        !error.empty()) {
        std::fprintf(stderr, "kavro-board-host: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<kavro::wire::TraceWriter> trace;
    std::vector<std::unique_ptr<kavro::sim::LinkTrace>> linkTraces;
    if (traceFile) {
        // host.origin() is the time zero shared by the trace and the dump, so their timestamps
        // line up with each other.
        trace = std::make_unique<kavro::wire::TraceWriter>(
            traceFile,
            traceFormat == "text" ? kavro::wire::TraceWriter::Format::Text
                                  : kavro::wire::TraceWriter::Format::Json,
            host.origin());
        for (std::size_t i = 0; i < host.cardCount(); ++i) {
            // Each LinkTrace sits behind a unique_ptr, so the raw pointer handed to setObserver
            // stays valid when the vector grows.
            linkTraces.push_back(std::make_unique<kavro::sim::LinkTrace>(*trace, int(i)));
            host.card(i).server.setObserver(linkTraces.back().get());
        }
    }
    if (vcdFile) {
        // Signals are added card by card, inputs then outputs, each with the card's current level.
        // This is the numbering that vcdSignal computes, and begin() is called only after every
        // signal is known.
        vcd = std::make_unique<kavro::wire::VcdWriter>(vcdFile, host.origin());
        const int bits = kavro::firmware::CardLevels::Bits;
        for (std::size_t i = 0; i < host.cardCount(); ++i) {
            const std::string scope = "card" + std::to_string(i);
            for (int b = 0; b < bits; ++b)
                vcd->addSignal(scope, scope + "_in" + std::to_string(b), host.card(i).sim.input(b));
            for (int b = 0; b < bits; ++b)
                vcd->addSignal(scope, scope + "_out" + std::to_string(b),
                               host.card(i).sim.output(b));
        }
        vcd->begin();
        // Inputs get a handler only when there is a dump. Their changes carry no time of their
        // own, while output changes pass the card's time to changeAt.
        host.onInput.add([&vcd](std::size_t card, int bit, bool on) {
            vcd->change(vcdSignal(card, false, bit), on);
        });
    }
    // One "listening" line per card, in card order, with the endpoint the card actually holds,
    // which is how a client learns the port when --port 0 let each card pick one.
    for (std::size_t i = 0; i < host.cardCount(); ++i) {
        auto &card = host.card(i);
        const auto at = card.server.endpoint();
        printLine("listening " + at.address().to_string() + ":" + std::to_string(at.port()));
        if (verbose) {
            // Beside the host's own handler, which sends the frame and counts it for faults.
            card.sim.onFrame.add([i](const kavro::link::CardWireFrame &f) {
                std::fprintf(stderr, "card %zu sent %s\n", i,
                             kavro::wire::hexBytes(f.data(), f.size(), " ").c_str());
            });
        }
    }
    // Absent with --no-udp and whenever the responder is not running; the port printed is the one
    // the responder holds.
    if (host.responder().running())
        printLine("udp " + options.udpAddress + ":" + std::to_string(host.responder().port()));
#ifdef KAVRO_HOST_WEB
    // Once every card listens and before their thread runs, so that it sees every event.
    std::unique_ptr<kavro::sim::web::HostWeb> web;
    if (!httpListen.empty()) {
        web = std::make_unique<kavro::sim::web::HostWeb>(host);
        if (const std::string error = web->start(webOptions); !error.empty()) {
            std::fprintf(stderr, "kavro-board-host: %s\n", error.c_str());
            return 1;
        }
        // An address with a colon is taken as IPv6 and put in brackets, so "::1" with port P
        // prints as "http [::1]:P".
        const bool v6 = webOptions.address.find(':') != std::string::npos;
        printLine("http " + (v6 ? "[" + web->address() + "]" : web->address()) + ":" +
                  std::to_string(web->port()));
    }
#endif

    asio::io_context &io = host.context();
    // From here on, printLine leaves flushing to a handler posted on this context.
    outputContext = &io;

    // Standard input is read on a thread of its own; each line reaches the cards posted.
    std::thread reader([&io, &host] {
        std::string line;
        // Each line is copied into its own posted handler, so the commands run on the context's
        // thread and never touch the cards from the reader thread.
        while (std::getline(std::cin, line))
            asio::post(io, [&host, line] {
                const std::string error = kavro::sim::runHostCommand(host, line, printLine);
                if (!error.empty())
                    std::fprintf(stderr, "kavro-board-host: ignored: %s: %s\n", line.c_str(),
                                 error.c_str());
            });
        // At the end of input, or on a read error, the reader posts a stop, so running out of
        // input ends the host the same way a signal does.
        asio::post(io, [&io] { io.stop(); });
    });
    // The thread is never joined: it may still be blocked in getline when the loop ends, and main
    // leaves through _Exit.
    reader.detach();

    // Trace and dump reach their files a few times a second, and whole at the end.
    asio::steady_timer flushTimer(io);
    // This is a std::function rather than an auto lambda so the timer's handler can call
    // flushLater again, rearming every 200 ms; an error code, such as a cancelled wait, ends the
    // chain.
    std::function<void()> flushLater = [&] {
        flushTimer.expires_after(std::chrono::milliseconds(200));
        flushTimer.async_wait([&](const std::error_code &ec) {
            if (ec)
                return;
            if (traceFile)
                std::fflush(traceFile);
            if (vcdFile)
                std::fflush(vcdFile);
            flushLater();
        });
    };
    if (traceFile || vcdFile)
        flushLater();

    // Runs every card, client, timer and posted command on this thread until a signal or the end
    // of input stops the context.
    io.run();
#ifdef KAVRO_HOST_WEB
    // Before the cards go: requests touch them.
    web.reset();
#endif
    // The cards close before the dump is finished, and finish() writes to the dump file before
    // that file is closed below.
    host.close();
    if (vcd)
        vcd->finish();
    // Standard output is never closed here, even when the trace went to it; it is flushed just
    // below instead.
    for (std::FILE *f : {traceFile, vcdFile})
        if (f && f != stdout)
            std::fclose(f);
    // The input reader may still sit in a blocking read; end here, without tearing down
    // objects it could still post to.
    std::fflush(stdout);
    // _Exit skips destructors and need not flush stdio, which is why every file was closed or
    // flushed above; every stop leaves with code 0.
    std::_Exit(0);
}
