#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::discovery {

// Six pairs of hexadecimal digits of either case joined by ':', 17 characters in all.
bool isWellFormedMac(std::string_view text);

// Whether the toolkit's host-address parser (QHostAddress::setAddress of the text read as
// Latin-1) takes the text for an IPv4 address. That parser is lenient: it trims and collapses
// white space, reads each part like strtoull with base 0 (a '+', "0x" hexadecimal, a leading
// '0' octal) and lets the last part fill the remaining bytes, so "1.2" is 1.0.0.2 and
// "4294967295" is 255.255.255.255. The whole text counts, a NUL included.
bool isIPv4Address(std::string_view text);

// Four decimal numbers of 0 to 255 joined by '.', nothing else: "192.168.1.100". What a person
// types as a whole address; "127.0" or "10.0.0.01" are not.
bool isDottedQuad(std::string_view text);

// A port number written in decimal digits alone, from lowest (0 or 1) to 65535; nothing for
// anything else ("", "+80", "8088 ", "65536", "0x50").
std::optional<std::uint16_t> readPort(std::string_view text, unsigned lowest = 1);

// What is wrong with a network card's address as a person writes it, ADDRESS or ADDRESS:PORT
// (a dotted quad, a port from 1 to 65535), in words for a usage message; empty when nothing is.
std::string cardAddressError(std::string_view text);

} // namespace kavro::discovery
