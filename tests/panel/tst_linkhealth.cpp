// The link line's arithmetic without a screen: rates from successive counter readings, what
// starts them over, and the figures' texts.
#include "cardfacts/linkhealth.h"

#include <cctype>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// Builds a connected reading with only frames, commands and counting time set; everything else,
// reconnects included, stays zero from the value-initialisation.
iolb_link_stats reading(unsigned long long frames, unsigned long long commands = 0,
                        unsigned long long countingMs = 1000)
{
    iolb_link_stats s{};
    s.size = sizeof s;
    s.connected = 1;
    s.counting_ms = countingMs;
    s.frames_received = frames;
    s.commands_sent = commands;
    return s;
}

} // namespace

TEST(LinkHealth, RatesComeFromTheTwoLatestReadings)
{
    LinkHealth h;
    h.add(reading(100, 10), 5000);
    EXPECT_TRUE(h.hasReading());
    EXPECT_FALSE(h.hasRates());
    EXPECT_EQ(h.framesPerSecond(), 0.0);

    // One second later on both clocks: 154 − 100 = 54 frames and 16 − 10 = 6 commands over 1.0 s.
    h.add(reading(154, 16, 2000), 6000);
    ASSERT_TRUE(h.hasRates());
    EXPECT_DOUBLE_EQ(h.rateSeconds(), 1.0);
    EXPECT_DOUBLE_EQ(h.framesPerSecond(), 54.0);
    // perSecond takes a member pointer, so any counter of the record is rated the way
    // framesPerSecond rates frames_received.
    EXPECT_DOUBLE_EQ(h.perSecond(&iolb_link_stats::commands_sent), 6.0);

    // The next rate is over the last step only, here two seconds.
    h.add(reading(164, 16, 4000), 8000);
    EXPECT_DOUBLE_EQ(h.rateSeconds(), 2.0);
    // 164 − 154 = 10 frames over 2 s gives 5, not the 64 frames over 3 s that a span from the
    // first reading would give; commands stayed at 16, so 0.
    EXPECT_DOUBLE_EQ(h.framesPerSecond(), 5.0);
    EXPECT_DOUBLE_EQ(h.perSecond(&iolb_link_stats::commands_sent), 0.0);
    EXPECT_EQ(h.latest().frames_received, 164u);
}

// A reading whose counts went back comes from a reset or from the card opened again: no rate
// spans it, and the one after it counts from it.
TEST(LinkHealth, CountsThatGoBackStartOver)
{
    // Each case names the one counter that went back from `same`; every other field of the later
    // reading is equal or larger.
    struct Case
    {
        const char *name;
        iolb_link_stats after;
    };
    iolb_link_stats fewerFrames = reading(3, 40, 9000);
    iolb_link_stats fewerCommands = reading(500, 2, 9000);
    iolb_link_stats shorterCounting = reading(500, 40, 100);
    // Only the reconnect count goes back here: reading leaves it at 0, against the 2 set on both
    // earlier readings.
    iolb_link_stats fewerReconnects = reading(500, 40, 9000);
    for (const Case &c :
         {Case{"frames", fewerFrames}, Case{"commands", fewerCommands},
          Case{"counting time", shorterCounting}, Case{"reconnects", fewerReconnects}}) {
        SCOPED_TRACE(c.name);
        LinkHealth h;
        iolb_link_stats before = reading(400, 30, 8000);
        before.reconnects = 2;
        h.add(before, 1000);
        iolb_link_stats same = reading(450, 35, 8500);
        same.reconnects = 2;
        h.add(same, 1500);
        ASSERT_TRUE(h.hasRates());

        // The time argument still moves forward, so the backward count alone must be what drops
        // the rate.
        h.add(c.after, 2500);
        EXPECT_FALSE(h.hasRates());
        EXPECT_EQ(h.framesPerSecond(), 0.0);
        EXPECT_EQ(h.latest().frames_received, c.after.frames_received);

        iolb_link_stats next = c.after;
        next.frames_received += 20;
        next.counting_ms += 500;
        // 20 frames over 500 ms gives 40/s, counted from c.after alone.
        h.add(next, 3000);
        ASSERT_TRUE(h.hasRates());
        EXPECT_DOUBLE_EQ(h.framesPerSecond(), 40.0);
    }
}

