// The library's link counters against what kavro-board-host says it did to the link: the
// frames a fault garbled, the connections it dropped, the answers it held back or delayed.
#include "hostprocess.h"
#include "kavro_iolb.h"
#include "waituntil.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

iolb_link_stats statsOf(unsigned short comno)
{
    iolb_link_stats s{};
    s.size = sizeof s;
    EXPECT_EQ(iolb_board_getlinkstats(comno, &s), 0);
    return s;
}


// The NAME VALUE pairs of one of the host's stats lines, from the word at first on.
std::map<std::string, std::string> pairsOf(const std::string &line, std::size_t first)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    std::map<std::string, std::string> pairs;
    for (std::size_t i = first; i + 1 < words.size(); i += 2)
        pairs[words[i]] = words[i + 1];
    return pairs;
}

unsigned long long figure(const std::map<std::string, std::string> &pairs, const std::string &name)
{
    const auto it = pairs.find(name);
    EXPECT_NE(it, pairs.end()) << "no " << name;
    return it == pairs.end() ? ~0ull : std::stoull(it->second);
}

bool sameCounts(const iolb_link_stats &a, const iolb_link_stats &b)
{
    return a.commands_sent == b.commands_sent && a.frames_received == b.frames_received &&
           a.bad_checksums == b.bad_checksums && a.bytes_skipped == b.bytes_skipped;
}

class LinkStats : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_EQ(iolb_board_open(host.portText().c_str(), 0), 0);
    }
    void TearDown() override { iolb_board_close(0); }

    // The NAME VALUE pairs of the host's stats line of card 0, asked for now.
    std::map<std::string, std::string> hostCardStats()
    {
        host.sendLine("stats 0");
        return pairsOf(host.waitForLineStarting("stats 0 "), 2);
    }

    // The card's and its one client's stats lines at a moment when nothing crossed the link:
    // the library's counts the same before and after, the host's twice the same.
    bool quietStats(std::map<std::string, std::string> &card,
                    std::map<std::string, std::string> &client, iolb_link_stats &library)
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            const iolb_link_stats before = statsOf(0);
            std::string lines[2][2];
            for (auto &pair : lines) {
                host.sendLine("stats 0");
                pair[0] = host.waitForLineStarting("stats 0 ");
                pair[1] = host.waitForLineStarting("stats-client 0 ");
                std::this_thread::sleep_for(30ms);
            }
            library = statsOf(0);
            if (sameCounts(before, library) && lines[0][0] == lines[1][0] &&
                lines[0][1] == lines[1][1] && !lines[0][1].empty()) {
                card = pairsOf(lines[0][0], 2);
                client = pairsOf(lines[0][1], 3);
                return true;
            }
        }
        return false;
    }

    HostProcess host;
};

} // namespace

