// kavro-link-send: sends board link commands to a card and prints, decoded, what it sends and
// what the card answers.
//   kavro-link-send [--json] HOST:PORT COMMAND...
// For scripts and demos; the testers speak the link through the board library.
#include "link/cardframereader.h"
#include "link/commandframe.h"
#include "wire/framedescription.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>

using kavro::link::Command;
using kavro::link::CommandFrame;

namespace {

const char *const kUsage =
    "usage: kavro-link-send [--json] HOST:PORT COMMAND...\n"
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
    "with --json as one JSON object a line.\n";

// What goes on the wire, in order.
struct Send
{
    std::vector<std::uint8_t> bytes;
    bool frame = true;  // a command frame (else raw bytes)
    bool split = false; // in two writes
};

bool parseCommands(const QStringList &args, std::vector<Send> &out)
{
    bool splitNext = false;
    bool badNext = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &c = args[i];
        bool ok = true;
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
            frame = CommandFrame::makePulser(std::uint8_t(0x10 | (n & 7)), std::uint16_t(count),
                                             std::uint16_t(setMs), std::uint16_t(clearMs), 0);
        } else if (c == QLatin1String("code")) {
            const uint code = number(0);
            uint p = 0, a = 0, b = 0;
            if (optional(p) && optional(a))
                optional(b);
            ok = ok && code <= 255 && p <= 255;
            frame = CommandFrame::make(static_cast<Command>(code & 0xFF), std::uint8_t(p), a, b);
        } else if (c == QLatin1String("split")) {
            splitNext = true;
        } else if (c == QLatin1String("badsum")) {
            badNext = true;
        } else if (c == QLatin1String("junk")) {
            const QByteArray raw =
                ++i < args.size() ? QByteArray::fromHex(args[i].toLatin1()) : QByteArray();
            ok = !raw.isEmpty() && raw.size() * 2 == args[i].size();
            if (ok)
                out.push_back({std::vector<std::uint8_t>(raw.begin(), raw.end()), false, false});
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "kavro-link-send: bad command near '%s'\n%s", qPrintable(c),
                         kUsage);
            return false;
        }
        if (frame) {
            auto wire = frame->encode();
            if (badNext)
                wire[15] = std::uint8_t(wire[15] + 1);
            out.push_back({std::vector<std::uint8_t>(wire.begin(), wire.end()), true, splitNext});
            splitNext = badNext = false;
        }
    }
    return true;
}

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
    const bool json = !args.isEmpty() && args[0] == QLatin1String("--json");
    if (json)
        args.removeFirst();
    if (args.size() < 2 || !args[0].contains(QLatin1Char(':'))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const QString host = args[0].section(QLatin1Char(':'), 0, 0);
    const quint16 port = quint16(args[0].section(QLatin1Char(':'), 1).toUInt());
    std::vector<Send> sends;
    if (!parseCommands(args.mid(1), sends))
        return 2;

    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(2000)) {
        std::fprintf(stderr, "kavro-link-send: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    kavro::link::CardFrameReader reader;
    auto onFrame = [json](const kavro::link::CardFrame &f) {
        const auto wire = f.encodeForWire();
        const auto fields = kavro::wire::describeCardFrame(wire.data());
        print(json, false, wire.data(), wire.size(), fields, kavro::wire::cardFrameText(fields));
    };
    auto write = [&socket](const std::uint8_t *data, std::size_t size) {
        socket.write(reinterpret_cast<const char *>(data), qint64(size));
        socket.flush();
        socket.waitForBytesWritten(1000);
    };
    for (const Send &s : sends) {
        if (s.frame) {
            const auto fields = kavro::wire::describeCommandFrame(s.bytes.data());
            print(json, true, s.bytes.data(), s.bytes.size(), fields,
                  kavro::wire::commandText(fields));
        } else {
            kavro::wire::Fields fields;
            fields.add("count", std::int64_t(s.bytes.size()));
            print(json, true, s.bytes.data(), s.bytes.size(), fields,
                  std::to_string(s.bytes.size()) +
                      " raw bytes: " + kavro::wire::hexBytes(s.bytes.data(), s.bytes.size(), " "));
        }
        std::fflush(stdout);
        if (s.split) {
            const std::size_t half = s.bytes.size() / 2;
            write(s.bytes.data(), half);
            QThread::msleep(200);
            write(s.bytes.data() + half, s.bytes.size() - half);
        } else {
            write(s.bytes.data(), s.bytes.size());
        }
        // Print what the card answers within a short while: until it has been quiet for
        // 150 ms, and never longer than a second, since a card whose inputs or pulse trains
        // keep changing is never quiet.
        QElapsedTimer listening;
        listening.start();
        const std::uint64_t skippedBefore = reader.skippedBytes();
        while (listening.elapsed() < 1000 &&
               socket.waitForReadyRead(int(qMin<qint64>(150, 1000 - listening.elapsed())))) {
            const QByteArray data = socket.readAll();
            reader.feed(reinterpret_cast<const std::uint8_t *>(data.constData()),
                        std::size_t(data.size()), onFrame);
        }
        if (const std::uint64_t skipped = reader.skippedBytes() - skippedBefore; skipped > 0) {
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
    }
    return 0;
}
