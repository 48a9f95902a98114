/*
 * Checks the link codec against a vector file and against layout rules. Plain frames are 15 bytes
 * and wire frames 16. Scrambling and descrambling are tested both ways for command and card
 * frames, along with the checksum over sent bytes, the key window a selector picks, and the typed
 * CommandFrame and CardFrame builders and decoders. The vector test passes the file's key
 * explicitly; the other tests use the single-argument scramble calls or typed encode. Plain frames
 * are compared whole, so moving any field to another byte fails at once.
 */
#include "link/cardframe.h"
#include "link/commandframe.h"
#include "link/linkcodec.h"
#include "support/linkvectors.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace kavro::link;
using namespace kavro::testsupport;

namespace {

// Copies the first 15 bytes into a fixed-size plain frame; the caller checks the size is 15 first,
// since a shorter vector would be read past its end.
PlainFrame toPlain(const std::vector<std::uint8_t> &v)
{
    PlainFrame p{};
    std::copy(v.begin(), v.begin() + 15, p.begin());
    return p;
}

} // namespace

TEST(LinkCodec, ReproducesEveryIndependentVectorInBothDirections)
{
    // Exactly 18 vectors are expected; a missing or unparsed file gives another count and stops
    // the test with the message below.
    const VectorFile file = loadVectors();
    ASSERT_EQ(file.vectors.size(), 18u) << "vector file not found or not understood";
    int commands = 0;
    // Each vector is checked in both directions. Scrambling its plain bytes must give the sent
    // bytes, and descrambling the sent bytes must give the plain bytes. The typed decoder of the
    // matching kind must also accept the frame and yield the same plain bytes.
    for (const Vector &v : file.vectors) {
        ASSERT_EQ(v.plain.size(), 15u);
        ASSERT_EQ(v.sent.size(), 16u);
        const PlainFrame plain = toPlain(v.plain);
        const WireFrame sent =
            v.command ? scrambleCommandFrame(plain, file.key) : scrambleCardFrame(plain, file.key);
        EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.end()), v.sent);
        const PlainFrame back = v.command ? descrambleCommandFrame(v.sent.data(), file.key)
                                          : descrambleCardFrame(v.sent.data(), file.key);
        EXPECT_EQ(back, plain);
        EXPECT_TRUE(checksumMatches(v.sent.data()));
        if (v.command) {
            ++commands;
            auto decoded = CommandFrame::decode(v.sent.data(), file.key);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->plain(), plain);
        } else {
            auto decoded = CardFrame::decode(v.sent.data(), file.key);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->plain(), plain);
        }
    }
    // Ten of the 18 vectors are command frames and eight card frames, so a wrong kind flag in the
    // file fails here even if every frame round-tripped.
    EXPECT_EQ(commands, 10);
}

