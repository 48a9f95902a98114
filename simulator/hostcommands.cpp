/*
 * Turns the host's text control lines into CardHost calls. runHostCommand splits a line into
 * whitespace-separated words, finds the verb in kForms, and runs that form's handler with a Line
 * holding the words, the host, the print callback and the highest card number. Each handler checks
 * the word count and ranges through Words and parseNumber, then builds an InputBehaviour or a
 * Fault and passes it to the host. A handler returns an empty string on success, otherwise the
 * message to show, often the verb's usage from usageOf. kForms also feeds hostCommandHelp, which
 * lays its usages and descriptions out in two aligned columns.
 */
#include "hostcommands.h"

#include "cardhost.h"
#include "hoststats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace kavro::sim {

namespace {

// Only plain digits pass, at most nine of them, so strtol cannot overflow a long (999999999 at
// most), and a sign, a space or an empty word fails. A value over limit is still written to value,
// but false is returned.
bool parseNumber(const std::string &text, long limit, long &value)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value <= limit;
}

bool parseLevel(const std::string &text, bool &on)
{
    if (text != "0" && text != "1")
        return false;
    on = text == "1";
    return true;
}

// Reads "CARD BIT" style numbers in order; the first that fails names itself.
class Words
{
public:
    explicit Words(std::vector<std::string> w) : words_(std::move(w)) {}
    std::size_t size() const { return words_.size(); }
    const std::string &operator[](std::size_t i) const { return words_[i]; }

    // The error names the word and its range: with limit 3, the word 7 gives "bad card: 7 (0 to
    // 3)", and no word at all gives "bad card: missing (0 to 3)".
    bool number(std::size_t i, long limit, long &value, const char *what, std::string &error) const
    {
        if (i < words_.size() && parseNumber(words_[i], limit, value))
            return true;
        error = std::string("bad ") + what + (i < words_.size() ? ": " + words_[i] : ": missing") +
                " (0 to " + std::to_string(limit) + ")";
        return false;
    }

private:
    std::vector<std::string> words_;
};

// One day in milliseconds (24 × 60 × 60 × 1000), the bound on every fault duration.
constexpr long kDay = 86400000;

// Called only for forms that take exactly three words, after fewer than three were already
// refused, so w[3] exists.
std::string unexpected(const std::string &name, const Words &w)
{
    return "fault " + name + ": unexpected argument: " + w[3];
}

// w holds "fault", the card, the fault's name and its arguments; the card is already checked. The
// fault goes to host.addFault only once every argument has passed.
std::string fault(CardHost &host, const Words &w, std::size_t card)
{
    if (w.size() < 3)
        return "fault: what fault?";
    const std::string &name = w[2];
    std::string error;
    if (name == "off") {
        if (w.size() != 3)
            return unexpected(name, w);
        host.faultsOff(card);
        return {};
    }
    // faultKind gives no value for a name it does not know.
    const auto kind = faultKind(name);
    if (!kind)
        return "fault: unknown fault " + name;
    Fault f;
    f.kind = *kind;
    long value = 0;
    long forMs = 0;
    switch (f.kind) {
    case Fault::Kind::Drop:
    case Fault::Kind::Restart:
        if (w.size() != 3)
            return unexpected(name, w);
        break;
    case Fault::Kind::Refuse:
    case Fault::Kind::Silent:
    case Fault::Kind::Stall:
        // A wrong word count short-circuits before w.number and leaves error empty, so the form is
        // shown; a bad number shows number's own message.
        if (w.size() != 4 || !w.number(3, kDay, value, "milliseconds", error))
            return error.empty() ? "fault " + name + " MS" : error;
        f.forMs = std::uint32_t(value);
        break;
    case Fault::Kind::Delay:
        // The delay must be 1 to 60000 ms; 0 passes number but is refused here, showing the form.
        // A FOR_MS left out stays 0.
        if (w.size() < 4 || w.size() > 5 || !w.number(3, 60000, value, "delay", error) ||
            value == 0 || (w.size() == 5 && !w.number(4, kDay, forMs, "milliseconds", error)))
            return error.empty() ? "fault delay MS [FOR_MS]" : error;
        f.delayMs = std::uint32_t(value);
        f.forMs = std::uint32_t(forMs);
        break;
    case Fault::Kind::Corrupt:
    case Fault::Kind::Duplicate:
        // N must be 1 to 1000000; 0 is refused with the form, as is a wrong word count.
        if (w.size() < 4 || w.size() > 5 || !w.number(3, 1000000, value, "every", error) ||
            value == 0 || (w.size() == 5 && !w.number(4, kDay, forMs, "milliseconds", error)))
            return error.empty() ? "fault " + name + " N [FOR_MS]" : error;
        f.every = std::uint32_t(value);
        f.forMs = std::uint32_t(forMs);
        break;
    case Fault::Kind::Bytewise:
        // Three or four words; the optional fourth is FOR_MS, else 0.
        if (w.size() > 4 || (w.size() == 4 && !w.number(3, kDay, forMs, "milliseconds", error)))
            return error.empty() ? "fault bytewise [FOR_MS]" : error;
        f.forMs = std::uint32_t(forMs);
        break;
    }
    host.addFault(card, f);
    return {};
}

