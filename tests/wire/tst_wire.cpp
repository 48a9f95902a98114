/*
 * GoogleTest checks for the wire tools: the trace writer's JSON records and the text descriptions
 * of command and card frames, the command-stream tracker that splits a client's bytes into frames
 * and skipped runs, and the VCD writer. Each expected result is built independently of the code
 * under test. Trace records are rebuilt from the plain bytes of the shared vectors, and stream
 * events come from hand-made byte mixes. A randomized run checks the tracker against the card's
 * own CommandWindow fed the same bytes. Capture gathers what a writer prints to a temporary stdio
 * file and reads it back as lines.
 */
#include "link/cardframe.h"
#include "link/commandframe.h"
#include "link/commandwindow.h"
#include "support/linkvectors.h"
#include "wire/commandstream.h"
#include "wire/framedescription.h"
#include "wire/tracewriter.h"
#include "wire/vcdwriter.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kavro;
using namespace kavro::testsupport;
using wire::CommandStream;

namespace {

std::string hex(const std::vector<std::uint8_t> &v)
{
    return wire::hexBytes(v.data(), v.size());
}

// Reads four bytes starting at at as a big-endian number, so 00 00 01 2C gives 300; p must hold at
// least at + 4 bytes.
std::uint32_t be32(const std::vector<std::uint8_t> &p, std::size_t at)
{
    return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
           (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}

// What a stdio stream received, read back as lines.
struct Capture
{
    // tmpfile gives an anonymous file that disappears when the destructor closes it.
    std::FILE *file = std::tmpfile();
    ~Capture() { std::fclose(file); }
    std::vector<std::string> lines() const
    {
        // Flushing before rewinding puts everything the writer buffered into the file before it is
        // read back.
        std::fflush(file);
        std::rewind(file);
        std::vector<std::string> out;
        char buf[4096];
        // A line longer than 4095 characters comes back split across several entries.
        while (std::fgets(buf, sizeof buf, file)) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            out.push_back(l);
        }
        return out;
    }
};

} // namespace

// The trace's records for the independent vectors, built from the plain bytes by hand: every
// field where the frame layout puts it, in the trace's order.
TEST(Trace, DecodesEveryIndependentVector)
{
    const VectorFile file = loadVectors();
    // The count of 18 also shows that the vector file was found and parsed.
    ASSERT_EQ(file.vectors.size(), 18u) << "vector file not found or not understood";
    Capture out;
    wire::TraceWriter trace(out.file, wire::TraceWriter::Format::Json,
                            wire::TraceWriter::Clock::now(), file.key);
    // Card 2, client 5 and this peer must appear in every record, which the loop below checks.
    const wire::TraceParty who{2, 5, "127.0.0.1:4000"};
    std::vector<std::string> expected;
    for (const Vector &v : file.vectors) {
        const auto &p = v.plain;
        std::string e;
        if (v.command) {
            // The expected record reads the plain frame: code at byte 4, selector at 5, param at
            // 6, field_a as a big-endian number at bytes 7 to 10, and field_b at 11 to 14.
            trace.commandFrame(who, v.sent.data());
            e = "\"dir\":\"to_card\",\"bytes\":\"" + hex(v.sent) + "\",\"checksum_ok\":true" +
                ",\"code\":" + std::to_string(p[4]) + ",\"name\":\"" + wire::commandName(p[4]) +
                "\",\"selector\":" + std::to_string(p[5]) + ",\"param\":" + std::to_string(p[6]) +
                ",\"field_a\":" + std::to_string(be32(p, 7)) +
                ",\"field_b\":" + std::to_string(be32(p, 11));
        } else {
            // The card-frame trace reads 17 bytes, so a zero is appended to the vector's bytes,
            // and the hex must show that zero too.
            std::vector<std::uint8_t> wire17 = v.sent;
            wire17.push_back(0);
            trace.cardFrame(who, wire17.data());
            const std::uint8_t status = p[5];
            // 0xFF is tested first because it also has bit 0x10 set. Any other status with that
            // bit, such as 0x11, is a pulser status, exactly 0x09 is a blank reply, and everything
            // else is a group report.
            const char *kind = status == 0xFF   ? "heartbeat"
                               : status & 0x10  ? "pulser_status"
                               : status == 0x09 ? "blank_reply"
                                                : "group_report";
            e = "\"dir\":\"to_client\",\"bytes\":\"" + hex(wire17) +
                "\",\"checksum_ok\":true,\"kind\":\"" + kind +
                "\",\"sequence\":" + std::to_string(p[2]) +
                ",\"selector\":" + std::to_string(p[4]) + ",\"status\":" + std::to_string(status) +
                ",\"param\":" + std::to_string(p[6]);
            // For the other kinds the fragment stops at param, so whatever follows it in the
            // record is not checked.
            if (std::string(kind) == "group_report")
                e += ",\"group\":" + std::to_string(p[6]) +
                     ",\"inputs\":" + std::to_string(be32(p, 7)) +
                     ",\"outputs\":" + std::to_string(be32(p, 11)) + "}";
            else if (std::string(kind) == "pulser_status")
                e += ",\"running\":[" + std::to_string(p[7]) + "," + std::to_string(p[8]) + "," +
                     std::to_string(p[9]) + "," + std::to_string(p[10]) + "," +
                     std::to_string(p[11]) + "," + std::to_string(p[12]) + "," +
                     std::to_string(p[13]) + "," + std::to_string(p[14]) + "]}";
        }
        expected.push_back(e);
    }
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), expected.size());
    std::set<std::string> kinds;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // rfind at position 0 tests for a prefix: every record must start with its timestamp.
        EXPECT_EQ(lines[i].rfind("{\"t_us\":", 0), 0u);
        EXPECT_NE(lines[i].find(",\"card\":2,\"client\":5,\"peer\":\"127.0.0.1:4000\","
                                "\"event\":\"frame\","),
                  std::string::npos);
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << expected[i];
        EXPECT_EQ(lines[i].back(), '}');
        // The offset k + 8 skips the eight characters of "kind":" to reach the value.
        const auto k = lines[i].find("\"kind\":\"");
        if (k != std::string::npos)
            kinds.insert(lines[i].substr(k + 8, lines[i].find('"', k + 8) - k - 8));
    }
    EXPECT_GE(kinds.size(), 2u) << "the vectors should cover more than one kind of card frame";
}

