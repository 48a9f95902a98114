// The network board library and the board host, measured in one run on one machine:
//  1. confirmed output writes through the library, beside two references of the same run: a
//     plain TCP ping-pong of 16-byte requests and 17-byte replies (this machine's loopback
//     ceiling) and a libmodbus write-coil plus read-coils pair (when libmodbus is installed);
//  2. input-change latency: an input set on the host until the library's callback;
//  3. a host with 30 clients: the frames each one receives, and the host's processor time;
//  4. idle hosts of 1, 16, 64 and 256 cards with one client each: processor time and memory;
//  5. input-change latency on one card of a 64-card host;
//  6. a 10-second flood from one client: the host's memory growth, frames sent and executed.
// Prints figures and ratios; asserts nothing.
#include "boardlib/core/boardlibrary.h"
#include "boardlib/net/tcptransport.h"
#include "hostprocess.h"
#include "kavro_iolb.h"
#include "link/cardframereader.h"
#include "link/commandframe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <vector>

#ifdef KAVRO_HAVE_LIBMODBUS
#include <modbus.h>
#endif

using Clock = std::chrono::steady_clock;

namespace {

struct Figures
{
    double perSecond;
    double p50us;
    double p99us;
};

// Sorts its own copy, so the caller's vector keeps its order. The rate counts only the samples
// kept, while the time covers every round. Percentiles are taken by index, floor(q × (n − 1)):
// with 5000 samples, p50 is element 2499 and p99 is element 4949 of the sorted list.
Figures summarise(std::vector<double> latenciesUs, double seconds)
{
    std::sort(latenciesUs.begin(), latenciesUs.end());
    const auto at = [&](double q) {
        return latenciesUs[std::size_t(q * double(latenciesUs.size() - 1))];
    };
    // A round that timed out or failed adds time but no sample, so it lowers perSecond without
    // moving the percentiles.
    return {double(latenciesUs.size()) / seconds, at(0.50), at(0.99)};
}

// A stream read may return fewer bytes than asked for, so this loops until n bytes have arrived.
// End of stream (0) or an error (−1) gives false, and any bytes already read are dropped.
bool readExactly(int fd, char *buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += std::size_t(r);
    }
    return true;
}

// A server on 127.0.0.1 for one client, on a thread of its own: it accepts, turns Nagle off and
// hands the connection to serve. Joined when it goes out of scope.
class LoopbackServer
{
public:
    // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
    // getsockname. The backlog of 1 matches the single accept the thread makes.
    explicit LoopbackServer(std::function<void(int fd)> serve)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread captures this, so the object must stay where it is while the thread runs.
        // m_port is set before the thread starts, so port() is valid as soon as the constructor
        // returns.
        m_thread = std::thread([this, serve = std::move(serve)] {
            const int c = ::accept(m_listener, nullptr, nullptr);
            if (c < 0)
                return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // serve owns the connection only while it runs; the thread closes it afterwards, so
            // serve must not close it.
            serve(c);
            ::close(c);
        });
    }
    ~LoopbackServer()
    {
        // Wakes an accept still waiting for a client that never came.
        ::shutdown(m_listener, SHUT_RDWR);
        // Join waits for serve to return. The ping-pong server returns only when its client
        // closes, so callers close their client socket before the server goes out of scope.
        m_thread.join();
        ::close(m_listener);
    }
    unsigned short port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

int connectTo(unsigned short port, std::uint32_t address = INADDR_LOOPBACK)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

Figures pingPong(int rounds)
{
    // Answers each whole 16-byte request with 17 zero bytes, and stops when the client closes or a
    // reply cannot be written in full.
    LoopbackServer server([](int c) {
        char req[16];
        char reply[17] = {};
        while (readExactly(c, req, sizeof req))
            if (::write(c, reply, sizeof reply) != ssize_t(sizeof reply))
                break;
    });
    const unsigned short port = server.port();

    // The measured round trip is one write and one exact read, with no parsing, which gives the
    // fastest this loopback can go for frames of this size.
    const int s = connectTo(port);
    char req[16] = {};
    char reply[17];
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (::write(s, req, sizeof req) != ssize_t(sizeof req) ||
            !readExactly(s, reply, sizeof reply))
            break;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(s);
    return summarise(lat, seconds);
}