// One control line on its way: its words and what it may touch.
struct Line
{
    CardHost &host;
    const Words &w;
    const std::function<void(const std::string &)> &print;
    // The highest card number, cardCount - 1; with no cards it is -1, and no card number passes.
    long lastCard;
};

// Declared ahead because the handlers call it, while it reads kForms, which names the handlers.
std::string usageOf(const std::string &verb);

// Three words set an input of card 0; four name the card first, so at shifts the input and level
// words by one. Only input and level are set on b; everything else keeps InputBehaviour's
// defaults.
std::string inLine(const Line &l)
{
    const Words &w = l.w;
    if (w.size() != 3 && w.size() != 4)
        return usageOf("in");
    long card = 0;
    long bit = 0;
    bool on = false;
    std::string error;
    const std::size_t at = w.size() == 4 ? 1 : 0;
    if ((at && !w.number(1, l.lastCard, card, "card", error)) ||
        !w.number(at + 1, 31, bit, "input", error))
        return error;
    if (!parseLevel(w[at + 2], on))
        return "bad level: " + w[at + 2] + " (0 or 1)";
    InputBehaviour b;
    b.input = int(bit);
    b.level = on;
    l.host.driveInput(std::size_t(card), b);
    return {};
}

void printStats(const Line &l, std::size_t card)
{
    for (const std::string &line : statsLines(cardStats(l.host, card)))
        l.print(line);
}

std::string statsLine(const Line &l)
{
    const Words &w = l.w;
    if (w.size() > 2)
        return usageOf("stats");
    // One card's lines when a card is named, else every card's in turn.
    if (w.size() == 2) {
        long card = 0;
        std::string error;
        if (!w.number(1, l.lastCard, card, "card", error))
            return error;
        printStats(l, std::size_t(card));
    } else {
        for (std::size_t i = 0; i < l.host.cardCount(); ++i)
            printStats(l, i);
    }
    return {};
}

std::string squareLine(const Line &l)
{
    const Words &w = l.w;
    if (w.size() != 4 && w.size() != 5)
        return usageOf("square");
    long card = 0;
    long bit = 0;
    long period = 0;
    std::string error;
    if (!w.number(1, l.lastCard, card, "card", error) || !w.number(2, 31, bit, "input", error) ||
        !w.number(3, 3600000, period, "period", error))
        return error;
    // With a 1 ms period, any duty rounds to 0 or 1 ms, which arm treats as a constant level; a 0
    // period would make arm divide by zero.
    if (period < 2)
        return "bad period: " + w[3] + " (2 ms or more)";
    InputBehaviour b;
    b.kind = InputBehaviour::Kind::Square;
    b.input = int(bit);
    b.periodMs = std::uint32_t(period);
    // The wave starts now: startMs takes the host's elapsed time, on the same scale the fixture
    // counts from its origin.
    b.startMs = l.host.elapsedMs();
    if (w.size() == 5) {
        char *end = nullptr;
        // The whole word must parse (end reaches its terminator) and lie between 0 and 1; left
        // out, duty keeps its default.
        b.duty = std::strtod(w[4].c_str(), &end);
        if (end == w[4].c_str() || *end || b.duty < 0 || b.duty > 1)
            return "bad duty: " + w[4] + " (0 to 1)";
    }
    l.host.driveInput(std::size_t(card), b);
    return {};
}