TEST(LinkHealth, ReadingsAtOneInstantGiveNoRate)
{
    LinkHealth h;
    // Both readings share time 700 and counting_ms 1000, so the 10 new frames have no span to be
    // divided by.
    h.add(reading(10), 700);
    h.add(reading(20), 700);
    EXPECT_FALSE(h.hasRates());
    EXPECT_EQ(h.framesPerSecond(), 0.0);
    EXPECT_EQ(h.latest().frames_received, 20u);
}

TEST(LinkHealth, ClearForgetsEverything)
{
    LinkHealth h;
    h.add(reading(10), 0);
    h.add(reading(20), 1000);
    h.clear();
    EXPECT_FALSE(h.hasReading());
    EXPECT_FALSE(h.hasRates());
    EXPECT_EQ(h.latest().frames_received, 0u);
    EXPECT_EQ(h.latest().size, sizeof(iolb_link_stats));
    // Counts lower than before the clear are no reset to it.
    h.add(reading(5), 2000);
    h.add(reading(15), 3000);
    EXPECT_DOUBLE_EQ(h.framesPerSecond(), 10.0);
}

// One row type for all three tables: a double holds whole milliseconds and fractional rates alike,
// and each test casts it to its function's type.
struct TextCase
{
    double value;
    const char *text;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.value << " reads " << c.text;
}

// "3_0_25": the row and the text it expects.
std::string caseName(const ::testing::TestParamInfo<TextCase> &info)
{
    // The index in front keeps names unique when two texts reduce alike, as "0" does for both 0
    // and -1 in RateText.
    std::string name = std::to_string(info.index) + "_";
    for (const char ch : std::string(info.param.text))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

class DurationText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(DurationText, ReadsAsAClock)
{
    // The value is cut to whole milliseconds; 999 still reads 00:00:00, so seconds are never
    // rounded up, and a day count leads only from 86400000 on.
    EXPECT_EQ(linkDurationText(std::uint64_t(GetParam().value)), GetParam().text);
}

// 754000 ms is 754 s, 12 min 34 s; the last row is 2 days plus 11045 s, 183845000 ms.
INSTANTIATE_TEST_SUITE_P(
    LinkHealth, DurationText,
    ::testing::Values(TextCase{0, "00:00:00"}, TextCase{999, "00:00:00"},
                      TextCase{754000, "00:12:34"}, TextCase{86399999, "23:59:59"},
                      TextCase{86400000, "1d 00:00:00"},
                      TextCase{(2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000.0, "2d 03:04:05"}),
    caseName);

class MsText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(MsText, KeepsThreeFigures)
{
    // The value over 1000 keeps three significant figures, so decimals drop as it grows: 9995
    // rounds to 10.0 and 99950 to 100.
    EXPECT_EQ(linkMsText(unsigned(GetParam().value)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(LinkHealth, MsText,
                         ::testing::Values(TextCase{0, "0.00"}, TextCase{210, "0.21"},
                                           TextCase{9994, "9.99"}, TextCase{9995, "10.0"},
                                           TextCase{12500, "12.5"}, TextCase{99949, "99.9"},
                                           TextCase{99950, "100"}, TextCase{140000, "140"}),
                         caseName);

class RateText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(RateText, KeepsTwoFigures)
{
    // Two significant figures, but zero and negatives read a plain "0": 0.999 rounds to "1.0",
    // 9.96 to "10", 54.4 to "54".
    EXPECT_EQ(linkRateText(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(LinkHealth, RateText,
                         ::testing::Values(TextCase{0, "0"}, TextCase{-1, "0"},
                                           TextCase{0.25, "0.25"}, TextCase{0.999, "1.0"},
                                           TextCase{2.5, "2.5"}, TextCase{9.96, "10"},
                                           TextCase{54.4, "54"}),
                         caseName);
