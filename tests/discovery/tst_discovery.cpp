/*
 * Checks the discovery protocol from both ends: the card's request handler, the client's parser
 * for info replies, and the helpers they use to split fields, validate MAC, dotted quad and port
 * text, generate MACs and fill in identity defaults. handleRequest takes a CardIdentity by
 * reference plus one datagram and returns whether the command was recognised, the reply text or
 * none, and whether a set succeeded; it may change the identity in place. Most tests are tables
 * run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "discovery/addresses.h"
#include "discovery/cardidentity.h"
#include "discovery/cardrequests.h"
#include "discovery/inforeply.h"
#include "discovery/macgeneration.h"
#include "discovery/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace kavro::discovery;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// The card's own MAC in the tables. A set request is answered only when its second field matches
// this text exactly.
const std::string kMac = "02:DE:12:34:56:78";

CardIdentity startIdentity()
{
    // Fields in order mac, ip, mask, gateway, port; 23456 is the same value the defaults test
    // expects from kDiscoveryPort.
    return {kMac, "192.168.1.100", "255.255.255.0", "192.168.1.1", 23456};
}

std::string info(const CardIdentity &id)
{
    // Builds the expected GET_INFO reply for an identity; for startIdentity it gives the literal
    // written out in the first table row.
    return "RESP:INFO;" + id.mac + ";" + id.ip + ";" + id.subnetMask + ";" + id.gateway + ";" +
           std::to_string(id.port);
}

// One table row: the datagram, whether the handler should recognise it, the exact reply or none
// for silence, the identity expected afterwards, and whether a set is reported as done.
struct RequestCase
{
    const char *name;
    std::string request;
    bool recognised;
    std::optional<std::string> reply;
    CardIdentity after;
    bool changed;
};

CardIdentity with(std::string CardIdentity::*field, std::string value)
{
    CardIdentity id = startIdentity();
    id.*field = std::move(value);
    return id;
}

} // namespace

TEST(DiscoveryRequests, EachRequestGetsItsReplyAndChange)
{
    const CardIdentity start = startIdentity();
    const std::string m = kMac;
    // A missing value is read as empty: SET_IP accepts and stores it, while SET_MAC and
    // SET_GATEWAY answer INVALID_FORMAT. Setting the same ip still reports changed, so the flag
    // marks a successful set, not a difference. Every rejected value leaves the identity as it
    // started with changed false. The last rows are recognised yet get no reply, because the MAC
    // field is absent, empty, in other case or followed by a NUL.
    const std::vector<RequestCase> cases = {
        {"discovery", "CMD:GET_INFO;", true,
         "RESP:INFO;02:DE:12:34:56:78;192.168.1.100;255.255.255.0;192.168.1.1;23456", start, false},
        {"discovery without semicolon", "CMD:GET_INFO", true, info(start), start, false},
        {"discovery with more fields", "CMD:GET_INFO;x;y", true, info(start), start, false},
        {"discovery in lower case", "cmd:get_info;", false, std::nullopt, start, false},
        {"command with a tail", "CMD:GET_INFOX;", false, std::nullopt, start, false},
        {"command behind a space", " CMD:GET_INFO", false, std::nullopt, start, false},
        {"command with a NUL", "CMD:GET_INFO\0;"s, false, std::nullopt, start, false},
        {"unknown command", "CMD:REBOOT;" + m, false, std::nullopt, start, false},
        {"empty datagram", "", false, std::nullopt, start, false},
        {"set ip", "CMD:SET_IP;" + m + ";10.1.2.3", true, "RESP:SET_IP;" + m + ";10.1.2.3;SUCCESS",
         with(&CardIdentity::ip, "10.1.2.3"), true},
        {"set ip takes any text", "CMD:SET_IP;" + m + ";not an ip", true,
         "RESP:SET_IP;" + m + ";not an ip;SUCCESS", with(&CardIdentity::ip, "not an ip"), true},
        {"set ip without value", "CMD:SET_IP;" + m, true, "RESP:SET_IP;" + m + ";;SUCCESS",
         with(&CardIdentity::ip, ""), true},
        {"set ip, later fields ignored", "CMD:SET_IP;" + m + ";1.2.3.4;5.6.7.8", true,
         "RESP:SET_IP;" + m + ";1.2.3.4;SUCCESS", with(&CardIdentity::ip, "1.2.3.4"), true},
        {"set ip, same value", "CMD:SET_IP;" + m + ";192.168.1.100", true,
         "RESP:SET_IP;" + m + ";192.168.1.100;SUCCESS", start, true},
        {"set mac, lower case kept", "CMD:SET_MAC;" + m + ";02:de:00:00:00:01", true,
         "RESP:SET_MAC;" + m + ";02:de:00:00:00:01;SUCCESS",
         with(&CardIdentity::mac, "02:de:00:00:00:01"), true},
        {"set mac, dashes", "CMD:SET_MAC;" + m + ";02-DE-00-00-00-01", true,
         "RESP:SET_MAC;" + m + ";02-DE-00-00-00-01;INVALID_FORMAT", start, false},
        {"set mac, missing value", "CMD:SET_MAC;" + m, true,
         "RESP:SET_MAC;" + m + ";;INVALID_FORMAT", start, false},
        {"set mask", "CMD:SET_SUBNETMASK;" + m + ";255.255.0.0", true,
         "RESP:SET_SUBNETMASK;" + m + ";255.255.0.0;SUCCESS",
         with(&CardIdentity::subnetMask, "255.255.0.0"), true},
        {"set mask, bits not checked", "CMD:SET_SUBNETMASK;" + m + ";255.0.255.0", true,
         "RESP:SET_SUBNETMASK;" + m + ";255.0.255.0;SUCCESS",
         with(&CardIdentity::subnetMask, "255.0.255.0"), true},
        {"set mask, ipv6", "CMD:SET_SUBNETMASK;" + m + ";::1", true,
         "RESP:SET_SUBNETMASK;" + m + ";::1;INVALID_FORMAT", start, false},
        {"set gateway", "CMD:SET_GATEWAY;" + m + ";10.0.0.1", true,
         "RESP:SET_GATEWAY;" + m + ";10.0.0.1;SUCCESS", with(&CardIdentity::gateway, "10.0.0.1"),
         true},
        {"set gateway, out of range", "CMD:SET_GATEWAY;" + m + ";300.1.1.1", true,
         "RESP:SET_GATEWAY;" + m + ";300.1.1.1;INVALID_FORMAT", start, false},
        {"set gateway, empty", "CMD:SET_GATEWAY;" + m + ";", true,
         "RESP:SET_GATEWAY;" + m + ";;INVALID_FORMAT", start, false},
        {"set gateway, stored as written", "CMD:SET_GATEWAY;" + m + "; 0x0a.1", true,
         "RESP:SET_GATEWAY;" + m + "; 0x0a.1;SUCCESS", with(&CardIdentity::gateway, " 0x0a.1"),
         true},
        // Judged up to the NUL, stored and echoed whole.
        {"set gateway, NUL in value", "CMD:SET_GATEWAY;" + m + ";10.0.0.1 \0\xE9"s, true,
         "RESP:SET_GATEWAY;" + m + ";10.0.0.1 \0\xE9;SUCCESS"s,
         with(&CardIdentity::gateway, "10.0.0.1 \0\xE9"s), true},
        {"mac in other case", "CMD:SET_IP;02:de:12:34:56:78;1.2.3.4", true, std::nullopt, start,
         false},
        {"empty mac field", "CMD:SET_IP;;1.2.3.4", true, std::nullopt, start, false},
        {"no mac field", "CMD:SET_GATEWAY", true, std::nullopt, start, false},
        {"mac with a NUL after it", "CMD:SET_IP;" + m + "\0;1.2.3.4"s, true, std::nullopt, start,
         false},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh copy of start, so no row sees a change made by another.
        CardIdentity id = start;
        const RequestOutcome outcome = handleRequest(id, c.request);
        EXPECT_EQ(outcome.recognised, c.recognised);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.changed, c.changed);
        EXPECT_EQ(id, c.after);
    }
}

// A conversation with one card: each step sees what the ones before it stored.
TEST(DiscoveryRequests, ChangesLastForLaterRequests)
{
    struct Step
    {
        std::string request;
        std::optional<std::string> reply;
    };
    // After SET_MAC, requests naming the old MAC, or the new one in upper case, get no reply; the
    // new MAC matches only as it was stored, in lower case. The empty ip set in step five shows up
    // as two adjacent semicolons in the final INFO reply.
    const std::vector<Step> steps = {
        {"CMD:SET_MAC;02:DE:12:34:56:78;02:de:00:00:00:01",
         "RESP:SET_MAC;02:DE:12:34:56:78;02:de:00:00:00:01;SUCCESS"},
        {"CMD:SET_GATEWAY;02:DE:12:34:56:78;10.0.0.1", std::nullopt}, // the old MAC
        {"CMD:SET_GATEWAY;02:DE:00:00:00:01;10.0.0.1", std::nullopt}, // upper case
        {"CMD:SET_GATEWAY;02:de:00:00:00:01;10.0.0.1",
         "RESP:SET_GATEWAY;02:de:00:00:00:01;10.0.0.1;SUCCESS"},
        {"CMD:SET_IP;02:de:00:00:00:01", "RESP:SET_IP;02:de:00:00:00:01;;SUCCESS"},
        {"CMD:SET_SUBNETMASK;02:de:00:00:00:01;255.0.0.0",
         "RESP:SET_SUBNETMASK;02:de:00:00:00:01;255.0.0.0;SUCCESS"},
        {"CMD:GET_INFO;", "RESP:INFO;02:de:00:00:00:01;;255.0.0.0;10.0.0.1;23456"},
    };
    // Unlike the table test, one identity is carried through every step.
    CardIdentity id = startIdentity();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.request);
        EXPECT_EQ(handleRequest(id, step.request).reply, step.reply);
    }
}

TEST(DiscoveryFields, SplitAtEverySemicolonKeepingEmptyOnes)
{
    using Fields = std::vector<std::string_view>;
    // n semicolons give n + 1 fields, so an empty message yields one empty field and a trailing
    // semicolon adds an empty last field. A NUL is an ordinary character; the s and sv suffixes
    // keep it inside the literals.
    const std::vector<std::pair<std::string, Fields>> cases = {
        {"", {""}},
        {"a", {"a"}},
        {";", {"", ""}},
        {"a;;b;", {"a", "", "b", ""}},
        {"a\0b;c"s, {"a\0b"sv, "c"}},
    };
    for (const auto &[message, fields] : cases) {
        EXPECT_EQ(splitFields(message), fields) << message;
        // fields.size() is one past the last index, so fieldAt must return an empty view when
        // asked beyond the end.
        EXPECT_EQ(fieldAt(splitFields(message), fields.size()), "") << message;
    }
}

TEST(DiscoveryInfoReply, ClientAcceptsFiveFieldsOrMore)
{
    // The first field must be exactly RESP:INFO, followed by at least four more fields. The port
    // and any further fields are ignored, and four empty fields give an InfoReply with empty
    // members.
    const std::vector<std::pair<std::string, std::optional<InfoReply>>> cases = {
        {"RESP:INFO;02:DE:00:00:00:01;1.1.1.1;255.0.0.0;1.1.1.9;23456",
         InfoReply{"02:DE:00:00:00:01", "1.1.1.1", "255.0.0.0", "1.1.1.9"}},
        {"RESP:INFO;m;i;s;g", InfoReply{"m", "i", "s", "g"}}, // no port
        {"RESP:INFO;m;i;s;g;not a port;more", InfoReply{"m", "i", "s", "g"}},
        {"RESP:INFO;;;;", InfoReply{}},
        {"RESP:INFO;m;i;s", std::nullopt}, // four fields
        {"resp:info;m;i;s;g;23456", std::nullopt},
        {"RESP:INFO ;m;i;s;g", std::nullopt},
        {"RESP:SET_IP;m;i;s;g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[datagram, expected] : cases) {
        SCOPED_TRACE(datagram);
        const std::optional<InfoReply> parsed = parseInfoReply(datagram);
        // ASSERT rather than EXPECT, so the dereferences below never run when the parse result is
        // empty.
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->mac, expected->mac);
        EXPECT_EQ(parsed->ip, expected->ip);
        EXPECT_EQ(parsed->subnetMask, expected->subnetMask);
        EXPECT_EQ(parsed->gateway, expected->gateway);
    }
}

TEST(DiscoveryInfoReply, ClientReadsWhatTheCardSends)
{
    // A round trip: the handler's reply to the discovery request must parse back to the same four
    // strings, including the identity whose ip, mask and gateway are empty.
    for (const CardIdentity &id :
         {startIdentity(), CardIdentity{"02:de:00:00:00:01", "", "", "", kDiscoveryPort}}) {
        CardIdentity card = id;
        const std::optional<std::string> reply = handleRequest(card, kDiscoveryRequest).reply;
        ASSERT_TRUE(reply);
        const std::optional<InfoReply> parsed = parseInfoReply(*reply);
        ASSERT_TRUE(parsed) << *reply;
        EXPECT_EQ(parsed->mac, id.mac);
        EXPECT_EQ(parsed->ip, id.ip);
        EXPECT_EQ(parsed->subnetMask, id.subnetMask);
        EXPECT_EQ(parsed->gateway, id.gateway);
    }
}

TEST(DiscoveryAddresses, WellFormedMac)
{
    // Well formed means six groups of two hex digits separated by colons, in either case; dashes,
    // a short or long last group, a non-hex digit, a leading space or an embedded NUL all fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"02:DE:12:34:56:78", true},  {"02:de:ab:cd:ef:09", true},    {"02-DE-12-34-56-78", false},
        {"02:DE:12:34:56:7", false},  {"02:DE:12:34:56:789", false},  {"02:DE:12:34:56:7G", false},
        {"02:DE:12:34:5:678", false}, {"02:DE:12:34:56:7\0"s, false}, {"", false},
        {" 2:DE:12:34:56:78", false},
    };
    for (const auto &[text, wellFormed] : cases)
        EXPECT_EQ(isWellFormedMac(text), wellFormed) << text;
}

TEST(DiscoveryAddresses, DottedQuadIsFourDecimalNumbersUpTo255)
{
    for (const char *good : {"0.0.0.0", "127.0.0.1", "192.168.1.100", "255.255.255.255"})
        EXPECT_TRUE(isDottedQuad(good)) << good;
    // Rejected cases cover the wrong number of parts, empty parts, values above 255, a leading
    // zero, surrounding spaces, hex, a sign and letters.
    for (const char *bad :
         {"", "127.0.0", "127.0", "1", "127.0.0.1.", ".127.0.0.1", "127..0.1", "256.0.0.1",
          "10.0.0.01", "1.2.3.4 ", " 1.2.3.4", "1.2.3.0x1", "1.2.3.-4", "1.2.3.1000", "a.b.c.d"})
        EXPECT_FALSE(isDottedQuad(bad)) << bad;
}

TEST(DiscoveryAddresses, PortIsDecimalDigitsUpTo65535)
{
    EXPECT_EQ(readPort("8088"), 8088);
    EXPECT_EQ(readPort("65535"), 65535);
    EXPECT_EQ(readPort("1"), 1);
    // With a second argument of 0, "0" is read as 0, while the one-argument calls reject it along
    // with values above 65535, signs, spaces, hex and letters.
    EXPECT_EQ(readPort("0", 0), 0);
    for (const char *bad :
         {"", "0", "65536", "99999", "123456", "+80", "-1", "80 ", " 80", "0x50", "8o88"})
        EXPECT_FALSE(readPort(bad).has_value()) << bad;
}

TEST(DiscoveryAddresses, CardAddressSaysWhichHalfIsWrong)
{
    for (const char *good : {"127.0.0.1", "127.0.0.1:8088", "10.0.0.2:1"})
        EXPECT_EQ(cardAddressError(good), "") << good;
    EXPECT_EQ(cardAddressError("localhost:8088"),
              "not ADDRESS[:PORT] with an IPv4 address of four numbers: localhost:8088");
    EXPECT_EQ(cardAddressError("127.0.0.1:0"), "not a port (1 to 65535): 0");
    EXPECT_EQ(cardAddressError("127.0.0.1:"), "not a port (1 to 65535): ");
    EXPECT_EQ(cardAddressError("127.0.0.1:80:1"), "not a port (1 to 65535): 80:1");
}

TEST(DiscoveryMacs, FormatsBytesInUpperCase)
{
    // formatGeneratedMac(a, b, ms) yields 02:DE:a:(ms bits 8 to 15):b:(ms bits 0 to 7). For
    // 1700000000123, the low 16 bits are 0x687B, giving 68 and 7B.
    EXPECT_EQ(formatMac({0x0A, 0xBC, 0x00, 0x01, 0xFF, 0x10}), "0A:BC:00:01:FF:10");
    // Time bits 8 to 15 go fourth, bits 0 to 7 last; higher bits are dropped.
    EXPECT_EQ(formatGeneratedMac(0xAB, 0x01, 0x1234), "02:DE:AB:12:01:34");
    EXPECT_EQ(formatGeneratedMac(0x00, 0xFF, 1700000000123), "02:DE:00:68:FF:7B");
    EXPECT_EQ(formatGeneratedMac(0x5A, 0xA5, 0), "02:DE:5A:00:A5:00");
}

TEST(DiscoveryMacs, GeneratedMacCarriesTheTimeAndRandomBytes)
{
    // Groups 1 and 3 hold the random bytes, and groups 2 and 4 the time bytes.
    const std::regex form("02:DE:([0-9A-F]{2}):([0-9A-F]{2}):([0-9A-F]{2}):([0-9A-F]{2})");
    const auto msNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::vector<std::string> randomParts;
    for (int i = 0; i < 64; ++i) {
        const auto before = msNow();
        const std::string mac = generateMac();
        const auto after = msNow();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(mac, m, form)) << mac;
        bool timeFits = false;
        // The clock can tick while generateMac runs, so every millisecond from before to after is
        // tried with the captured random bytes, and a match at any of them is enough.
        for (auto ms = before; ms <= after; ++ms)
            timeFits = timeFits ||
                       mac == formatGeneratedMac(std::uint8_t(std::stoi(m[1], nullptr, 16)),
                                                 std::uint8_t(std::stoi(m[3], nullptr, 16)), ms);
        EXPECT_TRUE(timeFits) << mac;
        randomParts.push_back(m[1].str() + m[3].str());
    }
    // Fails only if all 64 MACs carry the same random pair; one differing pair passes.
    EXPECT_NE(std::count(randomParts.begin(), randomParts.end(), randomParts.front()), 64);
}

TEST(DiscoveryIdentity, StartGatewayEndsInOne)
{
    // Only a four-part dotted address has its last part replaced with 1; three parts, five parts
    // and the empty string come back unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"192.168.1.100", "192.168.1.1"},
        {"127.0.0.5", "127.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"1.2.3", "1.2.3"},
        {"", ""},
        {"1.2.3.4.5", "1.2.3.4.5"},
    };
    for (const auto &[ip, gateway] : cases)
        EXPECT_EQ(startGateway(ip), gateway) << ip;
}

TEST(DiscoveryIdentity, EmptyValuesTakeTheDefaults)
{
    const CardIdentity given =
        CardIdentity::withDefaults("02:de:00:00:00:01", "10.0.0.2", "255.0.0.0", "10.0.0.1", 1234);
    EXPECT_EQ(given,
              (CardIdentity{"02:de:00:00:00:01", "10.0.0.2", "255.0.0.0", "10.0.0.1", 1234}));

    // With every value empty, the MAC is generated in upper-case form, ip and mask take fixed
    // defaults, the gateway stays empty instead of being derived from the ip, and the port is kept
    // as passed.
    const CardIdentity empty = CardIdentity::withDefaults("", "", "", "", kDiscoveryPort);
    EXPECT_TRUE(std::regex_match(empty.mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")))
        << empty.mac;
    EXPECT_EQ(empty.ip, "192.168.1.100");
    EXPECT_EQ(empty.subnetMask, "255.255.255.0");
    EXPECT_EQ(empty.gateway, "");
    EXPECT_EQ(empty.port, 23456);
}
