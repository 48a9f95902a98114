// kavro-modbus: Modbus/TCP in front of KAVRO cards, through their board libraries.
#include "cardfacts/resultmessages.h"
#include "discovery/addresses.h"
#include "kavro/version.h"
#include "modbuscard.h"
#include "modbusmap.h"
#include "modbusserver.h"
#include "platform/boardapi.h"

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

namespace {

// Exit codes, also in --help.
constexpr int kExitUsage = 2;
// The three exit codes that follow are distinct from kExitUsage: kExitCardUnreachable is returned
// only under --require-cards, kExitCannotListen when server.listen returns 0, and kExitNoLibrary
// when loadBoardLibrary fails.
constexpr int kExitCardUnreachable = 3;
constexpr int kExitCannotListen = 4;
constexpr int kExitNoLibrary = 5;

// Shown after the options in --help. It describes the register map that ModbusCard serves, so a
// change to that map's layout leaves this text to be updated by hand.
const char *const kHelpFooter =
    R"(Cards are numbered in the order given, from 0: card k answers unit identifier k+1
(unit 0 and 255 address card 0 too). With --port-per-card card k listens alone on
PORT+k and answers any unit identifier.

Map (the same for every card; G groups of 32 channels):
  coils              0..outputs-1      outputs (functions 1, 5, 15; every write is
                                       confirmed by the card or answered with an exception)
  discrete inputs    0..inputs-1       inputs (function 2)
  input registers    0 card type, 1 firmware, 2 inputs, 3 outputs, 4 link (1 up),
                     5 frame number, 6+4g/7+4g input word g (high, low),
                     8+4g/9+4g output word g (high, low), L=6+4G: L+2f/L+2f+1 the
                     library's link counter f (high, low): 0 commands sent, 1 frames
                     received, 2 heartbeats, 3 bad checksums, 4 bytes skipped, 5 time-
                     outs, 6 writes unconfirmed, 7 reconnects, 8 writes timed, 9 s
                     connected, 10-12 round trip p50, p99, max (us), 13 ms since the
                     last frame                                    (function 4)
  holding registers  2g/2g+1 output word g (high, low): a write switches what differs;
                     P=2G, pulse generator k at P+7k: output, pulses, on ms, off ms,
                     lead ms, start level (1 on, 0 off), run (1 start, 0 stop; reads busy);
                     D=P+56: switch-off of output 0: base (1, 5 or 10 tenths of a
                     second), multiple (1-9), start (write 1)       (functions 3, 6, 16)
Exceptions: 01 function not served, 02 address outside the map, 03 bad value or count,
04 the board library refused a write, 0A no card for the unit, 0B the card's link is down
(input registers 0 to 5 and the link counters still answer then).

Modbus has no authentication: whoever reaches the port switches the outputs. It listens
on 127.0.0.1 unless told otherwise; port 502 needs the right to bind low ports.

A card that cannot be opened at start is tried again every 2 s (its requests answer
0B meanwhile), unless --require-cards makes that an error.
Exit codes: 0 stopped by a signal, 2 usage, 3 a card cannot be reached (with
--require-cards), 4 cannot listen, 5 a board library cannot be loaded.)";

// One card as the command line chose it, before its board library is loaded or a slot is given to
// it.
struct CardChoice
{
    std::string library; // "KAVRO_Net", "KAVRO", "KAVRO_PCIE"
    // For a PCIe card this is the fixed string "PCIE"; the card's own number travels in pcie
    // instead.
    std::string port;    // what the library opens
    std::string label;   // "net 127.0.0.1:8088"
    // Stays -1 for net and com cards, which then take their library's next free slot in main.
    int pcie = -1;       // the PCIe card's own number
};

const CLI::Validator kListen(
    [](std::string &t) -> std::string {
        const auto colon = t.rfind(':');
        if (colon == std::string::npos || !kavro::discovery::isDottedQuad(t.substr(0, colon)))
            return "not ADDRESS:PORT with an IPv4 address of four numbers: " + t;
        const std::string port = t.substr(colon + 1);
        return kavro::discovery::readPort(port, 0) ? std::string()
                                                   : "not a port (0 to 65535): " + port;
    },
    "ADDRESS:PORT");

// The text from cardAddressError becomes the error message; an empty text accepts the value.
const CLI::Validator kCardAddress(
    [](std::string &t) { return kavro::discovery::cardAddressError(t); }, "ADDRESS[:PORT]");

#ifdef _WIN32
// A manual-reset event: onConsoleStop sets it and waitForStop waits on it.
HANDLE stopEvent = nullptr;

