#pragma once

#include "link/keytable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::wire {

// One named value of a decoded frame: a number, a text, a truth value or a short list of
// numbers. Fields keep the order in which they are added, so that a record reads in the
// order of the frame.
struct Field
{
    enum class Type { Number, Text, Bool, Numbers };
    std::string key;
    Type type = Type::Number;
    std::int64_t number = 0;
    std::string text;
    std::vector<int> numbers;
};

class Fields
{
public:
    Fields &add(std::string key, std::int64_t value);
    Fields &addText(std::string key, std::string value);
    Fields &addBool(std::string key, bool value);
    Fields &addNumbers(std::string key, std::vector<int> values);
    Fields &append(const Fields &more);

    const std::vector<Field> &items() const { return items_; }
    const Field *find(const std::string &key) const;
    std::int64_t number(const std::string &key, std::int64_t fallback = -1) const;
    std::string text(const std::string &key) const;

    // The fields as the members of a JSON object, without the braces: "k":v,"k":v
    std::string jsonMembers() const;

private:
    std::vector<Field> items_;
};

// The name of a command code, "Unknown" for codes the card only acknowledges.
const char *commandName(std::uint8_t code);

std::string hexBytes(const std::uint8_t *data, std::size_t size, const char *separator = "");

// What 16 bytes from a client mean: checksum_ok, then, when the header reads right, code,
// name, selector, param, field_a, field_b and what the fields mean for that code. A window
// whose header does not read right gives checksum_ok and header_ok = false only.
Fields describeCommandFrame(const std::uint8_t *wire16,
                            const link::KeyTable &key = link::kLinkKeyTable);
// What 16 bytes from a card mean: checksum_ok, kind, sequence, selector, status, param and, by
// kind, group, inputs and outputs or the eight pulser flags.
Fields describeCardFrame(const std::uint8_t *wire16,
                         const link::KeyTable &key = link::kLinkKeyTable);

// Short lines for people: "SetOutBit(1) sel 0x00 group 0 bit 5",
// "group_report seq 7 sel 0x08 status 0x01 group 0 in 00000001 out 00000020".
std::string commandText(const Fields &command);
std::string cardFrameText(const Fields &frame);

} // namespace kavro::wire
