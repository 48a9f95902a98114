/*
 * Serves a JSON HTTP API and the page files for a card host on its own thread pool, while the
 * cards themselves are only touched on the host's Asio thread. A request first passes the
 * pre-routing checks (the Host header on loopback, the bearer token for /api/). dispatch() then
 * matches it against the route table that addRoutes() built. Handlers check their JSON through
 * Body, express a change as the host's text control lines, and run those with onCards, which posts
 * to the cards' thread and waits. join() records host and server events into a shared EventLog,
 * which eventStream() serves as Server-Sent Events. Failures travel as a thrown Failure and end as
 * a JSON error body.
 */
#include "hostweb.h"

#include "pagefiles.h"
#include "simulator/cardhost.h"
#include "simulator/hostcommands.h"
#include "simulator/hoststats.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace kavro::sim::web {

namespace {

using json = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;

// The number of input and output bits on a card: bit indexes are checked against it, and a whole
// input word turns into this many lines.
constexpr int kBits = firmware::CardLevels::Bits;
// How long a request waits for the cards' thread before it gives up with 503.
constexpr auto kCardsWait = std::chrono::seconds(5);
// An idle event stream says it is alive this often, which also finds readers that left.
constexpr auto kPing = std::chrono::seconds(2);
// At most this many events go into one chunk of a stream; the rest follow on the provider's next
// call.
constexpr std::size_t kEventsPerWrite = 1024;
// The control lines' own limits, so that a value the line would refuse is named by its field.
constexpr long kDayMs = 86400000;
// The most steps a sequence body may carry.
constexpr long kMaxSteps = 1000;

// An answer other than success: its status, its message and the field at fault, if any.
struct Failure
{
    int status;
    std::string message;
    std::string field;
};

// Throws instead of returning, so a check deep inside Body or a helper ends the handler at once;
// dispatch() and the pre-routing handler catch it and turn it into a JSON answer.
[[noreturn]] void refuseRequest(int status, std::string message, std::string field = {})
{
    throw Failure{status, std::move(message), std::move(field)};
}

void answer(Response &res, int status, const json &body)
{
    res.status = status;
    // no-store because every answer shows the cards at one moment.
    res.set_header("Cache-Control", "no-store");
    // A line of its own, as a terminal shows it after curl.
    res.set_content(body.dump() + "\n", "application/json");
}

void answerFailure(Response &res, const Failure &f)
{
    json body = {{"error", f.message}};
    // "field" appears only when a single field is at fault.
    if (!f.field.empty())
        body["field"] = f.field;
    answer(res, f.status, body);
}

std::string quoted(const std::string &field)
{
    return "field \"" + field + "\"";
}

// A request's JSON object, read field by field; the first bad field names itself.
class Body
{
public:
    // Checks run in order: content type, then parse, then object. The first one that fails throws,
    // so a Body that exists always holds a JSON object.
    explicit Body(const Request &req)
    {
        const std::string type = req.get_header_value("Content-Type");
        // A prefix comparison, so "application/json; charset=utf-8" is accepted too.
        if (type.compare(0, 16, "application/json") != 0)
            refuseRequest(415, "the body must be JSON, sent as Content-Type: application/json");
        try {
            j_ = json::parse(req.body);
        } catch (const json::exception &e) {
            // The library's text after its own prefix: where and what.
            const std::string what = e.what();
            const auto at = what.find("] ");
            // If the marker is missing, the whole message is used.
            refuseRequest(400, "the body is not JSON: " +
                                   (at == std::string::npos ? what : what.substr(at + 2)));
        }
        if (!j_.is_object())
            refuseRequest(400, "the body must be a JSON object");
    }

    // Every field must be one of these; what names what they belong to in the message.
    void only(std::initializer_list<const char *> fields, const std::string &what) const
    {
        // Refuses the first unknown key in iteration order, which with ordered_json is the order
        // the client sent.
        for (const auto &item : j_.items()) {
            const bool known = std::any_of(fields.begin(), fields.end(),
                                           [&](const char *f) { return item.key() == f; });
            if (!known)
                refuseRequest(400, quoted(item.key()) + " does not belong to " + what, item.key());
        }
    }

    bool has(const char *field) const { return j_.contains(field); }

    // A required field: a missing one and one out of range both throw, naming the field.
    long integer(const char *field, long lo, long hi) const
    {
        if (!has(field))
            refuseRequest(400, quoted(field) + " is missing", field);
        return integerOf(j_.at(field), field, lo, hi);
    }
    // An absent field gives fallback without any range check; a present one must pass the range.
    long integer(const char *field, long lo, long hi, long fallback) const
    {
        return has(field) ? integer(field, lo, hi) : fallback;
    }

    bool level(const char *field) const
    {
        if (!has(field))
            refuseRequest(400, quoted(field) + " is missing", field);
        return levelOf(j_.at(field), field);
    }

    // is_number lets integers through as well as floats, so 1 is taken as 1.0.
    double numberField(const char *field, double lo, double hi, double fallback) const
    {
        if (!has(field))
            return fallback;
        const json &v = j_.at(field);
        if (!v.is_number() || v.get<double>() < lo || v.get<double>() > hi)
            refuseRequest(400,
                          quoted(field) + " must be a number from " + json(lo).dump() + " to " +
                              json(hi).dump(),
                          field);
        return v.get<double>();
    }