// What the library counted is what the host says it did: every command it took, every frame it
// sent (those it corrupted as bad checksums, a duplicate's copy as a frame of its own).
TEST_F(LinkStats, TheHostCountsWhatTheLibraryCounts)
{
    host.sendLine("fault 0 corrupt 3");
    host.sendLine("fault 0 duplicate 4");
    ASSERT_TRUE(host.waitForLine("fault 0 duplicate on"));
    for (int i = 0; i < 12; ++i) {
        iolb_write_outbit(0, 6, i % 2); // an answer a fault garbled leaves it unconfirmed
        host.setInput(7, i % 2 == 0);
        std::this_thread::sleep_for(10ms);
    }
    host.sendLine("fault 0 off");
    ASSERT_TRUE(host.waitForLine("fault 0 duplicate off"));
    std::map<std::string, std::string> card, client;
    iolb_link_stats s{};
    ASSERT_TRUE(quietStats(card, client, s));
    EXPECT_EQ(client.at("peer").rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(figure(client, "frames-in"), s.commands_sent);
    EXPECT_EQ(figure(client, "frames-out"), s.frames_received + s.bad_checksums);
    EXPECT_EQ(figure(client, "corrupt"), s.bad_checksums);
    EXPECT_GE(s.bad_checksums, 3u);
    EXPECT_GE(figure(client, "duplicate"), 2u);
    EXPECT_EQ(figure(client, "bad"), 0u);
    EXPECT_EQ(figure(card, "clients"), 1u);
    EXPECT_EQ(figure(card, "frames-out"), figure(client, "frames-out"));
    EXPECT_EQ(figure(card, "drops"), s.reconnects);
}

// Each frame the host garbled is one bad checksum in the library, its bytes skipped; the
// frames that came whole are all counted.
TEST_F(LinkStats, BadChecksumsAreTheFramesTheHostCorrupted)
{
    ASSERT_EQ(iolb_board_resetlinkstats(0), 0);
    host.sendLine("fault 0 corrupt 3");
    ASSERT_TRUE(host.waitForLine("fault 0 corrupt on"));
    for (int i = 0; i < 24; ++i) {
        host.setInput(5, i % 2 == 0);
        std::this_thread::sleep_for(15ms);
    }
    host.sendLine("fault 0 off");
    const int hits = host.hitsUntil("corrupt", "fault 0 corrupt off");
    ASSERT_GE(hits, 5);
    // The last input change is seen once the library has caught up.
    ASSERT_TRUE(waitUntil([] { return iolb_read_inport(0, 0) == 0; }, 5000ms));
    const iolb_link_stats s = statsOf(0);
    EXPECT_EQ(s.bad_checksums, unsigned(hits));
    EXPECT_GE(s.bytes_skipped, 16u * unsigned(hits));
    EXPECT_GE(s.frames_received, 24u - unsigned(hits));
    EXPECT_EQ(s.reconnects, 0u);
    EXPECT_EQ(s.connected, 1u);
}

// A drop is a reconnect once the link is back; the time connected starts again.
TEST_F(LinkStats, ReconnectsAreTheDrops)
{
    for (int drop = 1; drop <= 2; ++drop) {
        // The library is back once its connect returns; the host drops only the clients it
        // has taken in, which on a loaded machine may come a little later.
        ASSERT_TRUE(waitUntil([&] { return figure(hostCardStats(), "clients") == 1; }, 5000ms))
            << "drop " << drop;
        host.sendLine("fault 0 drop");
        ASSERT_TRUE(waitUntil([&] { return statsOf(0).reconnects >= unsigned(drop); }, 10000ms))
            << "drop " << drop;
    }
    ASSERT_TRUE(waitUntil([] { return iolb_board_isconnected(0) != 0; }, 5000ms));
    const iolb_link_stats s = statsOf(0);
    EXPECT_EQ(s.reconnects, 2u);
    EXPECT_EQ(figure(hostCardStats(), "drops"), 2u);
    EXPECT_LT(s.connected_ms, 3000u);
    EXPECT_GE(s.counting_ms, s.connected_ms);
}

// While the card is silent every write waits in vain: a time-out and an unconfirmed write
// each; the silence shows as the time since the last frame.
TEST_F(LinkStats, SilenceGivesTimeoutsAndUnconfirmedWrites)
{
    host.sendLine("fault 0 silent 0");
    ASSERT_TRUE(host.waitForLine("fault 0 silent on"));
    EXPECT_NE(iolb_write_outbit(0, 2, 1), 0);
    EXPECT_NE(iolb_write_outbit(0, 3, 1), 0);
    iolb_link_stats s = statsOf(0);
    EXPECT_GE(s.answer_timeouts, 2u);
    EXPECT_EQ(s.writes_unconfirmed, 2u);
    EXPECT_EQ(s.round_trips, 0u);
    EXPECT_GE(s.ms_since_last_frame, 1500);
    // Silent past the library's limit, the link counts as down: no time connected then.
    ASSERT_TRUE(waitUntil([] { return iolb_board_isconnected(0) == 0; }, 8000ms));
    s = statsOf(0);
    EXPECT_EQ(s.connected, 0u);
    EXPECT_EQ(s.connected_ms, 0u);
    host.sendLine("fault 0 off");
    ASSERT_TRUE(waitUntil([] { return statsOf(0).ms_since_last_frame < 500; }, 5000ms));
    // Up again with the frames: the time connected counts from their return.
    ASSERT_TRUE(waitUntil([] { return iolb_board_isconnected(0) != 0; }, 5000ms));
    EXPECT_LT(statsOf(0).connected_ms, 3000u);
}

// A card that answers 40 ms late makes every confirmed round trip at least that long; the
// figures cover every write, and a reset starts them again.
TEST_F(LinkStats, RoundTripsShowTheDelayAndResetClearsThem)
{
    host.sendLine("fault 0 delay 40");
    ASSERT_TRUE(host.waitForLine("fault 0 delay on"));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(iolb_write_outbit(0, 4, i % 2 == 0), 0);
    iolb_link_stats s = statsOf(0);
    EXPECT_EQ(s.round_trips, 10u);
    EXPECT_EQ(s.round_trip_window, 10u);
    EXPECT_GE(s.round_trip_p50_us, 40000u);
    EXPECT_GE(s.round_trip_p99_us, s.round_trip_p50_us);
    EXPECT_GE(s.round_trip_max_us, s.round_trip_p99_us);
    // 40 ms and more: every write in the buckets from "up to 50 ms" on, none below.
    unsigned below = 0, from40 = 0;
    for (int b = 0; b < 12; ++b)
        (b < 9 ? below : from40) += s.round_trip_histogram[b];
    EXPECT_EQ(below, 0u);
    EXPECT_EQ(from40, 10u);
    EXPECT_GE(s.commands_sent, 10u);

    ASSERT_EQ(iolb_board_resetlinkstats(0), 0);
    s = statsOf(0);
    EXPECT_EQ(s.round_trips, 0u);
    EXPECT_EQ(s.round_trip_window, 0u);
    EXPECT_EQ(s.round_trip_p50_us, 0u);
    EXPECT_EQ(s.commands_sent, 0u);
    EXPECT_LT(s.counting_ms, 1000u);
}

// A caller built with a smaller struct gets what fits and nothing past it; the size it gave
// stays. Too small a size, no struct, a card not open or out of range are refused.
TEST_F(LinkStats, StructSizeRuleAndRefusals)
{
    ASSERT_EQ(iolb_write_outbit(0, 1, 1), 0);
    unsigned char raw[sizeof(iolb_link_stats) + 16];
    std::memset(raw, 0xAB, sizeof raw);
    auto *s = reinterpret_cast<iolb_link_stats *>(raw);
    const unsigned older = unsigned(offsetof(iolb_link_stats, round_trips));
    s->size = older;
    ASSERT_EQ(iolb_board_getlinkstats(0, s), 0);
    EXPECT_EQ(s->size, older);
    EXPECT_EQ(s->connected, 1u);
    EXPECT_GE(s->commands_sent, 1u);
    for (std::size_t i = older; i < sizeof raw; ++i)
        ASSERT_EQ(raw[i], 0xAB) << "byte " << i << " past the caller's size was written";

    iolb_link_stats small{};
    small.size = 4;
    EXPECT_EQ(iolb_board_getlinkstats(0, &small), IOLB_ERR_UNSUPPORTED);
    EXPECT_EQ(iolb_board_getlinkstats(0, nullptr), IOLB_ERR_UNSUPPORTED);
    iolb_link_stats whole{};
    whole.size = sizeof whole;
    EXPECT_EQ(iolb_board_getlinkstats(3, &whole), IOLB_ERR_NOT_OPEN);
    EXPECT_EQ(iolb_board_resetlinkstats(3), IOLB_ERR_NOT_OPEN);
    EXPECT_EQ(iolb_board_getlinkstats(16, &whole), IOLB_ERR_COMNO);
    EXPECT_EQ(iolb_board_resetlinkstats(16), IOLB_ERR_COMNO);
}