TEST(LinkCodec, PlainFramesHaveTheirFixedLayout)
{
    const std::uint8_t s = 0x42;
    // A SetOutBit command for bit 5 with selector 0x42: the expected bytes put the selector at
    // index 5 and the bit number at index 10, every other field zero.
    const PlainFrame setOutBit = CommandFrame::make(Command::SetOutBit, 0, 5, 0, s).plain();
    const PlainFrame expectedCmd = {0xFA, 0x5A, 0x53, 0xFF, 0x01, s,    0x00, 0x00,
                                    0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(setOutBit, expectedCmd);

    // The expected bytes put the first argument 7 at index 2, the last argument at index 4, 0x01
    // at index 5, the input word at indices 7 to 10 and the output word at 11 to 14, each high
    // byte first.
    const PlainFrame report =
        CardFrame::groupReport(7, 0x01, 0, 0x00000001, 0x00000020, std::uint8_t(7 + s)).plain();
    const PlainFrame expectedCard = {0xFA, 0x5A, 0x07, 0x00, std::uint8_t(0x07 + s),
                                     0x01, 0x00, 0x00, 0x00, 0x00,
                                     0x01, 0x00, 0x00, 0x00, 0x20};
    EXPECT_EQ(report, expectedCard);
}

TEST(LinkCodec, WordsTravelMostSignificantByteFirst)
{
    const PlainFrame p = CardFrame::groupReport(1, 0, 0, 0x80000000u, 0x00000001u, 0).plain();
    EXPECT_EQ(p[7], 0x80);  // input 31 is the highest bit of byte 7
    EXPECT_EQ(p[14], 0x01); // output 0 is the lowest bit of byte 14
}

TEST(LinkCodec, ScramblingIsInvertibleForEverySelector)
{
    // Tries all 256 selector values; a card frame carries its selector at byte 4 and a command
    // frame at byte 5, and that byte must leave scrambling unchanged while the whole frame
    // descrambles back.
    for (int sel = 0; sel < 256; ++sel) {
        PlainFrame plain{};
        // Each byte depends on both selector and index, e.g. selector 1 at index 2 gives 31 + 194
        // + 13 = 238.
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = std::uint8_t(sel * 31 + i * 97 + 13);

        PlainFrame card = plain;
        card[4] = std::uint8_t(sel);
        const WireFrame cw = scrambleCardFrame(card);
        EXPECT_EQ(cw[4], sel) << "card selector travels in the clear";
        EXPECT_EQ(descrambleCardFrame(cw.data()), card) << "selector " << sel;

        PlainFrame cmd = plain;
        cmd[5] = std::uint8_t(sel);
        const WireFrame mw = scrambleCommandFrame(cmd);
        EXPECT_EQ(mw[5], sel) << "command selector travels in the clear";
        EXPECT_EQ(descrambleCommandFrame(mw.data()), cmd) << "selector " << sel;
    }
}

TEST(LinkCodec, SelectorPicksTheKeyWindowModuloThree)
{
    // A key byte matters to a frame exactly when it lies inside the selector's window.
    const KeyTable base = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // For selector sel only key bytes sel%3 to sel%3+11 may affect the frame: selector 255 gives
    // 255%3 = 0, the same window as selector 0, and selector 2 uses bytes 2 to 13, the last 12 of
    // the 14.
    for (int sel : {0, 1, 2, 255}) {
        const std::size_t first = std::size_t(sel % 3);
        PlainFrame card{};
        card[4] = std::uint8_t(sel);
        PlainFrame cmd{};
        cmd[5] = std::uint8_t(sel);
        for (std::size_t i = 0; i < base.size(); ++i) {
            KeyTable changed = base;
            // XOR with 0xFF changes every bit of the byte, so a key byte used inside the window
            // must change the scrambled frame.
            changed[i] ^= 0xFF;
            const bool inWindow = i >= first && i < first + 12;
            EXPECT_EQ(scrambleCardFrame(card, base) != scrambleCardFrame(card, changed), inWindow)
                << "card frame, selector " << sel << ", key byte " << i;
            EXPECT_EQ(scrambleCommandFrame(cmd, base) != scrambleCommandFrame(cmd, changed),
                      inWindow)
                << "command frame, selector " << sel << ", key byte " << i;
        }
    }
}

TEST(LinkCodec, ChecksumIsTakenOverTransmittedBytes)
{
    // The word 0xDEADBEEF makes wire and plain bytes differ, so the last wire byte can be shown to
    // be the low 8 bits of the sum of the 15 wire bytes and not of the plain bytes.
    const CommandFrame f = CommandFrame::make(Command::WriteOutWord, 0, 0, 0xDEADBEEF, 9);
    const WireFrame w = f.encode();
    unsigned wireSum = 0;
    unsigned plainSum = 0;
    const PlainFrame p = f.plain();
    for (int i = 0; i < 15; ++i) {
        wireSum += w[std::size_t(i)];
        plainSum += p[std::size_t(i)];
    }
    EXPECT_EQ(w[15], std::uint8_t(wireSum));
    EXPECT_NE(w[15], std::uint8_t(plainSum));

    WireFrame bad = w;
    // One flipped bit in byte 9 leaves the stored checksum stale, so decode must refuse the frame.
    bad[9] ^= 0x01;
    EXPECT_FALSE(CommandFrame::decode(bad.data()));
}

TEST(LinkCodec, TypedFramesRoundTrip)
{
    // The arguments 2, 100, 50 and 7 must come back after encode and decode as pulse count, set
    // time, clear time and start delay.
    const CommandFrame pulse = CommandFrame::makePulser(0x13, 2, 100, 50, 7, 200);
    const auto back = CommandFrame::decode(pulse.encode().data());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pulse);
    EXPECT_EQ(back->pulseCount(), 2);
    EXPECT_EQ(back->setTimeMs(), 100);
    EXPECT_EQ(back->clearTimeMs(), 50);
    EXPECT_EQ(back->startDelayMs(), 7);

    struct Case
    {
        const char *name;
        CardFrame frame;
        CardFrameKind kind;
    };
    const std::array<std::uint8_t, 8> flags = {0, 0, 0, 1, 0, 0, 0, 1};
    const Case cases[] = {
        {"group report", CardFrame::groupReport(9, 0x07, 0, 0x12345678, 0x9ABCDEF0, 17),
         CardFrameKind::GroupReport},
        {"pulser answer", CardFrame::pulserStatus(3, 0x11, 1, flags, 4),
         CardFrameKind::PulserStatus},
        {"trains ended", CardFrame::pulserStatus(3, 0x10, 0, flags, 4),
         CardFrameKind::PulserStatus},
        {"heartbeat", CardFrame::heartbeat(200, 201), CardFrameKind::Heartbeat},
        {"blank reply", CardFrame::blankReply(5, 0x33, 6), CardFrameKind::BlankReply},
    };
    for (const Case &c : cases) {
        // encodeForWire yields at least 17 bytes, and byte 16, just past the 16-byte frame, must
        // be zero for each kind of card frame.
        const auto wire = c.frame.encodeForWire();
        EXPECT_EQ(wire[16], 0x00) << c.name;
        const auto decoded = CardFrame::decode(wire.data());
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(*decoded, c.frame) << c.name;
        EXPECT_EQ(decoded->kind(), c.kind) << c.name;
    }
    // flags holds 1 at indices 3 and 7, so pulser 7 reads as running and pulser 0 does not.
    EXPECT_TRUE(CardFrame::pulserStatus(0, 0x11, 1, flags, 0).pulserRunning(7));
    EXPECT_FALSE(CardFrame::pulserStatus(0, 0x11, 1, flags, 0).pulserRunning(0));
}