    // An optional boolean: unlike levelOf, 0 and 1 are refused here.
    bool flag(const char *field, bool fallback) const
    {
        if (!has(field))
            return fallback;
        if (!j_.at(field).is_boolean())
            refuseRequest(400, quoted(field) + " must be true or false", field);
        return j_.at(field).get<bool>();
    }

    // A required string; any other JSON type is refused.
    std::string text(const char *field) const
    {
        if (!has(field))
            refuseRequest(400, quoted(field) + " is missing", field);
        if (!j_.at(field).is_string())
            refuseRequest(400, quoted(field) + " must be a string", field);
        return j_.at(field).get<std::string>();
    }

    const json &at(const char *field) const { return j_.at(field); }

    // Example with lo 0 and hi 86400000: 5 passes, -1 fails the signed check, 5.0 fails
    // is_number_integer, and 18446744073709551615 is stored unsigned and fails against hi without
    // ever being read as -1.
    static long integerOf(const json &v, const std::string &field, long lo, long hi)
    {
        const std::string range =
            " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        if (!v.is_number_integer())
            refuseRequest(400, quoted(field) + range, field);
        // Unsigned beyond the signed range would wrap when read as signed.
        if (v.is_number_unsigned() ? (v.get<std::uint64_t>() > std::uint64_t(hi) ||
                                      v.get<std::uint64_t>() < std::uint64_t(std::max(0L, lo)))
                                   : (v.get<std::int64_t>() < lo || v.get<std::int64_t>() > hi))
            refuseRequest(400, quoted(field) + range, field);
        // Both branches have already held the value within lo..hi, so it fits in a long.
        return long(v.get<std::int64_t>());
    }

    // Accepts true, false, 0 or 1; anything else, such as 2 or "1", throws. The last line always
    // throws, so no path ends without a value.
    static bool levelOf(const json &v, const std::string &field)
    {
        if (v.is_boolean())
            return v.get<bool>();
        if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
            return v.get<std::int64_t>() == 1;
        refuseRequest(400, quoted(field) + " must be 0 or 1", field);
    }

private:
    json j_;
};

// Eight lower-case hex digits, zero-padded, with the ninth byte for the terminator; 10 gives
// 0000000a.
std::string hex8(std::uint32_t word)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", word);
    return text;
}

// One card as it stands, copied on the cards' thread and turned into JSON on the request's.
struct CardView
{
    std::size_t card = 0;
    std::string address;
    std::uint16_t port = 0;
    bool listening = false;
    std::string mac;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    std::vector<CardServer::ClientInfo> clients;
    std::vector<std::string> faults;
    std::vector<InputBehaviour> driven;
};

// Reads live server and simulator state, so it must run on the cards' thread. Every caller reaches
// it through onCards or runLines.
CardView viewOf(CardHost &host, std::size_t i)
{
    CardHost::Card &c = host.card(i);
    CardView v;
    v.card = i;
    const auto at = c.server.endpoint();
    v.address = at.address().to_string();
    v.port = at.port();
    v.listening = c.server.listening();
    v.mac = c.identity.mac;
    v.inputs = c.sim.inputs();
    v.outputs = c.sim.outputs();
    v.clients = c.server.clients();
    for (Fault::Kind kind : c.active)
        v.faults.emplace_back(faultName(kind));
    v.driven = host.drivenInputs(i);
    return v;
}

// One bit word given three ways: the bit count, the integer, and hex8's text.
json wordJson(std::uint32_t word)
{
    return {{"count", kBits}, {"word", word}, {"hex", hex8(word)}};
}

// Each InputBehaviour kind gets only the fields it uses; Fixed is called "level" here. Sequence
// steps come out as [ms, 0|1] pairs, the same shape that postDriver takes in.
json drivenJson(const InputBehaviour &b)
{
    json j = {{"input", b.input}};
    switch (b.kind) {
    case InputBehaviour::Kind::Fixed:
        j["kind"] = "level";
        j["level"] = b.level ? 1 : 0;
        break;
    case InputBehaviour::Kind::Square:
        j["kind"] = "square";
        j["period_ms"] = b.periodMs;
        j["duty"] = b.duty;
        j["start_ms"] = b.startMs;
        break;
    case InputBehaviour::Kind::Sequence: {
        j["kind"] = "sequence";
        json steps = json::array();
        for (const auto &s : b.steps)
            steps.push_back({s.first, s.second ? 1 : 0});
        j["steps"] = steps;
        j["repeat"] = b.repeat;
        j["start_ms"] = b.startMs;
        break;
    }
    case InputBehaviour::Kind::Wire:
        j["kind"] = "wire";
        j["from_card"] = b.fromCard;
        j["output"] = b.output;
        j["delay_ms"] = b.delayMs;
        break;
    }
    return j;
}

// Turns a view copied on the cards' thread into JSON on the request's own thread, so the cards do
// no formatting.
json cardJson(const CardView &v)
{
    json clients = json::array();
    for (const auto &c : v.clients)
        clients.push_back({{"client", c.number}, {"peer", c.peer}});
    json driven = json::array();
    for (const auto &b : v.driven)
        driven.push_back(drivenJson(b));
    return {{"card", v.card},
            {"address", v.address},
            {"port", v.port},
            {"listening", v.listening},
            {"mac", v.mac},
            {"inputs", wordJson(v.inputs)},
            {"outputs", wordJson(v.outputs)},
            {"clients", clients},
            {"faults", v.faults},
            {"driven_inputs", driven}};
}