// The board host alone: one command frame out, its card frame back, no library between.
Figures rawLinkRoundTrips(unsigned short port, int rounds)
{
    using namespace kavro::link;
    const int s = connectTo(port);
    if (s < 0)
        return {0, 0, 0};
    CardFrameReader reader;
    std::uint8_t buf[256];
    // Reads until the CardFrameReader has completed at least one frame. A frame split across two
    // reads is joined by the reader; bytes of a following frame stay in the reader for the next
    // round. Each read waits at most one second.
    auto awaitFrame = [&] {
        bool got = false;
        while (!got) {
            pollfd pfd{s, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0)
                return false;
            const ssize_t r = ::read(s, buf, sizeof buf);
            if (r <= 0)
                return false;
            reader.feed(buf, std::size_t(r), [&](const CardFrame &) { got = true; });
        }
        return true;
    };
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Even rounds set a bit and odd rounds clear the same bit, with bit (i / 2) % 32. For
        // example, i = 0 sets bit 0, i = 1 clears bit 0, and i = 2 sets bit 1.
        const auto cmd = CommandFrame::make(i % 2 ? Command::ClearOutBit : Command::SetOutBit, 0,
                                            std::uint32_t((i / 2) % 32));
        const auto wire = cmd.encode();
        const auto t0 = Clock::now();
        if (::write(s, wire.data(), wire.size()) != ssize_t(wire.size()))
            break;
        // A round with no answer is reported and skipped, but its second of waiting still counts
        // in the elapsed time.
        if (!awaitFrame()) {
            std::printf("  (round %d: no answer within a second)\n", i);
            continue;
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(s);
    return summarise(lat, seconds);
}

Figures confirmedWrites(const std::string &port, int rounds)
{
    // Opens board 0 through the C interface. If the board cannot be opened, the whole program
    // exits, because every later figure would be meaningless.
    if (iolb_board_open(port.c_str(), 0) != 0) {
        std::fprintf(stderr, "cannot open %s\n", port.c_str());
        std::exit(1);
    }
    // One hundred warm-up writes toggle bit 5 so that connection setup and first-use costs stay
    // out of the timed loop.
    for (int i = 0; i < 100; ++i)
        iolb_write_outbit(0, 5, i % 2);
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        // Rounds 0–31 switch bits 0–31 on, rounds 32–63 switch them off, and so on, so each write
        // normally changes an output. A write that is not confirmed (nonzero return) is counted
        // but still timed.
        failures += iolb_write_outbit(0, i % 32, (i / 32) % 2 == 0) != 0;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    iolb_board_close(0);
    if (failures)
        std::printf("  (%d writes not confirmed)\n", failures);
    return summarise(lat, seconds);
}

// Confirmed writes through a library instance of this program's own, with the link counted or
// not: the same code as the network library's, so that the cost of counting shows alone.
Figures confirmedWritesCounting(const std::string &port, int rounds, bool counting)
{
    using namespace kavro::boardlib;
    // The only difference between the two instances is countLink; everything else uses default
    // Timing.
    CardSession::Timing timing;
    timing.countLink = counting;
    BoardLibrary lib(
        [](const std::string &text, unsigned short) -> std::unique_ptr<Transport> {
            const auto endpoint = TcpLink::parse(text);
            return endpoint ? TcpLink::transport(*endpoint) : nullptr;
        },
        timing);
    // On failure this returns all zeros, so that run adds nothing to the averages in main.
    if (lib.open(port.c_str(), 0) != 0)
        return {};
    for (int i = 0; i < 100; ++i)
        lib.writeOutBit(0, 5, i % 2);
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        lib.writeOutBit(0, i % 32, (i / 32) % 2 == 0);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lib.close(0);
    return summarise(lat, seconds);
}

#ifdef KAVRO_HAVE_LIBMODBUS
// A libmodbus server with 32 coils and no card behind them, serving one connection.
void servePlainModbus(int c)
{
    // The address and port given here are never used to connect, because the accepted socket is
    // put in its place just below. The mapping provides 32 coils and no other registers.
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 502);
    modbus_mapping_t *map = modbus_mapping_new(32, 0, 0, 0);
    modbus_set_socket(ctx, c);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        // n == 0 means no reply is due, so the loop keeps reading. A negative n, such as the
        // client closing, ends the loop.
        const int n = modbus_receive(ctx, query);
        if (n > 0)
            modbus_reply(ctx, query, n, map);
        else if (n < 0)
            break;
    }
    modbus_mapping_free(map);
    // The connection is the server's to close.
    modbus_set_socket(ctx, -1);
    // With the socket set to −1, freeing the context leaves the accepted connection open.
    modbus_free(ctx);
}