std::string sequenceLine(const Line &l)
{
    const Words &w = l.w;
    // Four words, or five whose last is "repeat".
    if (w.size() != 4 && !(w.size() == 5 && w[4] == "repeat"))
        return usageOf("sequence");
    long card = 0;
    long bit = 0;
    bool on = false;
    std::string error;
    if (!w.number(1, l.lastCard, card, "card", error) || !w.number(2, 31, bit, "input", error))
        return error;
    InputBehaviour b;
    b.kind = InputBehaviour::Kind::Sequence;
    b.input = int(bit);
    b.startMs = l.host.elapsedMs();
    b.repeat = w.size() == 5;
    std::istringstream steps(w[3]);
    // last starts at -1, so the first step may be at 0, and each later time must be strictly
    // greater; "0:1,500:0,1000:1" gives three steps.
    long last = -1;
    for (std::string step; std::getline(steps, step, ',');) {
        const auto colon = step.find(':');
        long at = 0;
        if (colon == std::string::npos || !parseNumber(step.substr(0, colon), kDay, at) ||
            !parseLevel(step.substr(colon + 1), on) || at <= last)
            return "bad step: " + step + " (MS:LEVEL, times rising)";
        last = at;
        b.steps.emplace_back(std::uint32_t(at), on);
    }
    // A repeated sequence's last step sets the length of a round, so a sequence whose only step is
    // at 0 would give arm a length of 0.
    if (b.steps.empty() || (b.repeat && last == 0))
        return "bad sequence: " + w[3];
    l.host.driveInput(std::size_t(card), b);
    return {};
}

// wire FROM out BIT [TO] in BIT [DELAY_MS]
std::string wireLine(const Line &l)
{
    const Words &w = l.w;
    if (w.size() < 5 || w.size() > 8)
        return usageOf("wire");
    long from = 0;
    long output = 0;
    long delay = 0;
    long card = 0;
    long bit = 0;
    std::string error;
    if (!w.number(1, l.lastCard, from, "card", error))
        return error;
    if (w[2] != "out" || !w.number(3, 31, output, "output", error))
        return error.empty() ? usageOf("wire") : error;
    // at walks the optional words: index 4 is either "in" or the TO card, and at++ moves past it
    // only when it is the card. "wire 0 out 3 in 5" wires card 0 to itself; "wire 0 out 3 1 in 5
    // 250" wires card 0 to card 1 with 250 ms delay.
    std::size_t at = 4;
    card = from;
    if (at < w.size() && w[at] != "in" && !w.number(at++, l.lastCard, card, "card", error))
        return error;
    // error stays empty unless the input number itself failed, so a missing or misplaced "in"
    // shows the usage instead.
    if (at >= w.size() || w[at] != "in" || !w.number(at + 1, 31, bit, "input", error))
        return error.empty() ? usageOf("wire") : error;
    at += 2;
    if (at < w.size() && !w.number(at++, 3600000, delay, "delay", error))
        return error;
    // Words left after the delay make the line malformed.
    if (at != w.size())
        return usageOf("wire");
    InputBehaviour b;
    b.kind = InputBehaviour::Kind::Wire;
    b.input = int(bit);
    b.fromCard = int(from);
    b.output = int(output);
    b.delayMs = std::uint32_t(delay);
    l.host.driveInput(std::size_t(card), b);
    return {};
}

std::string releaseLine(const Line &l)
{
    const Words &w = l.w;
    if (w.size() != 3)
        return usageOf("release");
    long card = 0;
    long bit = 0;
    std::string error;
    if (!w.number(1, l.lastCard, card, "card", error) || !w.number(2, 31, bit, "input", error))
        return error;
    l.host.releaseInput(std::size_t(card), int(bit));
    return {};
}

