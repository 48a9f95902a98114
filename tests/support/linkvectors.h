#pragma once

// The independent board link vectors in tests/data/board-link.json, for the tests of every room
// that reads or writes frames. Plain C++, no Qt.
#include "link/keytable.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kavro::testsupport {

inline std::vector<std::uint8_t> fromHex(const std::string &hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Vector
{
    bool command; // client to card
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> sent;
};

struct VectorFile
{
    link::KeyTable key{};
    std::vector<Vector> vectors;
};

// The vector file is plain enough that two regular expressions read it; a pair belongs to the
// section whose name stands last before it.
inline VectorFile loadVectors()
{
    std::ifstream in(std::string(KAVRO_TEST_DATA_DIR) + "/board-link.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();

    VectorFile file;
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"re("key"\s*:\s*"([0-9a-fA-F]{28})")re"))) {
        const auto key = fromHex(m[1]);
        std::copy(key.begin(), key.end(), file.key.begin());
    }
    const auto commandsAt = text.find("command_frames_client_to_card");
    const auto cardsAt = text.find("card_frames_card_to_client");
    const std::regex pair(
        R"re("plain"\s*:\s*"([0-9a-fA-F]+)"\s*,\s*"sent"\s*:\s*"([0-9a-fA-F]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pair);
         it != std::sregex_iterator(); ++it) {
        const auto at = std::size_t(it->position());
        const bool command = (at > commandsAt) && (cardsAt < commandsAt || at < cardsAt);
        file.vectors.push_back({command, fromHex((*it)[1]), fromHex((*it)[2])});
    }
    return file;
}

} // namespace kavro::testsupport