// The stats lines' figures, named as there with '_' for '-'.
void addFigures(json &j, const std::vector<Figure> &figures)
{
    // Example: a figure named frames-out becomes the key frames_out, next to any keys already in
    // j.
    for (const Figure &f : figures) {
        std::string name = f.name;
        std::replace(name.begin(), name.end(), '-', '_');
        j[name] = f.value;
    }
}

// Card-wide figures at the top, then one object per connected client with its received bytes and
// link figures.
json statsJson(const CardStats &s)
{
    json j = {{"card", s.card}};
    addFigures(j, s.cardFigures());
    json clients = json::array();
    for (const CardServer::ClientInfo &c : s.clients) {
        json one = {{"client", c.number}, {"peer", c.peer}, {"received", c.counts.bytesIn}};
        addFigures(one, linkFigures(c.counts));
        clients.push_back(one);
    }
    j["client_stats"] = clients;
    return j;
}

// Inputs and outputs give level as 0 or 1; a fault gives on as true or false.
json eventJson(const Event &e)
{
    json j = {{"seq", e.seq}, {"t_us", e.tUs}, {"card", e.card}};
    switch (e.kind) {
    case Event::Kind::Input:
    case Event::Kind::Output:
        j["event"] = e.kind == Event::Kind::Input ? "input" : "output";
        j["bit"] = e.bit;
        j["level"] = e.on ? 1 : 0;
        break;
    case Event::Kind::Connect:
        j["event"] = "connect";
        j["client"] = e.client;
        j["peer"] = e.peer;
        break;
    case Event::Kind::Disconnect:
        j["event"] = "disconnect";
        j["client"] = e.client;
        break;
    case Event::Kind::Fault:
        j["event"] = "fault";
        j["fault"] = e.fault;
        j["on"] = e.on;
        break;
    }
    return j;
}

// Clamped at zero, so an instant before origin never gives a negative timestamp.
std::int64_t microsSince(std::chrono::steady_clock::time_point origin,
                         std::chrono::steady_clock::time_point at)
{
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(at - origin).count());
}

// Non-empty, at most `most` characters, digits only. The length cap keeps stol and stoull from
// overflowing: 5 digits for a port, and 19 for an event number, which always fits in 64 bits.
bool digitsOnly(const std::string &text, std::size_t most)
{
    return !text.empty() && text.size() <= most &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// A Host header naming this machine: a page that a name resolving to 127.0.0.1 brought in
// (DNS rebinding) names another.
bool namesThisMachine(const std::string &host)
{
    std::string name = host;
    // "[::1]:8080" gives ::1; a bracket with no close gives an empty name, which fails to parse
    // and is refused.
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        name = close == std::string::npos ? std::string() : name.substr(1, close - 1);
    } else if (const auto colon = name.find(':'); colon != std::string::npos) {
        name.resize(colon);
    }
    if (name == "localhost")
        return true;
    std::error_code ec;
    const auto a = asio::ip::make_address(name, ec);
    return !ec && a.is_loopback();
}

bool sameText(const std::string &a, const std::string &b)
{
    // Constant time in the content, so that the token cannot be guessed a byte at a time.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // diff starts at 1 on a length mismatch, and the loop always covers every byte of a, pairing
    // bytes past b's end with 0. The time therefore depends only on the length of the header sent,
    // not on where it first differs.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= std::uint8_t(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

} // namespace

// Returns an empty string on success, or a message otherwise; address and port are written only
// after every check passes. Text without a colon is taken whole as the port, so "8080" keeps the
// caller's address. Examples: "[::1]:8080" gives ::1 and 8080; "::1:80" is refused with a request
// for brackets; "localhost:80" is refused because the address must be numeric.
std::string parseListen(const std::string &text, std::string &address, std::uint16_t &port)
{
    std::string host;
    std::string portText = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos)
            return "not [ADDRESS]:PORT: " + text;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return "an IPv6 address goes in brackets: [" + host + "]:" + portText;
    }
    // digitsOnly comes first, so stol cannot throw on text like "8o" or overflow.
    if (!digitsOnly(portText, 5) || std::stol(portText) > 65535)
        return "not a port: " + portText;
    if (!host.empty()) {
        std::error_code ec;
        asio::ip::make_address(host, ec);
        if (ec)
            return "not a numeric address: " + host;
        address = host;
    }
    port = std::uint16_t(std::stol(portText));
    return {};
}

