/*
 * Turns 16-byte link frames into ordered lists of named fields and renders those lists as JSON
 * object members or as one text line for people. The describe functions check the checksum on the
 * raw bytes and descramble with the given key table. When the header parses, they add the common
 * fields, then those the code or kind gives meaning to. commandText and cardFrameText read only
 * these Fields back by key, so a key renamed on one side must be renamed on the other.
 */
#include "framedescription.h"

#include "link/cardframe.h"
#include "link/commandframe.h"

#include <cstdio>

namespace kavro::wire {

// Type stays Number from Field's default, and text and numbers stay empty. Keys are not checked
// for duplicates, so a repeated key yields two members.
Fields &Fields::add(std::string key, std::int64_t value)
{
    Field f;
    f.key = std::move(key);
    f.number = value;
    items_.push_back(std::move(f));
    return *this;
}

Fields &Fields::addText(std::string key, std::string value)
{
    Field f;
    f.key = std::move(key);
    f.type = Field::Type::Text;
    f.text = std::move(value);
    items_.push_back(std::move(f));
    return *this;
}

Fields &Fields::addBool(std::string key, bool value)
{
    Field f;
    f.key = std::move(key);
    f.type = Field::Type::Bool;
    f.number = value ? 1 : 0;
    items_.push_back(std::move(f));
    return *this;
}

Fields &Fields::addNumbers(std::string key, std::vector<int> values)
{
    Field f;
    f.key = std::move(key);
    f.type = Field::Type::Numbers;
    f.numbers = std::move(values);
    items_.push_back(std::move(f));
    return *this;
}

Fields &Fields::append(const Fields &more)
{
    items_.insert(items_.end(), more.items_.begin(), more.items_.end());
    return *this;
}

// Linear search where the first match wins: with duplicate keys, number and text see only the
// earliest field.
const Field *Fields::find(const std::string &key) const
{
    for (const Field &f : items_)
        if (f.key == key)
            return &f;
    return nullptr;
}

// A Bool reads as 1 or 0. A missing key, or a Text or Numbers field, gives the fallback, which is
// -1 unless the caller passes one.
std::int64_t Fields::number(const std::string &key, std::int64_t fallback) const
{
    const Field *f = find(key);
    return f && (f->type == Field::Type::Number || f->type == Field::Type::Bool) ? f->number
                                                                                 : fallback;
}

std::string Fields::text(const std::string &key) const
{
    const Field *f = find(key);
    return f && f->type == Field::Type::Text ? f->text : std::string();
}

namespace {

void appendJsonString(std::string &out, const std::string &s)
{
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace

// Joins the fields with commas in insertion order. An empty list gives an empty string, so the
// caller's braces make {}.
std::string Fields::jsonMembers() const
{
    std::string out;
    for (const Field &f : items_) {
        if (!out.empty())
            out += ',';
        appendJsonString(out, f.key);
        out += ':';
        switch (f.type) {
        case Field::Type::Number:
            out += std::to_string(f.number);
            break;
        case Field::Type::Text:
            appendJsonString(out, f.text);
            break;
        case Field::Type::Bool:
            out += f.number ? "true" : "false";
            break;
        case Field::Type::Numbers:
            out += '[';
            for (std::size_t i = 0; i < f.numbers.size(); ++i) {
                if (i)
                    out += ',';
                out += std::to_string(f.numbers[i]);
            }
            out += ']';
            break;
        }
    }
    return out;
}

const char *commandName(std::uint8_t code)
{
    using link::Command;
    switch (static_cast<Command>(code)) {
    case Command::SetOutBit:
        return "SetOutBit";
    case Command::ClearOutBit:
        return "ClearOutBit";
    case Command::CancelDelayOff:
        return "CancelDelayOff";
    case Command::ReadGroup:
        return "ReadGroup";
    case Command::ReportGroup:
        return "ReportGroup";
    case Command::Refresh:
        return "Refresh";
    case Command::BlankQuery:
        return "BlankQuery";
    case Command::ConfigurePulser:
        return "ConfigurePulser";
    case Command::StopAll:
        return "StopAll";
    case Command::WriteOutWord:
        return "WriteOutWord";
    case Command::DelayOff100ms:
        return "DelayOff100ms";
    case Command::DelayOff500ms:
        return "DelayOff500ms";
    case Command::DelayOff1s:
        return "DelayOff1s";
    case Command::SetStatus7:
        return "SetStatus7";
    case Command::SetStatus3:
        return "SetStatus3";
    }
    return "Unknown";
}

// Two lowercase digits per byte, high nibble first, with the separator only between bytes: {0x0a,
// 0xff} with " " gives "0a ff", and size 0 gives an empty string.
std::string hexBytes(const std::uint8_t *data, std::size_t size, const char *separator)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Fields describeCommandFrame(const std::uint8_t *wire16, const link::KeyTable &key)
{
    using link::Command;
    Fields out;
    // The checksum is judged on the bytes as received, before descrambling, so it is reported even
    // when the header does not parse.
    out.addBool("checksum_ok", link::checksumMatches(wire16));
    const auto frame = link::CommandFrame::fromPlain(link::descrambleCommandFrame(wire16, key));
    // Only checksum_ok and header_ok are left in this case. The text functions treat a missing
    // header_ok as a good header through the fallback 1.
    if (!frame) {
        out.addBool("header_ok", false);
        return out;
    }
    const link::CommandFrame &f = *frame;
    out.add("code", f.code)
        .addText("name", commandName(f.code))
        .add("selector", f.selector)
        .add("param", f.param)
        .add("field_a", f.fieldA)
        .add("field_b", f.fieldB);
    // The extra fields repeat param, field_a or field_b under the names they carry for this code.
    // Codes not listed here add nothing more.
    switch (static_cast<Command>(f.code)) {
    case Command::SetOutBit:
    case Command::ClearOutBit:
        out.add("group", f.param).add("bit", f.fieldA);
        break;
    case Command::ReadGroup:
    case Command::ReportGroup:
        out.add("group", f.param);
        break;
    case Command::WriteOutWord:
        out.add("group", f.param).add("word", f.fieldB);
        break;
    case Command::ConfigurePulser:
        // A low nibble of 0x0F addresses every pulser; otherwise the low three bits pick one. So
        // param 0x13 gives pulser 3, and with a bit set in the high nibble, start_level 1.
        if ((f.param & 0x0F) == 0x0F)
            out.addText("pulser", "all");
        else
            out.add("pulser", f.param & 7);
        out.add("start_level", (f.param & 0xF0) ? 1 : 0)
            .add("count", f.pulseCount())
            .add("set_ms", f.setTimeMs())
            .add("clear_ms", f.clearTimeMs())
            .add("delay_ms", f.startDelayMs());
        break;
    case Command::DelayOff100ms:
    case Command::DelayOff500ms:
    case Command::DelayOff1s: {
        const int unit = f.code == std::uint8_t(Command::DelayOff100ms)   ? 100
                         : f.code == std::uint8_t(Command::DelayOff500ms) ? 500
                                                                          : 1000;
        // param counts units of the code's step and is widened to 64 bits before multiplying:
        // param 5 with DelayOff500ms gives off_after_ms 2500.
        out.add("count", f.param).add("off_after_ms", std::int64_t(f.param) * unit);
        break;
    }
    default:
        break;
    }
    return out;
}

namespace {

const char *kindName(link::CardFrameKind kind)
{
    switch (kind) {
    case link::CardFrameKind::GroupReport:
        return "group_report";
    case link::CardFrameKind::BlankReply:
        return "blank_reply";
    case link::CardFrameKind::PulserStatus:
        return "pulser_status";
    case link::CardFrameKind::Heartbeat:
        return "heartbeat";
    }
    return "unknown";
}

} // namespace

Fields describeCardFrame(const std::uint8_t *wire16, const link::KeyTable &key)
{
    Fields out;
    out.addBool("checksum_ok", link::checksumMatches(wire16));
    const auto frame = link::CardFrame::fromPlain(link::descrambleCardFrame(wire16, key));
    if (!frame) {
        out.addBool("header_ok", false);
        return out;
    }
    const link::CardFrame &f = *frame;
    const link::CardFrameKind kind = f.kind();
    out.addText("kind", kindName(kind))
        .add("sequence", f.sequence)
        .add("selector", f.selector)
        .add("status", f.status)
        .add("param", f.param);
    if (kind == link::CardFrameKind::GroupReport) {
        out.add("group", f.group()).add("inputs", f.inputWord()).add("outputs", f.outputWord());
    } else if (kind == link::CardFrameKind::PulserStatus) {
        // The first eight payload bytes are copied as they are, one per pulser. cardFrameText
        // prints each as 1 when it is nonzero.
        std::vector<int> running;
        for (int n = 0; n < 8; ++n)
            running.push_back(f.payload[std::size_t(n)]);
        out.addNumbers("running", running);
    }
    return out;
}

namespace {

// fmt must hold exactly one conversion for a long long, such as %02llx. snprintf cuts off output
// past 47 characters.
std::string format(const char *fmt, long long a)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

} // namespace

std::string commandText(const Fields &c)
{
    std::string out;
    // A missing header_ok reads as 1, so only an explicit false selects the bad-header line.
    if (c.number("header_ok", 1) == 0) {
        out = "not a command frame (bad header)";
    } else {
        out = c.text("name") + "(" + std::to_string(c.number("code")) + ")" +
              format(" sel 0x%02llx", c.number("selector"));
        // Printed in this fixed order whatever order describeCommandFrame added them in; keys
        // absent for the code are skipped.
        static const char *const keys[] = {"group",       "bit",         "word",   "pulser",
                                           "start_level", "count",       "set_ms", "clear_ms",
                                           "delay_ms",    "off_after_ms"};
        for (const char *k : keys) {
            const Field *f = c.find(k);
            if (!f)
                continue;
            // A Text value such as pulser all is printed as it is, word as eight hex digits, and
            // anything else in decimal.
            if (f->type == Field::Type::Text)
                out += std::string(" ") + k + " " + f->text;
            else if (std::string(k) == "word")
                out += format(" word %08llx", f->number);
            else
                out += std::string(" ") + k + " " + std::to_string(f->number);
        }
        // param is shown on its own only for frames with neither a group nor a count field, and
        // only when it is not zero.
        if (!c.find("group") && !c.find("count") && c.number("param") != 0)
            out += " param " + std::to_string(c.number("param"));
    }
    // A missing checksum_ok gives -1, not 0, so only an explicit false appends the marker.
    if (c.number("checksum_ok") == 0)
        out += " BAD CHECKSUM";
    return out;
}

std::string cardFrameText(const Fields &c)
{
    std::string out;
    if (c.number("header_ok", 1) == 0) {
        out = "not a card frame (bad header)";
    } else {
        out = c.text("kind") + " seq " + std::to_string(c.number("sequence")) +
              format(" sel 0x%02llx", c.number("selector")) +
              format(" status 0x%02llx", c.number("status"));
        // inputs exists only for group reports and running only for pulser status, so these keys
        // pick the layout: running {1,0,0,0,0,0,0,1} prints as 10000001.
        if (c.find("inputs")) {
            out += " group " + std::to_string(c.number("group")) +
                   format(" in %08llx", c.number("inputs")) +
                   format(" out %08llx", c.number("outputs"));
        } else if (const Field *running = c.find("running")) {
            out += " param " + std::to_string(c.number("param")) + " running ";
            for (const int r : running->numbers)
                out += r ? '1' : '0';
        }
    }
    if (c.number("checksum_ok") == 0)
        out += " BAD CHECKSUM";
    return out;
}

} // namespace kavro::wire