// Runs on a thread of the system's for Ctrl-C and console close. Returning TRUE keeps the default
// handler from ending the process, so main can still close the cards.
BOOL WINAPI onConsoleStop(DWORD)
{
    SetEvent(stopEvent);
    return TRUE;
}
#endif

// Signals are taken by this thread alone: the threads started after this never see them.
void holdStopSignals()
{
#ifdef _WIN32
    // Manual reset and initially unset, so one stop request leaves it set for good.
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleStop, TRUE);
#else
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The mask is inherited by threads created later. This must therefore run before server.start
    // and the retry thread, so that SIGINT and SIGTERM stay pending for sigwait here instead of
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif
}

// Waits in the system, costing nothing, until Ctrl-C or a request to stop.
void waitForStop()
{
#ifdef _WIN32
    WaitForSingleObject(stopEvent, INFINITE);
#else
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int signal = 0;
    // Which of the two signals arrived makes no difference; either one stops the program.
    sigwait(&stop, &signal);
#endif
}

} // namespace

// The steps run in a fixed order: parse the options, list the cards in the order given, load each
// board library once, open the cards, bind the listeners, block the stop signals, start serving,
// then wait for a stop and close the cards.
int main(int argc, char **argv)
{
    CLI::App app{"kavro-modbus: Modbus/TCP in front of KAVRO cards, through their board libraries"};
    app.footer(kHelpFooter);
    app.set_version_flag("--version", std::string("kavro-modbus ") + KAVRO_VERSION);
    std::vector<std::string> nets, coms;
    std::vector<int> pcies;
    std::string listen = "127.0.0.1:1502";
    bool portPerCard = false;
    bool requireCards = false;
    bool verbose = false;
    std::string libraryDir;
    auto *netOpt =
        app.add_option("--net", nets,
                       "A network card, ADDRESS[:PORT] (port 8088 when left out); repeatable")
            ->check(kCardAddress)
            ->take_all();
    auto *comOpt = app.add_option("--com", coms, "A card on a serial port, by its name; repeatable")
                       ->take_all();
    auto *pcieOpt =
        app.add_option("--pcie", pcies, "A PCIe card by its number, 0 to 15; repeatable")
            ->check(CLI::Range(0, 15))
            ->take_all();
    app.add_option("--listen", listen, "Where to serve, ADDRESS:PORT")
        ->check(kListen)
        ->capture_default_str();
    app.add_flag("--port-per-card", portPerCard, "Card k listens alone on PORT+k");
    app.add_flag("--require-cards", requireCards,
                 "Exit when a card cannot be opened at start instead of trying again");
    app.add_flag("--verbose", verbose, "One line per request and its answer, on standard error");
    app.add_option("--library-dir", libraryDir,
                   "Load the board libraries from this folder instead of beside the program or "
                   "the system's");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the error. It returns 0 for --help and
        // --version, so only a real parse error ends with kExitUsage.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    // The cards in the order the options were given.
    std::vector<CardChoice> choices;
    // n, c and p walk nets, coms and pcies, taking one value each time parse_order names that
    // option. This keeps the order the options were given across the three kinds, which fixes each
    // card's number and unit identifier.
    std::size_t n = 0, c = 0, p = 0;
    for (const CLI::Option *o : app.parse_order()) {
        if (o == netOpt) {
            std::string a = nets[n++];
            if (a.find(':') == std::string::npos)
                a += ":8088";
            choices.push_back({"KAVRO_Net", a, "net " + a});
        } else if (o == comOpt) {
            const std::string &port = coms[c++];
            choices.push_back({"KAVRO", port, "com " + port});
        } else if (o == pcieOpt) {
            const int number = pcies[p++];
            choices.push_back({"KAVRO_PCIE", "PCIE", "pcie " + std::to_string(number), number});
        }
    }
    if (choices.empty()) {
        std::cerr << "kavro-modbus: no card: give --net, --com or --pcie (see --help)\n";
        return kExitUsage;
    }
    // Checked before any library is loaded, so too many cards costs nothing but the usage message.
    if (choices.size() > 16) {
        std::cerr << "kavro-modbus: at most 16 cards, " << choices.size() << " given\n";
        return kExitUsage;
    }

    // One board library each kind, and the slots within it.
    std::map<std::string, kavro::platform::BoardApi> apis;
    std::map<std::string, unsigned short> nextSlot;
    std::vector<std::unique_ptr<kavro::modbus::ModbusCard>> cards;
    for (const CardChoice &choice : choices) {
        if (!apis.count(choice.library)) {
            kavro::platform::BoardApi api;
            std::string from, error;
            // An empty path leaves loadBoardLibrary to look in its default places; otherwise the
            // file comes from --library-dir alone.
            const std::string path =
                libraryDir.empty()
                    ? std::string()
                    : libraryDir + "/" + kavro::platform::boardLibraryFileName(choice.library);
            if (!kavro::platform::loadBoardLibrary(choice.library, path, api, from, error)) {
                std::cerr << "kavro-modbus: cannot load the board library " << choice.library
                          << ": " << error << "\n";
                return kExitNoLibrary;
            }
            apis[choice.library] = api;
        }
        // A PCIe card uses its own number as its slot. The other cards are numbered per library in
        // the order given, so "--net A --com X --net B" gives A slot 0, X slot 0 and B slot 1.
        unsigned short slot = 0;
        if (choice.pcie >= 0) {
            slot = static_cast<unsigned short>(choice.pcie);
        } else {
            slot = nextSlot[choice.library]++;
        }
        cards.push_back(std::make_unique<kavro::modbus::ModbusCard>(
            apis[choice.library], choice.port, slot, choice.label));
    }

    // The cards that failed to open, for the retry thread. These are raw pointers into cards,
    // which stays alive because main never returns normally.
    std::vector<kavro::modbus::ModbusCard *> pending;
    for (std::size_t k = 0; k < cards.size(); ++k) {
        auto &card = *cards[k];
        // open returns 0 or the library's result code, which resultText turns into words.
        const int rc = card.open();
        if (rc == 0) {
            std::cout << "card " << k << ": " << card.label() << ", " << card.description()
                      << std::endl;
            continue;
        }
        std::cerr << "kavro-modbus: card " << k << " (" << card.label()
                  << ") cannot be opened: " << resultText(rc);
        if (requireCards) {
            std::cerr << "\n";
            return kExitCardUnreachable;
        }
        std::cerr << "; trying again every 2 s, its requests answer 0B meanwhile" << std::endl;
        pending.push_back(&card);
    }

    // kListen has already made sure a colon and a valid port are present, so rfind and stoi have
    // something to work on here.
    const auto colon = listen.rfind(':');
    const std::string address = listen.substr(0, colon);
    const int port = std::stoi(listen.substr(colon + 1));
    // All cards are handed over, unopened ones included; those answer exception 0B until a retry
    // opens them.
    kavro::modbus::ModbusServer server(
        [&] {
            std::vector<kavro::modbus::ModbusCard *> all;
            for (auto &card : cards)
                all.push_back(card.get());
            return all;
        }(),
        verbose);
    // With --port-per-card there is one listener per card; otherwise one listener serves every
    // card by unit identifier.
    const int listeners = portPerCard ? int(cards.size()) : 1;
    for (int k = 0; k < listeners; ++k) {
        // Port 0 is passed on as 0 for every listener, so the system picks each port. Otherwise
        // card k gets PORT+k, so 1502 with three cards gives 1502, 1503 and 1504.
        const int want = port == 0 ? 0 : port + k;
        std::string error;
        // The returned value is the port actually bound, and 0 means failure. The third argument
        // ties the listener to card k, while -1 routes requests by unit identifier.
        const int bound = server.listen(address, want, portPerCard ? k : -1, error);
        if (bound == 0) {
            std::cerr << "kavro-modbus: cannot listen on " << address << ":" << want << ": "
                      << error << "\n";
            return kExitCannotListen;
        }
        if (portPerCard)
            std::cout << "listening " << address << ":" << bound << " card " << k << std::endl;
        else
            std::cout << "listening " << address << ":" << bound << " cards 0-" << cards.size() - 1
                      << " as units 1-" << cards.size() << std::endl;
    }

    holdStopSignals();
    server.start();
    if (!pending.empty()) {
        // The detached thread works on its own copy of pending. Every 2 s it retries each card
        // still closed and drops the ones that open, until none is left. open takes the card's
        // mutex, so a retry never overlaps a request being answered.
        std::thread([pending] {
            std::vector<kavro::modbus::ModbusCard *> left = pending;
            while (!left.empty()) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                for (auto it = left.begin(); it != left.end();) {
                    if ((*it)->open() == 0) {
                        std::cout << (*it)->label() << " opened: " << (*it)->description()
                                  << std::endl;
                        it = left.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }).detach();
    }
    // The main thread sleeps here until SIGINT, SIGTERM or a console stop.
    waitForStop();
    // Each card is closed so that its board library ends the connection. For a card that never
    // opened, close does nothing.
    for (auto &card : cards)
        card->close();
    std::cout << "stopped" << std::endl;
    // Connection threads wait in the system for requests that will not come.
    std::_Exit(0);
}