// Text that does not parse as an address, such as a host name, counts as not loopback, so start()
// then skips the Host check.
bool isLoopback(const std::string &address)
{
    std::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

struct HostWeb::Impl
{
    explicit Impl(CardHost &h) : host(h), io(h.context()), log(std::make_shared<EventLog>()) {}

    using Handler = std::function<void(const Request &, Response &, const std::smatch &)>;
    struct Route
    {
        const char *method;
        std::regex path;
        Handler run;
    };

    CardHost &host;
    asio::io_context &io;
    // Shared with work posted to the cards' thread, which may outlive a request that gave up.
    std::shared_ptr<EventLog> log;
    WebOptions options;
    // The card count taken at start(); routes check indexes against it without going to the cards'
    // thread.
    std::size_t cards = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Open event streams across all request threads: eventStream increments it, and the stream's
    // end callback decrements it.
    std::atomic<int> streams{0};
    std::uint16_t port = 0;
    // dispatch() tries these in insertion order. The table is built in start() before the server
    // listens and is only read afterwards.
    std::vector<Route> routes;
    // Each leaves one of the host's event lists.
    std::vector<std::function<void()>> leave;

    // Runs f on the cards' thread and waits for its result.
    template <typename F> auto onCards(F f) -> decltype(f())
    {
        using R = decltype(f());
        // The posted lambda shares ownership of the task, so it can still run after this request
        // has given up at kCardsWait; its result is then dropped.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        asio::post(io, [task] { (*task)(); });
        // After a 503 the work still runs later on the cards' thread, so the change can take
        // effect even though its answer is lost.
        if (result.wait_for(kCardsWait) != std::future_status::ready)
            refuseRequest(503, "the cards did not answer in time");
        // get() rethrows whatever f threw, so it surfaces here as if thrown on this thread.
        return result.get();
    }

    // Carries out control lines on the cards' thread, as the host's standard input would, and
    // gives the card as it stands after them.
    CardView runLines(std::vector<std::string> lines, std::size_t card)
    {
        CardHost *h = &host;
        auto [error, view] = onCards([h, lines = std::move(lines), card] {
            // Discards the command's printed output; the card view takes its place in the answer.
            const std::function<void(const std::string &)> quiet = [](const std::string &) {};
            std::string refused;
            // Stops at the first refused line. Lines before it stay in effect and the view is
            // still taken, although the request then answers 400.
            for (const std::string &line : lines)
                if (!(refused = runHostCommand(*h, line, quiet)).empty())
                    break;
            return std::make_pair(refused, viewOf(*h, card));
        });
        if (!error.empty())
            refuseRequest(400, error);
        return view;
    }

    // The routes allow at most 9 digits, so stoul cannot overflow. Example with 4 cards:
    // /api/cards/7 answers 404 "no card 7 (cards 0 to 3)".
    std::size_t cardIndexOf(const std::smatch &m) const
    {
        const std::string text = m[1].str();
        const unsigned long n = std::stoul(text);
        if (n >= cards)
            refuseRequest(404,
                          "no card " + text + " (cards 0 to " + std::to_string(cards - 1) + ")");
        return std::size_t(n);
    }

    // Group 2 of the input routes, with the same 9-digit limit as the card index.
    static int inputOf(const std::smatch &m)
    {
        const std::string text = m[2].str();
        const unsigned long n = std::stoul(text);
        if (n >= unsigned(kBits))
            refuseRequest(404,
                          "no input " + text + " (inputs 0 to " + std::to_string(kBits - 1) + ")");
        return int(n);
    }

    void join();
    void addRoutes();
    void dispatch(const Request &req, Response &res);
    bool authorized(const Request &req) const;
    void eventStream(const Request &req, Response &res);
    void postFault(const Request &req, Response &res, std::size_t card);
    void postDriver(const Request &req, Response &res, std::size_t card, const std::string &what);
};

// Each handler captures the log's shared_ptr rather than Impl and stamps times against the host's
// origin, so tUs counts from the same zero for every card. Every subscription's removal goes into
// leave for the destructor.
void HostWeb::Impl::join()
{
    auto *h = &host;
    auto events = this->log;
    const auto origin = host.origin();
    // Inputs, faults, connects and disconnects are timed when the callback runs on the cards'
    // thread; only outputs use the simulator's pass time.
    const auto in = host.onInput.add([events, origin](std::size_t card, int bit, bool on) {
        Event e;
        e.kind = Event::Kind::Input;
        e.tUs = microsSince(origin, std::chrono::steady_clock::now());
        e.card = std::uint32_t(card);
        e.bit = std::uint8_t(bit);
        e.on = on;
        events->record(std::move(e));
    });
    const auto out = host.onOutput.add([events, h, origin](std::size_t card, int bit, bool on) {
        Event e;
        e.kind = Event::Kind::Output;
        // The card's own time, as the value change dump has it.
        e.tUs = microsSince(origin, h->card(card).sim.cardTime());
        e.card = std::uint32_t(card);
        e.bit = std::uint8_t(bit);
        e.on = on;
        events->record(std::move(e));
    });
    const auto fault =
        host.onFault.add([events, origin](std::size_t card, Fault::Kind kind, bool on) {
            Event e;
            e.kind = Event::Kind::Fault;
            e.tUs = microsSince(origin, std::chrono::steady_clock::now());
            e.card = std::uint32_t(card);
            e.fault = faultName(kind);
            e.on = on;
            events->record(std::move(e));
        });
    leave.push_back([h, in, out, fault] {
        h->onInput.remove(in);
        h->onOutput.remove(out);
        h->onFault.remove(fault);
    });
    // Connects and disconnects come from each card's own server, so these subscriptions are per
    // card.
    for (std::size_t i = 0; i < cards; ++i) {
        CardServer &cardServer = host.card(i).server;
        const auto came = cardServer.onConnected.add(
            [events, origin, i](std::uint64_t client, const std::string &peer) {
                Event e;
                e.kind = Event::Kind::Connect;
                e.tUs = microsSince(origin, std::chrono::steady_clock::now());
                e.card = std::uint32_t(i);
                e.client = client;
                e.peer = peer;
                events->record(std::move(e));
            });
        const auto went = cardServer.onDisconnected.add([events, origin, i](std::uint64_t client) {
            Event e;
            e.kind = Event::Kind::Disconnect;
            e.tUs = microsSince(origin, std::chrono::steady_clock::now());
            e.card = std::uint32_t(i);
            e.client = client;
            events->record(std::move(e));
        });
        leave.push_back([&cardServer, came, went] {
            cardServer.onConnected.remove(came);
            cardServer.onDisconnected.remove(went);
        });
    }
}

// Compares the whole header with "Bearer " plus the token, so the scheme word must match exactly
// and no extra spaces are allowed.
bool HostWeb::Impl::authorized(const Request &req) const
{
    return sameText(req.get_header_value("Authorization"), "Bearer " + options.token);
}

// Walks every route; one whose path matches but whose method does not adds its method to allow.
// Example: DELETE /api/stats matches only the GET route, so it answers 405 with Allow: GET, and
// OPTIONS on the same path answers 204 with that Allow. A path no route matches answers 404.
void HostWeb::Impl::dispatch(const Request &req, Response &res)
{
    // HEAD is GET without its body; an event stream has none to leave out.
    const bool head = req.method == "HEAD";
    const std::string method = head ? "GET" : req.method;
    std::string allow;
    try {
        for (const Route &r : routes) {
            std::smatch m;
            if (!std::regex_match(req.path, m, r.path))
                continue;
            // HEAD on /api/events skips the GET route and ends as a 405 that names GET.
            if (method == r.method && !(head && req.path == "/api/events")) {
                r.run(req, res, m);
                return;
            }
            allow += (allow.empty() ? "" : ", ") + std::string(r.method);
        }
        if (allow.empty())
            refuseRequest(404, "no such path: " + req.path);
        res.set_header("Allow", allow);
        if (req.method == "OPTIONS") {
            res.status = 204;
            return;
        }
        refuseRequest(405, req.method + " is not allowed on " + req.path + " (" + allow + " is)");
    } catch (const Failure &f) {
        answerFailure(res, f);
    }
}

// The cursor starts at the latest event unless since or Last-Event-ID names an earlier one, so a
// plain request receives only new events. The query's since wins over the header. Example: with
// last 500, since 9999 starts at 500, while since 120 replays from 121, with a lost notice if
// those events have been dropped.
void HostWeb::Impl::eventStream(const Request &req, Response &res)
{
    const std::uint64_t last = log->last();
    std::uint64_t after = last;
    const std::string field = req.has_param("since") ? "since" : "Last-Event-ID";
    const std::string since = req.has_param("since") ? req.get_param_value("since")
                                                     : req.get_header_value("Last-Event-ID");
    if (!since.empty()) {
        // Nineteen digits always fit in 64 bits, so stoull cannot throw.
        if (!digitsOnly(since, 19))
            refuseRequest(400, field + " must be an event number", field);
        // A number from before a restart of the host is beyond its latest: start from now.
        after = std::min<std::uint64_t>(std::stoull(since), last);
    }
    // The slot is taken before the check and given back on refusal, so two requests racing for the
    // last slot cannot both get it.
    if (streams.fetch_add(1) >= options.maxStreams) {
        streams.fetch_sub(1);
        refuseRequest(503, "too many event streams (" + std::to_string(options.maxStreams) +
                               " at most)");
    }
    struct Cursor
    {
        std::uint64_t after;
        bool first = true;
        std::vector<Event> events;
    };
    // Holds the position between calls of the provider; the events vector is reused by each read.
    auto cursor = std::make_shared<Cursor>();
    cursor->after = after;
    auto events = this->log;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Each call writes one chunk: first the opening comment, then events with a possible lost
    // notice, or a ping when kPing passes with nothing new. A false from sink.write ends the
    // stream, which is how a ping finds readers that have gone.
    res.set_chunked_content_provider(
        "text/event-stream",
        [events, cursor](std::size_t, httplib::DataSink &sink) {
            std::string out;
            if (cursor->first) {
                // Sent at once, so that the reader knows the stream is open.
                cursor->first = false;
                // retry asks the browser to reconnect after 1000 ms; since every event carries an
                // id, the browser resumes with Last-Event-ID.
                out = "retry: 1000\n: events after " + std::to_string(cursor->after) + "\n\n";
                return sink.write(out.data(), out.size());
            }
            std::uint64_t lost = 0;
            // read() returns false only once the log is closed by HostWeb::stop(), which ends the
            // stream with done.
            if (!events->read(cursor->after, kEventsPerWrite, kPing, cursor->events, lost)) {
                sink.done();
                return true;
            }
            if (lost)
                out += "data: " + json{{"event", "lost"}, {"count", lost}}.dump() + "\n\n";
            for (const Event &e : cursor->events) {
                out += "id: " + std::to_string(e.seq) + "\ndata: ";
                out += eventJson(e).dump();
                out += "\n\n";
                cursor->after = e.seq;
            }
            if (out.empty())
                out = ": ping\n\n";
            return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

// Builds one fault line from the body; which fields are allowed depends on the kind, and each is
// range-checked before the line runs. Example: {"kind":"delay","delay_ms":50} on card 2 gives
// "fault 2 delay 50 0".
void HostWeb::Impl::postFault(const Request &req, Response &res, std::size_t card)
{
    const Body b(req);
    const std::string name = b.text("kind");
    const auto kind = faultKind(name);
    // An unknown name is refused here, so the message can list the known kinds.
    if (!kind)
        refuseRequest(
            400,
            "field \"kind\": unknown fault " + name +
                " (drop, restart, refuse, silent, stall, delay, corrupt, duplicate, bytewise)",
            "kind");
    const std::string what = "a " + name + " fault";
    std::string line = "fault " + std::to_string(card) + " " + name;
    switch (*kind) {
    case Fault::Kind::Drop:
    case Fault::Kind::Restart:
        b.only({"kind"}, what);
        break;
    case Fault::Kind::Refuse:
    case Fault::Kind::Silent:
    case Fault::Kind::Stall:
        b.only({"kind", "ms"}, what);
        // Required for refuse, silent and stall; for delay, corrupt, duplicate and bytewise, ms is
        // optional and defaults to 0.
        line += " " + std::to_string(b.integer("ms", 0, kDayMs));
        break;
    case Fault::Kind::Delay:
        b.only({"kind", "delay_ms", "ms"}, what);
        line += " " + std::to_string(b.integer("delay_ms", 1, 60000)) + " " +
                std::to_string(b.integer("ms", 0, kDayMs, 0));
        break;
    case Fault::Kind::Corrupt:
    case Fault::Kind::Duplicate:
        b.only({"kind", "every", "ms"}, what);
        line += " " + std::to_string(b.integer("every", 1, 1000000)) + " " +
                std::to_string(b.integer("ms", 0, kDayMs, 0));
        break;
    case Fault::Kind::Bytewise:
        b.only({"kind", "ms"}, what);
        line += " " + std::to_string(b.integer("ms", 0, kDayMs, 0));
        break;
    }
    answer(res, 200, cardJson(runLines({line}, card)));
}

// what comes from the route's regex: wires, squares, and anything else means sequences. Example
// wire: {"input":3,"output":1,"from_card":0} on card 2 gives "wire 0 out 1 2 in 3 0".
void HostWeb::Impl::postDriver(const Request &req, Response &res, std::size_t card,
                               const std::string &what)
{
    const Body b(req);
    const std::string n = std::to_string(card);
    std::string line;
    if (what == "wires") {
        b.only({"input", "output", "from_card", "delay_ms"}, "a wire");
        const long input = b.integer("input", 0, kBits - 1);
        const long output = b.integer("output", 0, kBits - 1);
        // Defaults to the card in the path, so a wire with no source runs from this card's own
        // output.
        const long from = b.integer("from_card", 0, long(cards) - 1, long(card));
        const long delay = b.integer("delay_ms", 0, 3600000, 0);
        line = "wire " + std::to_string(from) + " out " + std::to_string(output) + " " + n +
               " in " + std::to_string(input) + " " + std::to_string(delay);
    } else if (what == "squares") {
        b.only({"input", "period_ms", "duty"}, "a square wave");
        const long input = b.integer("input", 0, kBits - 1);
        // A period of at least 2 ms.
        const long period = b.integer("period_ms", 2, 3600000);
        char duty[32];
        // %.17g prints the duty so it reads back as the same double; the default is 0.5, and 0.1
        // prints as 0.10000000000000001.
        std::snprintf(duty, sizeof duty, "%.17g", b.numberField("duty", 0.0, 1.0, 0.5));
        line =
            "square " + n + " " + std::to_string(input) + " " + std::to_string(period) + " " + duty;
    } else {
        b.only({"input", "steps", "repeat"}, "a sequence");
        const long input = b.integer("input", 0, kBits - 1);
        const bool repeat = b.flag("repeat", false);
        if (!b.has("steps"))
            refuseRequest(400, "field \"steps\" is missing", "steps");
        const json &steps = b.at("steps");
        if (!steps.is_array() || steps.empty() || steps.size() > std::size_t(kMaxSteps))
            refuseRequest(400,
                          "field \"steps\" must be a list of 1 to " + std::to_string(kMaxSteps) +
                              " [ms, level] pairs",
                          "steps");
        std::string list;
        long last = -1;
        // Example: [[0,1],[100,0]] gives the list 0:1,100:0. Times must rise strictly, so
        // [[0,1],[0,0]] is refused at steps[1]; last starts at -1 so that a first step at 0
        // passes.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::string name = "steps[" + std::to_string(i) + "]";
            const json &s = steps[i];
            if (!s.is_array() || s.size() != 2)
                refuseRequest(400, quoted(name) + " must be a pair [ms, level]", "steps");
            const long at = Body::integerOf(s[0], name + "[0]", 0, kDayMs);
            const bool on = Body::levelOf(s[1], name + "[1]");
            if (at <= last)
                refuseRequest(400, quoted(name) + ": the times must rise", "steps");
            last = at;
            list += (i ? "," : "") + std::to_string(at) + (on ? ":1" : ":0");
        }
        // Because times rise, a last step at 0 means a single step at 0 ms, which has no length to
        // repeat.
        if (repeat && last == 0)
            refuseRequest(400,
                          "field \"steps\": a repeated sequence needs its last step after 0 ms",
                          "steps");
        line =
            "sequence " + n + " " + std::to_string(input) + " " + list + (repeat ? " repeat" : "");
    }
    answer(res, 200, cardJson(runLines({line}, card)));
}

void HostWeb::Impl::addRoutes()
{
    // One to nine digits, so each index fits stoul; further groups number from 2.
    const std::string card = "/api/cards/(\\d{1,9})";
    auto add = [this](const char *method, const std::string &path, Handler run) {
        routes.push_back({method, std::regex(path), std::move(run)});
    };
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        const PageFile &f = kPageFiles[i];
        // Escapes every dot in the file's path, so it matches only a literal dot and not any
        // character.
        add("GET", std::regex_replace(f.path, std::regex("\\."), "\\."),
            [&f](const Request &, Response &res, const std::smatch &) {
                // The page talks to this host only.
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_header("Cache-Control", "no-cache");
                res.set_content(reinterpret_cast<const char *>(f.data), f.size, f.type);
            });
    }
    add("GET", "/api/cards", [this](const Request &, Response &res, const std::smatch &) {
        CardHost *h = &host;
        auto events = this->log;
        const std::size_t n = cards;
        // A single trip to the cards' thread takes the views, the event number and the time
        // together, so all three agree.
        auto [seq, tUs, views] = onCards([h, events, n] {
            std::vector<CardView> list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                list.push_back(viewOf(*h, i));
            // The latest event the views include: a stream from here on misses nothing.
            return std::make_tuple(events->last(),
                                   microsSince(h->origin(), std::chrono::steady_clock::now()),
                                   std::move(list));
        });
        json list = json::array();
        for (const CardView &v : views)
            list.push_back(cardJson(v));
        answer(res, 200, {{"event_seq", seq}, {"t_us", tUs}, {"cards", list}});
    });
    add("GET", card, [this](const Request &, Response &res, const std::smatch &m) {
        const std::size_t i = cardIndexOf(m);
        CardHost *h = &host;
        answer(res, 200, cardJson(onCards([h, i] { return viewOf(*h, i); })));
    });
    add("GET", "/api/stats", [this](const Request &, Response &res, const std::smatch &) {
        CardHost *h = &host;
        const std::size_t n = cards;
        const auto all = onCards([h, n] {
            std::vector<CardStats> list;
            for (std::size_t i = 0; i < n; ++i)
                list.push_back(cardStats(*h, i));
            return list;
        });
        json list = json::array();
        for (const CardStats &s : all)
            list.push_back(statsJson(s));
        answer(res, 200, {{"cards", list}});
    });
    add("GET", card + "/stats", [this](const Request &, Response &res, const std::smatch &m) {
        const std::size_t i = cardIndexOf(m);
        CardHost *h = &host;
        answer(res, 200, statsJson(onCards([h, i] { return cardStats(*h, i); })));
    });
    // Each bit of word becomes one "in" line, bit 0 first: 0x5 sets inputs 0 and 2 and clears the
    // rest.
    add("PUT", card + "/inputs", [this](const Request &req, Response &res, const std::smatch &m) {
        const std::size_t i = cardIndexOf(m);
        const Body b(req);
        b.only({"word"}, "an input word");
        if (!b.has("word"))
            refuseRequest(400, "field \"word\" is missing", "word");
        const json &w = b.at("word");
        std::uint32_t word = 0;
        static const std::regex hex("(0[xX])?[0-9a-fA-F]{1,8}");
        // A string is always read as hex, with or without 0x, so "10" is 16; a JSON number is read
        // as decimal.
        if (w.is_string() && std::regex_match(w.get_ref<const std::string &>(), hex))
            word = std::uint32_t(std::stoul(w.get<std::string>(), nullptr, 16));
        else if (w.is_number_integer())
            word = std::uint32_t(Body::integerOf(w, "word", 0, 0xFFFFFFFFL));
        else
            refuseRequest(
                400,
                "field \"word\" must be a whole number from 0 to 4294967295 or up to 8 hex "
                "digits in a string (\"0x12345678\")",
                "word");
        std::vector<std::string> lines;
        for (int bit = 0; bit < kBits; ++bit)
            lines.push_back("in " + std::to_string(i) + " " + std::to_string(bit) +
                            ((word >> bit) & 1u ? " 1" : " 0"));
        answer(res, 200, cardJson(runLines(std::move(lines), i)));
    });
    add("PUT", card + "/inputs/(\\d{1,9})",
        [this](const Request &req, Response &res, const std::smatch &m) {
            const std::size_t i = cardIndexOf(m);
            const int bit = inputOf(m);
            const Body b(req);
            b.only({"level"}, "an input");
            const bool on = b.level("level");
            answer(res, 200,
                   cardJson(runLines(
                       {"in " + std::to_string(i) + " " + std::to_string(bit) + (on ? " 1" : " 0")},
                       i)));
        });
    add("DELETE", card + "/inputs/(\\d{1,9})",
        [this](const Request &, Response &res, const std::smatch &m) {
            const std::size_t i = cardIndexOf(m);
            const int bit = inputOf(m);
            answer(res, 200,
                   cardJson(
                       runLines({"release " + std::to_string(i) + " " + std::to_string(bit)}, i)));
        });
    add("POST", card + "/faults", [this](const Request &req, Response &res, const std::smatch &m) {
        postFault(req, res, cardIndexOf(m));
    });
    // A single "off" line clears the card's faults, whatever their kinds.
    add("DELETE", card + "/faults", [this](const Request &, Response &res, const std::smatch &m) {
        const std::size_t i = cardIndexOf(m);
        answer(res, 200, cardJson(runLines({"fault " + std::to_string(i) + " off"}, i)));
    });
    add("POST", card + "/(wires|squares|sequences)",
        [this](const Request &req, Response &res, const std::smatch &m) {
            // Group 1 is the card and group 2 the driver kind.
            postDriver(req, res, cardIndexOf(m), m[2].str());
        });
    add("GET", "/api/events",
        [this](const Request &req, Response &res, const std::smatch &) { eventStream(req, res); });
}

HostWeb::HostWeb(CardHost &host) : d_(std::make_unique<Impl>(host)) {}

// Stops the server, then removes every subscription join() made; if start() never ran, leave is
// empty.
HostWeb::~HostWeb()
{
    stop();
    for (auto &leave : d_->leave)
        leave();
}

// Call once per HostWeb: join() and addRoutes() append, so a second call would subscribe and route
// twice. Returns an empty string on success or a message naming the address.
std::string HostWeb::start(const WebOptions &options)
{
    Impl &d = *d_;
    d.options = options;
    d.cards = d.host.cardCount();
    d.join();
    d.addRoutes();

    d.server = std::make_unique<httplib::Server>();
    httplib::Server &s = *d.server;
    // At least four request threads, whatever options.threads says; each open event stream keeps
    // one for as long as it lasts.
    const std::size_t threads = std::size_t(std::max(4, options.threads));
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
#ifndef _WIN32
    // Without the library's SO_REUSEPORT: a second host must not share the port unnoticed.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
#endif
    s.set_payload_max_length(options.bodyLimit);
    // A stream's writes fall under the write timeout too.
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    // Each open connection holds a request thread: idle ones go soon.
    s.set_keep_alive_timeout(2);
    s.set_keep_alive_max_count(1000);
    const bool loopback = isLoopback(options.address);
    s.set_pre_routing_handler([&d, loopback](const Request &req, Response &res) {
        try {
            // Applies only when listening on loopback, and only to requests that carry a Host
            // header.
            if (loopback && req.has_header("Host") &&
                !namesThisMachine(req.get_header_value("Host")))
                refuseRequest(403, "a request to a loopback host must name it in Host (127.0.0.1, "
                                   "localhost)");
            // The token guards /api/ alone: the page files load without it, and an empty token
            // turns the check off.
            if (!d.options.token.empty() && req.path.compare(0, 5, "/api/") == 0 &&
                !d.authorized(req)) {
                res.set_header("WWW-Authenticate", "Bearer realm=\"kavro-board-host\"");
                refuseRequest(401, "this host wants \"Authorization: Bearer TOKEN\"");
            }
        } catch (const Failure &f) {
            answerFailure(res, f);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto dispatch = [&d](const Request &req, Response &res) { d.dispatch(req, res); };
    // Every method goes to dispatch() through ".*", so all 404, 405 and OPTIONS answers come from
    // the route table, not from the library.
    s.Get(".*", dispatch);
    s.Post(".*", dispatch);
    s.Put(".*", dispatch);
    s.Delete(".*", dispatch);
    s.Patch(".*", dispatch);
    s.Options(".*", dispatch);
    // What the library refuses by itself (a request it cannot read, a body over the limit)
    // gets a JSON message too.
    const std::size_t limit = options.bodyLimit;
    s.set_error_handler([limit](const Request &, Response &res) {
        // An answer that already has a body, such as one from answer(), is left as it is;
        // otherwise the status gets a JSON message.
        if (!res.body.empty())
            return;
        std::string message = "request refused";
        if (res.status == 413)
            message = "the body is over " + std::to_string(limit) + " bytes";
        else if (res.status == 400)
            message = "the request cannot be read";
        else if (res.status == 404)
            message = "no such path";
        else if (res.status == 414)
            message = "the address is too long";
        answer(res, res.status, {{"error", message}});
    });
    // Any exception other than Failure that escapes a handler, such as one from the standard
    // library, becomes a 500 carrying its what() text.
    s.set_exception_handler([](const Request &, Response &res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        answer(res, 500, {{"error", "internal error: " + what}});
    });

    // Cleared so that a failed bind reports its own cause, or none at all if the library left
    // errno untouched.
    errno = 0;
    if (options.port == 0) {
        // Port 0 asks for any free port; the one chosen is kept for port().
        const int port = s.bind_to_any_port(options.address);
        d.port = port > 0 ? std::uint16_t(port) : 0;
    } else if (s.bind_to_port(options.address, options.port)) {
        d.port = options.port;
    }
    // d.port stays 0 on either kind of failure.
    if (d.port == 0) {
        const int error = errno;
        return "cannot listen on " + options.address + ":" + std::to_string(options.port) +
               " for the web API" + (error ? std::string(": ") + std::strerror(error) : "");
    }
    // The thread holds the server by reference; stop() joins it before resetting the server.
    d.thread = std::thread([&s] { s.listen_after_bind(); });
    return {};
}

void HostWeb::stop()
{
    Impl &d = *d_;
    if (!d.server)
        return;
    // Readers first: a stream's thread waits on the log, and the server joins its threads.
    d.log->close();
    d.server->stop();
    if (d.thread.joinable())
        d.thread.join();
    // With server reset, a later stop() returns at once.
    d.server.reset();
}

std::string HostWeb::address() const
{
    return d_->options.address;
}

std::uint16_t HostWeb::port() const
{
    return d_->port;
}

EventLog &HostWeb::events()
{
    // The log lives for as long as HostWeb, or as long as any posted work or stream still holds
    // it.
    return *d_->log;
}

} // namespace kavro::sim::web
