// kavro-link-send: sends board link commands to a card and prints, decoded, what it sends and
// what the card answers.
//   kavro-link-send [--json] [--timeout MS] HOST:PORT COMMAND...
// For scripts and demos; the testers speak the link through the board library.
#include "discovery/addresses.h"
#include "link/cardframereader.h"
#include "link/commandframe.h"
#include "wire/framedescription.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

using kavro::link::CardFrame;
using kavro::link::CardFrameKind;
using kavro::link::Command;
using kavro::link::CommandFrame;

namespace {

// Parses the command words into a list of byte blocks, opens one TCP connection to the card, and
// then, for each block in order, prints it, writes it and listens for card frames until the
// awaited answer plus a quiet spell, or until the timeout. expectFor works out what to await from
// the command sent and from the group 0 outputs most recently reported, which onFrame keeps
// current as reports arrive. The CardFrameReader keeps partial frames and its count of skipped
// bytes across all blocks. Parsing finishes before connecting, so a usage error exits with 2 and
// never reaches the card.
constexpr int kDefaultTimeoutMs = 2000;

const char *const kUsage =
    "usage: kavro-link-send [--json] [--timeout MS] HOST:PORT COMMAND...\n"
    "Commands:\n"
    "  set N, clear N          switch output N on or off\n"
    "  word HEX                write the output word of group 0\n"
    "  read, refresh, stop     read group 0 back, refresh, stop pulse trains and switch-off\n"
    "  pulse N COUNT SET_MS CLEAR_MS   a pulse train on output N\n"
    "  code N [P [A [B]]]      any command code with its parameter byte and fields\n"
    "                          (numbers in C notation: 17, 0x11)\n"
    "  split                   send the next frame in two writes, 200 ms apart\n"
    "  badsum                  send the next frame with a wrong checksum\n"
    "  junk HEX                send these bytes as they are (e.g. junk 00ff17)\n"
    "Each frame sent is printed as a line \"-> ...\", each card frame received as \"<- ...\";\n"
    "with --json as one JSON object a line. Frames carry the selectors 1, 2, 3, ... in turn, so\n"
    "that an answer can be told by its selector.\n"
    "The answer to a command the card always answers (read, refresh, stop, pulse, code 7 and 8\n"
    "for group 0, 9, 10, 11, 16) and to a write that changes an output the card has reported\n"
    "is waited for, up to --timeout MS (default 2000); other answers are printed as they come.\n"
    "Exit codes: 0 every awaited answer came; 1 one did not (none, or bytes that were no card\n"
    "frame), the card closed the connection or could not be reached; 2 usage error.\n";

// What goes on the wire, in order.
struct Send
{
    // The encoded frame, or for junk the hex bytes exactly as given.
    std::vector<std::uint8_t> bytes;
    bool frame = true;                   // a command frame (else raw bytes)
    bool split = false;                  // in two writes
    std::optional<CommandFrame> command; // what the card takes it for; none with a bad checksum
};

// What answers a command: a frame of a kind that carries its selector (the card builds every
// frame's selector from the last command it took), or a group 0 report that shows the outputs
// as written, whoever's command put them so.
struct Expect
{
    // Nothing means no answer is awaited: answeredBy is then false for every frame, and main
    // counts the block as answered from the start.
    enum { Nothing, Frame, Outputs } what = Nothing;
    CardFrameKind kind = CardFrameKind::GroupReport;
    std::uint8_t selector = 0;
    // Used only for Outputs: the bits of the output word a write touches, and the levels they must
    // show. For example, set 3 gives mask and levels 0x8, and a report whose word is 0xC matches
    // because 0xC & 0x8 == 0x8.
    std::uint32_t mask = 0, levels = 0;