// What many would use instead: a libmodbus server and client, one write-coil and one
// read-coils request per confirmed write.
Figures modbusPairs(int rounds)
{
    LoopbackServer server(servePlainModbus);
    const unsigned short port = server.port();
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    double seconds = 0;
    if (modbus_connect(ctx) == 0) {
        std::uint8_t bits[32];
        int failures = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            const int bit = i % 32;
            const int on = (i / 32) % 2 == 0;
            const auto t0 = Clock::now();
            // A pair counts as failed if the write is not acknowledged, the read does not return
            // all 32 coils, or the coil read back differs from the value written. Failed pairs are
            // still timed.
            if (modbus_write_bit(ctx, bit, on) != 1 || modbus_read_bits(ctx, 0, 32, bits) != 32 ||
                bits[bit] != on)
                ++failures;
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failures)
            std::printf("  (%d libmodbus pairs failed)\n", failures);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    // When connect fails, no samples exist, and zeros are returned instead of summarising an empty
    // list.
    return lat.empty() ? Figures{0, 0, 0} : summarise(lat, seconds);
}

// Write-single-coil round trips of a libmodbus client against a server, with no card behind a
// plain libmodbus server (port 0: start one here) or kavro-modbus in front of a card.
Figures modbusWriteCoils(unsigned short port, int rounds)
{
    // Declared before ctx, so the local server outlives the client. The client closes first, which
    // ends the server's receive loop and lets its thread be joined.
    std::unique_ptr<LoopbackServer> plain;
    if (port == 0) {
        plain = std::make_unique<LoopbackServer>(servePlainModbus);
        port = plain->port();
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    std::vector<double> lat;
    lat.reserve(std::size_t(rounds));
    double seconds = 0;
    if (modbus_connect(ctx) == 0) {
        int failures = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            // modbus_write_bit returns 1 on success; any other value counts as one failure.
            failures += modbus_write_bit(ctx, i % 32, (i / 32) % 2 == 0) != 1;
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failures)
            std::printf("  (%d write-coil requests failed)\n", failures);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return lat.empty() ? Figures{0, 0, 0} : summarise(lat, seconds);
}

// kavro-modbus beside this program, in front of the given cards, on a port it picks.
class ModbusProcess
{
public:
    // Runs kavro-modbus from the folder of this executable, listening on port 0 so it picks its
    // own port. The child's standard output goes into a pipe, and the parent reads lines until one
    // starts with "listening ". The number after that line's last ':' is taken as the port.
    explicit ModbusProcess(const std::vector<std::string> &cards)
    {
        int out[2];
        // If the pipe cannot be made, m_pid stays −1 and m_port stays 0; main skips the write-coil
        // run when the port is 0.
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> args = {programFolder() + "kavro-modbus", "--listen",
                                         "127.0.0.1:0"};
        for (const std::string &c : cards) {
            args.push_back("--net");
            args.push_back(c);
        }
        m_pid = ::fork();
        // In the child, standard output is replaced by the write end of the pipe. If execv
        // returns, the program could not be started, and the child exits with 127 without running
        // the parent's cleanup.
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FILE *f = ::fdopen(out[0], "r");
        char line[512];
        while (f && std::fgets(line, sizeof line, f)) {
            const std::string text = line;
            if (text.rfind("listening ", 0) == 0) {
                m_port = static_cast<unsigned short>(
                    std::atoi(text.substr(text.rfind(':') + 1).c_str()));
                break;
            }
        }
        // The read end stays open for the process's lifetime, so the child's later writes to
        // standard output still have a reader.
        m_out = f;
    }
    ~ModbusProcess()
    {
        // Only a forked child is signalled and reaped; −1 from a failed or absent fork is left
        // alone.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out)
            std::fclose(m_out);
    }
    unsigned short port() const { return m_port; }
    long pid() const { return m_pid; }

private:
    static std::string programFolder()
    {
        char path[4096];
        // readlink does not add a terminating zero, so only the returned length is used. The
        // folder keeps its trailing '/', and a failed readlink gives an empty folder.
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        std::string p(path, n > 0 ? std::size_t(n) : 0);
        return p.substr(0, p.rfind('/') + 1);
    }
    pid_t m_pid = -1;
    unsigned short m_port = 0;
    FILE *m_out = nullptr;
};
#endif

// An input set on the host (through its standard input) until the library's callback shows
// it. The card scans its inputs every 6 ms, so the start of each sample is spread at random
// over that period.
Figures inputLatency(HostProcess &host, int samples, const std::string &cardPrefix = "")
{
    // Shared between the library's callback thread and the measuring loop, always under the mutex.
    struct Seen
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint32_t in = 0;
        Clock::time_point at;
    } seen;
    // The time is taken before the lock, so waiting for the mutex is not counted. A report with
    // the same input word as before does not move the timestamp, so only an actual change ends a
    // wait.
    const auto callback = [](void *ctx, unsigned short, unsigned short, unsigned in, unsigned,
                             unsigned, unsigned, unsigned char) {
        auto *s = static_cast<Seen *>(ctx);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->in != in) {
            s->in = in;
            s->at = now;
            s->changed.notify_all();
        }
    };
    // Uses board 1, so board 0 stays free for the other measurements.
    if (iolb_board_open(host.portText().c_str(), 1) != 0)
        return {0, 0, 0};
    iolb_board_setcallback(1, callback, &seen);
    // The fixed seed gives the same pauses, 0 to 6000 µs, on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(0, 6000);
    std::vector<double> lat;
    int missed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const bool on = i % 2 == 0;
        // Bit 12 alone: 4096 when switched on, 0 when switched off. Samples alternate, so each
        // command changes the input. The host line reads "in 12 1" for a one-card host, or "in 0
        // 12 1" when the prefix names card 0.
        const std::uint32_t want = on ? 1u << 12 : 0u;
        const auto t0 = Clock::now();
        host.sendLine("in " + cardPrefix + "12" + (on ? " 1" : " 0"));
        std::unique_lock<std::mutex> lock(seen.mutex);
        // A missed change is counted and skipped. The unique_lock releases the mutex when the loop
        // continues.
        if (!seen.changed.wait_for(lock, std::chrono::seconds(1),
                                   [&] { return seen.in == want; })) {
            ++missed;
            continue;
        }
        // Measured from just before the line is sent to the moment the callback saw the change, so
        // the host's own input scan delay is included.
        lat.push_back(std::chrono::duration<double, std::micro>(seen.at - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The callback is removed before close, so it cannot run on seen after this function returns.
    iolb_board_setcallback(1, nullptr, nullptr);
    iolb_board_close(1);
    if (missed)
        std::printf("  (%d input changes not seen)\n", missed);
    return lat.empty() ? Figures{0, 0, 0} : summarise(lat, seconds);
}

// Processor time of a process, in seconds, from its statistics.
double cpuSeconds(const std::string &statPath)
{
    // A missing file gives empty text, no ')', and a result of 0.
    std::ifstream f(statPath);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name in parentheses may contain spaces or ')', so fields are counted from the
    // last ')'. The two characters skipped are ')' and the space after it, which leaves field 3
    // first.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks. For example, 250 ticks at 100
    // ticks per second is 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// minFrames and maxFrames are the lowest and highest whole-frame counts among the listening
// clients; the sender is not one of them.
struct FanOut
{
    int clients = 0;
    int commands = 0;
    long minFrames = 0;
    long maxFrames = 0;
    double seconds = 0;
    double hostCpu = 0;  // share of one processor
    double eventCpu = 0; // the host's event thread alone
};

// Thirty clients on one host: one of them switches outputs, every client receives every card
// frame. Each client counts the whole frames it gets.
FanOut thirtyClients(HostProcess &host, int commands)
{
    using namespace kavro::link;
    FanOut r;
    r.clients = 30;
    r.commands = commands;
    // All outputs off first, so that every command below changes one.
    {
        // The 100 ms pause gives the host time to carry out both frames before this connection
        // closes.
        const int s = connectTo(host.port());
        for (const auto &cmd : {CommandFrame::make(Command::WriteOutWord, 0, 0, 0),
                                CommandFrame::make(Command::ReadGroup)}) {
            const auto wire = cmd.encode();
            [[maybe_unused]] auto n = ::write(s, wire.data(), wire.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(s);
    }
    std::vector<int> fds;
    for (int i = 0; i < r.clients; ++i) {
        const int fd = connectTo(host.port());
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    // If any client fails to connect, all are closed and the lower count is returned; main then
    // stops.
    if (int(fds.size()) != r.clients) {
        for (int fd : fds)
            ::close(fd);
        r.clients = int(fds.size());
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all accepted
    std::vector<long> frames(fds.size(), 0);
    std::vector<CardFrameReader> readers(fds.size());
    std::atomic<bool> done{false};
    // A single thread polls all 30 connections. The 50 ms poll timeout bounds how long it takes to
    // notice done. Each connection has its own CardFrameReader, because a frame can be split
    // across reads of the same stream.
    std::thread reader([&] {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        std::uint8_t buf[4096];
        while (!done) {
            if (::poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n > 0)
                    readers[i].feed(buf, std::size_t(n), [&](const CardFrame &) { ++frames[i]; });
            }
        }
    });
    // The sender paces itself on its own answers, as a client waiting for confirmations does.
    const int sender = connectTo(host.port());
    CardFrameReader senderReader;
    const std::string proc = "/proc/" + std::to_string(host.pid());
    // The task whose id equals the process id is the process's main thread; it is the thread
    // reported as the event thread.
    const std::string eventThread = proc + "/task/" + std::to_string(host.pid()) + "/stat";
    const double cpu0 = cpuSeconds(proc + "/stat");
    const double event0 = cpuSeconds(eventThread);
    const auto start = Clock::now();
    std::uint8_t buf[256];
    for (int i = 0; i < commands; ++i) {
        // Uses the same set/clear pattern as the raw round trips, after all outputs were cleared,
        // so every command changes one output.
        const auto cmd = CommandFrame::make(i % 2 ? Command::ClearOutBit : Command::SetOutBit, 0,
                                            std::uint32_t((i / 2) % 32));
        const auto wire = cmd.encode();
        if (::write(sender, wire.data(), wire.size()) != ssize_t(wire.size()))
            break;
        bool got = false;
        while (!got) {
            pollfd pfd{sender, POLLIN, 0};
            // A second with no answer, or a closed connection, ends the wait for this command and
            // the sender moves on.
            if (::poll(&pfd, 1, 1000) <= 0)
                break;
            const ssize_t n = ::read(sender, buf, sizeof buf);
            if (n <= 0)
                break;
            senderReader.feed(buf, std::size_t(n), [&](const CardFrame &) { got = true; });
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Processor seconds divided by elapsed seconds, for example 0.9 s over 1.8 s = 0.5, which
    // prints as 50% of one core.
    r.hostCpu = (cpuSeconds(proc + "/stat") - cpu0) / r.seconds;
    r.eventCpu = (cpuSeconds(eventThread) - event0) / r.seconds;
    // The 300 ms wait comes after the processor time is measured, so trailing frames are counted
    // without adding idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the last frames arrive
    done = true;
    reader.join();
    ::close(sender);
    for (int fd : fds)
        ::close(fd);
    // Both are taken over the 30 counts; frames is never empty here, because a short connection
    // count returned earlier.
    r.minFrames = *std::min_element(frames.begin(), frames.end());
    r.maxFrames = *std::max_element(frames.begin(), frames.end());
    return r;
}

} // namespace

// VmRSS is in kB, for example "VmRSS:   12345 kB". atol skips the spaces and stops at " kB". A
// process that is gone, or has no such line, gives 0.
long residentKb(long pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

std::string statPath(long pid)
{
    return "/proc/" + std::to_string(pid) + "/stat";
}

// A host of n cards, card i on 127.0.0.1 + i, and one connected client per card.
struct CardsHost
{
    explicit CardsHost(int n) : host(0, false, {"--cards", std::to_string(n)})
    {
        if (!host.started())
            return;
        ports.push_back(host.port());
        for (int i = 1; i < n; ++i) {
            const std::string line = host.waitForLineStarting("listening ");
            ports.push_back(
                static_cast<unsigned short>(std::atoi(line.substr(line.rfind(':') + 1).c_str())));
        }
        for (int i = 0; i < n; ++i) {
            const int fd = connectTo(ports[std::size_t(i)], INADDR_LOOPBACK + std::uint32_t(i));
            // A failed connection is skipped, so clients can hold fewer than n sockets; callers
            // report the count.
            if (fd >= 0)
                clients.push_back(fd);
        }
    }
    // Members are destroyed after this body runs, so the clients close before the host process is
    // stopped.
    ~CardsHost()
    {
        for (int fd : clients)
            ::close(fd);
    }
    HostProcess host;
    std::vector<unsigned short> ports;
    std::vector<int> clients;
};

struct IdleFigures
{
    int cards = 0;
    int clients = 0;
    double cpuShare = 0;
    long residentKb = 0;
};

IdleFigures idleHost(int cards, double seconds)
{
    CardsHost h(cards);
    IdleFigures f;
    f.cards = cards;
    f.clients = int(h.clients.size());
    // The 500 ms pause keeps start-up and connection handling out of the measured interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpuSeconds(statPath(h.host.pid()));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuShare = (cpuSeconds(statPath(h.host.pid())) - cpu0) / wall;
    f.residentKb = residentKb(h.host.pid());
    return f;
}

// sent counts whole command frames written, answered counts group reports received, and executed
// comes from the host's byte count. growthKb and peakGrowthKb are resident memory above the level
// before the flood.
struct FloodFigures
{
    long sent = 0;
    long answered = 0;
    long executed = 0;
    long growthKb = 0;
    long peakGrowthKb = 0;
};

// One client sends read commands as fast as the card takes them and reads its answers, for
// the given time; then it waits for every answer. Each executed command is answered by
// exactly one read-back.
FloodFigures flood(double seconds)
{
    using namespace kavro::link;
    FloodFigures f;
    HostProcess host;
    const int fd = connectTo(host.port());
    if (!host.started() || fd < 0)
        return f;
    // Resident memory is sampled after a 200 ms settle, so start-up allocation is not counted as
    // growth.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = residentKb(host.pid());
    CardFrameReader reader;
    std::vector<std::uint8_t> out;
    std::size_t outAt = 0;
    char in[65536];
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto lastSample = Clock::now();
    std::uint32_t word = 0;
    bool sending = true;
    auto quietSince = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        // After the deadline, no new commands go out; the loop keeps reading until every sent
        // frame is answered, or three seconds pass without one.
        if (sending && now >= end)
            sending = false;
        if (!sending && f.answered >= f.sent)
            break;
        if (!sending && now - quietSince > std::chrono::seconds(3))
            break; // answers missing
        // A new batch of 256 ReadGroup frames is built only after the previous batch has been
        // fully sent. The last argument is a tag that increases by one per frame and wraps at 256.
        if (sending && outAt == out.size()) {
            out.clear();
            outAt = 0;
            for (int i = 0; i < 256; ++i) {
                const auto w =
                    CommandFrame::make(Command::ReadGroup, 0, 0, 0, std::uint8_t(++word)).encode();
                out.insert(out.end(), w.begin(), w.end());
            }
        }
        // POLLOUT is asked for only while there is something left to send, so that poll does not
        // wake constantly on a writable socket once sending has stopped.
        pollfd p{fd, short(POLLIN | (sending && outAt < out.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & POLLOUT) {
            // A non-blocking send takes what the socket buffer accepts, which may end in the
            // middle of a frame; the rest is sent on a later turn.
            const ssize_t n = ::send(fd, out.data() + outAt, out.size() - outAt, MSG_DONTWAIT);
            if (n > 0) {
                // Whole frames only count as sent.
                const std::size_t before16 = outAt / 16;
                outAt += std::size_t(n);
                // Counts the 16-byte boundaries crossed. For example, outAt moving from 20 to 50
                // adds 50/16 − 20/16 = 3 − 1 = 2 frames.
                f.sent += long(outAt / 16 - before16);
            }
        }
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
            // A closed connection or a read error ends the flood.
            if (n <= 0)
                break;
            reader.feed(reinterpret_cast<const std::uint8_t *>(in), std::size_t(n),
                        [&](const CardFrame &frame) {
                            // Only group reports count as answers, one per ReadGroup command;
                            // other frames from the card are ignored.
                            if (frame.kind() == CardFrameKind::GroupReport) {
                                ++f.answered;
                                quietSince = Clock::now();
                            }
                        });
        }
        // Memory is sampled at most every 200 ms to track the peak without reading /proc on every
        // turn.
        if (now - lastSample > std::chrono::milliseconds(200)) {
            lastSample = now;
            f.peakGrowthKb = std::max(f.peakGrowthKb, residentKb(host.pid()) - before);
        }
    }
    // An unfinished frame at the end was never a command.
    f.growthKb = residentKb(host.pid()) - before;
    f.peakGrowthKb = std::max(f.peakGrowthKb, f.growthKb);
    // The host is asked for card 0's statistics and given 10 s to answer. The number after
    // "received " is a byte count; dividing by 16 gives whole frames, for example 160 032 bytes →
    // 10 002 frames.
    host.sendLine("stats 0");
    const std::string stats = host.waitForLineStarting("stats 0 ", std::chrono::seconds(10));
    const auto at = stats.find("received ");
    if (at != std::string::npos)
        f.executed = std::atol(stats.c_str() + at + 9) / 16;
    ::close(fd);
    return f;
}

void printFlood(double seconds)
{
    std::printf("\n== 6. one client floods one card for %.0f s ==\n", seconds);
    const FloodFigures f = flood(seconds);
    // A run shows "none lost" only when all three counts are equal.
    std::printf("frames sent %ld, executed %ld, answered %ld (%s)\n", f.sent, f.executed,
                f.answered,
                f.sent == f.executed && f.sent == f.answered ? "none lost" : "MISMATCH");
    std::printf("host memory growth: %.1f MB at the end, %.1f MB at most\n",
                double(f.growthKb) / 1024, double(f.peakGrowthKb) / 1024);
}

int main(int argc, char **argv)
{
    // "flood SECONDS" runs the last part alone.
    if (argc > 2 && std::string(argv[1]) == "flood") {
        // Lets the flood run alone for the given number of seconds, without starting the shared
        // host used by the other parts.
        printFlood(std::atof(argv[2]));
        return 0;
    }
    // The first argument sets the number of rounds for each series in part 1; without it, 5000 are
    // used.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    // This host serves parts 1 to 3 and lives until main returns. Parts 4 and 5, the kavro-modbus
    // runs and the flood each start hosts of their own.
    HostProcess host;
    if (!host.started()) {
        std::fprintf(stderr, "kavro-board-host did not start\n");
        return 1;
    }
    const auto row = [](const char *name, const Figures &f) {
        std::printf("%-40s %12.0f %10.1f %10.1f\n", name, f.perSecond, f.p50us, f.p99us);
    };

    std::printf("== 1. confirmed output writes (%d rounds each) ==\n", rounds);
    const Figures ping = pingPong(rounds);
    const Figures raw = rawLinkRoundTrips(host.port(), rounds);
    const Figures writes = confirmedWrites(host.portText(), rounds);
    std::printf("%-40s %12s %10s %10s\n", "", "per second", "p50 us", "p99 us");
    row("TCP ping-pong 16/17 bytes", ping);
#ifdef KAVRO_HAVE_LIBMODBUS
    const Figures modbus = modbusPairs(rounds);
    row("libmodbus write-coil + read-coils", modbus);
#endif
    row("board host, raw command and answer", raw);
    row("confirmed iolb_write_outbit", writes);
    // Above 1 would mean faster than the bare ping-pong; the ratio shows how much of the
    // loopback's speed the library keeps.
    std::printf("confirmed writes / ping-pong:        %.2f\n", writes.perSecond / ping.perSecond);
#ifdef KAVRO_HAVE_LIBMODBUS
    if (modbus.perSecond > 0)
        std::printf("confirmed writes / libmodbus pairs:  %.2f\n",
                    writes.perSecond / modbus.perSecond);
#else
    std::printf("(libmodbus not installed: no libmodbus reference)\n");
#endif

    {
        // Alternating runs, so that the machine's drift falls on both alike.
        double with = 0, without = 0;
        // Averages three runs of each setting. The last figure divides the two sums, which equals
        // the ratio of the averages.
        for (int run = 0; run < 3; ++run) {
            with += confirmedWritesCounting(host.portText(), rounds, true).perSecond;
            without += confirmedWritesCounting(host.portText(), rounds, false).perSecond;
        }
        std::printf("confirmed writes with the link counted:    %8.0f /s\n", with / 3);
        std::printf("confirmed writes without counting:         %8.0f /s  (with / without %.3f)\n",
                    without / 3, with / without);
    }

    std::printf("\n== 2. input-change latency, host input to library callback ==\n");
    const Figures input = inputLatency(host, 300);
    std::printf("p50 %.2f ms, p99 %.2f ms (input scan every 6 ms; 300 changes)\n",
                input.p50us / 1000, input.p99us / 1000);

    std::printf("\n== 3. one host, 30 clients ==\n");
    // Two thousand commands, each of which changes one output on the shared host.
    const FanOut fan = thirtyClients(host, 2000);
    if (fan.clients < 30) {
        std::printf("only %d clients connected\n", fan.clients);
        return 1;
    }
    std::printf("%d commands in %.2f s: every client received %ld to %ld frames (%s)\n",
                fan.commands, fan.seconds, fan.minFrames, fan.maxFrames,
                fan.minFrames == fan.maxFrames && fan.minFrames >= fan.commands ? "none lost"
                                                                                : "LOST FRAMES");
    std::printf("host processor time: %.0f%% of one core, of which %.0f%% on its event thread\n",
                fan.hostCpu * 100, fan.eventCpu * 100);

    std::printf("\n== 4. idle hosts, one client on each card, 10 s each ==\n");
    std::printf("%8s %8s %14s %12s\n", "cards", "clients", "cpu % of core", "memory MB");
    long oneCardKb = 0;
    // Each size gets a fresh host with one client per card and 10 s of idle time.
    for (int cards : {1, 16, 64, 256}) {
        const IdleFigures f = idleHost(cards, 10.0);
        if (cards == 1)
            oneCardKb = f.residentKb;
        std::printf("%8d %8d %14.2f %12.1f", f.cards, f.clients, f.cpuShare * 100,
                    double(f.residentKb) / 1024);
        // For example, 16 cards at 20 480 KB and one card at 8192 KB give (20 480 − 8192) / 15 =
        // 819.2 KB per card.
        if (cards > 1)
            std::printf("   (%.1f KB per card beyond the first)",
                        double(f.residentKb - oneCardKb) / double(cards - 1));
        std::printf("\n");
    }

    std::printf("\n== 5. input-change latency on card 0 of a 64-card host ==\n");
    {
        CardsHost many(64);
        // The prefix "0 " names card 0 in the host's input command.
        const Figures f = inputLatency(many.host, 300, "0 ");
        std::printf("p50 %.2f ms, p99 %.2f ms (%zu clients connected; input scan every 6 ms)\n",
                    f.p50us / 1000, f.p99us / 1000, many.clients.size());
    }

#ifdef KAVRO_HAVE_LIBMODBUS
    std::printf("\n== 6. kavro-modbus: write-single-coil round trips (%d each) ==\n", rounds);
    {
        HostProcess card;
        // kavro-modbus is put in front of this card's host alone. The direct writes below go to
        // the same card, so the two figures are comparable.
        ModbusProcess server({card.portText()});
        // The same run's confirmed write, for the ratio: the machine's speed changes by the day.
        const Figures direct = confirmedWrites(card.portText(), rounds);
        // A port of 0 means the server never reported one, and the run is skipped, leaving zeros.
        const Figures through = server.port() ? modbusWriteCoils(server.port(), rounds) : Figures{};
        const Figures bare = modbusWriteCoils(0, rounds);
        std::printf("%-40s %12s %10s %10s\n", "", "per second", "p50 us", "p99 us");
        row("libmodbus server, no card behind it", bare);
        row("confirmed iolb_write_outbit", direct);
        row("kavro-modbus to a simulated card", through);
        // The server's cost is direct / through − 1. For example, 20 000 writes/s direct and 16
        // 000 through give 1.25 − 1 = 25%.
        if (through.perSecond > 0)
            std::printf("kavro-modbus / confirmed writes: %.2f (the server's cost: %.0f%% "
                        "per write)\n",
                        through.perSecond / direct.perSecond,
                        (direct.perSecond / through.perSecond - 1) * 100);
    }
    {
        CardsHost cards(16);
        std::vector<std::string> addresses;
        for (std::size_t i = 0; i < cards.ports.size(); ++i) {
            // Builds 127.0.0.(1 + i):port for each card, the same addresses the CardsHost clients
            // used.
            in_addr a{htonl(INADDR_LOOPBACK + std::uint32_t(i))};
            addresses.push_back(std::string(inet_ntoa(a)) + ":" + std::to_string(cards.ports[i]));
        }
        ModbusProcess server(addresses);
        // The 500 ms wait lets kavro-modbus finish connecting to the 16 cards before its idle
        // processor time is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpu0 = cpuSeconds(statPath(server.pid()));
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("kavro-modbus idle in front of 16 cards, 10 s: %.2f%% of one core, %.1f MB\n",
                    (cpuSeconds(statPath(server.pid())) - cpu0) / wall * 100,
                    double(residentKb(server.pid())) / 1024);
    }
#endif

    std::printf("\n== 7. one client floods one card for 10 s ==\n");
    // Uses the same fresh host and figures as the "flood SECONDS" mode, with a fixed 10 s.
    const FloodFigures f = flood(10.0);
    std::printf("frames sent %ld, executed %ld, answered %ld (%s)\n", f.sent, f.executed,
                f.answered,
                f.sent == f.executed && f.sent == f.answered ? "none lost" : "MISMATCH");
    std::printf("host memory growth: %.1f MB at the end, %.1f MB at most\n",
                double(f.growthKb) / 1024, double(f.peakGrowthKb) / 1024);
    return 0;
}