std::string faultLine(const Line &l)
{
    // The card is checked before fault looks at the name, so "fault" alone reports a missing card.
    long card = 0;
    std::string error;
    if (!l.w.number(1, l.lastCard, card, "card", error))
        return error;
    return fault(l.host, l.w, std::size_t(card));
}

std::string helpLine(const Line &l)
{
    if (l.w.size() != 1)
        return usageOf("help");
    // Every help line is printed with the prefix "help ".
    for (const std::string &text : hostCommandHelp())
        l.print("help " + text);
    return {};
}

// One usage of a verb: its verb, the usage text, what it does, and the handler that parses it.
struct Form
{
    const char *verb;
    const char *usage;
    const char *does;
    std::string (*run)(const Line &);
};

// Every form of every line, in the order help lists them; a verb runs its first form's
// handler.
const Form kForms[] = {
    {"in", "in [CARD] BIT 0|1", "set an input (card 0 if left out); ends what drove it", inLine},
    {"square", "square CARD BIT PERIOD_MS [DUTY]", "a square wave from now (duty 0 to 1, 0.5)",
     squareLine},
    {"sequence", "sequence CARD BIT MS:L,MS:L,... [repeat]", "levels at times from now",
     sequenceLine},
    {"wire", "wire FROM out BIT [TO] in BIT [DELAY_MS]",
     "an input of TO (FROM if left out) follows an output", wireLine},
    {"release", "release CARD BIT", "nothing drives the input any more; it keeps its level",
     releaseLine},
    {"fault", "fault CARD drop", "drop every client's connection", faultLine},
    {"fault", "fault CARD restart", "restart the card's firmware (outputs kept)", faultLine},
    {"fault", "fault CARD refuse MS", "refuse new connections for MS (0: until off)", faultLine},
    {"fault", "fault CARD silent MS", "send no frame at all, heartbeats included, for MS",
     faultLine},
    {"fault", "fault CARD stall MS", "read nothing from clients for MS", faultLine},
    {"fault", "fault CARD delay MS [FOR_MS]", "send every frame MS later", faultLine},
    {"fault", "fault CARD corrupt N [FOR_MS]", "a wrong checksum in every Nth frame", faultLine},
    {"fault", "fault CARD duplicate N [FOR_MS]", "every Nth frame twice", faultLine},
    {"fault", "fault CARD bytewise [FOR_MS]", "one byte per write", faultLine},
    {"fault", "fault CARD off", "end every fault of the card", faultLine},
    {"stats", "stats [CARD]", "each card's (or one card's) stats line, then its clients' lines",
     statsLine},
    {"help", "help", "list these lines", helpLine},
};

// Joins every usage of the verb with " | " after "usage: ", so the fault verb lists all its forms;
// a verb not in kForms gives an empty string.
std::string usageOf(const std::string &verb)
{
    std::string text;
    for (const Form &f : kForms)
        if (verb == f.verb)
            text += (text.empty() ? "usage: " : " | ") + std::string(f.usage);
    return text;
}

} // namespace

std::vector<std::string> hostCommandHelp()
{
    // Each usage is padded to the longest one plus two spaces, so the descriptions line up in a
    // single column.
    std::size_t width = 0;
    for (const Form &f : kForms)
        width = std::max(width, std::strlen(f.usage));
    std::vector<std::string> lines;
    for (const Form &f : kForms) {
        std::string usage = f.usage;
        usage.resize(width + 2, ' ');
        lines.push_back(usage + f.does);
    }
    return lines;
}

std::string runHostCommand(CardHost &host, const std::string &line,
                           const std::function<void(const std::string &)> &print)
{
    // Words are split on whitespace; a blank line does nothing and reports no error.
    std::istringstream in(line);
    std::vector<std::string> list;
    for (std::string word; in >> word;)
        list.push_back(word);
    if (list.empty())
        return {};
    const Words w(std::move(list));
    // The first form with a matching verb runs; forms that share a verb share a handler, so the
    // other matches never matter.
    for (const Form &f : kForms)
        if (w[0] == f.verb)
            return f.run(Line{host, w, print, long(host.cardCount()) - 1});
    return "unknown command (help lists them)";
}

} // namespace kavro::sim