    bool answeredBy(const CardFrame &f) const
    {
        if (what == Frame)
            return f.kind() == kind && std::uint8_t(f.selector - f.sequence) == selector;
        return what == Outputs && f.kind() == CardFrameKind::GroupReport && f.group() == 0 &&
               (f.outputWord() & mask) == levels;
    }
};

// The card answers some commands always and a write only when it changes the outputs, which
// is known once the card has reported them.
Expect expectFor(const CommandFrame &c, std::optional<std::uint32_t> outputs)
{
    // Starts as Nothing; each case below either leaves it so or fills it through one of the two
    // helpers.
    Expect e;
    auto frame = [&](CardFrameKind kind) {
        e.what = Expect::Frame;
        e.kind = kind;
        e.selector = c.selector;
    };
    // A write is awaited only when the outputs are known and the touched bits differ from the
    // levels written. A write that changes nothing, or one sent before any group 0 report, awaits
    // no answer. For example, with outputs 0x8, set 3 awaits nothing, while clear 3 awaits mask
    // 0x8 with levels 0.
    auto writes = [&](std::uint32_t mask, std::uint32_t levels) {
        if (outputs && (*outputs & mask) != levels) {
            e.what = Expect::Outputs;
            e.mask = mask;
            e.levels = levels;
        }
    };
    // Only param 0 counts as group 0; read and report for any other group, and writes to it, await
    // nothing.
    const bool group0 = c.param == 0;
    switch (static_cast<Command>(c.code)) {
    case Command::ReadGroup:
    case Command::ReportGroup:
        if (group0)
            frame(CardFrameKind::GroupReport);
        break;
    case Command::Refresh:
    case Command::StopAll:
        frame(CardFrameKind::GroupReport);
        break;
    case Command::BlankQuery:
        frame(CardFrameKind::BlankReply);
        break;
    case Command::ConfigurePulser:
        frame(CardFrameKind::PulserStatus);
        break;
    case Command::SetOutBit:
    case Command::ClearOutBit:
        // A bit number of 32 or more would shift past the 32-bit word, so such writes await
        // nothing.
        if (group0 && c.fieldA < 32) {
            const std::uint32_t bit = 1u << c.fieldA;
            writes(bit, c.code == std::uint8_t(Command::SetOutBit) ? bit : 0);
        }
        break;
    case Command::WriteOutWord:
        if (group0)
            writes(0xFFFFFFFFu, c.fieldB);
        break;
    // Each delayed switch-off awaits bit 0 of group 0 reading as set, whatever its parameter, and
    // only when that bit is known to be clear.
    case Command::DelayOff100ms:
    case Command::DelayOff500ms:
    case Command::DelayOff1s:
        writes(1u, 1u);
        break;
    default:
        break;
    }
    return e;
}

// Walks the arguments once, turning each command word and the numbers it consumes into a Send
// appended to out. On the first bad word it prints the usage to stderr and returns false, leaving
// out partly filled. Selectors count 1, 2, 3 over frames only and, being one byte, wrap from 255
// to 0.
bool parseCommands(const QStringList &args, std::vector<Send> &out)
{
    bool splitNext = false;
    bool badNext = false;
    std::uint8_t selector = 1;
    for (int i = 0; i < args.size(); ++i) {
        const QString &c = args[i];
        bool ok = true;
        // Consumes the next argument as a number in the given base, where 0 takes C notation. A
        // missing or unparsable argument clears ok and yields 0, and ok then stays false for the
        // rest of this word.
        auto number = [&](int base = 10) {
            if (++i >= args.size()) {
                ok = false;
                return 0u;
            }
            bool good = false;
            const uint v = args[i].toUInt(&good, base);
            ok = ok && good;
            return v;
        };
        // An argument after a code that reads as a number belongs to it.
        auto optional = [&](uint &v) {
            // Unlike number, it leaves a non-number in place, so in "code 7 read" the word read
            // still becomes its own command.
            if (i + 1 >= args.size())
                return false;
            bool good = false;
            const uint n = args[i + 1].toUInt(&good, 0);
            if (good) {
                v = n;
                ++i;
            }
            return good;
        };
        std::optional<CommandFrame> frame;
        if (c == QLatin1String("set")) {
            frame = CommandFrame::make(Command::SetOutBit, 0, number());
        } else if (c == QLatin1String("clear")) {
            frame = CommandFrame::make(Command::ClearOutBit, 0, number());
        } else if (c == QLatin1String("word")) {
            frame = CommandFrame::make(Command::WriteOutWord, 0, 0, number(16));
        } else if (c == QLatin1String("read")) {
            frame = CommandFrame::make(Command::ReadGroup);
        } else if (c == QLatin1String("refresh")) {
            frame = CommandFrame::make(Command::Refresh);
        } else if (c == QLatin1String("stop")) {
            frame = CommandFrame::make(Command::StopAll);
        } else if (c == QLatin1String("pulse")) {
            const uint n = number();
            const uint count = number();
            const uint setMs = number();
            const uint clearMs = number();
            // Only the low three bits of N are kept and combined with 0x10, so pulse 9 gives 0x11,
            // the same as pulse 1; the count and both times are cut to 16 bits.
            frame = CommandFrame::makePulser(std::uint8_t(0x10 | (n & 7)), std::uint16_t(count),
                                             std::uint16_t(setMs), std::uint16_t(clearMs), 0);
        } else if (c == QLatin1String("code")) {
            const uint code = number(0);
            uint p = 0, a = 0, b = 0;
            // Fields are taken in order: B is tried only after P and A have both read as numbers.
            if (optional(p) && optional(a))
                optional(b);
            // Only the code and P are range checked here; A and B are passed on as they were read.
            ok = ok && code <= 255 && p <= 255;
            frame = CommandFrame::make(static_cast<Command>(code & 0xFF), std::uint8_t(p), a, b);
        } else if (c == QLatin1String("split")) {
            splitNext = true;
        } else if (c == QLatin1String("badsum")) {
            badNext = true;
        } else if (c == QLatin1String("junk")) {
            // The short-circuit on the next line keeps args[i] from being read when the hex
            // argument is missing.
            const QByteArray raw =
                ++i < args.size() ? QByteArray::fromHex(args[i].toLatin1()) : QByteArray();
            // QByteArray::fromHex skips characters that are not hex digits, so this size test
            // turns down any argument with such a character or with an odd length. For example,
            // 00ff17 gives 3 bytes from 6 characters and passes, while 0g1 gives 1 byte from 3
            // characters and fails.
            ok = !raw.isEmpty() && raw.size() * 2 == args[i].size();
            // Raw bytes carry no command, so nothing is awaited after them, and a pending split or
            // badsum stays pending for the next frame.
            if (ok)
                out.push_back(
                    {std::vector<std::uint8_t>(raw.begin(), raw.end()), false, false, {}});
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "kavro-link-send: bad command near '%s'\n%s", qPrintable(c),
                         kUsage);
            return false;
        }
        if (frame) {
            // The selector is set before encoding so that the encoded bytes carry it.
            frame->selector = selector++;
            auto wire = frame->encode();
            // Byte 15 of the encoded frame is raised by one, with 255 wrapping to 0. The Send then
            // gets no command, so no answer is awaited for it.
            if (badNext)
                wire[15] = std::uint8_t(wire[15] + 1);
            out.push_back({std::vector<std::uint8_t>(wire.begin(), wire.end()), true, splitNext,
                           badNext ? std::nullopt : frame});
            // split and badsum act on this one frame only; a trailing split or badsum with no
            // frame after it is dropped without notice.
            splitNext = badNext = false;
        }
    }
    return true;
}