TEST(Trace, MeaningOfEachCommandAndTextForm)
{
    using link::Command;
    using link::CommandFrame;
    struct Case
    {
        CommandFrame frame;
        // An empty fragment is found at position 0 of any string, so cases with an empty fragment
        // check only the text form.
        const char *json; // members after field_b
        const char *text;
    };
    const Case cases[] = {
        {CommandFrame::make(Command::SetOutBit, 0, 5), R"("group":0,"bit":5)",
         "SetOutBit(1) sel 0x00 group 0 bit 5"},
        {CommandFrame::make(Command::WriteOutWord, 0, 0, 0x80000001u, 0x2A),
         R"("group":0,"word":2147483649)", "WriteOutWord(17) sel 0x2a group 0 word 80000001"},
        {CommandFrame::makePulser(0x1F, 0xFFFF, 100, 50, 20),
         R"("pulser":"all","start_level":1,"count":65535,"set_ms":100,"clear_ms":50,"delay_ms":20)",
         "ConfigurePulser(11) sel 0x00 pulser all start_level 1 count 65535 set_ms 100 clear_ms "
         "50 delay_ms 20"},
        {CommandFrame::makePulser(0x0A, 3, 10, 10, 0), R"("pulser":2,"start_level":0,"count":3)",
         "ConfigurePulser(11) sel 0x00 pulser 2 start_level 0 count 3 set_ms 10 clear_ms 10 "
         "delay_ms 0"},
        {CommandFrame::make(Command::DelayOff500ms, 7), R"("count":7,"off_after_ms":3500)",
         "DelayOff500ms(19) sel 0x00 count 7 off_after_ms 3500"},
        {CommandFrame::make(Command::BlankQuery, 9), "", "BlankQuery(10) sel 0x00 param 9"},
        {CommandFrame::make(static_cast<Command>(200), 0), "", "Unknown(200) sel 0x00"},
    };
    for (const Case &c : cases) {
        const auto wire = c.frame.encode();
        const auto fields = wire::describeCommandFrame(wire.data());
        EXPECT_EQ(wire::commandText(fields), c.text);
        const std::string json = fields.jsonMembers();
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
    }

    auto bad = CommandFrame::make(Command::ClearOutBit, 0, 3).encode();
    // Bumping the checksum byte leaves the fields readable; the text form gains BAD CHECKSUM at
    // its end.
    bad[15] = std::uint8_t(bad[15] + 1);
    EXPECT_EQ(wire::commandText(wire::describeCommandFrame(bad.data())),
              "ClearOutBit(2) sel 0x00 group 0 bit 3 BAD CHECKSUM");

    // The input and output words are printed as eight hex digits, so 0x20 becomes 00000020.
    const auto report = link::CardFrame::groupReport(7, 0x01, 0, 1, 0x20, 7).encode();
    EXPECT_EQ(wire::cardFrameText(wire::describeCardFrame(report.data())),
              "group_report seq 7 sel 0x07 status 0x01 group 0 in 00000001 out 00000020");
    const auto pulsers =
        link::CardFrame::pulserStatus(3, 0x11, 1, {1, 0, 0, 1, 0, 0, 0, 1}, 3).encode();
    EXPECT_EQ(wire::cardFrameText(wire::describeCardFrame(pulsers.data())),
              "pulser_status seq 3 sel 0x03 status 0x11 param 1 running 10010001");
}