// In JSON mode the direction and the hex of the bytes come first, followed by the caller's fields,
// all in one object on one line. Text mode prints only the arrow and the caller's text.
void print(bool json, bool toCard, const std::uint8_t *bytes, std::size_t size,
           const kavro::wire::Fields &fields, const std::string &text)
{
    if (json) {
        kavro::wire::Fields all;
        all.addText("dir", toCard ? "to_card" : "to_client")
            .addText("bytes", kavro::wire::hexBytes(bytes, size))
            .append(fields);
        std::printf("{%s}\n", all.jsonMembers().c_str());
    } else {
        std::printf("%s %s\n", toCard ? "->" : "<-", text.c_str());
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool json = false;
    int timeoutMs = kDefaultTimeoutMs;
    // Options are read only while the leading argument starts with '-', so everything from
    // HOST:PORT on is left to the command parser.
    while (!args.isEmpty() && args[0].startsWith(QLatin1String("-"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--json")) {
            json = true;
        } else if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == QLatin1String("--timeout") ||
                   option.startsWith(QLatin1String("--timeout="))) {
            // Takes the value after '=' or else the next argument; with neither, the empty string
            // fails toInt and the program exits with 2.
            const QString value = option.contains(QLatin1Char('='))
                                      ? option.section(QLatin1Char('='), 1)
                                      : (args.isEmpty() ? QString() : args.takeFirst());
            bool ok = false;
            timeoutMs = value.toInt(&ok);
            if (!ok || timeoutMs < 1 || timeoutMs > 600000) {
                std::fprintf(stderr,
                             "kavro-link-send: --timeout takes milliseconds, 1 to 600000: %s\n",
                             qPrintable(value));
                return 2;
            }
        } else {
            std::fprintf(stderr, "kavro-link-send: no such option: %s\n%s", qPrintable(option),
                         kUsage);
            return 2;
        }
    }
    if (args.size() < 2 || !args[0].contains(QLatin1Char(':'))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The host is everything before the first ':' and the port text everything after it; readPort
    // decides whether that text is a valid port.
    const QString host = args[0].section(QLatin1Char(':'), 0, 0);
    const QString portText = args[0].section(QLatin1Char(':'), 1);
    const auto port = kavro::discovery::readPort(portText.toStdString());
    if (host.isEmpty() || !port) {
        std::fprintf(stderr, "kavro-link-send: not a HOST:PORT (port 1 to 65535): %s\n",
                     qPrintable(args[0]));
        return 2;
    }
    std::vector<Send> sends;
    if (!parseCommands(args.mid(1), sends))
        return 2;

    QTcpSocket socket;
    socket.connectToHost(host, *port);
    // The connection attempt has its own two-second limit, separate from --timeout.
    if (!socket.waitForConnected(2000)) {
        std::fprintf(stderr, "kavro-link-send: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    // Turns off the delaying of small writes, so each frame or half frame leaves as soon as it is
    // written.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    kavro::link::CardFrameReader reader;
    std::optional<std::uint32_t> outputs; // group 0's outputs as the card last reported them
    // Counts card frames over the whole connection, not per block; zero means the card has sent
    // nothing at all.
    std::uint64_t frames = 0;
    Expect expect;
    bool answered = false;
    // Each decoded card frame is re-encoded so its bytes can be printed. It keeps outputs current
    // from each group 0 report and marks the awaited answer once that is seen.
    auto onFrame = [&](const CardFrame &f) {
        const auto wire = f.encodeForWire();
        const auto fields = kavro::wire::describeCardFrame(wire.data());
        print(json, false, wire.data(), wire.size(), fields, kavro::wire::cardFrameText(fields));
        ++frames;
        if (f.kind() == CardFrameKind::GroupReport && f.group() == 0)
            outputs = f.outputWord();
        if (!answered && expect.answeredBy(f))
            answered = true;
    };
    // Blocks for up to a second until the bytes are out; the result is not checked.
    auto write = [&socket](const std::uint8_t *data, std::size_t size) {
        socket.write(reinterpret_cast<const char *>(data), qint64(size));
        socket.flush();
        socket.waitForBytesWritten(1000);
    };
    for (const Send &s : sends) {
        std::string sent;
        if (s.frame) {
            const auto fields = kavro::wire::describeCommandFrame(s.bytes.data());
            sent = kavro::wire::commandText(fields);
            print(json, true, s.bytes.data(), s.bytes.size(), fields, sent);
        } else {
            kavro::wire::Fields fields;
            fields.add("count", std::int64_t(s.bytes.size()));
            sent = std::to_string(s.bytes.size()) +
                   " raw bytes: " + kavro::wire::hexBytes(s.bytes.data(), s.bytes.size(), " ");
            print(json, true, s.bytes.data(), s.bytes.size(), fields, sent);
        }
        std::fflush(stdout);
        // The expectation uses the outputs as they were reported before this block is sent.
        expect = s.command ? expectFor(*s.command, outputs) : Expect{};
        answered = expect.what == Expect::Nothing;
        // Taken before sending, so that only the bytes skipped while listening for this block are
        // reported after it.
        const std::uint64_t skippedBefore = reader.skippedBytes();
        QElapsedTimer listening;
        listening.start();
        if (s.split) {
            // With an odd size the second write gets the extra byte, for example 17 bytes go as 8
            // then 9.
            const std::size_t half = s.bytes.size() / 2;
            write(s.bytes.data(), half);
            QThread::msleep(200);
            write(s.bytes.data() + half, s.bytes.size() - half);
        } else {
            write(s.bytes.data(), s.bytes.size());
        }
        // Wait for the answer, if one is due; then print what else the card sends within a
        // short while: until it has been quiet for 150 ms, and never longer than a second
        // (or 150 ms after a late answer), since a card whose inputs or pulse trains keep
        // changing is never quiet.
        qint64 answeredAt = answered ? 0 : -1;
        bool closed = false;
        // While the answer is outstanding (answeredAt -1), the only limit is timeoutMs. After it
        // arrives, each wait lasts at most 150 ms, and the loop ends at the first wait that brings
        // nothing, or at max(1000, answeredAt + 150). An answer at 40 ms ends by 1000 ms; an
        // answer at 1800 ms ends by 1950 ms. A block awaiting nothing starts with answeredAt 0.
        for (;;) {
            const qint64 now = listening.elapsed();
            qint64 wait = 0;
            if (answeredAt < 0) {
                if (now >= timeoutMs)
                    break;
                wait = timeoutMs - now;
            } else {
                const qint64 until = std::max<qint64>(1000, answeredAt + 150);
                if (now >= until)
                    break;
                wait = std::min<qint64>(150, until - now);
            }
            const bool ready = socket.waitForReadyRead(int(wait));
            // Whatever has arrived is read and fed even when the wait timed out, so bytes that
            // came just before a close are still decoded before the close is noticed.
            const QByteArray data = socket.readAll();
            reader.feed(reinterpret_cast<const std::uint8_t *>(data.constData()),
                        std::size_t(data.size()), onFrame);
            // Checked after feeding, because onFrame is what sets answered.
            if (answered && answeredAt < 0)
                answeredAt = listening.elapsed();
            if (!ready && socket.state() != QAbstractSocket::ConnectedState) {
                closed = true;
                break;
            }
            if (!ready && answeredAt >= 0)
                break;
        }
        // Only bytes the reader dropped during this block's listening are counted.
        const std::uint64_t skipped = reader.skippedBytes() - skippedBefore;
        if (skipped > 0) {
            kavro::wire::Fields fields;
            fields.add("count", std::int64_t(skipped)).addText("reason", "no card frame");
            if (json)
                std::printf("{\"dir\":\"to_client\",\"event\":\"skipped\",%s}\n",
                            fields.jsonMembers().c_str());
            else
                std::printf("<- skipped %llu bytes (no card frame)\n",
                            static_cast<unsigned long long>(skipped));
        }
        std::fflush(stdout);
        // The reason appended tells garbled bytes apart from a card that has sent no frame since
        // connecting.
        if (!answered) {
            std::string why;
            if (skipped > 0)
                why = "; " + std::to_string(skipped) +
                      " bytes came that were no card frame: the answer may have come garbled";
            else if (frames == 0)
                why = "; the card has sent nothing since the connection opened";
            if (closed)
                std::fprintf(stderr,
                             "kavro-link-send: the card closed the connection before answering "
                             "%s%s\n",
                             sent.c_str(), why.c_str());
            else
                std::fprintf(stderr, "kavro-link-send: no answer to %s within %d ms%s\n",
                             sent.c_str(), timeoutMs, why.c_str());
            return 1;
        }
        // The card closed after answering: the answer counts, but the run still ends with 1.
        if (closed) {
            std::fprintf(stderr, "kavro-link-send: the card closed the connection after %s\n",
                         sent.c_str());
            return 1;
        }
    }
    return 0;
}