// What the stream tracker says of bytes from a client, against the card's own window.
TEST(CommandStream, TellsFramesAndSkippedBytesAsTheCardFindsThem)
{
    using link::Command;
    using link::CommandFrame;
    // The different field_b values, 1 and 2, keep the two frames' bytes distinct.
    const auto a = CommandFrame::make(Command::SetOutBit, 0, 5, 0, 1).encode();
    const auto b = CommandFrame::make(Command::ReadGroup, 0, 0, 0, 2).encode();
    auto badHeader = link::scrambleCommandFrame(CommandFrame::make(Command::Refresh).plain());
    {
        // A plain byte 2 other than 0x53 with a right checksum: consumed, no command.
        auto plain = CommandFrame::make(Command::Refresh).plain();
        plain[2] = 0x54;
        badHeader = link::scrambleCommandFrame(plain);
    }
    auto broken = a;
    // Adding one to the checksum byte breaks the frame without moving its header.
    broken[15] = std::uint8_t(broken[15] + 1);

    using Bytes = std::vector<std::uint8_t>;
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes A(a.begin(), a.end()), B(b.begin(), b.end());
    struct Case
    {
        const char *name;
        Bytes bytes;
        std::size_t chunk;               // bytes per feed
        std::vector<std::string> events; // "frame" or "reason:count"
    };
    const Case cases[] = {
        {"two frames back to back", cat({A, B}), 32, {"frame", "frame"}},
        {"one byte a feed", cat({A}), 1, {"frame"}},
        {"junk in front", cat({{0x00, 0xFF, 0x17}, A}), 19, {"bad checksum:3", "frame"}},
        {"a trailer between", cat({A, {0x00}, B}), 33, {"frame", "bad checksum:1", "frame"}},
        {"bad header",
         cat({Bytes(badHeader.begin(), badHeader.end()), A}),
         32,
         {"bad header:16", "frame"}},
        {"cut off", cat({A, Bytes(A.begin(), A.begin() + 10)}), 26, {"frame", "cut off:10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CommandStream stream;
        std::vector<CommandStream::Event> events;
        for (std::size_t at = 0; at < c.bytes.size(); at += c.chunk) {
            const auto n = std::min(c.chunk, c.bytes.size() - at);
            for (auto &e : stream.feed(c.bytes.data() + at, n))
                events.push_back(std::move(e));
        }
        // close() reports whatever is still buffered, such as the tail of a cut-off frame.
        for (auto &e : stream.close())
            events.push_back(std::move(e));
        std::vector<std::string> seen;
        for (const auto &e : events)
            seen.push_back(e.type == CommandStream::Event::Type::Frame
                               ? "frame"
                               : std::string(e.reason) + ":" + std::to_string(e.bytes.size()));
        EXPECT_EQ(seen, c.events);
    }

    // A broken frame in front of a good one: the card loses the 16 broken bytes, or, when a
    // window across both happens to add up, more; either way each byte is told exactly once,
    // in order, and the frames are the ones the card executes.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        for (int k = 0; k < 6; ++k) {
            // Six pieces are drawn from four kinds: a broken frame, a random byte followed by
            // 0x00, frame A or frame B.
            const int pick = int(random() % 4);
            const Bytes piece = pick == 0   ? Bytes(broken.begin(), broken.end())
                                : pick == 1 ? Bytes{std::uint8_t(random()), 0x00}
                                : pick == 2 ? A
                                            : B;
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        CommandStream tracker;
        link::CommandWindow card;
        Bytes told;
        std::vector<Bytes> frames, executed;
        std::size_t at = 0;
        while (at < stream.size()) {
            // Feeds of 1 to 20 bytes split frames at arbitrary points.
            const std::size_t n = std::min<std::size_t>(1 + random() % 20, stream.size() - at);
            for (std::size_t i = at; i < at + n; ++i)
                if (card.push(stream[i]) == link::CommandWindow::Result::Command)
                    executed.push_back(Bytes(stream.begin() + std::ptrdiff_t(i) - 15,
                                             stream.begin() + std::ptrdiff_t(i) + 1));
            for (const auto &e : tracker.feed(stream.data() + at, n)) {
                told.insert(told.end(), e.bytes.begin(), e.bytes.end());
                if (e.type == CommandStream::Event::Type::Frame)
                    frames.push_back(e.bytes);
            }
            at += n;
        }
        for (const auto &e : tracker.close())
            told.insert(told.end(), e.bytes.begin(), e.bytes.end());
        // Every byte must be reported exactly once and in order, whether inside a frame or a
        // skipped run.
        ASSERT_EQ(told, stream) << "round " << round;
        ASSERT_EQ(frames, executed) << "round " << round;
    }
}

TEST(VcdWriter, WritesHeaderLevelsAndChangesInTimeOrder)
{
    Capture out;
    // An origin ahead of now: the dump starts at time 0.
    wire::VcdWriter vcd(out.file, wire::VcdWriter::Clock::now() + std::chrono::hours(1));
    // The third argument is the starting level, listed under $dumpvars. Identifiers !, " and # are
    // handed out in the order signals are added.
    const int in0 = vcd.addSignal("card0", "card0_in0", true);
    const int out0 = vcd.addSignal("card0", "card0_out0", false);
    const int in1 = vcd.addSignal("card1", "card1_in0", false);
    // begin writes the header and the starting levels at time #0.
    vcd.begin();
    vcd.changeAt(1500, out0, true);
    vcd.changeAt(1500, in1, true);
    vcd.changeAt(1600, out0, true); // no change: nothing written
    // After the change at 2000, the change stamped 1900 is written under #2000, as the comment
    // below says.
    vcd.changeAt(2000, in0, false);
    vcd.changeAt(1900, out0, false); // late news goes at the last time
    const auto lines = out.lines();
    const std::vector<std::string> head = {"$version kavro-board-host $end",
                                           "$timescale 1 us $end",
                                           "$scope module card0 $end",
                                           "$var wire 1 ! card0_in0 $end",
                                           "$var wire 1 \" card0_out0 $end",
                                           "$upscope $end",
                                           "$scope module card1 $end",
                                           "$var wire 1 # card1_in0 $end",
                                           "$upscope $end",
                                           "$enddefinitions $end"};
    // Six lines must follow the header: at least #0, $dumpvars, three levels and $end.
    ASSERT_GE(lines.size(), head.size() + 6);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(head.size())), head);
    const std::vector<std::string> tail(lines.begin() + long(head.size()) + 1, lines.end());
    EXPECT_EQ(lines[head.size()], "#0");
    const std::vector<std::string> body = {"$dumpvars", "1!", "0\"",   "0#", "$end", "#1500",
                                           "1\"",       "1#", "#2000", "0!", "0\""};
    EXPECT_EQ(tail, body);

    std::set<std::string> ids;
    // The first 100000 identifiers must all differ and use only printable characters from ! to ~.
    for (std::size_t i = 0; i < 100000; ++i) {
        const std::string id = wire::VcdWriter::identifier(i);
        for (const char ch : id)
            ASSERT_TRUE(ch >= '!' && ch <= '~');
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100000u);
}
